#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""contrib/spoolhaul-pickup into a Maildir: each message that leaves the
spool must be one file of new/ or cur/, exactly once and byte for byte,
or wait in a kept copy that the next pickup delivers; the status tells
which (0, 1 or 75).

Cases: how mail is split into messages and what each file holds; the
names and modes; a Maildir made, completed and told from a file; each bad
input, refused with one line; SIGKILL at many calls of a delivery (strace
injects it), with a reader moving files to cur/ and deleting one before
the next pickup; SIGTERM, SIGINT and SIGHUP in the middle; and, as root,
a full disk.

usage: maildir_test.py --pickup PATH --spoolhaul-dir DIR [--case NAME]
"""
import argparse
import fcntl
import os
import re
import signal
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import KEPT, mode_of, msg, wait_for  # noqa: E402

# maildir(5): no "/" or ":" in the unique part; a reader adds ":2,FLAGS".
NAME = re.compile(r"^\d+\.M\d+P\d+Q(\d+)\.[^/:]+$")
ID = re.compile(rb"^Message-Id: <([^>@\n]+)@e2e>$", re.M)


def as_stored(mid, size=0):
    """msg() as a file of the Maildir: no From line, no empty line after."""
    return msg(mid, size).split(b"\n", 1)[1][:-1]


class Box:
    """A spool in a mail directory and a reader's Maildir in a home."""

    def __init__(self, work, name, arg="Maildir/"):
        self.dir = os.path.join(work, name)
        self.home = os.path.join(self.dir, "home")
        self.mail = os.path.join(self.dir, "mail")
        os.makedirs(self.home)
        os.makedirs(self.mail)
        self.spool = os.path.join(self.mail, "user")
        self.target = os.path.join(self.home, arg)
        self.maildir = os.path.join(self.home, "Maildir")
        self.sent, self.deleted, self.size = [], [], {}

    def deliver(self, *mids, size=0):
        with open(self.spool, "ab") as f:
            for mid in mids:
                f.write(msg(mid, size))
                self.sent.append(mid)
                self.size[mid] = size

    def files(self):
        """[(path, name before any ":")] of new/ and cur/."""
        found = []
        for sub in ("new", "cur"):
            d = os.path.join(self.maildir, sub)
            found += [(os.path.join(d, n), n.split(":", 1)[0]) for n in sorted(os.listdir(d))]
        return found

    def problems(self):
        """Each message sent and not deleted in new/ or cur/ once, as it was
        sent, under a maildir(5) name; none twice, none come back."""
        if not os.path.isdir(self.maildir):
            return ["no Maildir, %d messages sent" % len(self.sent)]
        seen, problems = {}, []
        for path, name in self.files():
            with open(path, "rb") as f:
                data = f.read()
            m = ID.search(data)
            if not NAME.match(name) or not m:
                problems.append("a file not of ours: %s" % os.path.basename(path))
                continue
            mid = m.group(1).decode()
            seen[mid] = seen.get(mid, 0) + 1
            if mid in self.size and data != as_stored(mid, self.size[mid]):
                problems.append("%s altered" % mid)
        want = [m for m in self.sent if m not in self.deleted]
        missing = [m for m in want if m not in seen]
        twice = [m for m, n in seen.items() if n > 1]
        back = [m for m in self.deleted if m in seen]
        unknown = [m for m in seen if m not in self.sent]
        for what, ids in (("missing", missing), ("twice", twice), ("deleted but back", back), ("never sent", unknown)):
            if ids:
                problems.append("%s: %d, %s" % (what, len(ids), ids[:5]))
        return problems

    def read(self, delete=None):
        """A reader: every other file of new/ moved to cur/ and flagged seen,
        and the message delete, if given, deleted."""
        new = os.path.join(self.maildir, "new")
        for i, name in enumerate(sorted(os.listdir(new))):
            if i % 2 == 0:
                os.rename(os.path.join(new, name), os.path.join(self.maildir, "cur", name + ":2,S"))
        for path, _ in self.files():
            with open(path, "rb") as f:
                if delete and b"<%s@e2e>" % delete.encode() in f.read():
                    os.unlink(path)
                    self.deleted.append(delete)

    def beside(self):
        return sorted(set(os.listdir(self.home)) - {"Maildir"})


