#!/usr/bin/env python3
"""Deliver uniquely numbered mail into one spool from several processes while
spoolhaul moves it again and again, some moves with injected faults; then
check that every delivered message arrived exactly once, byte for byte.

Delivery agents: procmail (a kernel-locking recipe) and Python's mailbox.mbox
with lock(), which takes lockf() and a dot-lock of its own; reader agents
also delete some of their own messages that have not been moved yet, which
mailbox.mbox does by renaming a new spool over the old one under its
dot-lock.  Deleted messages must reach no output.  The run is
bounded by --seconds and by --messages per agent, and stops by itself.
Exit status 0 only if nothing was lost, duplicated or altered.
"""

import argparse
import collections
import json
import mailbox
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FROM_LINE = b"From agent@example Thu Jan  1 00:00:00 2026\n"
ID = re.compile(rb"^Message-Id: <([^>@]+)@stress>$", re.M)


def message(mid):
    """The message numbered mid, without its From line: headers and a body of
    up to 12 KiB, so that a move spans many 1024-byte blocks."""
    rng = random.Random(mid)
    lines = [b"Message-Id: <%s@stress>" % mid.encode(), b"Subject: %s" % mid.encode(), b""]
    size = rng.randint(40, 12000)
    while size > 0:
        line = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ,.;:0123456789") for _ in range(rng.randint(1, 76)))
        lines.append(b"x" + line)  # never a "From " line, which mbox would quote
        size -= len(line) + 2
    return b"\n".join(lines) + b"\n"


def deliver_python(spool, mid):
    """One delivery through mailbox.mbox; returns the time spent waiting."""
    start = time.monotonic()
    box = locked_box(spool)
    waited = time.monotonic() - start
    box.add(FROM_LINE + message(mid))
    box.flush()
    box.unlock()
    box.close()
    return waited


def locked_box(spool):
    """The spool as mailbox.mbox, locked (lockf, then a dot-lock).  A reader
    may have renamed a new spool over the file that was opened before the
    locks were had; the locks then guard a file that no path names, and
    anything added to it would be lost, so that is checked too."""
    while True:
        box = mailbox.mbox(spool)
        try:
            box.lock()
        except mailbox.ExternalClashError:
            box.close()
            time.sleep(random.uniform(0.0002, 0.001))
            continue
        opened, named = os.fstat(box._file.fileno()), os.stat(spool)
        if (opened.st_dev, opened.st_ino) == (named.st_dev, named.st_ino):
            return box
        box.unlock()
        box.close()


def delete_one(spool, mine):
    """As a mail reader does: under the lock, delete one of the messages
    whose ids are in mine that the spool still holds, and write the spool
    anew (flush() renames a new file over it).  Returns the id deleted."""
    box = locked_box(spool)
    try:
        found = [(key, ID.search(box.get_bytes(key))) for key in box.keys()]
        found = [(key, m.group(1).decode()) for key, m in found if m and m.group(1).decode() in mine]
        if not found:
            return None
        key, mid = random.choice(found)
        box.remove(key)
        try:
            box.flush()
        except mailbox.ExternalClashError as e:
            # flush() lockf's the new file without waiting once it is in
            # place; another locker may hold it at that moment.  The
            # rewrite itself is done.
            if not str(e).startswith("lockf"):
                raise
        return mid
    finally:
        box.unlock()
        box.close()


def deliver_procmail(spool, mid, rc):
    start = time.monotonic()
    subprocess.run(["procmail", "-m", rc], input=FROM_LINE + message(mid), check=True)
    return time.monotonic() - start


def agent(args):
    """Run as a child: deliver this agent's messages, report them as JSON."""
    deadline = time.monotonic() + args.seconds
    delivered, deleted, longest_wait = [], [], 0.0
    for n in range(args.messages):
        if time.monotonic() > deadline:
            break
        mid = "%s-%d" % (args.agent, n)
        if args.agent.startswith("procmail"):
            waited = deliver_procmail(args.spool, mid, args.rc)
        else:
            waited = deliver_python(args.spool, mid)
        delivered.append(mid)
        longest_wait = max(longest_wait, waited)
        # A reader agent also deletes, now and then, one of its messages
        # that has not been moved yet.
        if args.agent.startswith("reader") and random.random() < 0.3:
            gone = delete_one(args.spool, set(delivered) - set(deleted))
            if gone:
                deleted.append(gone)
        time.sleep(args.pause)
    json.dump({"delivered": delivered, "deleted": deleted, "longest_wait": longest_wait}, sys.stdout)


