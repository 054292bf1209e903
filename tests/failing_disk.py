#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""A truncation that fails after it took effect, on a real ext4.

ext4 sets a file's new size before it frees the file's blocks, and freeing
them reads the file's extent tree: a disk that fails that read fails the
truncation, but the spool is empty all the same.  The test makes ext4 on a
loop device whose disk is an image served by crashfs (the tests' FUSE file
system), writes a spool of messages at strides that leave holes between
them, so that its extents need a block of their own, and syncs.  It drops
the disk's cached blocks and has crashfs fail every read of that one
block; the spool's data stay in the page cache, so the copy reads them
without it.  Then it runs the mover once, heals the disk, remounts (the
journal and the orphan list replay) and reads both files.  Every message
must be in one of them; a sound mover exits 0 with one line naming the
spool, since the output holds the only copy that the spool still shows.

--mover runs a shell command instead of spoolhaul, with the spool and the
output as $1 and $2; with --expect loss it must lose mail, which shows that
the test catches a mover that takes a failed truncation at its word.

usage: failing_disk.py --spoolhaul PATH --crashfs PATH [--mover CMD --expect loss]

Needs root, the kernel's loop and FUSE drivers, mkfs.ext4, debugfs and
fusermount3.  Everything it makes is removed at the end, on failure and on
SIGINT, SIGTERM or SIGHUP too.  Exit status: 0 pass, 1 fail, the
--skip-code when it cannot run (outside CI only; under CI that fails).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

BLOCK = 4096
STRIDE = 2 * BLOCK  # a hole of one block between two messages


def messages(n):
    """n messages of less than a block each."""
    return [("From sender@example Thu Jan  1 00:00:00 2026\nMessage-Id: <m%d@failing-disk>\n"
             "Subject: message %d\n\n%s\n" % (i, i, "body of message %d\n" % i * (1 + i % 40))).encode()
            for i in range(n)]


def extent_leaf(dev, name):
    """The block that holds the extents of /name, from debugfs: the
    physical block of its tree's first level."""
    text = e2e.run(["debugfs", "-R", "ex /" + name, dev]).stdout.decode(errors="replace")
    for line in text.splitlines():
        m = re.match(r"\s*0/\s*1\s+\d+/\s*\d+\s+\d+\s*-\s*\d+\s+(\d+)", line)
        if m:
            return int(m.group(1))
    raise RuntimeError("the spool's extents fit in its inode; debugfs said:\n" + text)


def remount(dev, mnt, options, token, cleanup):
    """Unmount mnt (cleanup's token) and mount dev there again; the new
    token."""
    cleanup.pop(token)
    token, why = e2e.mount(dev, "ext4", options, mnt, cleanup)
    if token is None:
        raise RuntimeError("cannot mount the ext4 again: " + why)
    return token


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", required=True)
    p.add_argument("--crashfs", required=True)
    p.add_argument("--mover", help="a shell command to run as the mover instead, with IN and OUT as $1 and $2")
    p.add_argument("--expect", choices=["sound", "loss"], default="sound")
    p.add_argument("--messages", type=int, default=12)
    p.add_argument("--skip-code", type=int, default=77)
    args = p.parse_args()

    missing = [t for t in ("losetup", "mount", "fusermount3", "mkfs.ext4", "debugfs", "blockdev")
               if shutil.which(t) is None]
    if os.geteuid() != 0:
        e2e.cannot_run("failing_disk", "needs root", args.skip_code)
    if missing or not os.path.exists("/dev/fuse"):
        e2e.cannot_run("failing_disk", "missing: " + " ".join(missing or ["/dev/fuse"]), args.skip_code)

    e2e.stop_on_signals()
    cleanup = e2e.Cleanup()
    mail = messages(args.messages)
    try:
        work = e2e.work_dir("failing-disk", "/dev/shm")
        cleanup.push("directory " + work, lambda: shutil.rmtree(work, ignore_errors=True))
        image = os.path.join(work, "disk.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        e2e.run(["mkfs.ext4", "-F", "-q", "-b", str(BLOCK), "-E", "lazy_itable_init=0,lazy_journal_init=0", image])
        disk = e2e.Crashfs(args.crashfs, image, os.path.join(work, "log"), os.path.join(work, "fuse"), cleanup)
        dev, loop_token = e2e.attach(disk.image, cleanup)
        mnt = os.path.join(work, "mnt")
        os.mkdir(mnt)
        mount_token, why = e2e.mount(dev, "ext4", "", mnt, cleanup)
        if mount_token is None:
            raise RuntimeError("cannot mount the new ext4: " + why)

        spool, out = os.path.join(mnt, "spool"), os.path.join(mnt, "out")
        fd = os.open(spool, os.O_WRONLY | os.O_CREAT, 0o600)
        for i, m in enumerate(mail):
            os.pwrite(fd, m, i * STRIDE)
        os.fsync(fd)
        os.close(fd)
        e2e.syncfs(mnt)
        leaf = extent_leaf(dev, "spool")
        # Mounted afresh, the journal holds none of the spool's blocks; a
        # read brings its data into the page cache, and the extent block
        # is dropped again with the disk's other cached blocks, so that it
        # is read from the disk the next time it is needed, and that read
        # fails.  No access times: nothing more is written meanwhile.
        mount_token = remount(dev, mnt, "noatime", mount_token, cleanup)
        with open(spool, "rb") as f:
            f.read()
        e2e.run(["blockdev", "--flushbufs", dev])
        disk.control("fail", "%d %d" % (leaf * BLOCK, BLOCK))

        if args.mover:
            cmd = ["sh", "-c", args.mover, "mover", spool, out]
        else:
            cmd = [os.path.abspath(args.spoolhaul), spool, out]
        mover = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)

        disk.control("fail", "0 0")
        mount_token = remount(dev, mnt, "", mount_token, cleanup)
        texts = {}
        for name, path in (("spool", spool), ("output", out)):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    texts[name] = f.read()
        cleanup.pop(mount_token)
        cleanup.pop(loop_token)
    finally:
        cleanup.run()

    lost = [i for i, m in enumerate(mail) if not any(m in t for t in texts.values())]
    e2e.log("a move on ext4 whose disk fails reads of the spool's extent block (block %d):" % leaf)
    e2e.log("  mover: %s" % ("shell: " + args.mover if args.mover else "spoolhaul"))
    e2e.log("  status %d, said %r" % (mover.returncode, mover.stdout.decode(errors="replace")))
    for name in ("spool", "output"):
        e2e.log("  %-6s after a remount: %s" % (name, "%d bytes" % len(texts[name]) if name in texts else "none"))
    e2e.log("  messages lost: %d of %d" % (len(lost), len(mail)))
    if args.expect == "loss":
        ok = bool(lost)
    else:
        # The output is the spool as it was, holes and all.
        whole = b"".join(m.ljust(STRIDE, b"\0") for m in mail[:-1]) + mail[-1]
        said = b"spoolhaul: Input/output error for %s\n" % spool.encode()
        ok = not lost and mover.returncode == 0 and mover.stdout == said and texts.get("output") == whole
    e2e.log("PASS" if ok else "FAIL (expected: %s)" % args.expect)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