class Pickup:
    def __init__(self, args):
        self.pickup, self.bindir = args.pickup, args.spoolhaul_dir

    def run(self, box, *extra, prefix=(), target=None, stop=False, bindir=None, pickup=None):
        """Its status and output; with stop, the pickup is stopped once it
        has delivered a first message, and let go on once it is seen
        stopped: stopped_at is how many files new/ and cur/ held then."""
        # LeakSanitizer cannot run under ptrace (strace -f).
        env = dict(os.environ, PATH=(bindir or self.bindir) + ":/usr/bin:/bin",
                   ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
        p = subprocess.Popen([*prefix, pickup or self.pickup, *extra, box.spool, target or box.target], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=os.setsid)
        if stop:
            wait_for(lambda: os.path.isdir(os.path.join(box.maildir, "new")) and box.files())
            os.kill(p.pid, signal.SIGSTOP)
            self.stopped_at = len(box.files()) if wait_for(lambda: e2e.state(p.pid) == "T") else None
            os.kill(p.pid, signal.SIGCONT)
        out, err = p.communicate(timeout=300)
        return p.returncode, (out + err).decode(errors="replace")


def spool_bytes(box):
    if not os.path.isfile(box.spool):
        return os.path.exists(box.spool)
    with open(box.spool, "rb") as f:
        return f.read()


# ---- The cases: each returns what is wrong ----

SPLITS = [
    # (what, the mail, the files it becomes)
    ("quoting, CRLF, 8-bit and no final newline",
     b"From a@x Thu Jan  1 00:00:00 2026\nS: 1\n\nbody\n>From quoted\n\n"
     b"From b@x Thu Jan  1 00:00:00 2026\r\nS: 2\r\n\r\n\xe9t\xe9\r\n\r\n"
     b"From c@x Thu Jan  1 00:00:00 2026\nS: 3\n\nno newline",
     [b"S: 1\n\nbody\n>From quoted\n", b"S: 2\r\n\r\n\xe9t\xe9\r\n", b"S: 3\n\nno newline"]),
    ("a From line inside a paragraph",
     b"From a\nS: 1\n\nline\nFrom here on\n\nFrom b\nS: 2\n\n",
     [b"S: 1\n\nline\nFrom here on\n", b"S: 2\n"]),
    ("mail before the first From line",
     b"S: 0\n\nFrom a\nS: 1\n\n", [b"S: 0\n", b"S: 1\n"]),
    ("empty lines: only the last before a From line is the separator",
     b"From a\nS: 1\n\n\n\nFrom b\nS: 2\n\n\n", [b"S: 1\n\n\n", b"S: 2\n\n"]),
    ("an empty message", b"From a\n\nFrom b\nS: 2\n\n", [b"", b"S: 2\n"]),
]


def delivered_in_order(box):
    """The files of new/ and cur/, in the order of their messages in the
    copy (by the number after Q); and the names that are not maildir(5)'s."""
    named = []
    bad = []
    for path, name in box.files():
        m = NAME.match(name)
        if not m:
            bad.append(name)
            continue
        with open(path, "rb") as f:
            named.append((os.stat(path).st_mtime_ns, int(m.group(1)), f.read()))
    return [data for _, _, data in sorted(named)], bad


def case_split(pk, work):
    problems = []
    for i, (what, mail, want) in enumerate(SPLITS):
        box = Box(work, "split%d" % i)
        with open(box.spool, "wb") as f:
            f.write(mail)
        status, out = pk.run(box)
        got, bad = delivered_in_order(box)
        if status != 0 or out:
            problems.append("%s: status %d: %s" % (what, status, out))
        if got != want or bad:
            problems.append("%s: got %r, names %s" % (what, got, bad))
        if spool_bytes(box) != b"" or box.beside():
            problems.append("%s: the spool holds %r, beside: %s" % (what, spool_bytes(box), box.beside()))
    return problems


def case_names(pk, work):
    """Three pickups into one Maildir, made by the first (mode 0700, its
    files 0600), the second after a reader moved and flagged what it had:
    every name unique, of maildir(5)'s form, and nothing changed but new
    files added."""
    box = Box(work, "names")
    problems = []
    seen = {}
    for run in range(3):
        box.deliver(*["r%dm%d" % (run, i) for i in range(100)], size=300)
        status, out = pk.run(box, target=box.target if run != 1 else box.maildir)
        if status != 0 or out:
            problems.append("pickup %d: status %d: %s" % (run, status, out))
        for path, name in box.files():
            with open(path, "rb") as f:
                data = f.read()
            if seen.setdefault(name, data) != data:
                problems.append("%s changed" % name)
            if mode_of(path) != 0o600:
                problems.append("%s is mode %o" % (name, mode_of(path)))
        box.read()
    for sub in ("", "new", "cur", "tmp"):
        if mode_of(os.path.join(box.maildir, sub)) != 0o700:
            problems.append("Maildir/%s is mode %o" % (sub, mode_of(os.path.join(box.maildir, sub))))
    if os.listdir(os.path.join(box.maildir, "tmp")):
        problems.append("left in tmp/: %s" % os.listdir(os.path.join(box.maildir, "tmp")))
    return problems + box.problems()


def case_made(pk, work):
    """A Maildir half made (as a kill while it is made leaves it) is
    completed; an empty directory named without "/" is a Maildir too; a
    name without "/" that does not exist is an mbox."""
    problems = []
    for what, made, arg in (("missing, named with /", [], "Maildir/"),
                            ("empty, named without /", [""], "Maildir"),
                            ("half made", ["", "tmp", "cur"], "Maildir/")):
        box = Box(work, "made-" + what.split(",")[0].replace(" ", "-"), arg)
        for sub in made:
            os.makedirs(os.path.join(box.maildir, sub), exist_ok=True)
        box.deliver("a", "b")
        status, out = pk.run(box)
        if status != 0:
            problems.append("%s: status %d: %s" % (what, status, out))
        problems += ["%s: %s" % (what, p) for p in box.problems()]
    box = Box(work, "made-mbox", "mbox")
    box.deliver("a")
    status, out = pk.run(box)
    if status != 0 or not os.path.isfile(box.target):
        problems.append("a new name without /: status %d, not an mbox: %s" % (status, out))
    return problems


def other_fs_dir(work):
    """A directory on another file system than work: /dev/shm's tmpfs."""
    shm = "/dev/shm"
    if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(work).st_dev:
        e2e.cannot_run("maildir_test", "no tmpfs in /dev/shm beside %s" % work, 77)
    d = os.path.join(shm, "spoolhaul-maildir.%d" % os.getpid())
    os.mkdir(d, 0o700)
    return d


def case_bad_inputs(pk, work):
    """Each is refused with one line, status 1, the spool as it was and
    nothing made beside the target."""
    problems = []
    elsewhere = other_fs_dir(work)
    nobody = 65534

    def file_for_dir(box):
        with open(box.maildir, "w") as f:
            f.write("x")

    def new_missing(box):
        for sub in ("cur", "tmp"):
            os.makedirs(os.path.join(box.maildir, sub))
        with open(os.path.join(box.maildir, "cur", "1.M1P1.h:2,S"), "w") as f:
            f.write("Subject: kept\n")

    def make(box):
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(box.maildir, sub))

    def new_unwritable(box):
        make(box)
        os.chmod(os.path.join(box.maildir, "new"), 0o500)
        if os.geteuid() == 0:
            for path in e2e.tree(box.dir) | {box.dir}:
                os.chown(path, nobody, nobody)

    def tmp_elsewhere(box):
        for sub in ("cur", "new"):
            os.makedirs(os.path.join(box.maildir, sub))
        os.symlink(elsewhere, os.path.join(box.maildir, "tmp"))

    def spool_dir(box):
        make(box)
        os.unlink(box.spool)
        os.mkdir(box.spool)

    rows = [
        ("a file where a Maildir was meant", file_for_dir, "Maildir/", "is not a directory"),
        ("new/ missing", new_missing, "Maildir/", "new/ is missing"),
        ("new/ not writable", new_unwritable, "Maildir/", "new is not writable"),
        ("tmp/ on another file system", tmp_elsewhere, "Maildir/", "on two file systems"),
        ("SPOOL a directory", spool_dir, "Maildir/", "is a directory"),
        ("a name too long", lambda box: None, "M" * 240 + "/", "name too long"),
    ]
    try:
        for what, setup, arg, said in rows:
            box = Box(work, "bad%d" % rows.index((what, setup, arg, said)), arg)
            box.deliver("a")
            setup(box)
            before = spool_bytes(box)
            held = sorted(os.listdir(box.home))
            as_user = {}
            if setup is new_unwritable and os.geteuid() == 0:
                # root may write anywhere: the user whose Maildir it is,
                # with copies of the programs that user can reach.
                os.chmod(work, 0o711)
                bindir = os.path.join(work, "bin")
                os.makedirs(bindir, exist_ok=True)
                e2e.reachable_copy(os.path.join(pk.bindir, "spoolhaul"), bindir)
                as_user = dict(prefix=("setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups", "--"),
                               bindir=bindir, pickup=e2e.reachable_copy(pk.pickup, bindir))
            status, out = pk.run(box, **as_user)
            if status != 1 or out.count("\n") != 1 or said not in out or "nothing moved" not in out:
                problems.append("%s: status %d: %r" % (what, status, out))
            if spool_bytes(box) != before or sorted(os.listdir(box.home)) != held:
                problems.append("%s: changed: the spool %r, the home %s" % (what, spool_bytes(box), os.listdir(box.home)))
    finally:
        shutil.rmtree(elsewhere, ignore_errors=True)
    return problems


