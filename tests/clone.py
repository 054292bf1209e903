#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Moves on file systems that share extents, and on others: on xfs and
btrfs the spool is cloned into OUTPUT (ioctl FICLONE); on ext4 and between
two file systems it is copied through the program's buffer.  Each way must
leave OUTPUT with exactly the spool's bytes and the spool empty, at sizes
around the block and extent boundaries (an inline extent of btrfs among
them); strace tells which way was taken.  Where a clone works (xfs), a
clone that answers "not here" (EOPNOTSUPP) must fall back to the loop, and
one that fails (EIO) must fail the move with its line, the spool whole.

Needs root, loop devices, mkfs.xfs, mkfs.btrfs and strace.  Bounded in
time; removes its mounts, loop devices and images whatever happens.

usage: clone.py --spoolhaul PATH --preload SO [--skip-code N]
"""
import argparse
import os
import random
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

SIZES = (0, 1000, 4096, 4097, 123457, (1 << 20) + 1, 16 << 20)
FILESYSTEMS = {"xfs": (["mkfs.xfs", "-f", "-q"], 320), "btrfs": (["mkfs.btrfs", "-f", "-q"], 256),
               "ext4": (["mkfs.ext4", "-F", "-q"], 64)}


def way(trace):
    """Which way the move copied, from strace's lines."""
    with open(trace) as f:
        text = f.read()
    if re.search(r"ioctl\(\d+, [^,]*FICLONE, \d+\) = 0", text):
        return "clone"
    return "loop"


def read_locked_spool(trace):
    """Whether the move read data from the descriptor it locked, after the
    lock: the loop ran (the dynamic loader's reads come before, on other
    descriptors)."""
    with open(trace) as f:
        lines = f.read().splitlines()
    fd = None
    for line in lines:
        m = re.search(r"fcntl\((\d+), F_SETLKW, .*\) = 0", line)
        if m:
            fd = m.group(1)
        elif fd is not None and re.search(r"read\(%s, .*\) = [1-9]" % fd, line):
            return True
    return False


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", required=True)
    p.add_argument("--preload", required=True, help="the tests' fault library")
    p.add_argument("--skip-code", type=int, default=0)
    args = p.parse_args()
    if os.geteuid() != 0:
        e2e.cannot_run("clone", "needs root for loop devices", args.skip_code)
    for tool in ("mkfs.xfs", "mkfs.btrfs", "mkfs.ext4", "strace", "losetup"):
        if shutil.which(tool) is None:
            e2e.cannot_run("clone", "%s is not installed" % tool, args.skip_code)

    e2e.stop_on_signals()
    cleanup = e2e.Cleanup()
    problems = []
    try:
        work = e2e.work_dir("clone", "/dev/shm")
        cleanup.push("directory " + work, lambda: shutil.rmtree(work, ignore_errors=True))
        mounts = {}
        for name, (fs, mkfs, size) in {"xfs": ("xfs",) + FILESYSTEMS["xfs"], "xfs2": ("xfs",) + FILESYSTEMS["xfs"],
                                       "btrfs": ("btrfs",) + FILESYSTEMS["btrfs"],
                                       "ext4": ("ext4",) + FILESYSTEMS["ext4"]}.items():
            where = os.path.join(work, name)
            e2e.loop_fs(fs, mkfs, os.path.join(work, name + ".img"), size << 20, where, cleanup)
            mounts[name] = where
        # (spool's, output's, the preload's fault, the way, the line)
        cases = (("xfs", "xfs", None, "clone", b""), ("btrfs", "btrfs", None, "clone", b""),
                 ("ext4", "ext4", None, "loop", b""), ("xfs", "xfs2", None, "loop", b""),
                 ("xfs", "xfs", "clone-eopnotsupp", "loop", b""),
                 ("xfs", "xfs", "clone-eio", "clone", b"spoolhaul: Input/output error for %s\n"))
        rng = random.Random(39)
        for spool_fs, out_fs, fault, expected, line in cases:
            env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
            if fault:
                env.update(LD_PRELOAD=os.path.abspath(args.preload), FAULT_MODE=fault)
            for size in SIZES if not fault else [s for s in SIZES if s > 0]:
                data = bytes(rng.getrandbits(8) for _ in range(min(size, 4096))) * (size // 4096 + 1)
                data = data[:size]
                spool = os.path.join(mounts[spool_fs], "spool")
                out = os.path.join(mounts[out_fs], "out")
                trace = os.path.join(work, "trace")
                with open(spool, "wb") as f:
                    f.write(data)
                # The clone's answer is the preload's, which strace sees
                # as the call made: a fault is told by its outcome.
                r = e2e.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=ioctl,read,fcntl", args.spoolhaul, spool,
                             out], check=False, env=env)
                moved = open(out, "rb").read() if os.path.exists(out) else None
                with open(spool, "rb") as f:
                    left = f.read()
                taken = way(trace) if size > 0 and not fault else expected
                if fault == "clone-eopnotsupp" and not read_locked_spool(trace):
                    taken = "no read of the locked spool"
                what = "%s to %s%s, %d bytes" % (spool_fs, out_fs, " (%s)" % fault if fault else "", size)
                want = line % spool.encode() if line else b""
                if r.returncode != (1 if line else 0) or r.stdout != want:
                    problems.append("%s: status %d %r" % (what, r.returncode, r.stdout))
                if line and (moved is not None or left != data):
                    problems.append("%s: the output %s, the spool %s" % (what, "left" if moved is not None else "gone",
                                                                         "whole" if left == data else "changed"))
                if not line and (moved != data or left):
                    problems.append("%s: output %s, the spool %d bytes" %
                                    ("exact" if moved == data else "differs", what, len(left)))
                if taken != expected:
                    problems.append("%s: moved by %s, not %s" % (what, taken, expected))
                if moved is not None:
                    os.unlink(out)
            e2e.log("%-5s to %-5s%s: %s" % (spool_fs, out_fs, " (%s)" % fault if fault else "", expected))
    finally:
        cleanup.run()
    return e2e.verdict(problems)


if __name__ == "__main__":
    sys.exit(main())
