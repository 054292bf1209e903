#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""contrib/spoolhaul-pickup as a mail reader, a full disk and a user with
kill(1) meet it: every message that leaves the spool must end up in the
mbox exactly once, in order, in a valid mbox, or wait in a kept copy that
the next pickup appends; the status tells which (0, 1 or 75).

Cases: plain pickups under umask 022; a file-size limit during the append;
a reader holding the mbox's record lock, flock or dot-lock (a fresh one of
a pid that is not alive here, as another machine's), or the dot-lock of
the file a symbolic link leads to; SIGTERM and SIGKILL while the pickup
waits for those locks and in the middle of the append of a large spool;
a reader that renames a rewritten mbox over the one the pickup has opened;
spoolhaul missing from the PATH; four pickups at once, again and again,
while a writer delivers to the spool.

usage: pickup_test.py --pickup PATH --spoolhaul-dir DIR --preload SO [--case NAME]
"""
import argparse
import fcntl
import os
import re
import resource
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import KEPT, mode_of, msg, wait_for  # noqa: E402





class Box:
    """A spool in a mail directory and a reader's mbox in a home."""

    def __init__(self, work, name):
        self.dir = os.path.join(work, name)
        self.home = os.path.join(self.dir, "home")
        self.mail = os.path.join(self.dir, "mail")
        os.makedirs(self.home)
        os.makedirs(self.mail)
        self.spool = os.path.join(self.mail, "user")
        self.mbox = os.path.join(self.home, "mbox")
        self.sent = []

    def deliver(self, *mids, size=0):
        with open(self.spool, "ab") as f:
            for mid in mids:
                f.write(msg(mid, size))
                self.sent.append(mid)

    def problems(self, mbox=None):
        """What is wrong with the mbox: not a valid mbox of whole messages,
        a message missing, twice or out of order."""
        mbox = mbox or self.mbox
        if not os.path.exists(mbox):
            return [] if not self.sent else ["no mbox, %d messages sent" % len(self.sent)]
        with open(mbox, "rb") as f:
            data = f.read()
        found = e2e.ID.findall(data)
        got = [m.decode() for m in found]
        problems = []
        if not WHOLE.fullmatch(data):
            problems.append("the mbox is not whole messages end to end")
        if got != self.sent:
            missing = [m for m in self.sent if m not in got]
            twice = sorted({m for m in got if got.count(m) > 1})
            problems.append("mbox: missing %s, twice %s, order %s" % (missing[:5], twice[:5],
                                                                     "kept" if not missing and not twice else "?"))
        return problems

    def beside(self):
        """What is in the home beside the mbox."""
        return sorted(set(os.listdir(self.home)) - {"mbox"})


# An mbox of whole messages of msg(), end to end.
WHOLE = re.compile(rb"(?:From a@example [^\n]*\nMessage-Id: <([^>@\n]+)@e2e>\n\n(?:x\1 line\n)*\n)*")


class Pickup:
    def __init__(self, args):
        self.pickup, self.bindir, self.preload = args.pickup, args.spoolhaul_dir, args.preload

    def env(self, with_spoolhaul=True, fault=None):
        env = dict(os.environ)
        env["PATH"] = (self.bindir + ":" if with_spoolhaul else "") + "/usr/bin:/bin"
        if fault:
            env.update(LD_PRELOAD=self.preload, FAULT_MODE=fault)
        return env

    def start(self, box, *extra, fsize=None, umask=0o022, with_spoolhaul=True, mbox=None, fault=None):
        def setup():
            os.umask(umask)
            os.setsid()
            if fsize is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        return subprocess.Popen([self.pickup, *extra, box.spool, mbox or box.mbox], env=self.env(with_spoolhaul, fault),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=setup)

    def run(self, box, *extra, **kw):
        p = self.start(box, *extra, **kw)
        out, err = p.communicate(timeout=120)
        return p.returncode, (out + err).decode()


def kept_copies(text):
    return KEPT.findall(text)




# ---- The cases: each returns what is wrong ----