# (call, its count in the pickup's own process) at which it is killed, for
# a spool of 200 messages delivered in batches of 64.  Renames: the copy's
# (1), the note's (2, 67, 132, 197), the messages' (3-66, 68-131, ...).
# Flushes: the Maildir and its directory as they are made (1, 2), the
# copies' directory and the note (3-5), new/ and the note after each batch
# (6-11), new/ at the end (12), the copies' directory once the copy is
# gone (13).  Removals: the copy, then its note.  With "flusher", the
# call's count in the processes that flush a batch's files: they inherit
# the pickup's count when they start, at 5.
KILLS = [("rename", n, "pickup") for n in (1, 2, 3, 40, 66, 67, 68, 100, 131, 132, 133, 197, 198, 205)] + \
        [("fsync", n, "pickup") for n in range(1, 14)] + \
        [("unlink", n, "pickup") for n in (1, 2)] + [("fsync", 10, "flusher")]


def strace_prefix(call, when, sig="KILL", follow=False):
    return ("strace", *(["-f"] if follow else []), "-o", "/dev/null", "-e", "trace=%s" % call,
            "-e", "inject=%s:signal=%s:when=%d" % (call, sig, when))


def case_kills(pk, work):
    """SIGKILL at a call of the pickup's own; then a reader moves half of
    new/ to cur/, and deletes a message of the first batch once the note
    says that batch is in; then a clean pickup.  Every message once, and
    the deleted one not back."""
    if shutil.which("strace") is None:
        e2e.cannot_run("maildir_test", "strace is not installed", 77)
    problems, landed = [], 0
    for call, when, victim in KILLS:
        where = "%s killed at %s %d" % (victim, call, when)
        box = Box(work, "kill-%s-%s-%d" % (victim, call, when))
        box.deliver(*["m%d" % i for i in range(200)], size=200)
        status, out = pk.run(box, prefix=strace_prefix(call, when, follow=victim == "flusher"))
        kept = os.path.join(box.home, ".spoolhaul-pickup.Maildir")
        notes = [n for n in os.listdir(kept) if n.endswith(".at")] if os.path.isdir(kept) else []
        # A killed flusher fails its batch: the rest is kept.
        if status == (-signal.SIGKILL if victim == "pickup" else 75):
            landed += 1
        else:
            problems.append("%s: status %d: %s" % (where, status, out))
        batch_in = any(open(os.path.join(kept, n)).read().split()[2] != "0" for n in notes)
        if os.path.isdir(box.maildir):
            box.read(delete="m3" if batch_in else None)
        status, out = pk.run(box)
        if status != 0:
            problems.append("%s, then a pickup: status %d: %s" % (where, status, out))
        problems += ["%s: %s" % (where, p) for p in box.problems()]
        if box.beside():
            problems.append("%s: left beside: %s" % (where, box.beside()))
    e2e.log("kills: %d of %d landed" % (landed, len(KILLS)))
    return problems


