#!/bin/sh
# SPDX-License-Identifier: ISC
# The version lint against changelogs a distribution writes: a Debian
# revision or a binNMU on the same upstream version passes, another
# upstream version fails.
# usage: version_lint_test.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/doc" "$work/debian"
cp "$src/CMakeLists.txt" "$src/NEWS" "$work/"
cp "$src/doc/spoolhaul.1" "$src/doc/spoolhaul-pickup.1" "$work/doc/"
upstream=$(sed -n 's/^project(spoolhaul VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
failed=0
for case in "$upstream pass" "$upstream-1 pass" "$upstream+b1 pass" "$upstream-1+b2 pass" \
	"$upstream.9 fail" "9$upstream-1 fail" "$upstream.9+b1 fail"; do
	version=${case% *} want=${case#* }
	sed "1s/^spoolhaul ([^)]*)/spoolhaul ($version)/" "$src/debian/changelog" >"$work/debian/changelog"
	if sh "$src/tests/version_lint.sh" "$work" >/dev/null; then got=pass; else got=fail; fi
	[ "$got" = "$want" ] || { echo "debian/changelog at $version: the lint said $got, not $want"; failed=1; }
done
[ "$failed" = 0 ] && echo "the lint takes revisions and binNMUs, and no other upstream version"
exit "$failed"
