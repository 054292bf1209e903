#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Writers that take no POSIX record lock, Debian's own lock tools, append
numbered mail flat out while spoolhaul moves the spool again and again,
some moves with faults; then every message must have arrived exactly once.

The writers, one kind a run (--kind), each taking only its own lock before
it appends and giving it up after:
  dotlockfile     liblockfile's dotlockfile -l / -u: the dot-lock SPOOL.lock
  lockfile-progs  lockfile-create / lockfile-remove: the dot-lock too
  lockfile        procmail's lockfile, removed with rm: the dot-lock too
  flock           util-linux's flock(1) on the spool: flock(2) only
Each tries its lock once and naps a moment when it is held, so that the
writers go flat out instead of backing off for seconds.

--record-lock-only moves with a mover that takes the record lock alone,
without faults; it must lose mail, which shows what the other locks are for.
--setgid runs a set-group-ID copy of spoolhaul as an ordinary user, on a
spool of theirs in a directory of mode 2775 owned by root and that group,
as Debian's /var/mail is: the dot-lock can be made there only with the
group.  --max-retry-ms shows that writers handing the lock on to each
other do not starve the move: a move whose try meets a held lock must try
again within a few of the writers' turns, whatever the machine's load,
which a count of moves in a time is not.

Needs the tool of the kind, and root for --setgid.  The run is bounded by
--seconds and stops by itself; everything it made is removed.  Exit
status: 0 pass, 1 fail, the --skip-code when it cannot run (outside CI
only; under CI that fails).
"""

import argparse
import grp
import json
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

KINDS = {
    "dotlockfile": ("dotlockfile", lambda s: ["dotlockfile", "-l", "-r", "0", "-q", s + ".lock"],
                    lambda s: ["dotlockfile", "-u", s + ".lock"]),
    "lockfile-progs": ("lockfile-create", lambda s: ["lockfile-create", "-q", "-r", "0", s],
                       lambda s: ["lockfile-remove", s]),
    "lockfile": ("lockfile", lambda s: ["lockfile", "-r", "0", s + ".lock"],
                 lambda s: ["rm", "-f", s + ".lock"]),
    "flock": ("flock", None, None),
}

# Faults of the moves; a set-gid copy runs without the preloaded ones.  No
# failing write: it would fail the write of our pid into the dot-lock, in
# this process alone, and a dot-lock that cannot be made leaves spoolhaul
# looking only, as documented, while the writers make theirs.  On a disk
# that is really full the writers could not make theirs either.
FAULTS = ("fsync", "fsize-ignored", "fsize-default", "kill", "kill-mid-copy", "stop")
SETGID_FAULTS = ("fsize-ignored", "fsize-default", "kill", "stop")

def deliver(kind, spool, data):
    """One delivery under the kind's own lock alone."""
    _, lock, unlock = KINDS[kind]
    e2e.deliver_under(lock and lock(spool), unlock and unlock(spool), spool, data, 0.002)


def agent(args):
    """Run as a child: deliver this writer's messages, then report their ids
    as JSON in the file args.report."""
    deadline = time.monotonic() + args.seconds
    delivered = []
    n = 0
    while time.monotonic() < deadline:
        mid = "%s-%d" % (args.agent, n)
        deliver(args.kind, args.spool, FROM_LINE + message(mid))
        delivered.append(mid)
        n += 1
    with open(args.report, "w") as f:
        json.dump(delivered, f)


