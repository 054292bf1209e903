#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Crash states of a move, recorded at block level, on ext4, xfs and btrfs.

Record: a file system is made on a disk image, which crashfs (a FUSE file
system of the tests' own) serves as a file and logs every write to and every
flush of, in order; a loop device on that file is the disk.  The test
mounts it, writes a spool of uniquely numbered messages, syncs, marks the
log, runs the mover once, marks its exit status, waits past the file
system's own write-back, syncs and unmounts.  Every sync is of that one
file system (syncfs), which leaves the write-back of any other alone.

Replay: the log is cut into flush epochs.  What a flush has covered is on
the disk; what came after the last flush may have reached it in any order,
or not at all.  So a crash state is the image with every write up to an
epoch, plus a prefix or a seeded random subset of that epoch's writes.
Each state is mounted (the journal replays) and both files are read as
mbox: every message must be in at least one of them in every state, and in
exactly one in every state that a crash after status 0 can leave.  A state
that cannot be mounted is a failure.

With --layout maildir the mover is the pickup (--pickup), into a Maildir:
before anything else, every file of new/ and cur/ in a state must be a
whole message (one that is not counts as a loss); then a pickup runs on
the state, after which every message
must be in new/ or cur/ exactly once, whenever the crash came, and nothing
left in the spool or a kept copy.

usage: crash.py --spoolhaul PATH --crashfs PATH [--preload PATH] [options]

--fault no-fsync runs a mover that skips every flush (spoolhaul with the
tests' preload turning fsync() into nothing), --fault no-spool-fsync one
that leaves the emptied spool to the file system's write-back.  --expect
says which verdict passes: "sound" (the default: nothing lost, nothing
in both after status 0), "loss" or "late-duplicates", so that a run
against a broken mover shows that the test catches it.  A broken mover's
write-back may by chance reach the disk in an order that loses nothing,
so it is recorded again, up to --attempts times, until its fault shows.

Needs root, the kernel's loop and FUSE drivers, mkfs for each file system
and fusermount3.  Every mount, loop device and FUSE process it makes is
removed at the end, on failure and on SIGINT, SIGTERM or SIGHUP too; the
loop devices' settings are left as they are.  Exit status: 0 pass, 1 fail,
the --skip-code when it cannot run (outside CI only; under CI that fails).
"""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Cleanup, Crashfs, attach, cannot_run, log, mount, run, stop_on_signals, syncfs, work_dir  # noqa: E402

# Per file system: the image size (xfs wants 300 MB at least), mkfs, the
# mount options, and how long to wait for its own write-back: ext4 commits
# every 5 s (the wait leaves room for a busy machine), xfs and btrfs write
# back after about 30 s.
FILESYSTEMS = {
    "ext4": (64, ["mkfs.ext4", "-F", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0"], "", 10),
    "xfs": (320, ["mkfs.xfs", "-f", "-q"], "", 35),
    "btrfs": (256, ["mkfs.btrfs", "-f", "-q"], "nodiscard", 35),
}
LAYOUTS = {
    "beside": ("spool", "out"),
    "apart": ("mail/spool", "home/out"),
    "maildir": ("mail/spool", "home/Maildir/"),
}


def messages(n, seed):
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        body = "".join("line %d of message %d %s\n" % (j, i, "x" * rnd.randrange(0, 60))
                       for j in range(rnd.randrange(1, 30)))
        out.append(("From sender@example Thu Jan  1 00:00:00 2026\nMessage-Id: <m%d@crash>\n"
                    "Subject: crash %d\n\n%s\n" % (i, i, body)).encode())
    return out


def parse_log(path):
    """[(kind, offset, length, data)], data a memoryview for W and M."""
    with open(path, "rb") as f:
        raw = memoryview(f.read())
    recs, i = [], 0
    while i < len(raw):
        kind, off, n = struct.unpack_from("<cQI", raw, i)
        i += 13
        data = None
        if kind in (b"W", b"M"):
            data = raw[i:i + n]
            i += n
        recs.append((kind, off, n, data))
    return recs


def flushes(path):
    return sum(1 for r in parse_log(path) if r[0] == b"F")


def record(args, fs, layout, work, cleanup, mail):
    size, mkfs, options, settle = FILESYSTEMS[fs]
    settle = args.settle if args.settle is not None else settle
    image, base, logf = (os.path.join(work, n) for n in ("disk.img", "base.img", "log"))
    with open(image, "wb") as f:
        f.truncate(size << 20)
    run(mkfs + [image])
    run(["cp", "--sparse=always", image, base])

    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    disk = Crashfs(args.crashfs, image, logf, os.path.join(work, "fuse"), cleanup)

    dev, loop_token = attach(disk.image, cleanup)
    mount_token, why = mount(dev, fs, options, mnt, cleanup)
    if mount_token is None:
        raise RuntimeError("cannot mount the new %s: %s" % (fs, why))

    # The block layer drops flushes unless the loop device's write cache is
    # "write back": without them there are no epochs, and nothing to check.
    before = flushes(logf)
    fd = os.open(os.path.join(mnt, "probe"), os.O_WRONLY | os.O_CREAT, 0o600)
    os.write(fd, b"probe\n")
    os.fsync(fd)
    os.close(fd)
    if flushes(logf) <= before:
        cache = open("/sys/block/%s/queue/write_cache" % os.path.basename(dev)).read().strip()
        raise RuntimeError("an fsync() reached the disk as no flush (queue/write_cache is %r)" % cache)
    os.unlink(os.path.join(mnt, "probe"))

    spool_rel, out_rel = LAYOUTS[layout]
    spool, out = os.path.join(mnt, spool_rel), os.path.join(mnt, out_rel)
    for d in {os.path.dirname(spool), os.path.dirname(out.rstrip("/"))}:
        os.makedirs(d, exist_ok=True)
    with open(spool, "wb") as f:
        f.write(b"".join(mail))
    syncfs(mnt)

    env = dict(os.environ)
    if args.fault:
        env["LD_PRELOAD"] = args.preload
        env["FAULT_MODE"] = args.fault
    disk.control("mark", "move")
    t0 = time.monotonic()
    trace = os.path.join(work, "trace")
    mover = [args.spoolhaul] if layout != "maildir" else [args.pickup]
    if layout == "maildir":
        env["PATH"] = os.path.dirname(args.spoolhaul) + ":" + env.get("PATH", "/usr/bin:/bin")
    status = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=ioctl", *mover, spool, out],
                            env=env).returncode
    took = time.monotonic() - t0
    with open(trace) as f:
        cloned = re.search(r"FICLONE, \d+\) = 0", f.read()) is not None
    disk.control("mark", "exit %d" % status)
    time.sleep(settle)
    syncfs(mnt)
    disk.control("mark", "end")
    cleanup.pop(mount_token)
    cleanup.pop(loop_token)
    cleanup.pop(disk.token)
    return base, logf, status, took, cloned


def copy_sparse(src, dst):
    run(["cp", "--sparse=always", src, dst])


def apply(path, recs, indices):
    with open(path, "r+b") as f:
        for i in indices:
            kind, off, n, data = recs[i]
            f.seek(off)
            f.write(data if kind == b"W" else bytes(n))


def stored(m):
    """A message as a file of a Maildir: without its From line and the
    empty line after it."""
    return m.split(b"\n", 1)[1][:-1]


def maildir_state(args, mnt, mail):
    """(lost, more than once, what is wrong): what a pickup after the
    crash makes of the state.  Before it, every file of new/ and cur/ must
    be a whole message; after it, every message must be there once, and
    nothing left in the spool or a kept copy."""
    spool, target = (os.path.join(mnt, rel) for rel in LAYOUTS["maildir"])
    whole = {stored(m) for m in mail}

    def files():
        return [os.path.join(target, sub, n) for sub in ("new", "cur") if os.path.isdir(os.path.join(target, sub))
                for n in os.listdir(os.path.join(target, sub))]
    partial = 0
    for path in files():
        with open(path, "rb") as f:
            partial += f.read() not in whole
    # The machine comes back later than a dot-lock's five minutes.
    lock = spool + ".lock"
    if os.path.exists(lock):
        os.utime(lock, (time.time() - 400,) * 2)
    env = dict(os.environ, PATH=os.path.dirname(args.spoolhaul) + ":/usr/bin:/bin")
    r = subprocess.run([args.pickup, "-w", "5", spool, target], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    counts = {}
    for path in files():
        with open(path, "rb") as f:
            data = f.read()
        counts[data] = counts.get(data, 0) + 1
    left = [p for p in [spool] if os.path.exists(p) and os.path.getsize(p)]
    kept = os.path.join(mnt, "home", ".spoolhaul-pickup.Maildir")
    left += [os.path.join(kept, n) for n in os.listdir(kept)] if os.path.isdir(kept) else []
    wrong = []
    if r.returncode != 0 or left:
        wrong.append("the pickup after it: status %d, left %s: %s" % (r.returncode, left,
                                                                      r.stdout.decode(errors="replace").strip()))
    # A file that is no whole message is a message lost.
    lost = max(partial, sum(counts.get(stored(m), 0) == 0 for m in mail))
    twice = sum(counts.get(stored(m), 0) > 1 for m in mail)
    return lost, twice, "; ".join(wrong)


def check_state(args, fs, path, layout, mail, work, cleanup):
    """(lost, in both, unmountable reason or ""); for the Maildir, (lost,
    twice, unmountable or wrong) after a pickup on the state."""
    _, _, options, _ = FILESYSTEMS[fs]
    mnt = os.path.join(work, "state")
    os.makedirs(mnt, exist_ok=True)
    dev, loop_token = attach(path, cleanup)
    try:
        mount_token, why = mount(dev, fs, options, mnt, cleanup)
        if mount_token is None:
            return 0, 0, why
        if layout == "maildir":
            found = maildir_state(args, mnt, mail)
            cleanup.pop(mount_token)
            return found
        texts = []
        for rel in LAYOUTS[layout]:
            p = os.path.join(mnt, rel)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    texts.append(f.read())
        cleanup.pop(mount_token)
    finally:
        cleanup.pop(loop_token)
    lost = both = 0
    for m in mail:
        n = sum(t.count(m) for t in texts)
        lost += n == 0
        both += n > 1
    return lost, both, ""


def states_of(epochs, budget, rnd):
    """[(epoch, indices)]: every epoch's prefixes (evenly spaced when
    there are many), then seeded random subsets while the budget lasts."""
    chosen, seen = [], set()

    def add(e, idx):
        key = (e, tuple(idx))
        if key not in seen:
            seen.add(key)
            chosen.append((e, list(idx)))

    per_epoch = max(2, budget // (2 * max(1, len(epochs))))
    for e, writes in enumerate(epochs):
        n = len(writes)
        cuts = range(n + 1) if n + 1 <= per_epoch else sorted({round(k * n / (per_epoch - 1))
                                                               for k in range(per_epoch)})
        for k in cuts:
            add(e, writes[:k])
    multi = [e for e, w in enumerate(epochs) if len(w) >= 2]
    tries = 0
    while multi and len(chosen) < budget and tries < 20 * budget:
        tries += 1
        e = multi[tries % len(multi)]
        add(e, [i for i in epochs[e] if rnd.random() < 0.5])
    # In epoch order: the image they are laid on only moves forward.
    return sorted(chosen, key=lambda state: state[0])


def replay(args, fs, layout, base, logf, mail, work, cleanup, deadline):
    recs = parse_log(logf)
    marks = {bytes(r[3]).decode(): i for i, r in enumerate(recs) if r[0] == b"M"}
    move_at = marks["move"]
    exit_at = next(i for t, i in marks.items() if t.startswith("exit "))

    # Epochs from the one in which the move begins: the writes between two
    # flushes, with the index of the record that opens each.
    epochs, starts, current, first = [], [], [], None
    last_flush_before_move = max([i for i, r in enumerate(recs[:move_at]) if r[0] == b"F"], default=-1)
    for i in range(last_flush_before_move + 1, len(recs)):
        if first is None:
            first = i
        kind = recs[i][0]
        if kind in (b"W", b"Z"):
            current.append(i)
        elif kind == b"F":
            epochs.append(current)
            starts.append(first)
            current, first = [], None
    epochs.append(current)
    starts.append(first if first is not None else len(recs))
    # The epoch that holds the exit mark, and every later one, are states
    # that a crash after the exit can leave.
    exit_epoch = max(e for e, s in enumerate(starts) if s <= exit_at)

    running = os.path.join(work, "running.img")
    copy_sparse(base, running)
    apply(running, recs, [i for i in range(last_flush_before_move + 1) if recs[i][0] in (b"W", b"Z")])

    rnd = random.Random(args.seed)
    plan = states_of(epochs, args.states, rnd)
    state = os.path.join(work, "state.img")
    tally = {"states": 0, "lost": 0, "both before": 0, "both after": 0, "unmountable": 0}
    failures = []
    applied = 0
    for e, idx in plan:
        if time.monotonic() > deadline:
            failures.append("time ran out after %d of %d states" % (tally["states"], len(plan)))
            break
        while applied < e:
            apply(running, recs, epochs[applied])
            applied += 1
        copy_sparse(running, state)
        apply(state, recs, idx)
        lost, both, why = check_state(args, fs, state, layout, mail, work, cleanup)
        os.unlink(state)
        tally["states"] += 1
        after = e >= exit_epoch
        where = "epoch %d of %d (%s the exit), %d of its %d writes" % (e, len(epochs), "after" if after else "before",
                                                                     len(idx), len(epochs[e]))
        if why:
            tally["unmountable"] += 1
            failures.append("the state at %s: %s" % (where, why))
            continue
        if lost:
            tally["lost"] += 1
            failures.append("%d messages lost at %s" % (lost, where))
        # Into a Maildir, the pickup after the crash must leave no message
        # twice, whenever the crash came.
        if both:
            tally["both after" if after or layout == "maildir" else "both before"] += 1
            if after or layout == "maildir":
                failures.append("%d messages in both files after status 0, at %s" % (both, where))
    os.unlink(running)
    return tally, failures, len(epochs)


def shown(expect, tally):
    """Whether a recording showed the fault that --expect names."""
    return tally["lost"] > 0 if expect == "loss" else tally["both after"] > 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--spoolhaul", required=True)
    p.add_argument("--pickup", help="contrib/spoolhaul-pickup, for --layout maildir")
    p.add_argument("--crashfs", required=True)
    p.add_argument("--preload", default="", help="the tests' fault library, for --fault")
    p.add_argument("--fs", action="append", choices=sorted(FILESYSTEMS), help="default: all three")
    p.add_argument("--layout", action="append", choices=sorted(LAYOUTS), help="default: both")
    p.add_argument("--messages", type=int, default=200)
    p.add_argument("--states", type=int, default=300, help="crash states checked per recording")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--settle", type=float, help="seconds to wait after the move (default: per file system)")
    p.add_argument("--fault", choices=["no-fsync", "no-spool-fsync"])
    p.add_argument("--expect", choices=["sound", "loss", "late-duplicates"], default="sound")
    p.add_argument("--seconds", type=float, default=600, help="bound on the whole run")
    p.add_argument("--attempts", type=int, default=3,
                   help="recordings made of a broken mover until its fault shows (with --expect other than sound); "
                        "where the write-back happens to order a recording's writes well, it shows nothing, but a "
                        "sound mover can never show the fault, however often it is recorded")
    p.add_argument("--skip-code", type=int, default=77)
    p.add_argument("--show", type=int, default=5, help="failures shown per recording")
    args = p.parse_args()
    args.spoolhaul = os.path.abspath(args.spoolhaul)
    if args.fault and not args.preload:
        p.error("--fault needs --preload")
    if "maildir" in (args.layout or []) and not args.pickup:
        p.error("--layout maildir needs --pickup")

    missing = [t for t in ("losetup", "mount", "fusermount3", "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs", "strace")
               if shutil.which(t) is None]
    why = ("needs root" if os.geteuid() != 0 else
           "missing: " + " ".join(missing) if missing else
           "no /dev/fuse" if not os.path.exists("/dev/fuse") else "")
    if why:
        cannot_run("crash", why, args.skip_code)

    cleanup = Cleanup()
    stop_on_signals()

    deadline = time.monotonic() + args.seconds
    mail = messages(args.messages, args.seed)
    verdicts = []
    log("crash states of spoolhaul%s: %d messages, up to %d states a recording" %
        (" with fault %s" % args.fault if args.fault else "", args.messages, args.states))
    log("%-6s %-7s %6s %6s %7s %6s %6s %6s %12s %8s" %
        ("fs", "output", "status", "epochs", "states", "lost", "both<0", "both>0", "unmountable", "move"))
    try:
        for fs in args.fs or ["ext4", "xfs", "btrfs"]:
            for layout in args.layout or ["beside", "apart"]:
                for attempt in range(1, args.attempts + 1):
                    work = work_dir("crash", "/dev/shm")
                    token = cleanup.push("directory " + work, lambda w=work: shutil.rmtree(w, ignore_errors=True))
                    base, logf, status, took, cloned = record(args, fs, layout, work, cleanup, mail)
                    tally, failures, n_epochs = replay(args, fs, layout, base, logf, mail, work, cleanup, deadline)
                    # The way the move took, or the states judge another.
                    if cloned != (fs in ("xfs", "btrfs")):
                        failures.insert(0, "the move was %s a clone" % ("" if cloned else "not"))
                        tally["wrong way"] = 1
                    cleanup.pop(token)
                    log("%-6s %-7s %6d %6d %7d %6d %6d %6d %12d %7.0fms" %
                        (fs, layout, status, n_epochs, tally["states"], tally["lost"], tally["both before"],
                         tally["both after"], tally["unmountable"], took * 1e3))
                    for f in failures[:args.show]:
                        log("    " + f)
                    if len(failures) > args.show:
                        log("    ... and %d more" % (len(failures) - args.show))
                    verdicts.append((status, tally, failures))
                    if args.expect == "sound" or shown(args.expect, tally) or time.monotonic() > deadline:
                        break
                    log("    the fault did not show in this recording; recording again (%d of %d)" %
                        (attempt + 1, args.attempts))
    finally:
        cleanup.run()

    lost = any(t["lost"] for _, t, _ in verdicts)
    late = any(t["both after"] for _, t, _ in verdicts)
    broken = any(t["unmountable"] or t.get("wrong way") or not t["states"] for _, t, _ in verdicts) or \
        any(f.startswith("time ran out") for _, _, fs in verdicts for f in fs)
    if args.expect == "sound":
        ok = not lost and not late and not broken and all(s == 0 for s, _, _ in verdicts)
    elif args.expect == "loss":
        ok = lost and not broken
    else:
        ok = late and not broken
    found = [w for w, c in (("mail lost", lost), ("mail in both after status 0", late),
                            ("states that cannot be checked, or a move by another way", broken)) if c]
    log("the states show: %s" % (", ".join(found) or "nothing lost, nothing in both after status 0"))
    log("PASS" if ok else "FAIL (expected: %s)" % args.expect)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
