#!/bin/sh
# SPDX-License-Identifier: ISC
# The default build is hardened, as a program that may be installed
# set-gid should be: position-independent, its relocations bound at start
# and read-only, a stack protector in it, and the fortified calls of
# _FORTIFY_SOURCE (__*_chk) in place of the plain ones.
# usage: hardening.sh BINARY
set -eu
bin=$1
command -v readelf >/dev/null || exec sh "$(dirname "$0")/missing.sh" "readelf (binutils) is not installed"
fail=0
readelf -h "$bin" | grep -q 'Type: *DYN' || { echo "not position-independent"; fail=1; }
readelf -d "$bin" | grep -Eq 'FLAGS.*(BIND_NOW|NOW)' || { echo "no BIND_NOW"; fail=1; }
readelf -l "$bin" | grep -q GNU_RELRO || { echo "no RELRO segment"; fail=1; }
readelf -W --dyn-syms "$bin" | grep -q __stack_chk_fail || { echo "no stack protector"; fail=1; }
readelf -W --dyn-syms "$bin" | grep -Eq '__(snprintf|printf|realpath)_chk' || { echo "no _FORTIFY_SOURCE"; fail=1; }
[ "$fail" = 0 ] && echo "hardened: PIE, RELRO, BIND_NOW, stack protector, _FORTIFY_SOURCE"
exit "$fail"