def case_stop_signals(pk, work):
    """SIGTERM, SIGINT or SIGHUP in the middle of a delivery: what is in
    new/ stays, the rest waits in the kept copy, named, status 75; the
    next pickup delivers only the rest.  A SIGSTOP and SIGCONT there
    change nothing."""
    problems = []
    for sig in ("TERM", "INT", "HUP", "STOP"):
        box = Box(work, "signal-" + sig)
        n = 2000 if sig == "STOP" else 200
        box.deliver(*["m%d" % i for i in range(n)], size=200)
        if sig == "STOP":
            status, out = pk.run(box, stop=True)
            if status != 0 or not 0 < (pk.stopped_at or 0) < n or box.problems():
                problems.append("SIGSTOP: status %d, %s of %d in new/ when it stopped: %s %s" %
                                (status, pk.stopped_at, n, out, box.problems()))
            continue
        status, out = pk.run(box, prefix=strace_prefix("rename", 40, sig))
        in_new = len(box.files())
        kept = KEPT.findall(out)
        if status != 75 or len(kept) != 1 or not os.path.exists(kept[0]) or not 38 <= in_new < 200:
            problems.append("SIG%s: status %d, %d in new/, kept %s: %s" % (sig, status, in_new, kept, out))
        box.read()
        status, out = pk.run(box)
        if status != 0:
            problems.append("SIG%s, then a pickup: status %d: %s" % (sig, status, out))
        problems += ["SIG%s: %s" % (sig, p) for p in box.problems()]
    return problems


