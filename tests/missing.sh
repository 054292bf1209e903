#!/bin/sh
# SPDX-License-Identifier: ISC
# The test of a tool or library that is not installed: skipped, with its
# reason, outside CI; under CI, where nothing may be skipped, a failure.
echo "cannot run: $*"
case ${CI:-} in
"" | false) exit 77 ;;
*) exit 1 ;;
esac
