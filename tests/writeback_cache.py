#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""A truncation that takes effect and then fails, under the kernel's
writeback cache, where a cached size hides it.

writebackfs (the tests' FUSE file system) serves a directory with the
writeback cache on, and answers every truncation with EIO after it has
made it.  The kernel keeps the old size, so the spool looks whole while the
server's file is empty.  For spools of several sizes the test runs the
mover once and then reads the server's file and the output.  Every message
must be in one of them; a sound mover exits 0 with one line naming the
spool, since the output holds the only copy.

--mover runs a shell command instead of spoolhaul, with the spool and the
output as $1 and $2; with --expect loss it must lose mail, which shows that
the test catches a mover that judges a failed truncation by the size.

usage: writeback_cache.py --spoolhaul PATH --writebackfs PATH [--mover CMD --expect loss]

Needs root, the kernel's FUSE driver and fusermount3.  Everything it makes
is removed at the end, on failure and on SIGINT, SIGTERM or SIGHUP too.
Exit status: 0 pass, 1 fail, the --skip-code when it cannot run (outside
CI only; under CI that fails).
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

SIZES = (20, 7000, 1100000)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", required=True)
    p.add_argument("--writebackfs", required=True)
    p.add_argument("--mover", help="a shell command to run as the mover instead, with IN and OUT as $1 and $2")
    p.add_argument("--expect", choices=["sound", "loss"], default="sound")
    p.add_argument("--skip-code", type=int, default=77)
    args = p.parse_args()

    if os.geteuid() != 0:
        e2e.cannot_run("writeback_cache", "needs root", args.skip_code)
    if shutil.which("fusermount3") is None or not os.path.exists("/dev/fuse"):
        e2e.cannot_run("writeback_cache", "needs fusermount3 and /dev/fuse", args.skip_code)

    e2e.stop_on_signals()
    cleanup = e2e.Cleanup()
    results = []
    try:
        work = e2e.work_dir("writeback")
        cleanup.push("directory " + work, lambda: shutil.rmtree(work, ignore_errors=True))
        back, mnt = os.path.join(work, "back"), os.path.join(work, "mnt")
        os.mkdir(back)
        e2e.FuseServer([os.path.abspath(args.writebackfs), back, mnt], mnt, lambda: os.path.ismount(mnt), cleanup)
        for size in SIZES:
            mail = e2e.mbox_text(["m%d-%d" % (size, i) for i in range(1 + size // 40)])[:size]
            name = "spool%d" % size
            spool, out = os.path.join(mnt, name), os.path.join(work, "out%d" % size)
            # Written through the mount, so that the kernel knows the size.
            fd = os.open(spool, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, mail)
            os.fsync(fd)
            os.close(fd)
            if args.mover:
                cmd = ["sh", "-c", args.mover, "mover", spool, out]
            else:
                cmd = [os.path.abspath(args.spoolhaul), spool, out]
            mover = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            texts = [open(path, "rb").read() for path in (os.path.join(back, name), out) if os.path.exists(path)]
            whole = any(t == mail for t in texts)
            said = b"spoolhaul: Input/output error for %s\n" % spool.encode()
            sound = whole and mover.returncode == 0 and mover.stdout == said and open(out, "rb").read() == mail
            e2e.log("spool of %d bytes: status %d, said %r, the mail %s"
                    % (size, mover.returncode, mover.stdout.decode(errors="replace"), "kept" if whole else "LOST"))
            results.append((whole, sound))
    finally:
        cleanup.run()

    if args.expect == "loss":
        ok = any(not whole for whole, _ in results)
    else:
        ok = all(sound for _, sound in results)
    e2e.log("PASS" if ok else "FAIL (expected: %s)" % args.expect)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