def case_plain(pk, work):
    box = Box(work, "plain")
    box.deliver("one", "two")
    problems = []
    for step in ("first", "second", "no spool"):
        status, out = pk.run(box)
        if status != 0:
            problems.append("%s pickup: status %d: %s" % (step, status, out))
        if step == "first":
            box.deliver("three")
        elif step == "second":
            os.unlink(box.spool)
    problems += box.problems()
    if mode_of(box.mbox) != 0o600:
        problems.append("the mbox is mode %o" % mode_of(box.mbox))
    if box.beside():
        problems.append("left beside the mbox: %s" % box.beside())
    return problems


def case_file_size_limit(pk, work):
    """The append meets the limit: MBOX as it was, the copy kept (the
    user's alone) and named, status 75; the next pickup lands it."""
    box = Box(work, "fsize")
    box.deliver(*["old%d" % i for i in range(20)], size=1000)
    if pk.run(box)[0] != 0:
        return ["the first pickup failed"]
    with open(box.mbox, "rb") as f:
        before = f.read()
    box.deliver("big", size=8000)
    status, out = pk.run(box, fsize=len(before) + 4096)
    problems = []
    with open(box.mbox, "rb") as f:
        if f.read() != before:
            problems.append("the mbox changed under a failed append")
    kept = kept_copies(out)
    if status != 75 or len(kept) != 1 or not os.path.exists(kept[0]):
        problems.append("status %d, kept %s: %s" % (status, kept, out))
    elif mode_of(kept[0]) != 0o600 or mode_of(os.path.dirname(kept[0])) != 0o700:
        problems.append("the kept copy is mode %o in a directory of mode %o" %
                        (mode_of(kept[0]), mode_of(os.path.dirname(kept[0]))))
    box.deliver("after")
    status, out = pk.run(box)
    if status != 0:
        problems.append("the next pickup: status %d: %s" % (status, out))
    return problems + box.problems() + (["left beside: %s" % box.beside()] if box.beside() else [])


class Reader:
    """A reader holding one lock of the mbox at path: "fcntl", "flock" or
    "dotlock" (a fresh one with a pid not alive here)."""

    def __init__(self, path, kind):
        self.kind, self.lock = kind, path + ".lock"
        if kind == "dotlock":
            with open(self.lock, "w") as f:
                f.write("4194000\n")
            self.fd = None
            return
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        if kind == "fcntl":
            fcntl.lockf(self.fd, fcntl.LOCK_EX)
        else:
            fcntl.flock(self.fd, fcntl.LOCK_EX)

    def release(self):
        """What went wrong while it was held: a dot-lock broken."""
        if self.fd is not None:
            os.close(self.fd)
            return []
        try:
            os.unlink(self.lock)
            return []
        except FileNotFoundError:
            return ["the reader's dot-lock was broken"]


def case_held_locks(pk, work):
    """A reader holds a lock of the mbox longer than the pickup waits:
    nothing is moved (status 1), the spool keeps its mail; once the reader
    lets go, the pickup lands it.  Through a symbolic link, the lock is the
    real file's."""
    problems = []
    for kind, through_link in (("fcntl", False), ("flock", False), ("dotlock", False), ("dotlock", True)):
        box = Box(work, "held-%s%s" % (kind, "-link" if through_link else ""))
        box.deliver("a", "b")
        mbox = box.mbox
        if through_link:
            real = os.path.join(box.dir, "real-mbox")
            os.symlink(real, box.mbox)
            mbox = real
        reader = Reader(mbox, kind)
        with open(box.spool, "rb") as f:
            spool = f.read()
        status, out = pk.run(box, "-w", "2")
        with open(box.spool, "rb") as f:
            kept_in_spool = f.read() == spool
        where = kind + (" through a link" if through_link else "")
        if status != 1 or not kept_in_spool:
            problems.append("%s held: status %d, the spool %s: %s" %
                            (where, status, "whole" if kept_in_spool else "changed", out))
        problems += ["%s: %s" % (where, p) for p in reader.release()]
        status, out = pk.run(box)
        if status != 0:
            problems.append("%s released: status %d: %s" % (where, status, out))
        problems += ["%s: %s" % (where, p) for p in box.problems(mbox)]
        beside = [n for n in box.beside() if n != "mbox"]
        if through_link:
            beside += [n for n in os.listdir(box.dir) if n not in ("home", "mail", "real-mbox")]
        if beside:
            problems.append("%s: left beside the mbox: %s" % (where, beside))
    return problems




