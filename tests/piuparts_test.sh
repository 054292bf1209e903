#!/bin/sh
# SPDX-License-Identifier: ISC
# piuparts, as Debian's QA runs it, on the package just built: in a clean
# chroot of this system's release, from the archive that apt is set up
# with, each run checked after every install by the scripts in
# tests/piuparts (the mode, or the administrator's statoverride; the
# pickup under perl-base alone; a dot-lock made by an ordinary user's move
# in /var/mail):
#   - install and purge, strict (adequate, broken symlinks, pedantic purge);
#   - install under a statoverride made before it;
#   - an upgrade from the last release, and one under a statoverride made
#     after the first install;
#   - a downgrade back to the last release.
# The last release is the package built from the newest commit whose
# debian/changelog names another version; with none, this tree rebuilt
# as a binNMU is the upgrade.  The base tarball is made once, in WORK,
# and goes with it.  As root.
# usage: piuparts_test.sh SOURCE_DIR WORK NEW_DEB
set -eu
src=$1 work=$2 new=$3
scripts=$src/tests/piuparts
mkdir -p "$work"

for p in piuparts adequate debootstrap dpkg-dev; do
	dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' ||
		DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$p"
done

# The archive and release that apt is set up with.
. /etc/os-release
suite=$VERSION_CODENAME
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list)
[ -n "$mirror" ] || { echo "piuparts_test: no archive in apt's sources"; exit 1; }

current=$(sed -n '1s/^spoolhaul (\([^)]*\)) .*/\1/p' "$src/debian/changelog")
version_of() { git -C "$src" show "$1:debian/changelog" | sed -n '1s/^spoolhaul (\([^)]*\)) .*/\1/p'; }

# A package built from commit $1 (of version $2 if given), without its tests.
build() {
	dir=$work/old/spoolhaul
	rm -rf "$work/old"
	mkdir -p "$dir"
	git -C "$src" archive --format=tar "$1" | tar -x -C "$dir"
	if [ -n "${2:-}" ]; then
		sed -i "1s/^spoolhaul ([^)]*)/spoolhaul ($2)/" "$dir/debian/changelog"
	fi
	(cd "$dir" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b >"$work/old-build.log" 2>&1) ||
		{ tail -n 30 "$work/old-build.log"; exit 1; }
	ls "$work"/old/spoolhaul_*.deb
}

# The parent of the change that brought the current version in.
last=""
for commit in $(git -C "$src" log --format=%H -- debian/changelog); do
	git -C "$src" rev-parse -q --verify "$commit^" >/dev/null || break
	if [ "$(version_of "$commit^")" != "$current" ]; then
		last=$(git -C "$src" rev-parse "$commit^")
		break
	fi
done
if [ -n "$last" ]; then
	echo "== the last release: $(version_of "$last"), from $(git -C "$src" log -1 --format=%h "$last")"
	old=$(build "$last")
else
	echo "== no last release: this tree rebuilt as $current+b1 is the upgrade"
	old=$new
	new=$(build HEAD "$current+b1")
fi

# A repository of one package, for apt in the chroot.
repo() {
	rm -rf "$work/repo"
	mkdir -p "$work/repo"
	cp "$1" "$work/repo/"
	(cd "$work/repo" && dpkg-scanpackages . /dev/null >Packages 2>/dev/null)
}

# A scripts directory of the checks and the named others.
scriptsdir() {
	d=$work/scripts-$1
	rm -rf "$d"
	mkdir -p "$d"
	cp "$scripts/post_install_spoolhaul" "$scripts/post_purge_override" "$d/"
	shift
	for s in "$@"; do cp "$scripts/$s" "$d/"; done
	echo "$d"
}

base=$work/base.tgz
verdicts=""
# run WHAT MODE PIUPARTS-ARGS...: one piuparts run, which must pass, and in
# whose log the checks after an install must have run and found MODE.
run() {
	what=$1 mode=$2
	shift 2
	log=$work/piuparts.log
	start=$(date +%s)
	status=0
	piuparts --log-file="$log" "$@" >/dev/null 2>&1 || status=$?
	verdict=$(sed -n 's/^.*INFO: \(PASS: All tests\.\)$/\1/p; s/^.*\(FAIL: .*\)$/\1/p' "$log" | tail -n 1)
	verdicts="$verdicts
$what: ${verdict:-no verdict} ($(($(date +%s) - start)) s)"
	checked=$(grep -c "spoolhaul-check: /usr/bin/spoolhaul is $mode\$" "$log" || true)
	if [ "$status" != 0 ] || [ "$verdict" != "PASS: All tests." ] || [ "$checked" = 0 ]; then
		tail -n 60 "$log"
		[ "$checked" != 0 ] || echo "piuparts_test: $what: the checks after the install never found mode $mode"
		echo "piuparts_test: $what failed"
		exit 1
	fi
	rm -f "$log"
}

plain=$(scriptsdir plain)
run "install and purge, strict" "2755 root:mail" -d "$suite" -m "$mirror" --save="$base" \
	--fail-if-inadequate --fail-on-broken-symlinks --pedantic-purge-test --no-upgrade-test \
	--scriptsdir="$plain" "$new"
run "install under a statoverride made before it" "755 root:root" -b "$base" -d "$suite" -m "$mirror" --no-upgrade-test \
	--scriptsdir="$(scriptsdir first pre_install_override_first)" "$new"
repo "$old"
run "upgrade from $(dpkg-deb -f "$old" Version)" "2755 root:mail" -b "$base" -d "$suite" -m "$mirror" --no-install-purge-test \
	--bindmount="$work/repo" --extra-repo="deb [trusted=yes] file://$work/repo ./" --scriptsdir="$plain" "$new"
run "upgrade under a statoverride made after the first install" "755 root:root" -b "$base" -d "$suite" -m "$mirror" \
	--no-install-purge-test --bindmount="$work/repo" --extra-repo="deb [trusted=yes] file://$work/repo ./" \
	--scriptsdir="$(scriptsdir after pre_install_override_before_upgrade)" "$new"
repo "$new"
run "downgrade to $(dpkg-deb -f "$old" Version)" "2755 root:mail" -b "$base" -d "$suite" -m "$mirror" --no-install-purge-test \
	--bindmount="$work/repo" --extra-repo="deb [trusted=yes] file://$work/repo ./" --scriptsdir="$plain" "$old"
rm -f "$base"
echo "== piuparts$verdicts"
