#!/bin/sh
# SPDX-License-Identifier: ISC
# Install into a temporary DESTDIR under a prefix of our own, then check the
# files are where they belong and that the installed binary moves a spool.
# usage: install_test.sh CMAKE BUILD_DIR
set -eu
cmake=$1 build=$2
dest=$(python3 "$(dirname "$0")/e2e.py" work-dir install /tmp $$)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest "$cmake" --install "$build" --prefix /opt/spoolhaul >/dev/null
bin=$dest/opt/spoolhaul/bin/spoolhaul
man=$dest/opt/spoolhaul/share/man/man1/spoolhaul.1
[ -x "$bin" ] || { echo "not installed: $bin"; exit 1; }
[ -f "$man" ] || { echo "not installed: $man"; exit 1; }

printf 'From a@example Thu Jan  1 00:00:00 2026\n\nmail\n' >"$dest/spool"
cp "$dest/spool" "$dest/expected"
"$bin" "$dest/spool" "$dest/out"
cmp "$dest/expected" "$dest/out"
[ ! -s "$dest/spool" ] || { echo "spool not emptied"; exit 1; }
echo "installed and moved a spool"