def case_signals(pk, work):
    """SIGTERM and SIGKILL while the pickup waits for a reader's lock and
    in the middle of the append of a large spool; then a clean pickup.
    After a SIGKILL, its dot-lock is stale only five minutes later: its
    time is set back instead."""
    problems = []
    for sig, during in ((signal.SIGTERM, "wait"), (signal.SIGKILL, "wait"),
                        (signal.SIGTERM, "append"), (signal.SIGKILL, "append")):
        where = "%s during the %s" % (signal.Signals(sig).name, during)
        box = Box(work, "%s-%s" % (signal.Signals(sig).name, during))
        box.deliver("old")
        pk.run(box)
        with open(box.mbox, "rb") as f:
            before = f.read()
        reader = None
        whole_when_signalled = False
        if during == "wait":
            box.deliver("new")
            reader = Reader(box.mbox, "fcntl")
            p = pk.start(box, "-w", "60")
            # Waiting: its handler of the signal is set, and it has made
            # its directory, which comes just before the wait.
            keep = os.path.join(box.home, ".spoolhaul-pickup.mbox")
            if not wait_for(lambda: catches(p.pid, sig) and os.path.isdir(keep)):
                problems.append("%s: the pickup was never seen waiting" % where)
        else:
            box.deliver(*["big%d" % i for i in range(6)], size=16 << 20)
            total = len(before) + os.path.getsize(box.spool)
            p = pk.start(box)
            if not wait_for(lambda: os.path.getsize(box.mbox) > len(before)):
                problems.append("%s: the append was never seen" % where)
            os.kill(p.pid, signal.SIGSTOP)
            e2e_stopped = wait_for(lambda: e2e.state(p.pid) == "T")
            whole_when_signalled = not e2e_stopped or os.path.getsize(box.mbox) >= total
        signalled_at = time.monotonic()
        os.kill(p.pid, sig)
        os.kill(p.pid, signal.SIGCONT)
        out, err = p.communicate(timeout=120)
        took = time.monotonic() - signalled_at
        text = (out + err).decode()
        if reader:
            problems += ["%s: %s" % (where, p) for p in reader.release()]
        with open(box.mbox, "rb") as f:
            after = f.read()
        # A SIGTERM in the wait moves nothing, at once, well within the
        # wait's 60 s; in the append it rolls the append back.  Status 0
        # only where the mbox already held the whole copy when the signal
        # landed, which the stop in the middle of the append avoids.
        finished = whole_when_signalled and p.returncode == 0 and not box.problems()
        if sig == signal.SIGTERM and during == "wait" and took > 10:
            problems.append("%s: ended %.0f s after the signal, not at once" % (where, took))
        if sig == signal.SIGTERM and not finished:
            want = 1 if during == "wait" else 75
            if p.returncode != want or after != before:
                problems.append("%s: status %d, mbox %s: %s" %
                                (where, p.returncode, "as before" if after == before else "changed", text))
            if during == "append" and not kept_copies(text):
                problems.append("%s: where the mail waits is not said: %s" % (where, text))
        if sig == signal.SIGTERM and during == "append" and whole_when_signalled:
            problems.append("%s: the signal did not land inside the append" % where)
        lock = box.mbox + ".lock"
        if os.path.exists(lock):
            if sig == signal.SIGTERM:
                problems.append("%s: its dot-lock left behind" % where)
            old = time.time() - 400
            os.utime(lock, (old, old))
        status, out = pk.run(box)
        if status != 0:
            problems.append("%s, then a clean pickup: status %d: %s" % (where, status, out))
        problems += ["%s: %s" % (where, p) for p in box.problems()]
        if os.path.exists(lock) or box.beside():
            problems.append("%s: left behind: %s" % (where, box.beside() + [lock] * os.path.exists(lock)))
    return problems