class Mover:
    """Runs spoolhaul into fresh outputs and keeps the ones that succeeded."""

    FAULTS = ("write", "fsync", "fsize", "kill", "stop")

    def __init__(self, args, work):
        self.args, self.work = args, work
        self.spool = os.path.join(work, "spool")
        self.outputs = []
        self.moves = 0
        self.faulted = collections.Counter()
        self.longest_hold = 0.0
        self.errors = []

    def command(self, fault, out):
        cmd = [self.args.spoolhaul, self.spool, out]
        fiu = {"write": "enable_random name=posix/io/rw/write,probability=0.2,failinfo=28",
               "fsync": "enable name=posix/io/sync/fsync,failinfo=5"}
        if fault in fiu:
            first = []
            if self.args.runtime_first:
                first = ["sh", "-c", 'LD_PRELOAD="$0 $LD_PRELOAD" exec "$@"', self.args.runtime_first]
            return ["fiu-run", "-x", "-f", "", "-c", fiu[fault]] + first + cmd
        return cmd

    def move(self, fault=None):
        self.moves += 1
        out = os.path.join(self.work, "out.%d" % self.moves)
        # Every move but the killed ones reports how long it held the lock.
        mode = "stop-mid-copy" if fault == "kill" else "time-lock"
        env, preexec = dict(os.environ, LD_PRELOAD=self.args.fault_preload, FAULT_MODE=mode), None
        if fault == "fsize":
            # SIGXFSZ ignored, or at its default as a shell leaves it.
            preexec = file_size_limit(random.randint(0, 40000), random.choice((signal.SIG_IGN, signal.SIG_DFL)))

        proc = subprocess.Popen(self.command(fault, out), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, preexec_fn=preexec)
        stop_signal = None
        if fault == "kill":
            kill_when_stopped(proc)
        elif fault == "stop":
            stop_signal = send_stop_signal(proc)
        text, err = proc.communicate()
        held = re.search(rb"lock held (\d+) us", err)
        if held:
            self.longest_hold = max(self.longest_hold, int(held.group(1)) / 1e6)
        if proc.returncode == 0 and text == b"":
            self.outputs.append(out)
        elif stop_signal is not None and proc.returncode == -stop_signal and not os.path.exists(out):
            # Ended by the signal before it could catch one: nothing done.
            self.faulted[fault] += 1
        elif proc.returncode == 1 and fault is not None:
            # The mail stays in the spool; whatever the failed run left is
            # not a delivery, and a careful caller deletes it unread.
            self.faulted[fault] += 1
            if fault not in ("kill", "stop") and (os.path.exists(out) or not text.startswith(b"spoolhaul: ")):
                self.errors.append("%s fault: output left behind or no message: %r" % (fault, text))
            if os.path.exists(out):
                os.rename(out, out + ".failed")
        else:
            self.errors.append("move %d (%s): status %d, %r" % (self.moves, fault, proc.returncode, text))


def file_size_limit(limit, xfsz):
    """A preexec_fn: RLIMIT_FSIZE of limit bytes, SIGXFSZ set to xfsz."""
    def preexec():
        signal.signal(signal.SIGXFSZ, xfsz)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return preexec


