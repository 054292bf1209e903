#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Everything at once, for as long as one likes: on every local file system
this run can make (tmpfs and the work directory's own; as root, ext4, xfs
and btrfs on loop devices as well), writers of every lock convention
append numbered mail to one spool while spoolhaul moves it into outputs,
spoolhaul-pickup moves it into a reader's mbox, and a reader rewrites that
mbox under its locks, in place and by rename, deleting messages.  Beside
them, writers append to a second spool that pickups killed, stopped and
ended by SIGTERM at random move into a Maildir, whose reader moves files
from new/ to cur/ with flags and, between pickups, deletes some.  Faults
meanwhile: workers killed at random and in the middle of a copy, stop
signals, a worker stopped for a moment, file-size and descriptor limits,
pickups stopped by SIGTERM; as root the user's moves run as an ordinary
user in a sticky mail directory where another user plants stale
dot-locks now and then, puts a fresh lock in place of one of them, or a
file of mail of their own with the lock's name.

The writers: the record lock (fcntl), flock(1), dotlockfile with and
without -p, lockfile-create, and procmail's lockfile -l 300; each takes its
own lock alone.

At the end, after a last clean pickup: every delivered message must be
once in the spool, the outputs of moves that said 0, the mbox or the
pickup's kept copies, or among the reader's deletions and nowhere; a
status 1 must have left no OUTPUT with mail in it; and nothing may be left
beside the spool and the mbox.  The Maildir's messages are counted the
same way, in its spool, new/, cur/ and the kept copies, with nothing left
in tmp/.  A message in a killed worker's output and
once elsewhere is the duplicate the promise allows, counted apart.

--lockless runs the same with a mover that takes no lock in spoolhaul's
place, for the moves and the pickups; it passes only if mail is lost,
which shows that the soak can fail.

usage: soak.py --spoolhaul PATH --pickup PATH --preload SO
               [--minutes N | --seconds N] [--lockless] [--skip-code N]

Bounded by its time; removes its mounts, loop devices, images and files
whatever happens.  Exit status 0 pass, 1 fail, --skip-code when a tool is
missing (outside CI only).
"""

import argparse
import collections
import fcntl
import hashlib
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import FROM_LINE, message  # noqa: E402

NOBODY, HOSTILE = 65534, 65533

# Each writer's lock, taken alone before it appends: a command that takes
# it (tried again while held), and one that gives it up.
WRITERS = {
    "fcntl": None,
    "flock": None,
    "dotlockfile": (lambda s: ["dotlockfile", "-l", "-r", "0", "-q", s + ".lock"],
                    lambda s: ["dotlockfile", "-u", s + ".lock"]),
    "dotlockfile -p": (lambda s: ["dotlockfile", "-p", "-l", "-r", "0", "-q", s + ".lock"],
                       lambda s: ["dotlockfile", "-u", s + ".lock"]),
    "lockfile-create": (lambda s: ["lockfile-create", "-q", "-r", "0", s], lambda s: ["lockfile-remove", s]),
    "lockfile -l 300": (lambda s: ["lockfile", "-l", "300", "-r", "0", s + ".lock"],
                        lambda s: ["rm", "-f", s + ".lock"]),
}
# The slow spool's writers: procmail's lockfile, which breaks a lock only
# once it is 400 s old, so that a lock that the move takes for stale (past
# 300 s) stands for them.
SLOW_WRITER = (lambda s: ["lockfile", "-l", "400", "-r", "0", s + ".lock"], lambda s: ["rm", "-f", s + ".lock"])
TOOLS = ("flock", "dotlockfile", "lockfile-create", "lockfile", "perl", "setpriv")

# The faults of a direct move, and how often none.
FAULTS = ("kill", "kill-mid-copy", "stop", "pause", "fsize", "nofile")


FROM = re.compile(rb"(?m)^From [^\n]*\n")


def messages_of(path):
    """The messages of an mbox of this run's (whose bodies hold no From
    line), without their From lines; None if it does not begin as mbox.
    Much faster than the mailbox module, for files counted during the
    run."""
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.startswith(b"From "):
        return None
    return FROM.split(data)[1:]


# The record-lock writer, a process of its own: a record lock belongs to
# the process, and any other thread's close of the spool (the dot-lock
# writers') would give it up in the middle of the write.
FCNTL_WRITER = r"""
import fcntl, os, sys
data = sys.stdin.buffer.read()
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
fcntl.lockf(fd, fcntl.LOCK_EX)
while data:
    data = data[os.write(fd, data):]