def case_killed_after_commit(pk, work):
    """spoolhaul killed once its worker committed, and the worker goes on
    to empty the spool: the copy is the only one of the mail, and must be
    judged against the spool, kept and appended, not taken for a copy of
    mail the spool still holds."""
    box = Box(work, "killed-after-commit")
    box.deliver("a", "b")
    status, out = pk.run(box, fault="kill-parent-after-truncate")
    if "fault_preload: killed the parent\n" not in out:
        return ["spoolhaul was never killed after its commit: status %d: %s" % (status, out)]
    problems = [] if status == 0 else ["status %d: %s" % (status, out)]
    if os.path.getsize(box.spool) != 0:
        problems.append("the worker did not empty the spool")
    return problems + box.problems() + (["left beside: %s" % box.beside()] if box.beside() else [])


def case_orphaned_spoolhaul(pk, work):
    """A pickup killed with SIGKILL while its spoolhaul waits (a flock
    writer holds the spool): the orphaned spoolhaul goes on.  The next
    pickup must not judge its copy, empty still, while spoolhaul may yet
    fill it: spoolhaul holds the kept directory's lock, inherited.  A
    reader's dot-lock holds the next pickup before its own move, until the
    orphan has moved the mail into its copy."""
    box = Box(work, "orphan")
    box.deliver("a", "b")
    held = os.open(box.spool, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    first = pk.start(box)
    problems = []
    keep = os.path.join(box.home, ".spoolhaul-pickup.mbox")
    if not wait_for(lambda: os.path.isdir(keep) and any(n.endswith(".new") for n in os.listdir(keep))):
        problems.append("the first pickup's spoolhaul never made its copy")
    orphans = e2e.children(first.pid)
    reader = Reader(box.mbox, "dotlock")
    os.kill(first.pid, signal.SIGKILL)
    # Not read to their end: the orphan holds the pipes.
    first.wait()
    first.stdout.close()
    first.stderr.close()
    second = pk.start(box, "-w", "60")
    # The second pickup waits for the kept directory's lock, which the
    # orphan holds: blocked in flock(2).
    if not wait_for(lambda: blocked_in_flock(second.pid)):
        problems.append("the second pickup never waited for the orphan's lock on the kept directory")
    fcntl.flock(held, fcntl.LOCK_UN)
    os.close(held)
    if not wait_for(lambda: all(e2e.state(pid) in (None, "Z") for pid in orphans)):
        problems.append("the orphaned spoolhaul did not end")
    problems += reader.release()
    out, err = second.communicate(timeout=120)
    if second.returncode != 0:
        problems.append("the second pickup: status %d: %s" % (second.returncode, (out + err).decode()))
    return problems + box.problems() + (["left beside: %s" % box.beside()] if box.beside() else [])


def blocked_in_flock(pid):
    """Whether pid waits in flock(2) for a lock that another holds."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read().strip() == "locks_lock_inode_wait"
    except (FileNotFoundError, ProcessLookupError):
        return False


def case_renamed(pk, work):
    """A reader rewrites the mbox and renames the new file over the old one
    under its dot-lock, in the moment after the pickup has opened the old
    file and got its kernel locks, before the pickup's dot-lock: the
    pickup stops itself there (at its first link()).  The new mail must
    go into the file that the mbox's name leads to, not the old one."""
    box = Box(work, "renamed")
    box.deliver("old")
    if pk.run(box)[0] != 0:
        return ["the first pickup failed"]
    box.deliver("new")
    p = pk.start(box, fault="stop-at-first-link")
    if not wait_for(lambda: e2e.state(p.pid) == "T"):
        p.kill()
        p.communicate()
        return ["the pickup never stopped before its dot-lock"]
    lock = box.mbox + ".lock"
    fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, b"%d\n" % os.getpid())
    os.close(fd)
    with open(box.mbox, "rb") as f:
        data = f.read()
    rewrite = box.mbox + ".rewrite"
    with open(rewrite, "wb") as f:
        f.write(data)
    os.rename(rewrite, box.mbox)
    os.unlink(lock)
    os.kill(p.pid, signal.SIGCONT)
    out, err = p.communicate(timeout=120)
    problems = box.problems()
    if p.returncode != 0:
        problems.append("status %d: %s" % (p.returncode, (out + err).decode()))
    return problems + (["left beside: %s" % box.beside()] if box.beside() else [])


