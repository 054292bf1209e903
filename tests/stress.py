#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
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
import json
import mailbox
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import FROM_LINE, message  # noqa: E402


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


def delete_one(spool, mine, lockless):
    """As a mail reader does: under the lock, delete one of the messages
    whose ids are in mine that the spool still holds, and write the spool
    anew (flush() renames a new file over it).  Returns the id deleted.
    With lockless, a mover that takes no lock may empty the spool under
    ours: flush() then finds the size changed and writes nothing, and
    nothing was deleted."""
    box = locked_box(spool)
    try:
        found = [(key, e2e.message_id(box.get_bytes(key))) for key in box.keys()]
        found = [(key, mid) for key, mid in found if mid in mine]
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
            if emptied_under_us(e, lockless):
                return None
            if not str(e).startswith("lockf"):
                raise
        return mid
    finally:
        box.unlock()
        try:
            box.close()
        except mailbox.ExternalClashError as e:
            # close() tries again the flush that could not be made.
            if not emptied_under_us(e, lockless):
                raise


def emptied_under_us(error, lockless):
    """Whether a flush refused to write because a lockless mover changed
    the spool under our lock."""
    return lockless and str(error).startswith("Size of mailbox file changed")


def agent(args):
    """Run as a child: deliver this agent's messages, report them as JSON
    in the file args.report.  A file, not a pipe, which a long run would
    fill before anyone reads it."""
    deadline = time.monotonic() + args.seconds
    delivered, deleted, longest_wait = [], [], 0.0
    for n in range(args.messages):
        if time.monotonic() > deadline:
            break
        mid = "%s-%d" % (args.agent, n)
        if args.agent.startswith("procmail"):
            waited = e2e.deliver_procmail(args.rc, FROM_LINE + message(mid))
        else:
            waited = deliver_python(args.spool, mid)
        delivered.append(mid)
        longest_wait = max(longest_wait, waited)
        # A reader agent also deletes, now and then, one of its messages
        # that has not been moved yet.
        if args.agent.startswith("reader") and random.random() < 0.3:
            gone = delete_one(args.spool, set(delivered) - set(deleted), args.lockless)
            if gone:
                deleted.append(gone)
        time.sleep(args.pause)
    with open(args.report, "w") as f:
        json.dump({"delivered": delivered, "deleted": deleted, "longest_wait": longest_wait}, f)


# A quarter of the moves run with one of these.
FAULTS = ("write", "fsync", "fsize-ignored", "fsize-default", "kill-mid-copy", "stop")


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
    p.add_argument("--lockless", action="store_true", help=e2e.LOCKLESS_HELP)
    p.add_argument("--skip-code", type=int, default=0,
                   help="exit with this if the test cannot run here, except under CI")
    p.add_argument("--runtime-first", default="", metavar="LIB",
                   help="a sanitizer runtime to load before libfiu, for a sanitized spoolhaul")
    p.add_argument("--agent", help=argparse.SUPPRESS)
    p.add_argument("--spool", help=argparse.SUPPRESS)
    p.add_argument("--rc", help=argparse.SUPPRESS)
    p.add_argument("--pause", type=float, default=0, help=argparse.SUPPRESS)
    p.add_argument("--report", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.agent:
        return agent(args)

    for tool in ("procmail", "fiu-run"):
        if shutil.which(tool) is None:
            e2e.cannot_run("stress", "%s is not installed" % tool, args.skip_code)
    work = e2e.work_dir("stress")
    spool = os.path.join(work, "spool")
    if args.lockless:
        mover = e2e.Mover(e2e.lockless_mover(work), spool, work, ())
    else:
        mover = e2e.Mover(os.path.abspath(args.spoolhaul), spool, work, FAULTS,
                          preload=os.path.abspath(args.fault_preload), runtime_first=args.runtime_first)
    rc = os.path.join(work, "rc")
    # Without readers the kernel lock alone, which is spoolhaul's.  A
    # reader's rewrite is guarded by its dot-lock, which procmail must then
    # take before it opens the spool, or it would append to a file that the
    # reader has just replaced.
    e2e.procmailrc(rc, spool, dotlock=args.readers > 0)
    open(spool, "wb").close()

    names = (["procmail%d" % i for i in range(args.procmail)] + ["python%d" % i for i in range(args.python)]
             + ["reader%d" % i for i in range(args.readers)])
    report = {name: os.path.join(work, name + ".json") for name in names}
    agents = [subprocess.Popen([sys.executable, __file__, "--agent", name, "--spool", spool, "--rc", rc,
                                "--seconds", str(args.seconds), "--messages", str(args.messages),
                                "--pause", str(args.procmail_pause) if name.startswith("procmail") else "0",
                                "--report", report[name]] + (["--lockless"] if args.lockless else []))
              for name in names]
    mover.move_while(agents, args.fault_rate, 0.002, time.monotonic() + args.seconds * 3 + 60, "stress")
    failed_agents = [n for n, a in zip(names, agents) if a.returncode != 0]
    reports = []
    for name in names:
        try:
            with open(report[name]) as f:
                reports.append(json.load(f))
        except (OSError, ValueError):
            reports.append({"delivered": [], "deleted": [], "longest_wait": 0})
            if name not in failed_agents:
                failed_agents.append(name)
    mover.move()  # the last, clean move after delivery has ended

    delivered = [m for r in reports for m in r["delivered"]]
    deleted = [m for r in reports for m in r["deleted"]]
    result = e2e.check(mover.outputs + [(spool, False)], e2e.message_id, e2e.as_sent, delivered, deleted)
    # Its kills fall in the middle of the copy, never after the commit: no
    # duplicate is allowed.
    result["duplicated"] += result["twice after a kill"]
    print("%s stress: %d procmail, %d mailbox.mbox and %d deleting mailbox.mbox agents for up to %g s"
          % ("lockless mover" if args.lockless else "spoolhaul", args.procmail, args.python, args.readers,
             args.seconds))
    print("messages delivered:  %d (%d of them deleted again by a reader)" % (len(delivered), len(deleted)))
    print("moves:               %d (%d succeeded; injected faults that failed a move: %s)"
          % (mover.moves, len(mover.outputs), mover.faults_line()))
    for what in ("lost", "duplicated", "altered", "resurrected", "unexpected"):
        print("messages %-11s %d" % (what + ":", len(result[what])))
    print("longest lock hold:   %.1f ms (from lockf() to close of the spool)" % (mover.longest_hold * 1000))
    print("longest wait of a mailbox.mbox delivery for the lock: %.1f ms"
          % (max([r["longest_wait"] for r, n in zip(reports, names) if not n.startswith("procmail")] or [0]) * 1000))
    problems = [k for k in e2e.PROBLEMS if result[k]]
    for k in problems:
        print("%s: %s" % (k, " ".join(result[k][:20])))
    for e in mover.errors:
        print("error: %s" % e)
    if failed_agents:
        print("agents that failed: %s" % " ".join(failed_agents))
    if args.lockless:
        # Its moves fail on their own (cat of a spool renamed away); only
        # the loss counts.
        ok = bool(result["lost"]) and not failed_agents and delivered
    else:
        ok = not problems and not mover.errors and not failed_agents and delivered
    if args.keep or not ok:
        print("work directory: %s" % work)
    else:
        shutil.rmtree(work)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
