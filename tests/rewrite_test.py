#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""spoolhaul against writers that step aside from the kernel lock: a mail
reader built on Python's mailbox.mbox that rewrites the spool under a
dot-lock, dot-locks fresh and stale, and a spool renamed away or removed
while spoolhaul waits for its lock.

usage: rewrite_test.py --spoolhaul PATH [unittest arguments]
"""

import argparse
import fcntl
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import READER, SLOW_READER, ids_in, mbox_text  # noqa: E402

SPOOLHAUL = None


class Rewrite(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="spoolhaul-rewrite.")
        self.spool = os.path.join(self.dir.name, "spool")
        self.out = os.path.join(self.dir.name, "out")
        self.lock = self.spool + ".lock"

    def tearDown(self):
        self.dir.cleanup()

    def lay(self, data):
        with open(self.spool, "wb") as f:
            f.write(data)

    def start(self, spool=None, trace=False):
        """spoolhaul started; with trace, under strace, which notes its
        links for linked()."""
        self.trace = os.path.join(os.path.dirname(self.out), "trace")
        wrap = ["strace", "-f", "-qq", "-e", "trace=linkat", "-o", self.trace] if trace else []
        # LeakSanitizer cannot run under ptrace.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0") if trace else None
        return subprocess.Popen(wrap + [SPOOLHAUL, spool or self.spool, self.out], stdout=subprocess.PIPE, env=env)

    def linked(self, lock):
        """Whether the traced move linked a file of its own to lock."""
        with open(self.trace) as f:
            return re.search(r'linkat\(.*"%s", 0\) = 0' % re.escape(os.path.basename(lock)), f.read()) is not None

    def wait_for_output(self, proc):
        """Until the worker has made the output, which it does just before
        it asks for the lock."""
        for _ in range(2000):
            if os.path.exists(self.out):
                time.sleep(0.05)
                return
            self.assertIsNone(proc.poll(), "spoolhaul ended before it waited")
            time.sleep(0.001)
        self.fail("no output was created")

    def finish(self, proc):
        out, _ = proc.communicate(timeout=30)
        return proc.returncode, out

    def test_mailbox_rewrite_while_waiting(self):
        # The reader's hold, and when spoolhaul starts within it.
        for hold, start_after in ((0.6, 0.0), (0.6, 0.3), (0.6, 0.55), (0.3, 0.1), (0.1, 0.05), (0.8, 0.7)):
            with self.subTest(hold=hold, start_after=start_after):
                for p in (self.out, self.lock):
                    if os.path.exists(p):
                        os.unlink(p)
                self.lay(mbox_text(["m1", "m2", "m3", "m4"]))
                reader = subprocess.Popen([sys.executable, "-c", READER, self.spool, str(hold)],
                                          stdout=subprocess.PIPE)
                self.assertEqual(reader.stdout.readline(), b"locked\n")
                time.sleep(start_after)
                proc = self.start()
                status, text = self.finish(proc)
                self.assertEqual(reader.wait(timeout=30), 0)

                self.assertEqual((status, text), (0, b""))
                moved, left = ids_in(self.out), ids_in(self.spool)
                self.assertNotIn("m2", moved, "a deleted message came back")
                self.assertNotIn("m2", left)
                self.assertEqual(sorted(moved + left), ["m1", "m3", "m4"])
                # Whatever the spool still holds is whole messages.
                with open(self.spool, "rb") as f:
                    self.assertEqual(f.read(), mbox_text(left))

    def test_rewrite_seen_through_a_symlink(self):
        """The dot-lock is looked for beside the file that the path names,
        every link followed, so a spool given through a symbolic link (or
        a link to a directory) is moved as if by its real name."""
        os.symlink("spool", os.path.join(self.dir.name, "link"))
        os.symlink(".", os.path.join(self.dir.name, "here"))
        for name in ("spool", "link", "here/link"):
            with self.subTest(name):
                for p in (self.out, self.lock):
                    if os.path.exists(p):
                        os.unlink(p)
                self.lay(mbox_text(["m1", "m2"]))
                reader = subprocess.Popen([sys.executable, "-c", SLOW_READER, self.spool,
                                           mbox_text(["m2"]).decode(), "0.3", "0.5"], stdout=subprocess.PIPE)
                self.assertEqual(reader.stdout.readline(), b"locked\n")
                proc = self.start(os.path.join(self.dir.name, name))
                self.assertEqual(self.finish(proc), (0, b""))
                self.assertEqual(reader.wait(timeout=30), 0)
                self.assertEqual(ids_in(self.out), ["m2"], "a deleted message came back, or m2 was missed")
                self.assertEqual(os.path.getsize(self.spool), 0)

    def test_fresh_dotlock_is_waited_for_and_left_alone(self):
        data = mbox_text(["m1", "m2"])
        self.lay(data)
        with open(self.lock, "wb") as f:
            f.write(b"4242\n")
        before = os.lstat(self.lock)
        proc = self.start()
        self.wait_for_output(proc)
        time.sleep(0.5)
        self.assertIsNone(proc.poll(), "did not wait for the dot-lock")
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), b"")
        with open(self.spool, "rb") as f:
            self.assertEqual(f.read(), data)
        after = os.lstat(self.lock)
        self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_size),
                         (before.st_ino, before.st_mtime_ns, before.st_size), "the dot-lock was touched")
        os.unlink(self.lock)

        self.assertEqual(self.finish(proc), (0, b""))
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.path.getsize(self.spool), 0)
        self.assertFalse(os.path.exists(self.lock), "spoolhaul made a dot-lock")

    def test_dotlock_dates(self):
        """A dot-lock is fresh while its date lies within five minutes of
        the clock, either way.  One older is left over; one dated further
        ahead is a clock error or a forged date.  Both are broken, as the
        writers break a stale lock, and the move is made under a dot-lock
        of its own, never without one.  The last date is near the top of a
        64-bit time_t (on tmpfs, which keeps it), where no sum may
        overflow."""
        now = int(time.time())
        cases = (("a minute ahead", now + 60, True),
                 ("stale", now - 5 * 60 - 5, False),
                 ("tomorrow", now + 86400, False),
                 ("in 2100", 4102444800, False),
                 ("at the end of time", 2**63 - 10, False))
        for what, when, fresh in cases:
            with self.subTest(what):
                where = tempfile.TemporaryDirectory(prefix="spoolhaul-dotlock.", dir="/dev/shm")
                self.addCleanup(where.cleanup)
                spool, lock = os.path.join(where.name, "spool"), os.path.join(where.name, "spool.lock")
                self.out = os.path.join(where.name, "out")
                data = mbox_text(["m1"])
                with open(spool, "wb") as f:
                    f.write(data)
                with open(lock, "wb") as f:
                    f.write(b"4242\n")
                os.utime(lock, ns=(when * 10**9,) * 2)
                before = os.lstat(lock)

                proc = self.start(spool, trace=True)
                if fresh:
                    self.wait_for_output(proc)
                    time.sleep(0.3)
                    self.assertIsNone(proc.poll(), "did not wait for a fresh dot-lock")
                    os.unlink(lock)
                self.assertEqual(self.finish(proc), (0, b""))

                with open(self.out, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(os.path.getsize(spool), 0)
                self.assertFalse(os.path.exists(lock), "a dot-lock left behind")
                self.assertTrue(self.linked(lock), "moved without a dot-lock of its own")

    def hold_lock(self):
        fd = os.open(self.spool, os.O_RDWR)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd

    def start_waiting(self, data):
        """spoolhaul waiting for a record lock held here on a spool of
        data; returns it and the descriptor that holds the lock."""
        self.lay(data)
        fd = self.hold_lock()
        proc = self.start()
        self.wait_for_output(proc)
        return proc, fd

    def test_spool_replaced_while_waiting(self):
        old, new = mbox_text(["m1"]), mbox_text(["m2", "m3"])
        proc, fd = self.start_waiting(old)
        os.rename(self.spool, self.spool + ".old")
        self.lay(new)
        os.close(fd)

        self.assertEqual(self.finish(proc), (0, b""))
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), new, "moved a file that the path no longer names")
        self.assertEqual(os.path.getsize(self.spool), 0)
        with open(self.spool + ".old", "rb") as f:
            self.assertEqual(f.read(), old)

    def test_spool_removed_while_waiting(self):
        data = mbox_text(["m1"])
        proc, fd = self.start_waiting(data)
        os.rename(self.spool, self.spool + ".gone")
        os.close(fd)

        status, text = self.finish(proc)
        self.assertEqual(status, 1)
        self.assertEqual(text, b"spoolhaul: No such file or directory for %s\n" % self.spool.encode())
        self.assertFalse(os.path.exists(self.out), "output left behind")
        with open(self.spool + ".gone", "rb") as f:
            self.assertEqual(f.read(), data)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--spoolhaul", required=True)
    args, rest = p.parse_known_args()
    SPOOLHAUL = os.path.abspath(args.spoolhaul)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