def catches(pid, sig):
    """Whether pid has a handler for sig (always false for SIGKILL, which
    only the wait for the directory shows)."""
    if sig == signal.SIGKILL:
        return True
    try:
        with open("/proc/%d/status" % pid) as f:
            caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
    except (FileNotFoundError, ProcessLookupError, AttributeError):
        return False
    return bool(caught & (1 << (sig - 1)))


def case_no_spoolhaul(pk, work):
    box = Box(work, "nospoolhaul")
    box.deliver("a")
    status, out = pk.run(box, with_spoolhaul=False)
    problems = []
    if status != 1 or out != "spoolhaul-pickup: spoolhaul is not on the PATH; nothing moved\n":
        problems.append("status %d: %r" % (status, out))
    with open(box.spool, "rb") as f:
        if f.read() != msg("a"):
            problems.append("the spool changed")
    if box.beside() or os.path.exists(box.mbox):
        problems.append("left beside the mbox: %s" % os.listdir(box.home))
    return problems


def case_concurrent(pk, work, seconds=6):
    """Four pickups at once, again and again, while a writer delivers."""
    box = Box(work, "concurrent")
    open(box.spool, "wb").close()
    stop = threading.Event()
    statuses, said = [], []

    def writer():
        i = 0
        while not stop.is_set():
            mid = "m%d" % i
            fd = os.open(box.spool, os.O_WRONLY | os.O_APPEND)
            fcntl.lockf(fd, fcntl.LOCK_EX)
            os.write(fd, msg(mid))
            os.close(fd)
            box.sent.append(mid)
            i += 1
            time.sleep(0.002)

    t = threading.Thread(target=writer)
    t.start()
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        ps = [pk.start(box) for _ in range(4)]
        for p in ps:
            out, err = p.communicate(timeout=120)
            statuses.append(p.returncode)
            if p.returncode != 0:
                said.append((out + err).decode())
        rounds += 1
    stop.set()
    t.join()
    status, out = pk.run(box)
    problems = box.problems()
    bad = sorted({s for s in statuses if s != 0})
    if bad or status != 0:
        problems.append("statuses other than 0: %s (%s), last %d: %s" % (bad, " | ".join(said[:3]), status, out))
    e2e.log("concurrent: %d rounds of four pickups, %d messages" % (rounds, len(box.sent)))
    return problems + (["left beside: %s" % box.beside()] if box.beside() else [])


def bounded(p, seconds=60):
    """The status and text of started pickup p, or None if it had not
    ended within seconds (it is killed then)."""
    try:
        out, err = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return None, "hung"
    return p.returncode, (out + err).decode()


def whole(box, spool):
    with open(box.spool, "rb") as f:
        return f.read() == spool


