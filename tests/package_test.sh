#!/bin/sh
# SPDX-License-Identifier: ISC
# The Debian package, as Debian checks its own: built from a clean export
# of the tree (dpkg-buildpackage -us -uc -b, the quick tests run at build
# time), through piuparts (tests/piuparts_test.sh: install, purge, upgrade
# and downgrade in a clean chroot, under statoverrides too), linted
# (lintian --fail-on error,warning), installed with apt,
# tested installed (autopkgtest, the null runner), its mode kept under an
# administrator's statoverride across a reinstall, then purged, with none
# of its files left.  As root, alone: nothing else may run while the
# package is installed.  Whatever fails, the package, the statoverride,
# the test's account and the work directory go.
# usage: package_test.sh SOURCE_DIR
set -eu
src=$(cd "$1" && pwd)
[ "$(id -u)" = 0 ] || { echo "package_test: needs root"; exit 1; }

need="debhelper lintian autopkgtest fakeroot dpkg-dev liblockfile-bin strace piuparts adequate debootstrap"
missing=""
for p in $need; do
	dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || missing="$missing $p"
done
if [ -n "$missing" ]; then
	apt-get update
	# shellcheck disable=SC2086 # one word a package
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi
dpkg-query -W -f='${db:Status-Abbrev}' spoolhaul 2>/dev/null | grep -q '^ii' && {
	echo "package_test: spoolhaul is installed already; not touching it"; exit 1; }

version=$(sed -n '1s/^spoolhaul (\([^)]*\)) .*/\1/p' "$src/debian/changelog")
work=$(mktemp -d /tmp/spoolhaul-package.XXXXXX)
record=$work/accounts
: >"$record"
chmod 0666 "$record"
installed=""
cleanup() {
	status=$?
	if [ -n "$installed" ]; then
		dpkg-statoverride --remove /usr/bin/spoolhaul 2>/dev/null || true
		DEBIAN_FRONTEND=noninteractive apt-get purge -y spoolhaul >/dev/null || status=1
	fi
	# An account that a killed autopkgtest left, while it has its uid.
	while read -r name uid; do
		if [ "$(id -u "$name" 2>/dev/null)" = "$uid" ]; then
			userdel "$name" || true
			rm -f "/var/mail/$name" "/var/mail/$name.lock"
		fi
	done <"$record"
	rm -rf "$work"
	exit $status
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

echo "== build from a clean export"
mkdir "$work/spoolhaul-$version"
git -C "$src" archive --format=tar HEAD | tar -x -C "$work/spoolhaul-$version"
DEBIAN_FRONTEND=noninteractive apt-get build-dep -y "$work/spoolhaul-$version"
(cd "$work/spoolhaul-$version" && dpkg-buildpackage -us -uc -b)
deb=$(ls "$work"/spoolhaul_"$version"_*.deb)
changes=$(ls "$work"/spoolhaul_"$version"_*.changes)

echo "== piuparts"
sh "$src/tests/piuparts_test.sh" "$src" "$work/piuparts" "$deb"

echo "== lintian"
lintian --fail-on error,warning --display-info "$deb" "$changes"
# What the override hides, shown apart: lintian 2.116 exits 2 when it
# shows an overridden tag under --fail-on.
lintian --fail-on none --show-overrides "$deb"

echo "== install"
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb"
stat -c '%A %U:%G %n' $(dpkg -L spoolhaul | while read -r f; do [ -f "$f" ] && echo "$f"; done)
[ "$(stat -c '%a %U:%G' /usr/bin/spoolhaul)" = "2755 root:mail" ] || {
	echo "package_test: /usr/bin/spoolhaul is not 2755 root:mail"; exit 1; }

echo "== autopkgtest"
autopkgtest --env=SPOOLHAUL_TEST_RECORD="$record" "$deb" "$work/spoolhaul-$version" -- null

echo "== a statoverride survives a reinstall"
dpkg-statoverride --add root root 0755 /usr/bin/spoolhaul
DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$deb"
mode=$(stat -c '%a %U:%G' /usr/bin/spoolhaul)
echo "after a reinstall under the statoverride: $mode"
[ "$mode" = "755 root:root" ] || { echo "package_test: the statoverride was lost"; exit 1; }
dpkg-statoverride --remove /usr/bin/spoolhaul

echo "== purge"
dpkg -L spoolhaul >"$work/files"
cat "$work/files"
DEBIAN_FRONTEND=noninteractive apt-get purge -y spoolhaul
installed=""
left=""
while read -r f; do
	if [ -e "$f" ] && [ ! -d "$f" ]; then
		left="$left $f"
	fi
done <"$work/files"
[ ! -e /usr/share/doc/spoolhaul ] || left="$left /usr/share/doc/spoolhaul"
[ -z "$left" ] || { echo "package_test: left after the purge:$left"; exit 1; }
echo "nothing of the package is left"
