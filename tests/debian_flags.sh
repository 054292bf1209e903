#!/bin/sh
# SPDX-License-Identifier: ISC
# The program alone, built as a Debian package builds it (the flags of
# dpkg-buildflags) and with every warning an error: a packager's build is
# as clean as ours.
# usage: debian_flags.sh CMAKE SOURCE_DIR WORK_DIR
set -eu
cmake=$1 src=$2 work=$3
command -v dpkg-buildflags >/dev/null || exec sh "$src/tests/missing.sh" "dpkg-buildflags (dpkg-dev) is not installed"
build=$work/debian-flags
rm -rf "$build"
export CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS -Werror"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
"$cmake" -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF >"$work/debian-flags.log" 2>&1 &&
	"$cmake" --build "$build" --target spoolhaul >>"$work/debian-flags.log" 2>&1 || {
	tail -n 30 "$work/debian-flags.log"
	exit 1
}
echo "built with: $CXXFLAGS $LDFLAGS"