def case_refused(pk, work):
    """What the pickup refuses before any lock, with one line and status 1,
    changing nothing: SPOOL and MBOX one file (through a link), an MBOX
    that is a FIFO (which would block its open), either one named as the
    other's dot-lock (which the other's breaking of stale locks would
    remove), and an MBOX name too long for the pickup's files."""
    problems = []
    for what, line in (("same file", "are the same file"), ("fifo", "is not a regular file"),
                       ("mbox is the spool's lock", "is the dot-lock of"),
                       ("spool is the mbox's lock", "is the dot-lock of"), ("long name", "name too long")):
        box = Box(work, "refused-" + what.replace(" ", "-").replace("'", ""))
        mbox = box.mbox
        if what == "same file":
            os.symlink(box.spool, mbox)
        elif what == "fifo":
            os.mkfifo(mbox, 0o600)
        elif what == "mbox is the spool's lock":
            mbox = box.spool + ".lock"
        elif what == "spool is the mbox's lock":
            box.spool = box.mbox + ".lock"
        else:
            mbox = os.path.join(box.home, "m" * 238)
        box.deliver("a")
        if what == "spool is the mbox's lock":
            # Old enough to pass for a stale lock of the mbox.
            old = time.time() - 600
            os.utime(box.spool, (old, old))
        with open(box.spool, "rb") as f:
            spool = f.read()
        before = sorted(os.listdir(box.home))
        status, text = bounded(pk.start(box, "-w", "2", mbox=mbox))
        if status != 1 or line not in text or not text.endswith("; nothing moved\n") or text.count("\n") != 1:
            problems.append("%s: status %s: %r" % (what, status, text))
        if not os.path.exists(box.spool) or not whole(box, spool):
            problems.append("%s: the spool changed" % what)
        if sorted(os.listdir(box.home)) != before:
            problems.append("%s: the home changed: %s" % (what, sorted(os.listdir(box.home))))
    # One byte shorter, every file of the pickup's can be named.
    box = Box(work, "longest-name")
    box.deliver("a")
    mbox = os.path.join(box.home, "m" * 237)
    status, text = bounded(pk.start(box, "-w", "2", mbox=mbox))
    if status != 0:
        problems.append("a 237-byte name: status %s: %r" % (status, text))
    return problems + box.problems(mbox)


def case_not_a_lock(pk, work):
    """A file in the mbox's dot-lock's place that is no lock (a mailbox,
    old enough to pass for a stale lock) is never removed: one line that
    names it, status 1."""
    box = Box(work, "not-a-lock")
    box.deliver("a")
    lock = box.mbox + ".lock"
    with open(lock, "wb") as f:
        f.write(msg("theirs", 1000))
    old = time.time() - 600
    os.utime(lock, (old, old))
    status, text = bounded(pk.start(box, "-w", "2"))
    problems = []
    if status != 1 or text != "spoolhaul-pickup: %s is not a lock; nothing moved\n" % lock:
        problems.append("status %s: %r" % (status, text))
    if not os.path.exists(lock) or open(lock, "rb").read() != msg("theirs", 1000):
        problems.append("the file in the lock's place was removed or changed")
    return problems


def case_fresh_lock_in_place(pk, work):
    """The pickup judges the mbox's dot-lock stale and stops before it
    renames it aside (the preload); meanwhile a writer breaks the same
    stale lock and makes a fresh one.  That one must stand, and the pickup
    wait for it until -w runs out."""
    box = Box(work, "fresh-in-place")
    box.deliver("a")
    lock = box.mbox + ".lock"
    with open(lock, "w") as f:
        f.write("4194001\n")
    old = time.time() - 600
    os.utime(lock, (old, old))
    p = pk.start(box, "-w", "3", fault="stop-at-first-rename")
    if not wait_for(lambda: e2e.state(p.pid) == "T"):
        bounded(p, 5)
        return ["the pickup never stopped before it broke the lock"]
    os.unlink(lock)
    with open(lock, "w") as f:
        f.write("4194002\n")
    fresh = os.lstat(lock)
    os.kill(p.pid, signal.SIGCONT)
    status, text = bounded(p)
    problems = []
    if status != 1 or "cannot lock" not in text:
        problems.append("status %s: %r" % (status, text))
    try:
        if os.lstat(lock).st_ino != fresh.st_ino:
            problems.append("the fresh lock was replaced")
    except FileNotFoundError:
        problems.append("the fresh lock was removed")
    if os.path.exists(box.mbox) and os.path.getsize(box.mbox) != 0:
        problems.append("appended under another's lock")
    return problems


def started_move(box, p):
    """Until the pickup's spoolhaul waits, its copy made: true if it did."""
    keep = os.path.join(box.home, ".spoolhaul-pickup.mbox")
    return wait_for(lambda: os.path.isdir(keep) and any(n.endswith(".new") for n in os.listdir(keep))
                    and os.path.exists(box.mbox + ".lock") or p.poll() is not None)


