#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""The life of spoolhaul's dot-lock against real dotlockfile writers:
liblockfile's dotlockfile without -p, which breaks a dot-lock older than
five minutes even while its holder lives, and takes one as fresh only by
its time.  Each writer appends a message in two writes under its lock,
with a pause between, and gives the lock up; every message must arrive
once and whole, in an output or still in the spool.

--clock OFFSET moves again and again while the writers deliver, every
move under libfaketime with the clock OFFSET from the file system's
(+10m, -10m), whose times stay true (NO_FAKE_STAT): a writer's lock must
be judged fresh by the file system's clock, not by ours.

--long SECONDS makes one move last that long (the tests' preload makes
every read of the spool return a few bytes, after a second) while the
writers try their lock every second; the lock's time must advance while
it stands, or they break it after five minutes and deliver into a spool
that the move then empties.

--mover CMD moves with the shell command CMD instead of spoolhaul ($1 the
spool, $2 the output), without faketime or the fault library: a mover that
the run must catch (--expect loss).

Needs dotlockfile, and faketime for --clock.  Bounded in time, stops by
itself, and removes all it made.  Exit status: 0 pass, 1 fail, the
--skip-code when it cannot run (outside CI only; under CI that fails).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import FROM_LINE, message  # noqa: E402

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def agent(args):
    """Run as a child: deliver under dotlockfile's lock, each message in
    two writes, until the deadline; then report the ids delivered."""
    deadline = time.monotonic() + args.seconds
    lock = args.spool + ".lock"
    delivered, n = [], 0
    while time.monotonic() < deadline:
        if subprocess.run(["dotlockfile", "-l", "-r", "0", "-q", lock],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            time.sleep(args.retry)
            continue
        mid = "%s-%d" % (args.agent, n)
        data = FROM_LINE + message(mid)
        half = len(data) // 2
        try:
            e2e.append(args.spool, data[:half])
            time.sleep(args.hold)
            e2e.append(args.spool, data[half:])
        finally:
            subprocess.run(["dotlockfile", "-u", lock], check=True)
        delivered.append(mid)
        n += 1
        time.sleep(args.pause)
    with open(args.report, "w") as f:
        json.dump(delivered, f)


class Writers:
    """The writers, as children of this program."""

    def __init__(self, args, spool, work, seconds, hold, pause, retry):
        self.reports = [os.path.join(work, "writer%d.json" % i) for i in range(args.writers)]
        self.procs = [subprocess.Popen([sys.executable, __file__, "--agent", "w%d" % i, "--spool", spool,
                                        "--seconds", str(seconds), "--hold", str(hold), "--pause", str(pause),
                                        "--retry", str(retry), "--report", r])
                      for i, r in enumerate(self.reports)]

    def busy(self):
        return any(p.poll() is None for p in self.procs)

    def end(self):
        """The ids delivered, and the writers that failed."""
        delivered, failed = [], []
        for i, (p, r) in enumerate(zip(self.procs, self.reports)):
            if p.wait() != 0 or not os.path.exists(r):
                failed.append("w%d" % i)
                continue
            with open(r) as f:
                delivered += json.load(f)
        return delivered, failed


def run_move(cmd, env, spool, out):
    p = subprocess.run(cmd + [spool, out], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.returncode, p.stdout.decode(errors="replace")


def mtime(path):
    try:
        return os.stat(path).st_mtime
    except FileNotFoundError:
        return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", default=os.path.join(here, "..", "build", "spoolhaul"))
    p.add_argument("--preload", default=os.path.join(here, "..", "build", "tests", "fault_preload.so"))
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--clock", help="the clock's offset from the file system's, in faketime's terms: +10m")
    mode.add_argument("--long", type=float, metavar="SECONDS", help="one move that lasts so long")
    p.add_argument("--seconds", type=float, default=10, help="how long the writers deliver, with --clock")
    p.add_argument("--writers", type=int, default=3)
    p.add_argument("--mover", help="a mover to catch instead of spoolhaul")
    p.add_argument("--expect", choices=("sound", "loss"), default="sound")
    p.add_argument("--skip-code", type=int, default=0)
    for hidden in ("--agent", "--spool", "--report", "--hold", "--pause", "--retry"):
        p.add_argument(hidden, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.agent:
        for name in ("seconds", "hold", "pause", "retry"):
            setattr(args, name, float(getattr(args, name)))
        return agent(args)
    if not args.clock and not args.long:
        p.error("one of --clock and --long is needed")

    if shutil.which("dotlockfile") is None:
        e2e.cannot_run("dotlock_life", "dotlockfile (liblockfile-bin) is not installed", args.skip_code)
    if args.clock and not (shutil.which("faketime") and os.path.exists(FAKETIME_LIB)):
        e2e.cannot_run("dotlock_life", "faketime is not installed", args.skip_code)

    e2e.stop_on_signals()
    cleanup = e2e.Cleanup()
    # The mover and the writers, whatever stops the run.
    cleanup.push("processes", e2e.end_descendants)
    problems, advanced = [], None
    try:
        work = e2e.work_dir("dotlock-life")
        cleanup.push("directory " + work, lambda: shutil.rmtree(work, ignore_errors=True))
        spool, outdir = os.path.join(work, "spool"), os.path.join(work, "out")
        os.mkdir(outdir)
        open(spool, "wb").close()
        env = dict(os.environ)
        cmd = ["sh", "-c", args.mover, "mover"] if args.mover else [os.path.abspath(args.spoolhaul)]
        outputs, n = [], 0

        def move(cmd=cmd, env=env):
            nonlocal n
            n += 1
            out = os.path.join(outdir, "out.%d" % n)
            status, text = run_move(cmd, env, spool, out)
            if status != 0 or text:
                problems.append("move %d: status %d %s" % (n, status, text.strip()))
            outputs.append((out, False))

        if args.clock:
            if not args.mover:
                env.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME=args.clock, NO_FAKE_STAT="1",
                           FAKETIME_DONT_FAKE_MONOTONIC="1")
            writers = Writers(args, spool, work, args.seconds, hold=0.05, pause=0.01, retry=0.005)
            while writers.busy():
                move()
                time.sleep(0.02)
        else:
            if not args.mover:
                env.update(LD_PRELOAD=os.path.abspath(args.preload), FAULT_MODE="slow-read")
            # A spool that takes the move about --long seconds to read, a
            # few bytes a second; the writers start once its lock stands.
            delivered_before, size = [], 0
            with open(spool, "wb") as f:
                while size < 64 * args.long:
                    mid = "old-%d" % len(delivered_before)
                    data = FROM_LINE + message(mid)
                    f.write(data)
                    size += len(data)
                    delivered_before.append(mid)
            mover = subprocess.Popen(cmd + [spool, os.path.join(outdir, "long")], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            start = time.monotonic()
            while mtime(spool + ".lock") is None and mover.poll() is None and time.monotonic() < start + 10:
                time.sleep(0.01)
            writers = Writers(args, spool, work, args.long + 40, hold=0.05, pause=1, retry=1)
            lock = spool + ".lock"
            # The mover's lock must stand, the very file, for the whole
            # move, and its time advance past the move's start, or the
            # writers (dotlockfile without -p) take it once it is five
            # minutes old.  A lock of another inode that is still there
            # two seconds on while the mover runs is a lock taken over; a
            # writer's lock just as the move ends is not.
            first, other_since, newest, taken = None, None, None, False
            wall_start = time.time()
            while mover.poll() is None and time.monotonic() < start + args.long * 1.5 + 60:
                try:
                    st = os.stat(lock)
                except FileNotFoundError:
                    st = None
                now = time.monotonic()
                if st is not None and first is None:
                    first = st.st_ino
                if st is not None and st.st_ino == first:
                    newest, other_since = st.st_mtime, None
                elif st is not None and other_since is None:
                    other_since = now
                elif other_since is not None and now - other_since >= 2 and not taken:
                    taken = True
                    problems.append("the dot-lock was taken over %.0f s into the move" % (now - start))
                time.sleep(1)
            if mover.poll() is None:
                mover.kill()
                problems.append("the long move did not end")
            text = mover.communicate()[0].decode(errors="replace")
            if mover.returncode != 0 or text:
                problems.append("the long move: status %d %s" % (mover.returncode, text.strip()))
            outputs.append((os.path.join(outdir, "long"), False))
            took = time.monotonic() - start
            advanced = newest is not None and newest >= wall_start + 50
            e2e.log("the long move took %.0f s; its lock's time advanced %.0f s past its start"
                    % (took, (newest or wall_start) - wall_start))
            if took < args.long:
                problems.append("the long move took only %.0f s" % took)
        delivered, failed = writers.end()
        if not args.clock:
            delivered += delivered_before
        # The last, once delivery has ended: spoolhaul, at full speed.
        move([os.path.abspath(args.spoolhaul)], dict(os.environ))
        result = e2e.check(outputs + [(spool, False)], e2e.message_id, e2e.as_sent, delivered)
    finally:
        cleanup.run()

    e2e.log("%d writers, %s; %d messages delivered, %d moves" % (
        args.writers, "clock %s" % args.clock if args.clock else "a move of %g s" % args.long,
        len(delivered), len(outputs)))
    for what in e2e.PROBLEMS:
        e2e.log("messages %-12s %d" % (what + ":", len(result[what])))
    lost = bool(result["lost"] or result["altered"])
    for pr in problems + ["writers that failed: " + " ".join(failed)] * bool(failed):
        e2e.log(pr)
    if args.expect == "loss":
        ok = lost and not failed and bool(delivered)
    else:
        ok = (not any(result[k] for k in e2e.PROBLEMS) and not problems and not failed and bool(delivered)
              and advanced is not False)
        if advanced is False:
            e2e.log("the lock's time never advanced past the move's start while it stood")
    e2e.log("PASS" if ok else "FAIL (expected: %s)" % args.expect)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