"""


def deliver(kind, spool, data):
    """One delivery under the kind's lock alone."""
    if kind == "slow":
        e2e.deliver_under(SLOW_WRITER[0](spool), SLOW_WRITER[1](spool), spool, data, 0.02)
        return
    if kind == "fcntl":
        subprocess.run([sys.executable, "-c", FCNTL_WRITER, spool], input=data, check=True)
        return
    lock, unlock = WRITERS[kind] or (lambda s: None, None)
    e2e.deliver_under(lock(spool), unlock and unlock(spool), spool, data, 0.02)


def kept_copies(place, target):
    """The paths of the pickup's kept copies for the target in the home
    (mbox or Maildir)."""
    keep = os.path.join(place.home, ".spoolhaul-pickup." + target)
    try:
        return [os.path.join(keep, n) for n in os.listdir(keep) if re.fullmatch(r"[\d.]+", n)]
    except FileNotFoundError:
        return []


class Place:
    """One file system: a mail directory with the spool, the user's home
    with the outputs, the mbox and the pickup's kept copies."""

    def __init__(self, name, root, as_user):
        self.name, self.root = name, root
        os.makedirs(root, exist_ok=True)
        os.chmod(root, 0o755)
        self.maildir, self.home = os.path.join(root, "mail"), os.path.join(root, "home")
        self.spool, self.mbox = os.path.join(self.maildir, "user"), os.path.join(self.home, "mbox")
        # The slow spool: its writers break a dot-lock only past 400 s.
        self.slow = os.path.join(self.maildir, "slow")
        self.outdir = os.path.join(self.home, "out")
        # The Maildir reader's spool and Maildir.
        self.md_spool, self.md = os.path.join(self.maildir, "md"), os.path.join(self.home, "Maildir")
        for d in (self.maildir, self.home, self.outdir):
            os.makedirs(d)
        for spool in (self.spool, self.slow, self.md_spool):
            open(spool, "wb").close()
        os.chmod(self.maildir, 0o1777)
        if as_user:
            for p in (self.spool, self.slow, self.md_spool, self.home, self.outdir):
                os.chown(p, NOBODY, NOBODY)
        for spool in (self.spool, self.slow, self.md_spool):
            os.chmod(spool, 0o660)
        self.delivered = collections.defaultdict(list)  # kind: ids
        self.deleted = []
        # What was found where: outputs are counted as they come and
        # removed, and so is the mbox when the reader reads it all.
        # A message is judged whole by a digest taken as it was sent:
        # making it again for each look would cost more than the run.
        self.sent = {}
        self.count = e2e.Count(e2e.message_id, lambda mid, data: self.sent.get(mid) == hashlib.sha1(data).digest(),
                               split=messages_of)
        self.moves = collections.Counter()
        self.pickups = collections.Counter()
        self.pickup_faults = collections.Counter()
        self.after_pickup_kill = set()  # ids of copies whose append a SIGKILL cut
        self.unlocked = collections.Counter()  # the slow spool's moves
        self.faults = collections.Counter()
        self.rewrites = collections.Counter()
        self.errors = []
        self.lock = threading.Lock()  # for the count
        # The Maildir's: its messages are counted at the end; its reader
        # deletes only between pickups, while no copy is kept.
        self.md_delivered, self.md_deleted = [], []
        self.md_pickups, self.md_faults, self.md_reads = (collections.Counter() for _ in range(3))
        self.md_lock = threading.Lock()