def setgid_copy(binary, work, group):
    """A copy of binary, set-group-ID to group, as Debian installs a program
    of group mail."""
    copy = e2e.reachable_copy(binary, work)
    os.chown(copy, 0, group)
    os.chmod(copy, 0o2755)
    return copy


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", default=os.path.join(here, "..", "build", "spoolhaul"))
    p.add_argument("--fault-preload", default=os.path.join(here, "..", "build", "tests", "fault_preload.so"))
    p.add_argument("--kind", choices=sorted(KINDS), required=True)
    p.add_argument("--writers", type=int, default=4)
    p.add_argument("--seconds", type=float, default=30, help="how long the writers deliver")
    p.add_argument("--record-lock-only", action="store_true",
                   help="move with a mover that takes the record lock alone; pass only if it loses mail")
    p.add_argument("--setgid", action="store_true",
                   help="a set-gid copy of spoolhaul, run by an ordinary user, in a 2775 directory of the group")
    p.add_argument("--group", default="mail", help="the group of --setgid")
    p.add_argument("--through-link", action="store_true",
                   help="writers and mover given a symbolic link to the spool, in another directory")
    p.add_argument("--min-moves", type=int, default=0,
                   help="fail with fewer moves that reported 0 while the writers ran (the last, clean move apart)")
    p.add_argument("--max-retry-ms", type=float,
                   help="fail if a move, once its try met a held lock, tried again later than this on average,"
                        " or no try met one")
    p.add_argument("--runtime-first", default="", metavar="LIB",
                   help="a sanitizer runtime to load before libfiu, for a sanitized spoolhaul")
    e2e.end_to_end_options(p)
    p.add_argument("--agent", help=argparse.SUPPRESS)
    p.add_argument("--spool", help=argparse.SUPPRESS)
    p.add_argument("--report", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.agent:
        return agent(args)

    tool = KINDS[args.kind][0]
    for needed in (tool, "fiu-run") + (("setpriv", "useradd") if args.setgid else ()):
        if shutil.which(needed) is None:
            e2e.cannot_run("writers", "%s is not installed" % needed, args.skip_code)
    if args.setgid and os.geteuid() != 0:
        e2e.cannot_run("writers", "--setgid needs root", args.skip_code)

    e2e.stop_on_signals()
    cleanup = e2e.Cleanup()
    try:
        work = e2e.work_dir("writers")
        if args.keep:
            e2e.log("work directory: %s" % work)
        else:
            cleanup.push("directory " + work, lambda: shutil.rmtree(work, ignore_errors=True))
        os.chmod(work, 0o755)
        maildir, outdir = os.path.join(work, "mail"), os.path.join(work, "out")
        os.mkdir(maildir)
        os.mkdir(outdir)
        spool = os.path.join(maildir, "user")
        open(spool, "wb").close()
        prefix, binary, faults, preload = (), os.path.abspath(args.spoolhaul), FAULTS, args.fault_preload
        if args.setgid:
            gid = grp.getgrnam(args.group).gr_gid
            user = e2e.User("shwr%d" % os.getpid())
            cleanup.push("user " + user.name, user.remove)
            os.chown(maildir, 0, gid)
            os.chmod(maildir, 0o2775)
            os.chown(spool, user.uid, gid)
            os.chmod(spool, 0o660)
            os.chown(outdir, user.uid, user.gid)
            prefix, binary, faults, preload = user.prefix(), setgid_copy(binary, work, gid), SETGID_FAULTS, None
        if args.record_lock_only:
            binary = e2e.record_lock_mover(work, "record-lock-mover", 0.05)
            faults, preload = (), None
        # Writers and mover given a symbolic link in another directory, as
        # MAIL may be: the writers lock beside the link's name.
        given = spool
        if args.through_link:
            os.mkdir(os.path.join(work, "link"))
            given = os.path.join(work, "link", "user")
            os.symlink(spool, given)
        mover = e2e.Mover(binary, given, outdir, faults, prefix=prefix,
                          preload=os.path.abspath(preload) if preload else None, runtime_first=args.runtime_first)

        names = ["%s%d" % (args.kind, i) for i in range(args.writers)]
        report = {name: os.path.join(work, name + ".json") for name in names}
        agents = [subprocess.Popen([sys.executable, __file__, "--agent", name, "--kind", args.kind, "--spool", given,
                                    "--seconds", str(args.seconds), "--report", report[name]])
                  for name in names]
        mover.move_while(agents, args.fault_rate, 0.002, time.monotonic() + args.seconds * 3 + 60, "writers")
        failed = [n for n, a in zip(names, agents) if a.returncode != 0]
        # Moves that reported 0 while the writers ran, apart from the last.
        during = len(mover.outputs)
        mover.move()  # the last, clean move after delivery has ended
        delivered = []
        for name in names:
            if os.path.exists(report[name]):
                with open(report[name]) as f:
                    delivered += json.load(f)
            elif name not in failed:
                failed.append(name)
        result = e2e.check(mover.outputs + [(spool, False)], e2e.message_id, e2e.as_sent, delivered)
        left = [f for f in os.listdir(maildir) if f != "user"]
        if args.through_link:
            left += ["link/" + f for f in os.listdir(os.path.dirname(given)) if f != "user"]
    finally:
        cleanup.run()

    moved = len(mover.outputs)
    e2e.log("%s writers: %d %s for %g s, %s" % (
        args.kind, args.writers, tool, args.seconds,
        "a mover with the record lock alone" if args.record_lock_only
        else "a set-gid spoolhaul run by a user" if args.setgid else "spoolhaul"))
    e2e.log("messages delivered:  %d" % len(delivered))
    e2e.log("moves:               %d (%d reported 0, %d of them while the writers ran; faults that failed a move: %s)"
            % (mover.moves, moved, during, mover.faults_line()))
    for what in ("lost", "duplicated", "twice after a kill", "altered", "unexpected", "unparsable"):
        e2e.log("messages %-19s %d" % (what + ":", len(result[what])))
    problems = [k for k in e2e.PROBLEMS if result[k]]
    for k in problems:
        e2e.log("%s: %s" % (k, " ".join(result[k][:20])))
    for e in mover.errors:
        e2e.log("error: %s" % e)
    if failed:
        e2e.log("writers that failed: %s" % " ".join(failed))
    if left:
        e2e.log("left in the mail directory: %s" % " ".join(left))
    if args.record_lock_only:
        ok = bool(result["lost"]) and not failed and bool(delivered)
    else:
        ok = (not problems and not mover.errors and not failed and not left and bool(delivered)
              and during >= args.min_moves)
        if during < args.min_moves:
            e2e.log("fewer moves while the writers ran than --min-moves %d" % args.min_moves)
        if args.max_retry_ms is not None:
            again = sum(n for n, _ in mover.retries)
            waited = sum(us for n, us in mover.retries if n > 0)
            e2e.log("tries that met a held lock: %d in %d moves; the next try %.1f ms later on average"
                    % (again, sum(1 for n, _ in mover.retries if n > 0), waited / again / 1e3 if again else 0))
            if not again or waited / again / 1e3 > args.max_retry_ms:
                e2e.log("no try met a held lock" if not again else "tries farther apart than --max-retry-ms %g"
                        % args.max_retry_ms)
                ok = False
    e2e.log("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