def case_full_disk(pk, work):
    """The Maildir on a file system that fills in the middle of the
    delivery: status 75, the rest kept and named; once there is room, the
    next pickup delivers the rest, each message once."""
    if os.geteuid() != 0:
        e2e.cannot_run("maildir_test --case full-disk", "mounts a file system: needs root", 77)
    box = Box(work, "full-disk")
    os.mkdir(box.maildir, 0o700)
    cleanup = e2e.Cleanup()
    try:
        token, why = e2e.mount("tmpfs", "tmpfs", "size=256k,mode=0700", box.maildir, cleanup)
        if token is None:
            e2e.cannot_run("maildir_test --case full-disk", why, 77)
        box.deliver(*["m%d" % i for i in range(300)], size=1500)
        status, out = pk.run(box)
        kept = KEPT.findall(out)
        problems = []
        if status != 75 or len(kept) != 1 or "No space left on device" not in out:
            problems.append("on a full disk: status %d, kept %s: %s" % (status, kept, out))
        if not 0 < len(box.files()) < 300:
            problems.append("the disk did not fill in the middle: %d delivered" % len(box.files()))
        box.read()
        e2e.run(["mount", "-o", "remount,size=4m", box.maildir])
        status, out = pk.run(box)
        if status != 0:
            problems.append("with room: status %d: %s" % (status, out))
        problems += box.problems()
        if box.beside():
            problems.append("left beside: %s" % box.beside())
        return problems
    finally:
        cleanup.run()


def case_statuses(pk, work):
    """No spool: status 0, nothing to do.  A spool whose record lock a
    writer holds past -w: status 1, nothing moved, the spool whole.  And a
    kill's leftovers in tmp/: a file of the pickup's form older than a day
    goes; a newer one, or another program's, stays."""
    problems = []
    box = Box(work, "statuses")
    status, out = pk.run(box)
    if status != 0 or out or not os.path.isdir(os.path.join(box.maildir, "new")):
        problems.append("no spool: status %d: %s" % (status, out))
    box.deliver("a")
    with open(box.spool, "r+b") as held:
        fcntl.lockf(held, fcntl.LOCK_EX)
        status, out = pk.run(box, "-w", "1")
    if status != 1 or "held by another" not in out or spool_bytes(box) != msg("a") or box.files():
        problems.append("spool held: status %d, %d delivered: %s" % (status, len(box.files()), out))
    tmp = os.path.join(box.maildir, "tmp")
    left = {"1.M1P1Q1.old": 2, "1.M1P1Q2.new": 0, "1.M1P1.other": 2}
    for name, days in left.items():
        with open(os.path.join(tmp, name), "w") as f:
            f.write("x")
        t = os.stat(tmp).st_mtime - days * 86400
        os.utime(os.path.join(tmp, name), (t, t))
    status, out = pk.run(box)
    if status != 0 or sorted(os.listdir(tmp)) != ["1.M1P1.other", "1.M1P1Q2.new"]:
        problems.append("tmp/: status %d, left %s: %s" % (status, sorted(os.listdir(tmp)), out))
    # A spoolhaul that moves the mail and then ends with a status it never
    # gives there (a sanitizer's report at exit ends it 1): its copy is
    # judged by the spool, as a killed one's is, and delivered.
    for code in (3, 1):
        odd = os.path.join(work, "odd-bin%d" % code)
        os.mkdir(odd)
        with open(os.path.join(odd, "spoolhaul"), "w") as f:
            f.write('#!/bin/sh\n"%s/spoolhaul" "$@"\nexit %d\n' % (os.path.abspath(pk.bindir), code))
        os.chmod(os.path.join(odd, "spoolhaul"), 0o755)
        box.deliver("b%d" % code, "c%d" % code)
        status, out = pk.run(box, bindir=odd)
        if status != 0 or spool_bytes(box) != b"":
            problems.append("spoolhaul ending %d after its move: status %d, spool %r: %s" %
                            (code, status, spool_bytes(box), out))
    return problems + box.problems()


CASES = {
    "split": case_split,
    "names": case_names,
    "made": case_made,
    "bad-inputs": case_bad_inputs,
    "statuses": case_statuses,
    "kills": case_kills,
    "stop-signals": case_stop_signals,
    "full-disk": case_full_disk,
}
ROOT_ONLY = {"full-disk"}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pickup", required=True)
    p.add_argument("--spoolhaul-dir", required=True)
    p.add_argument("--case", action="append", choices=sorted(CASES))
    args = p.parse_args()
    sys.exit(e2e.run_cases("maildir", CASES, args.case or [c for c in CASES if c not in ROOT_ONLY], Pickup(args)))


if __name__ == "__main__":
    main()
