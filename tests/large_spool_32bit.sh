#!/bin/sh
# SPDX-License-Identifier: ISC
# Build spoolhaul for 32 bits through the project's own CMake files and move
# a sparse spool a little over 2 GiB on a tmpfs, dated 2041 and with a
# dot-lock dated 2041 beside it (past the end of a 32-bit time_t, and far
# ahead of the clock, so ignored): the output must have the same size and
# the same last bytes, the spool must be empty.
# usage: large_spool_32bit.sh CMAKE SOURCE_DIR WORK_DIR
# Exits 77 (skipped) when no 32-bit compiler is there, except under CI,
# where that is a failure.
set -eu
cmake=$1 src=$2 work=$3

build=$work/m32
if ! "$cmake" -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	-DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 >"$work/m32-configure.log" 2>&1 ||
	! "$cmake" --build "$build" --target spoolhaul >"$work/m32-build.log" 2>&1; then
	cat "$work/m32-configure.log" "$work/m32-build.log" 2>/dev/null | tail -n 20
	echo "cannot build spoolhaul with -m32 (g++-multilib missing?)"
	case ${CI:-} in "" | false) exit 77 ;; *) exit 1 ;; esac
fi
bin=$build/spoolhaul
# Byte 4 of an ELF header is its class: 1 for 32 bits.
class=$(od -An -tu1 -j4 -N1 "$bin" | tr -d ' ')
[ "$class" = 1 ] || { echo "$bin is not a 32-bit binary"; exit 1; }

place=/dev/shm
[ "$(stat -f -c %T "$place" 2>/dev/null)" = tmpfs ] || place=${TMPDIR:-/tmp}
dir=$(python3 "$(dirname "$0")/e2e.py" work-dir large "$place" $$)
trap 'rm -rf "$dir"' EXIT

# 2 GiB and a little more: a hole, then the last message.
tail='From last@example Thu Jan  1 00:00:00 2026

the last bytes of a large spool
'
printf '%s' "$tail" >"$dir/tail"
size_tail=$(wc -c <"$dir/tail")
printf '%s' "$tail" | dd of="$dir/spool" bs=1 seek=$((2147483648 + 4096)) conv=notrunc status=none
size=$(stat -c %s "$dir/spool")
: >"$dir/spool.lock"
touch -d 2041-06-01 "$dir/spool" "$dir/spool.lock"

status=0
"$bin" "$dir/spool" "$dir/out" || status=$?
[ "$status" = 0 ] || { echo "status $status"; exit 1; }
[ "$(stat -c %s "$dir/out")" = "$size" ] || { echo "output is not $size bytes"; exit 1; }
tail -c "$size_tail" "$dir/out" | cmp - "$dir/tail" || { echo "the last bytes differ"; exit 1; }
[ "$(stat -c %s "$dir/spool")" = 0 ] || { echo "spool not emptied"; exit 1; }
echo "32-bit spoolhaul moved $size bytes"
