#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Moves on file systems that share extents, and on others: on xfs and
btrfs the spool is cloned into OUTPUT (ioctl FICLONE), on ext4 copied in
the kernel (copy_file_range), between two file systems copied through the
program's buffer.  Each way must leave OUTPUT with exactly the spool's bytes
and the spool empty, at sizes around the block and extent boundaries (an
inline extent of btrfs among them); strace tells which way was taken.

Needs root, loop devices, mkfs.xfs, mkfs.btrfs and strace.  Bounded in
time; removes its mounts, loop devices and images whatever happens.

usage: clone.py --spoolhaul PATH [--skip-code N]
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
    if re.search(r"copy_file_range\(.*\) = [1-9]", text):
        return "kernel copy"
    return "loop"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", required=True)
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
            image, where = os.path.join(work, name + ".img"), os.path.join(work, name)
            with open(image, "wb") as f:
                f.truncate(size << 20)
            e2e.run(mkfs + [image])
            os.mkdir(where)
            dev, _ = e2e.attach(image, cleanup)
            token, why = e2e.mount(dev, fs, "", where, cleanup)
            if token is None:
                raise RuntimeError("cannot mount %s: %s" % (name, why))
            mounts[name] = where
        cases = (("xfs", "xfs", "clone"), ("btrfs", "btrfs", "clone"), ("ext4", "ext4", "kernel copy"),
                 ("xfs", "xfs2", "loop"))
        rng = random.Random(39)
        for spool_fs, out_fs, expected in cases:
            for size in SIZES:
                data = bytes(rng.getrandbits(8) for _ in range(min(size, 4096))) * (size // 4096 + 1)
                data = data[:size]
                spool = os.path.join(mounts[spool_fs], "spool")
                out = os.path.join(mounts[out_fs], "out")
                trace = os.path.join(work, "trace")
                with open(spool, "wb") as f:
                    f.write(data)
                r = e2e.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=ioctl,copy_file_range",
                             args.spoolhaul, spool, out], check=False,
                            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0"))
                with open(out, "rb") as f:
                    moved = f.read()
                with open(spool, "rb") as f:
                    left = f.read()
                taken = way(trace) if size > 0 else expected
                what = "%s to %s, %d bytes" % (spool_fs, out_fs, size)
                if r.returncode != 0 or r.stdout:
                    problems.append("%s: status %d %r" % (what, r.returncode, r.stdout))
                if moved != data or left:
                    problems.append("%s: output %s, the spool %d bytes" %
                                    ("exact" if moved == data else "differs", what, len(left)))
                if taken != expected:
                    problems.append("%s: moved by %s, not %s" % (what, taken, expected))
                os.unlink(out)
            e2e.log("%-5s to %-5s: %s, %d sizes" % (spool_fs, out_fs, expected, len(SIZES)))
    finally:
        cleanup.run()
    return e2e.verdict(problems)


if __name__ == "__main__":
    sys.exit(main())