def send_stop_signal(proc):
    """A stop signal (TERM, INT or HUP) to spoolhaul itself, not its worker,
    at any moment of the move, as a terminal or a timeout sends it.
    Returns the signal."""
    sig = random.choice((signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
    time.sleep(random.uniform(0, 0.006))
    proc.send_signal(sig)
    return sig


def children(pid):
    """The pids of pid's children; none once it has gone."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def move_when_mail(mover, spool, fault_rate, idle):
    """Like a mail reader, move only when there is mail (else wait idle
    seconds); a share of the moves with one of the mover's FAULTS."""
    if os.path.getsize(spool) == 0:
        time.sleep(idle)
        return
    fault = random.choice(mover.FAULTS) if random.random() < fault_rate else None
    mover.move(fault)
    time.sleep(random.uniform(0, 0.02))


def kill_when_stopped(proc):
    """Kill the worker if it stops itself mid-copy; a spool too small for
    that is simply moved."""
    while proc.poll() is None:
        for pid in children(proc.pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except (FileNotFoundError, IndexError):
                continue
            if state == "T":
                os.kill(pid, signal.SIGKILL)
                return
        time.sleep(0.0005)


def check(outputs, spool, delivered, deleted):
    """Count every message in the outputs and what is left in the spool:
    each delivered one exactly once, each deleted one never."""
    seen = collections.Counter()
    altered, unparsable = [], []
    for path in outputs + [spool]:
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            raw = f.read()
        if raw and not raw.startswith(b"From "):
            unparsable.append(path)
        box = mailbox.mbox(path, create=False)
        for key in box.keys():
            data = box.get_bytes(key)
            m = ID.search(data)
            if not m:
                unparsable.append(path)
                continue
            mid = m.group(1).decode()
            seen[mid] += 1
            if data != message(mid):
                altered.append(mid)
        box.close()
    found = set(seen)
    return {
        "lost": sorted(set(delivered) - set(deleted) - found),
        "duplicated": sorted(m for m, c in seen.items() if c > 1),
        "resurrected": sorted(found & set(deleted)),
        "unexpected": sorted(found - set(delivered)),
        "altered": altered,
        "unparsable": unparsable,
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", default=os.path.join(here, "..", "build", "spoolhaul"))
    p.add_argument("--fault-preload", default=os.path.join(here, "..", "build", "tests", "fault_preload.so"))
    p.add_argument("--seconds", type=float, default=30, help="how long the agents deliver")
    p.add_argument("--messages", type=int, default=2000, help="at most this many per agent")
    p.add_argument("--procmail", type=int, default=2, help="procmail agents")
    p.add_argument("--python", type=int, default=3, help="mailbox.mbox agents")
    p.add_argument("--readers", type=int, default=1,
                   help="mailbox.mbox agents that also delete some of their earlier messages")
    # procmail's first delivery into an empty spool waits a second with the
    # lock held (so that the spool's change time passes its access time);
    # left unpaced, procmail would hold the spool most of the time.
    p.add_argument("--procmail-pause", type=float, default=2, help="seconds between a procmail agent's deliveries")
    p.add_argument("--fault-rate", type=float, default=0.25, help="share of moves with an injected fault")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--runtime-first", default="", metavar="LIB",
                   help="a sanitizer runtime to load before libfiu, for a sanitized spoolhaul")
    p.add_argument("--agent", help=argparse.SUPPRESS)
    p.add_argument("--spool", help=argparse.SUPPRESS)
    p.add_argument("--rc", help=argparse.SUPPRESS)
    p.add_argument("--pause", type=float, default=0, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.agent:
        return agent(args)

    args.spoolhaul = os.path.abspath(args.spoolhaul)
    args.fault_preload = os.path.abspath(args.fault_preload)
    for tool in ("procmail", "fiu-run"):
        if shutil.which(tool) is None:
            sys.exit("stress: %s is not installed" % tool)
    work = tempfile.mkdtemp(prefix="spoolhaul-stress.")
    mover = Mover(args, work)
    rc = os.path.join(work, "rc")
    with open(rc, "w") as f:
        # Without readers the kernel lock alone, which is spoolhaul's.  A
        # reader's rewrite is guarded by its dot-lock, which procmail must
        # then take before it opens the spool, or it would append to a file
        # that the reader has just replaced.
        lockfile = ": %s.lock" % mover.spool if args.readers else ""
        f.write("LOGFILE=/dev/null\n:0%s\n%s\n" % (lockfile, mover.spool))
    open(mover.spool, "wb").close()

    names = (["procmail%d" % i for i in range(args.procmail)] + ["python%d" % i for i in range(args.python)]
             + ["reader%d" % i for i in range(args.readers)])
    agents = [subprocess.Popen([sys.executable, __file__, "--agent", name, "--spool", mover.spool, "--rc", rc,
                                "--seconds", str(args.seconds), "--messages", str(args.messages),
                                "--pause", str(args.procmail_pause) if name.startswith("procmail") else "0"],
                               stdout=subprocess.PIPE) for name in names]
    hard_stop = time.monotonic() + args.seconds * 3 + 60
    while any(a.poll() is None for a in agents):
        if time.monotonic() > hard_stop:
            for a in agents:
                a.kill()
            sys.exit("stress: agents did not finish in time")
        move_when_mail(mover, mover.spool, args.fault_rate, 0.002)
    reports = [json.loads(a.communicate()[0]) for a in agents]
    failed_agents = [n for n, a in zip(names, agents) if a.returncode != 0]
    mover.move()  # the last, clean move after delivery has ended

    delivered = [m for r in reports for m in r["delivered"]]
    deleted = [m for r in reports for m in r["deleted"]]
    result = check(mover.outputs, mover.spool, delivered, deleted)
    print("spoolhaul stress: %d procmail, %d mailbox.mbox and %d deleting mailbox.mbox agents for up to %g s"
          % (args.procmail, args.python, args.readers, args.seconds))
    print("messages delivered:  %d (%d of them deleted again by a reader)" % (len(delivered), len(deleted)))
    print("moves:               %d (%d succeeded; injected faults that failed a move: %s)"
          % (mover.moves, len(mover.outputs),
             ", ".join("%s %d" % (f, mover.faulted[f]) for f in Mover.FAULTS)))
    for what in ("lost", "duplicated", "altered", "resurrected", "unexpected"):
        print("messages %-11s %d" % (what + ":", len(result[what])))
    print("longest lock hold:   %.1f ms (from lockf() to close of the spool)" % (mover.longest_hold * 1000))
    print("longest wait of a mailbox.mbox delivery for the lock: %.1f ms"
          % (max([r["longest_wait"] for r, n in zip(reports, names) if not n.startswith("procmail")] or [0]) * 1000))
    problems = [k for k in ("lost", "duplicated", "altered", "resurrected", "unexpected", "unparsable") if result[k]]
    for k in problems:
        print("%s: %s" % (k, " ".join(result[k][:20])))
    for e in mover.errors:
        print("error: %s" % e)
    if failed_agents:
        print("agents that failed: %s" % " ".join(failed_agents))
    ok = not problems and not mover.errors and not failed_agents and delivered
    if args.keep or not ok:
        print("work directory: %s" % work)
    else:
        shutil.rmtree(work)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