class Soak:
    def __init__(self, args, work, as_user):
        self.args, self.work, self.as_user = args, work, as_user
        # Copies an ordinary user can reach, wherever the build is.
        self.bindir = os.path.join(work, "bin")
        os.makedirs(self.bindir)
        mover = e2e.lockless_mover(work) if args.lockless else args.spoolhaul
        self.spoolhaul = os.path.join(self.bindir, "spoolhaul")
        shutil.copy(mover, self.spoolhaul)
        os.chmod(self.spoolhaul, 0o755)
        self.pickup = e2e.reachable_copy(args.pickup, self.bindir)
        self.preload = e2e.reachable_copy(args.preload, self.bindir)
        self.prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"] \
            if as_user else []
        self.stop = threading.Event()

    def env(self, mode=None):
        env = dict(os.environ, PATH=self.bindir + ":/usr/bin:/bin",
                   ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
        if mode:
            env.update(LD_PRELOAD=self.preload, FAULT_MODE=mode)
        return env

    # ---- the writers ----

    def writer(self, place, kind, md=False):
        """With md, into the Maildir reader's spool, with the empty line
        after each message that delivery agents write."""
        n = 0
        spool = place.slow if kind == "slow" else place.md_spool if md else place.spool
        while not self.stop.is_set():
            mid = "%s-%s%s-%d" % (place.name.split()[0], "md-" if md else "", kind.replace(" ", ""), n)
            data = message(mid)
            place.sent[mid] = hashlib.sha1(data).digest()
            try:
                deliver(kind, spool, FROM_LINE + data + (b"\n" if md else b""))
            except (OSError, subprocess.CalledProcessError) as e:
                place.errors.append("writer %s: %s" % (kind, e))
                return
            (place.md_delivered if md else place.delivered[kind]).append(mid)
            n += 1
            time.sleep(random.uniform(0, 0.03))

    # ---- the direct moves ----

    def move(self, place, i):
        fault = random.choice(FAULTS) if random.random() < 0.3 else None
        out = os.path.join(place.outdir, "out.%d" % i)
        preexec, mode = None, "stop-mid-copy" if fault == "kill-mid-copy" else None
        if fault == "fsize":
            preexec = e2e.file_size_limit(random.randint(0, 60000), random.choice((signal.SIG_IGN, signal.SIG_DFL)))
        elif fault == "nofile":
            limit = random.randint(5, 12)
            preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        proc = subprocess.Popen(self.prefix + [self.spoolhaul, place.spool, out], env=self.env(mode),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=preexec)
        killed = False
        if fault == "kill":
            killed = e2e.Mover.kill_at_random(proc)
        elif fault == "kill-mid-copy":
            killed = e2e.Mover.kill_when_stopped(proc)
        elif fault == "stop":
            time.sleep(random.uniform(0, 0.01))
            proc.send_signal(random.choice((signal.SIGTERM, signal.SIGINT, signal.SIGHUP)))
        elif fault == "pause":
            worker = e2e.find_worker(proc)
            if worker:
                try:
                    os.kill(worker, signal.SIGSTOP)
                    time.sleep(random.uniform(0.05, 1))
                    os.kill(worker, signal.SIGCONT)
                except ProcessLookupError:
                    pass
        text, _ = proc.communicate(timeout=600)
        status = proc.returncode
        place.moves[status if status >= 0 else "signal"] += 1
        if fault and (status != 0 or killed):
            place.faults[fault] += 1
        left = os.path.exists(out) and os.path.getsize(out) > 0
        if status == 0:
            with place.lock:
                place.count.add(out, killed)
            os.unlink(out)
        elif status == 1:
            if left:
                place.errors.append("status 1 left OUTPUT with mail (%s): %r" % (fault, text))
            if os.path.exists(out):
                os.unlink(out)
        elif not os.path.exists(out) and ((status < 0 and fault == "stop") or (status == 127 and fault == "nofile")):
            pass  # ended before spoolhaul could catch a signal, or run at all
        else:
            place.errors.append("move (%s): status %d: %r" % (fault, status, text))

    def mover(self, place):
        i = 0
        while not self.stop.is_set():
            if os.path.getsize(place.spool) > 0:
                self.move(place, i)
                i += 1
            time.sleep(random.uniform(0.05, 0.3))

    # ---- the pickups and the reader of the mbox ----

    # Faults of a pickup: a SIGTERM at random; a SIGTERM or SIGKILL with
    # the pickup stopped inside its append (the preload's stop-mid-append,
    # half of its first write made); a file-size limit that falls inside
    # the append; a write of the mbox that fails (append-write-eio).
    PICKUP_FAULTS = ("term", "term mid-append", "kill mid-append", "fsize mid-append", "write fault")

    def pick_up(self, place, fault=None):
        mode = {"term mid-append": "stop-mid-append", "kill mid-append": "stop-mid-append",
                "write fault": "append-write-eio"}.get(fault)
        preexec = None
        if fault == "fsize mid-append":
            size = os.path.getsize(place.mbox) if os.path.exists(place.mbox) else 0
            preexec = e2e.file_size_limit(size + random.randint(1, 3000), signal.SIG_DFL)
        kept = kept_copies(place, "mbox")
        proc = subprocess.Popen(self.prefix + [self.pickup, "-w", "30", place.spool, place.mbox], env=self.env(mode),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        reached = False
        if fault == "term":
            time.sleep(random.uniform(0, 0.05))
            proc.send_signal(signal.SIGTERM)
        elif fault in ("term mid-append", "kill mid-append"):
            while proc.poll() is None and e2e.state(proc.pid) != "T":
                time.sleep(0.0005)
            if proc.poll() is None:
                reached = True
                proc.send_signal(signal.SIGTERM if fault.startswith("term") else signal.SIGKILL)
                proc.send_signal(signal.SIGCONT)
        out, err = proc.communicate(timeout=600)
        text = (out + err).decode(errors="replace")
        if reached and fault == "kill mid-append" and proc.returncode == -signal.SIGKILL:
            # The messages of the copy it was appending (the one with a
            # note): a reader that rewrites the mbox before the next pickup
            # leaves it no way to tell how much is in, and the whole copy
            # goes in again, the cut message too, as the manual says.
            keep = os.path.join(place.home, ".spoolhaul-pickup.mbox")
            for note in [n for n in os.listdir(keep) if n.endswith(".at")] if os.path.isdir(keep) else []:
                found = messages_of(os.path.join(keep, note[:-3])) or []
                place.after_pickup_kill.update(m for m in map(e2e.message_id, found) if m)
            # Its dot-lock stands, fresh, for five minutes more than any
            # run needs: dated back as if they had passed, so that the next
            # pickup breaks it and finishes the append.
            old = time.time() - 400
            try:
                os.utime(place.mbox + ".lock", (old, old))
            except FileNotFoundError:
                pass
        if fault in ("fsize mid-append", "write fault") and "cannot append to" in text:
            reached = True
        status = proc.returncode
        place.pickups[("%s, " % fault if fault else "") + "status %d" % status] += 1
        if reached:
            place.pickup_faults[fault + " inside the append"] += 1
            if fault != "kill mid-append":
                if status == 75 and "mail waits in" in text and "may end in part" not in text:
                    place.pickup_faults["rolled back"] += 1
                else:
                    place.errors.append("pickup (%s): no rollback: status %d: %s" % (fault, status, text))
        if status == 0 and kept:
            place.pickup_faults["kept copies recovered"] += len(kept)
        # Ended by SIGTERM before perl could catch it, nothing done; or
        # killed where it was meant to be.
        if status not in (0, 1, 75) and not (fault == "term" and status == -signal.SIGTERM) \
                and not (fault == "kill mid-append" and status == -signal.SIGKILL):
            place.errors.append("pickup: status %d: %s" % (status, text))

    def picker(self, place):
        while not self.stop.is_set():
            fault = random.choice(self.PICKUP_FAULTS) if random.random() < 0.3 else None
            self.pick_up(place, fault)
            time.sleep(random.uniform(0.5, 2))

    # ---- the pickups into a Maildir and its reader ----

    # A SIGKILL, SIGTERM or SIGSTOP (then SIGCONT) at a random moment.
    MD_FAULTS = ("kill", "term", "stop")

    def md_pick_up(self, place, fault=None):
        with place.md_lock:
            proc = subprocess.Popen(self.prefix + [self.pickup, "-w", "30", place.md_spool, place.md + "/"],
                                    env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            reached = False
            if fault:
                # Most pickups are over within 0.2 s.
                time.sleep(random.uniform(0, 0.12))
                reached = proc.poll() is None
                if reached:
                    proc.send_signal({"kill": signal.SIGKILL, "term": signal.SIGTERM, "stop": signal.SIGSTOP}[fault])
                    if fault == "stop":
                        time.sleep(random.uniform(0, 0.2))
                        proc.send_signal(signal.SIGCONT)
            out, err = proc.communicate(timeout=600)
        status = proc.returncode
        place.md_pickups[("%s, " % fault if fault else "") + "status %d" % status] += 1
        if reached:
            place.md_faults[fault + " reached"] += 1
        if status not in (0, 1, 75) and not (fault == "kill" and status == -signal.SIGKILL) \
                and not (fault == "term" and status == -signal.SIGTERM):
            place.errors.append("Maildir pickup (%s): status %d: %s" % (fault, status, (out + err).decode()))

    def md_picker(self, place):
        while not self.stop.is_set():
            fault = random.choice(self.MD_FAULTS) if random.random() < 0.3 else None
            self.md_pick_up(place, fault)
            time.sleep(random.uniform(0.2, 1))

    def md_reader(self, place):
        """Moves files from new/ to cur/ and flags them; between pickups,
        while no copy is kept, deletes one now and then."""
        while not self.stop.is_set():
            time.sleep(random.uniform(0.2, 1))
            with place.md_lock:
                new, cur = os.path.join(place.md, "new"), os.path.join(place.md, "cur")
                if not os.path.isdir(new):
                    continue
                for name in os.listdir(new):
                    if random.random() < 0.5:
                        os.rename(os.path.join(new, name), os.path.join(cur, name + random.choice((":2,S", ":2,RS"))))
                        place.md_reads["moved to cur/"] += 1
                names = os.listdir(cur)
                if names and not kept_copies(place, "Maildir") and random.random() < 0.3:
                    path = os.path.join(cur, random.choice(names))
                    with open(path, "rb") as f:
                        mid = e2e.message_id(f.read())
                    os.unlink(path)
                    place.md_deleted.append(mid)
                    place.md_reads["deleted"] += 1

    def rewrite(self, place):
        """Under the mbox's dot-lock and record lock, as mail readers do:
        read it all (counted here) and empty it, now and then; else delete
        some messages, writing it anew in place or by a rename."""
        lock = place.mbox + ".lock"
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            return
        os.write(fd, b"%d\n" % os.getpid())
        os.close(fd)
        try:
            if not os.path.exists(place.mbox):
                return
            with open(place.mbox, "r+b") as f:
                fcntl.lockf(f, fcntl.LOCK_EX)
                data = f.read()
                if random.random() < 0.2:
                    # Counted from what was read: an open and close of
                    # the mbox here would give up this process's lock.
                    with place.lock:
                        place.count.add_messages(FROM.split(data)[1:], what=place.mbox)
                    f.truncate(0)
                    os.fsync(f.fileno())
                    place.rewrites["read and emptied"] += 1
                    return
                parts = re.split(rb"(?m)^(?=From )", data)
                keep, gone = [], []
                for part in parts:
                    m = e2e.ID.search(part)
                    (gone if m and random.random() < 0.1 else keep).append(part)
                if not gone:
                    return
                new = b"".join(keep)
                how = random.choice(("in place", "by rename"))
                if how == "in place":
                    f.seek(0)
                    f.write(new)
                    f.truncate()
                    f.flush()
                    os.fsync(f.fileno())
                else:
                    tmp = place.mbox + ".new"
                    with open(tmp, "wb") as t:
                        t.write(new)
                        t.flush()
                        os.fsync(t.fileno())
                    if self.as_user:
                        os.chown(tmp, NOBODY, NOBODY)
                    os.chmod(tmp, 0o600)
                    os.rename(tmp, place.mbox)
                for part in gone:
                    mid = e2e.ID.search(part).group(1).decode()
                    body = FROM.split(part)[1:]
                    if len(body) != 1 or place.sent.get(mid) != hashlib.sha1(body[0]).digest():
                        with place.lock:
                            place.count.altered.append(mid)
                    place.deleted.append(mid)
                place.rewrites[how] += 1
        finally:
            os.unlink(lock)

    def reader(self, place):
        while not self.stop.is_set():
            time.sleep(random.uniform(1, 3))
            self.rewrite(place)

    # ---- the hostile user ----

    @staticmethod
    def as_hostile(lock, script, *args, data=None):
        """Whether the sh script, run as the other user with that user's
        rights alone, $1 the lock's path, succeeded."""
        as_user = ["setpriv", "--reuid=%d" % HOSTILE, "--regid=%d" % HOSTILE, "--clear-groups", "--", "sh", "-c"]
        return subprocess.run(as_user + [script, "sh", lock, *args], input=data,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    # The other user's scripts: a lock dated back ($2), and its own file
    # in the lock's place taken away.
    PLANT = 'set -C; echo 99999 >"$1" && touch -d "$2" "$1"'
    REMOVE_OWN = '[ "$(stat -c %%u "$1")" = "%d" ] && rm -f "$1"' % HOSTILE

    def hostile(self, place):
        """Another user, with that user's rights alone, now and then plants
        beside the spool: a stale dot-lock, taken away again a few seconds
        later if it still stands; a stale one put in place of by a fresh
        one a moment later, as a breaker would; or a fresh file of mail
        with the lock's name, which nobody may remove (it is no lock) and
        which must still be there, unchanged, when its owner takes it
        away."""
        lock = place.spool + ".lock"
        theirs = b"From hostile@example Thu Jan  1 00:00:00 2026\n\n" + b"their own mail\n" * 64
        sh = lambda script, *args, data=None: self.as_hostile(lock, script, *args, data=data)
        while not self.stop.is_set():
            time.sleep(random.uniform(5, 15))
            what = random.choice(("stale", "fresh in place", "mail"))
            if what == "stale" and sh(self.PLANT, "1 hour ago"):
                place.faults["stale lock planted"] += 1
                time.sleep(random.uniform(1, 8))
            elif what == "fresh in place" and sh(self.PLANT, "1 hour ago"):
                time.sleep(random.uniform(0.2, 3))
                if sh(self.REMOVE_OWN + ' && set -C && echo 99998 >"$1"'):
                    place.faults["fresh lock put in place of a stale one"] += 1
                    time.sleep(random.uniform(1, 4))
            elif what == "mail" and sh('set -C; cat >"$1"', data=theirs):
                place.faults["mail named like the lock"] += 1
                time.sleep(random.uniform(1, 8))
                if not sh('[ "$(stat -c %%u "$1")" = "%d" ] && cmp -s - "$1"' % HOSTILE, data=theirs):
                    place.errors.append("another user's file of mail with the lock's name was removed or changed")
            sh(self.REMOVE_OWN)

    # ---- moves that meet another user's stale lock ----

    def slow_move(self, place, out, mode=None):
        """A move of the slow spool into out, started in the preload's
        mode; count_slow() waits for it and counts it."""
        return subprocess.Popen(self.prefix + [self.spoolhaul, place.slow, out], env=self.env(mode),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def count_slow(self, place, proc, out, what):
        text, _ = proc.communicate(timeout=600)
        place.unlocked["%s: status %d" % (what, proc.returncode)] += 1
        if proc.returncode == 0 and os.path.exists(out):
            with place.lock:
                place.count.add(out)
        elif proc.returncode == 1 and os.path.exists(out) and os.path.getsize(out) > 0:
            place.errors.append("status 1 left OUTPUT with mail (slow spool): %r" % text)
        elif proc.returncode not in (0, 1):
            place.errors.append("slow spool's move: status %d: %r" % (proc.returncode, text))
        if os.path.exists(out):
            os.unlink(out)

    def unlocked_mover(self, place):
        """On the slow spool, now and then: another user plants a dot-lock
        dated 330 s back, stale for the move but not yet for the slow
        spool's writers, and a move starts that stops itself just before
        its truncation (stop-before-truncate), if it gets there.  It must
        fail with its line and never get there; one that gets there has
        gone on without a dot-lock of its own, and is held there while the
        other user takes the lock away and a writer appends, then let go,
        so that the count shows what it cost.  Then a plain move."""
        lock = place.slow + ".lock"
        i = 0
        while not self.stop.is_set():
            time.sleep(random.uniform(1, 4))
            i += 1
            # With mail in the slow spool, which its writers cannot add to
            # once the lock stands: a move of an empty spool truncates
            # nothing.
            end = time.monotonic() + 10
            while os.path.getsize(place.slow) == 0 and time.monotonic() < end and not self.stop.is_set():
                time.sleep(0.01)
            if self.as_hostile(lock, self.PLANT, "330 seconds ago"):
                out = os.path.join(place.outdir, "slow.%d" % i)
                proc = self.slow_move(place, out, "stop-before-truncate")
                worker = None
                while proc.poll() is None and worker is None:
                    worker = next((w for w in e2e.children(proc.pid) if e2e.state(w) == "T"), None)
                    time.sleep(0.001)
                if worker is not None:
                    place.unlocked["reached the truncation beside another's stale lock"] += 1
                    size = os.path.getsize(place.slow)
                    self.as_hostile(lock, self.REMOVE_OWN)
                    end = time.monotonic() + 10
                    while os.path.getsize(place.slow) == size and time.monotonic() < end:
                        time.sleep(0.01)
                    os.kill(worker, signal.SIGCONT)
                self.count_slow(place, proc, out, "beside another's stale lock")
                self.as_hostile(lock, self.REMOVE_OWN)
            out = os.path.join(place.outdir, "slow.%d.plain" % i)
            self.count_slow(place, self.slow_move(place, out), out, "plain")

    def run(self, places, seconds):
        def guarded(f, place, *args):
            try:
                f(place, *args)
            except Exception as e:  # a part that failed fails the run
                place.errors.append("%s: %r" % (f.__name__, e))
                self.stop.set()
        threads = []
        for place in places:
            parts = [(self.writer, kind) for kind in WRITERS] + [(self.mover,), (self.picker,), (self.reader,)]
            parts += [(self.writer, kind, True) for kind in ("fcntl", "dotlockfile")] + \
                [(self.md_picker,), (self.md_reader,)]
            parts += [(self.hostile,), (self.writer, "slow"), (self.unlocked_mover,)] if self.as_user else []
            threads += [threading.Thread(target=guarded, args=(part[0], place) + part[1:]) for part in parts]
        for t in threads:
            t.start()
        try:
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline and not self.stop.is_set():
                time.sleep(0.5)
        finally:
            self.stop.set()
            for t in threads:
                t.join()
        for place in places:
            self.pick_up(place)  # the last, clean pickups
            self.md_pick_up(place)


def check(place):
    """What is wrong at one place, and its figures."""
    for path in [place.spool, place.slow, place.mbox] + kept_copies(place, "mbox"):
        place.count.add(path)
    delivered = [m for ids in place.delivered.values() for m in ids]
    result = place.count.result(delivered, place.deleted)
    result["twice after a killed pickup"] = sorted(
        {m for k in ("duplicated", "altered", "resurrected") for m in result[k] if m in place.after_pickup_kill})
    for k in ("duplicated", "altered", "resurrected"):
        result[k] = [m for m in result[k] if m not in place.after_pickup_kill]
    problems = ["%s: %s: %s" % (place.name, k, " ".join(result[k][:10]))
                for k in e2e.PROBLEMS + ("resurrected",) if result.get(k)]
    # The Maildir: one message a file of new/ and cur/; the spool and the
    # kept copies as mbox, with the empty line after each message.
    md_count = e2e.Count(e2e.message_id, place.count.intact,
                         split=lambda path: [m[:-1] for m in messages_of(path) or []])
    for sub in ("new", "cur"):
        d = os.path.join(place.md, sub)
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            with open(os.path.join(d, name), "rb") as f:
                md_count.add_messages([f.read()], what=name)
    for path in [place.md_spool] + kept_copies(place, "Maildir"):
        md_count.add(path)
    place.md_result = md_count.result(place.md_delivered, place.md_deleted)
    problems += ["%s: Maildir: %s: %s" % (place.name, k, " ".join(place.md_result[k][:10]))
                 for k in e2e.PROBLEMS + ("twice after a kill",) if place.md_result.get(k)]
    md_tmp = os.path.join(place.md, "tmp")
    if os.path.isdir(md_tmp) and os.listdir(md_tmp):
        problems.append("%s: left in the Maildir's tmp/: %s" % (place.name, os.listdir(md_tmp)[:5]))
    problems += ["%s: %s" % (place.name, e) for e in place.errors[:20]]
    beside = sorted(set(os.listdir(place.maildir)) - {"user", "slow", "md", "lost+found"})
    if beside:
        problems.append("%s: left in the mail directory: %s" % (place.name, beside))
    home = sorted(set(os.listdir(place.home)) - {"mbox", "out", "Maildir"})
    home += ["out/" + n for n in os.listdir(place.outdir)]
    if home:
        problems.append("%s: left beside the mbox: %s" % (place.name, home))
    return problems, result, delivered


def make_places(work, cleanup, as_user):
    places = [Place("tmpfs", e2e.work_dir("soak-shm", "/dev/shm"), as_user)]
    cleanup.push("directory " + places[0].root, lambda: shutil.rmtree(places[0].root, ignore_errors=True))
    fs = e2e.run(["findmnt", "-n", "-o", "FSTYPE", "--target", work]).stdout.decode().split("\n")[0]
    places.append(Place("%s (the work directory's)" % fs, os.path.join(work, "here"), as_user))
    if os.geteuid() != 0:
        return places
    for fs, mkfs in (("ext4", ["mkfs.ext4", "-F", "-q"]), ("xfs", ["mkfs.xfs", "-f", "-q"]),
                     ("btrfs", ["mkfs.btrfs", "-f", "-q"])):
        if shutil.which(mkfs[0]) is None:
            e2e.cannot_run("soak", "%s is not installed" % mkfs[0], 0)
        where = os.path.join(work, fs)
        e2e.loop_fs(fs, mkfs, os.path.join(places[0].root, fs + ".img"), 1 << 30, where, cleanup)
        places.append(Place(fs, os.path.join(where, "soak"), as_user))
    return places


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", required=True)
    p.add_argument("--pickup", required=True)
    p.add_argument("--preload", required=True)
    p.add_argument("--minutes", type=float)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--lockless", action="store_true", help="the control: pass only if mail is lost")
    p.add_argument("--skip-code", type=int, default=0)
    args = p.parse_args()
    seconds = args.minutes * 60 if args.minutes else args.seconds
    for tool in TOOLS:
        if shutil.which(tool) is None:
            e2e.cannot_run("soak", "%s is not installed" % tool, args.skip_code)
    as_user = os.geteuid() == 0
    e2e.stop_on_signals()
    cleanup = e2e.Cleanup()
    problems, table = [], []
    try:
        work = e2e.work_dir("soak")
        cleanup.push("directory " + work, lambda: shutil.rmtree(work, ignore_errors=True))
        places = make_places(work, cleanup, as_user)
        soak = Soak(args, work, as_user)
        os.chmod(work, 0o755)
        e2e.log("soak: %g s on %s%s" % (seconds, ", ".join(pl.name for pl in places),
                                        ", the moves as uid %d beside a hostile uid %d" % (NOBODY, HOSTILE)
                                        if as_user else ""))
        soak.run(places, seconds)
        for place in places:
            found, result, delivered = check(place)
            problems += found
            table.append((place, result, delivered))
    finally:
        e2e.end_descendants()
        cleanup.run()
    for place, result, delivered in table:
        e2e.log("%s: %d messages (%s), %d deleted by the reader (%s)" % (
            place.name, len(delivered), ", ".join("%s %d" % (k, len(v)) for k, v in place.delivered.items()),
            len(place.deleted), ", ".join("%s %d" % kv for kv in sorted(place.rewrites.items()))))
        e2e.log("  moves: %s; pickups: %s" % (", ".join("status %s %d" % kv for kv in sorted(
            place.moves.items(), key=str)), ", ".join("%s %d" % kv for kv in sorted(place.pickups.items()))))
        e2e.log("  faults that ended a move: %s" % ", ".join("%s %d" % kv for kv in sorted(place.faults.items())))
        e2e.log("  pickups' faults: %s" % ", ".join("%s %d" % kv for kv in sorted(place.pickup_faults.items())))
        r = place.md_result
        e2e.log("  Maildir: %d messages, pickups: %s; faults reached: %s; reader: %s; lost %d, duplicated %d, "
                "resurrected %d, altered %d" % (
                    len(place.md_delivered), ", ".join("%s %d" % kv for kv in sorted(place.md_pickups.items())),
                    ", ".join("%s %d" % kv for kv in sorted(place.md_faults.items())),
                    ", ".join("%s %d" % kv for kv in sorted(place.md_reads.items())),
                    len(r["lost"]), len(r["duplicated"]), len(r["resurrected"]), len(r["altered"])))
        if place.unlocked:
            e2e.log("  the slow spool's moves: %s" % ", ".join("%s %d" % kv for kv in sorted(place.unlocked.items())))
        e2e.log("  lost %d, duplicated %d, twice after a kill %d, twice after a killed pickup %d, resurrected %d, "
                "altered %d, false statuses %d" % (
                    len(result["lost"]), len(result["duplicated"]), len(result["twice after a kill"]),
                    len(result["twice after a killed pickup"]), len(result["resurrected"]), len(result["altered"]),
            sum(1 for e in place.errors if e.startswith("status 1 left"))))
    if args.lockless:
        lost = sum(len(result["lost"]) for _, result, _ in table)
        e2e.log("the lockless mover lost %d messages" % lost)
        return e2e.verdict([] if lost else ["the lockless mover lost nothing: the soak cannot show a loss"])
    return e2e.verdict(problems)


if __name__ == "__main__":
    sys.exit(main())
