#!/bin/sh
# SPDX-License-Identifier: ISC
# The version is written in several places, tied here: project() in
# CMakeLists.txt, the manuals' .TH (version and date), the first entry of
# NEWS (version and date), and the first of debian/changelog.
# usage: version_lint.sh SOURCE_DIR
set -eu
src=$1
project=$(sed -n 's/^project(spoolhaul VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
th=$(sed -n '1s/^\.TH SPOOLHAUL 1 \([0-9-]*\) "spoolhaul \([0-9.]*\)".*/\2 \1/p' "$src/doc/spoolhaul.1")
news=$(sed -n '1s/^spoolhaul \([0-9.]*\) (\([0-9-]*\))$/\1 \2/p' "$src/NEWS")
[ -n "$project" ] && [ -n "$th" ] && [ -n "$news" ] || { echo "a version not found: project '$project', .TH '$th', NEWS '$news'"; exit 1; }
[ "$th" = "$news" ] || { echo "the manual says $th, NEWS says $news (version date)"; exit 1; }
[ "${th%% *}" = "$project" ] || { echo "the manual says ${th%% *}, project() says $project"; exit 1; }
pickup=$(sed -n '1s/^\.TH SPOOLHAUL-PICKUP 1 \([0-9-]*\) "spoolhaul \([0-9.]*\)".*/\2 \1/p' "$src/doc/spoolhaul-pickup.1")
[ "$pickup" = "$th" ] || { echo "spoolhaul-pickup(1) says '$pickup', spoolhaul(1) says $th"; exit 1; }
# A Debian revision (1.4-1) or a binNMU's suffix (1.4+b1, 1.4-1+b2) is a
# distribution's own, on the same upstream version.
if [ -f "$src/debian/changelog" ]; then
	deb=$(sed -n '1s/^spoolhaul (\([^)]*\)) .*/\1/p' "$src/debian/changelog")
	upstream=${deb%+b[0-9]*}
	upstream=${upstream%-*}
	[ "$upstream" = "$project" ] || { echo "debian/changelog says '$deb', project() says $project"; exit 1; }
fi
echo "spoolhaul $th everywhere"
