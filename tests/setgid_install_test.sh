#!/bin/sh
# SPDX-License-Identifier: ISC
# A build configured with -DSPOOLHAUL_GROUP=mail, installed twice in a row
# as root: the program is 2755 root:mail both times.  A staged install
# (DESTDIR) by an ordinary user still works, leaves the mode alone and
# says what to run.  The sources are copied to a place that the user can
# reach, wherever the clone is.
# usage: setgid_install_test.sh CMAKE SOURCE_DIR
set -eu
cmake=$1 src=$2
missing=$src/tests/missing.sh
[ "$(id -u)" = 0 ] || exec sh "$missing" "needs root"
getent group mail >/dev/null || exec sh "$missing" "there is no group mail"
command -v setpriv >/dev/null || exec sh "$missing" "setpriv (util-linux) is not installed"
tmp=$(python3 "$(dirname "$0")/e2e.py" work-dir setgid-install /tmp $$)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
mkdir "$tmp/src"
cp -r "$src/CMakeLists.txt" "$src/src" "$src/doc" "$src/contrib" "$tmp/src"
"$cmake" -S "$tmp/src" -B "$tmp/build" -DBUILD_TESTING=OFF -DSPOOLHAUL_GROUP=mail >"$tmp/log" 2>&1 &&
	"$cmake" --build "$tmp/build" --target spoolhaul >>"$tmp/log" 2>&1 || { tail -n 20 "$tmp/log"; exit 1; }
for i in 1 2; do
	"$cmake" --install "$tmp/build" --prefix "$tmp/prefix" >"$tmp/install.log"
	mode=$(stat -c '%a %U %G' "$tmp/prefix/bin/spoolhaul")
	[ "$mode" = "2755 root mail" ] || { echo "install $i: $mode"; cat "$tmp/install.log"; exit 1; }
done
chmod -R a+rX "$tmp"
mkdir "$tmp/stage"
chown -R 65534:65534 "$tmp/stage" "$tmp/build"
DESTDIR=$tmp/stage setpriv --reuid=65534 --regid=65534 --clear-groups -- \
	"$cmake" --install "$tmp/build" --prefix /usr >"$tmp/stage.log" 2>&1 || { cat "$tmp/stage.log"; exit 1; }
staged=$tmp/stage/usr/bin/spoolhaul
[ "$(stat -c %a "$staged")" = 755 ] || { echo "staged: mode $(stat -c %a "$staged")"; exit 1; }
grep -q "Not set-gid: as root, run: chgrp mail /usr/bin/spoolhaul && chmod 2755 /usr/bin/spoolhaul" "$tmp/stage.log" ||
	{ echo "the staged install does not say what to run:"; cat "$tmp/stage.log"; exit 1; }
echo "2755 root:mail after two installs; a staged install by a user says what to run"