def case_long_spool_wait(pk, work):
    """A writer holds the spool's record lock while the pickup's spoolhaul
    waits: the pickup's dot-lock on the mbox must stay fresh (dated back,
    it is set to now again); -w bounds the whole pickup, past which it
    stops spoolhaul and says that the spool is held, the spool whole and
    the mbox's locks given up; and once the lock is taken from it, it
    appends nothing and keeps the copy."""
    problems = []
    for what in ("dated back", "held past -w", "lock taken"):
        box = Box(work, "long-wait-" + what.replace(" ", "-"))
        box.deliver("a", "b")
        with open(box.spool, "rb") as f:
            spool = f.read()
        held = os.open(box.spool, os.O_RDWR)
        fcntl.lockf(held, fcntl.LOCK_EX)
        p = pk.start(box, "-w", "3" if what == "held past -w" else "120")
        lock = box.mbox + ".lock"
        if not started_move(box, p) or p.poll() is not None:
            problems.append("%s: the pickup's spoolhaul was never seen waiting: %s" % (what, bounded(p, 5)))
            os.close(held)
            continue
        theirs = None
        if what == "dated back":
            old = time.time() - 400
            os.utime(lock, (old, old))
            if not wait_for(lambda: os.lstat(lock).st_mtime > time.time() - 60):
                problems.append("dated back: the pickup's dot-lock was not made fresh again")
        elif what == "lock taken":
            # As a breaker of a lock it took for stale would.
            os.unlink(lock)
            with open(lock, "w") as f:
                f.write("4194003\n")
            theirs = os.lstat(lock)
        if what != "held past -w":
            os.close(held)
        status, text = bounded(p)
        if what == "held past -w":
            os.close(held)
            if status != 1 or text != "spoolhaul-pickup: %s is held by another within 3 seconds; nothing moved\n" % box.spool:
                problems.append("%s: status %s: %r" % (what, status, text))
            if not whole(box, spool):
                problems.append("%s: the spool changed" % what)
            if os.path.exists(lock) or box.beside():
                problems.append("%s: left behind: %s" % (what, box.beside() + [lock] * os.path.exists(lock)))
            continue
        if what == "dated back":
            if status != 0:
                problems.append("%s: status %s: %r" % (what, status, text))
            problems += ["%s: %s" % (what, x) for x in box.problems()]
            continue
        if status != 75 or not kept_copies(text) or os.path.getsize(box.mbox) != 0:
            problems.append("%s: status %s, mbox of %d bytes: %r" % (what, status, os.path.getsize(box.mbox), text))
        if not os.path.exists(lock) or os.lstat(lock).st_ino != theirs.st_ino:
            problems.append("%s: another's lock removed" % what)
        if os.path.exists(lock):
            os.unlink(lock)
        status, text = bounded(pk.start(box))
        if status != 0:
            problems.append("%s, then a pickup: status %s: %r" % (what, status, text))
        problems += ["%s: %s" % (what, x) for x in box.problems()]
    return problems


