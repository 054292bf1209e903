// SPDX-License-Identifier: ISC
// Linked into spoolhaul only in the sanitizer build.  A set-gid run (the
// tests install one) may not be inspected by another process, which the
// leak checker needs at exit, and it ignores ASAN_OPTIONS from the
// environment; leave the leak check out there alone.
#include <unistd.h>

extern "C" const char *__asan_default_options()
{
	return getegid() != getgid() ? "detect_leaks=0" : "";
}