def case_kept_directory_held(pk, work):
    """An earlier pickup's spoolhaul holds the kept directory's lock and
    waits on: -w bounds this pickup's wait for it too (status 1, one line,
    the spool whole)."""
    box = Box(work, "kept-held")
    box.deliver("a")
    keep = os.path.join(box.home, ".spoolhaul-pickup.mbox")
    os.mkdir(keep, 0o700)
    held = os.open(keep, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        status, text = bounded(pk.start(box, "-w", "2"))
    finally:
        os.close(held)
    problems = []
    if status != 1 or text != "spoolhaul-pickup: %s is held by an earlier pickup's spoolhaul; nothing moved\n" % keep:
        problems.append("status %s: %r" % (status, text))
    if not whole(box, msg("a")):
        problems.append("the spool changed")
    return problems


def case_lock_taken_mid_append(pk, work):
    """The pickup is stopped in the middle of its append; meanwhile its
    dot-lock is taken (as a breaker would take one it judged stale) and a
    writer appends under it.  A SIGTERM then makes the pickup roll back:
    it must not truncate what the writer appended."""
    box = Box(work, "taken-mid-append")
    box.deliver(*["big%d" % i for i in range(6)], size=16 << 20)
    p = pk.start(box)
    lock = box.mbox + ".lock"
    if not wait_for(lambda: os.path.exists(box.mbox) and os.path.getsize(box.mbox) > 0):
        bounded(p, 60)
        return ["the append was never seen"]
    os.kill(p.pid, signal.SIGSTOP)
    if not wait_for(lambda: e2e.state(p.pid) == "T"):
        return ["the pickup never stopped"]
    problems = []
    os.unlink(lock)
    with open(lock, "w") as f:
        f.write("4194004\n")
    theirs = msg("theirs")
    with open(box.mbox, "ab") as f:
        f.write(theirs)
    os.kill(p.pid, signal.SIGTERM)
    os.kill(p.pid, signal.SIGCONT)
    status, text = bounded(p)
    with open(box.mbox, "rb") as f:
        data = f.read()
    if theirs not in data:
        problems.append("the writer's message was cut: status %s: %r" % (status, text))
    if status != 75 or not kept_copies(text):
        problems.append("status %s, where the mail waits not said: %r" % (status, text))
    return problems


def case_killed_after_append(pk, work):
    """A pickup SIGKILLed once its append is flushed, before it removes the
    copy; then a reader saves a message into the mbox.  The next pickup
    must see from the mbox's bytes that the copy is in, and append
    nothing twice."""
    box = Box(work, "killed-after-append")
    box.deliver("a", "b")
    status, text = pk.run(box, fault="kill-before-kept-unlink")
    if status != -signal.SIGKILL:
        return ["the pickup was not killed before it removed the copy: status %d: %r" % (status, text)]
    # Its dot-lock stays fresh for five minutes.
    old = time.time() - 400
    os.utime(box.mbox + ".lock", (old, old))
    with open(box.mbox, "ab") as f:
        f.write(msg("saved"))
    box.sent.append("saved")
    box.deliver("c")
    status, text = pk.run(box)
    problems = [] if status == 0 else ["the next pickup: status %d: %r" % (status, text)]
    return problems + box.problems() + (["left beside: %s" % box.beside()] if box.beside() else [])


def case_escaped(pk, work):
    """Every line is safe on a terminal: a name's control characters (C0,
    DEL, C1 as UTF-8 and as a lone byte) as \\ooo, its printable UTF-8 as it
    is."""
    box = Box(work, "escaped")
    box.deliver("a")
    name = b"missing\n\x1b[1m\x7f\xc2\x9b\x9b\xc3\xa9"
    mbox = os.path.join(box.home.encode(), name, b"mbox")
    p = subprocess.Popen([pk.pickup, box.spool, mbox], env=pk.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate(timeout=60)
    want = b"missing\\012\\033[1m\\177\\302\\233\\233\xc3\xa9"
    if p.returncode != 1 or err.count(b"\n") != 1 or want not in err:
        return ["status %d: %r" % (p.returncode, out + err)]
    return []


CASES = {
    "plain": case_plain,
    "file-size-limit": case_file_size_limit,
    "held-locks": case_held_locks,
    "signals": case_signals,
    "renamed": case_renamed,
    "killed-after-commit": case_killed_after_commit,
    "orphaned-spoolhaul": case_orphaned_spoolhaul,
    "no-spoolhaul": case_no_spoolhaul,
    "concurrent": case_concurrent,
    "refused": case_refused,
    "not-a-lock": case_not_a_lock,
    "fresh-lock-in-place": case_fresh_lock_in_place,
    "long-spool-wait": case_long_spool_wait,
    "kept-directory-held": case_kept_directory_held,
    "lock-taken-mid-append": case_lock_taken_mid_append,
    "killed-after-append": case_killed_after_append,
    "escaped": case_escaped,
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pickup", required=True)
    p.add_argument("--spoolhaul-dir", required=True)
    p.add_argument("--preload", required=True, help="the tests' fault library, to stop the pickup where a case needs")
    p.add_argument("--case", action="append", choices=sorted(CASES))
    args = p.parse_args()
    sys.exit(e2e.run_cases("pickup", CASES, args.case or list(CASES), Pickup(args)))


if __name__ == "__main__":
    main()
