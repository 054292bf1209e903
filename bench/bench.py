#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""What a move costs, as ratios against baselines measured in the same run.

- per-byte cost: spoolhaul against a plain 1024-byte read/write copy
  (dd bs=1024, the floor for the copy spoolhaul must make), the same copy
  flushed to disk (dd conv=fsync, the floor once the output must be durable)
  and cp, on spools of several sizes, on a tmpfs and on an ordinary file
  system;
- fixed cost: an empty and a 64 KiB spool, spoolhaul against cp of the same
  file, with the lock hold, and with --before the other build's;
- lock hold: how long the spool is held off from delivery during a move,
  and with --before, that of another build in the same run (the build
  before a change), with the ratio of the two; and against bench/lean.c,
  built here: the same durable work under the same three locks, done as
  leanly as it can be (a pid file made before the lock, 128 KiB blocks),
  with none of spoolhaul's checks;
- peak memory (the high-water mark of resident memory of each process, the
  worker's included) for the smallest and the largest spool, against cp;
- the wait behind dot-lock writers: 1, 4 and 16 of liblockfile's dotlockfile
  appending flat out under their dot-lock while a move is made every 0.2 s,
  each move's time to its end (p99 and max) and how many were made, with
  --before the other build's in the same run, writer for writer.

Every figure is the median of --runs runs after one warm-up.  Before each run
the spool is laid anew from a master copy, outside the timing.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import e2e  # noqa: E402  (the work directories of the test suite)

MIB = 1024 * 1024


def run(cmd, env=None):
    """Run cmd; return (seconds, standard error)."""
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    took = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("bench: %s failed with status %d: %s" % (" ".join(cmd), proc.returncode, proc.stderr.decode()))
    return took, proc.stderr


def fs_type(path):
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path],
                         capture_output=True, text=True, check=True)
    return out.stdout.split("\n")[0]


class Place:
    """A directory on one file system, with a master spool of some size."""

    def __init__(self, name, parent):
        self.name = name
        self.dir = e2e.work_dir("bench", parent)
        self.fs = fs_type(self.dir)
        self.master = os.path.join(self.dir, "master")
        self.spool = os.path.join(self.dir, "spool")
        self.out = os.path.join(self.dir, "out")

    def make_master(self, size):
        with open(self.master, "wb") as f:
            left = size
            while left > 0:
                chunk = os.urandom(min(left, 4 * MIB))
                f.write(chunk)
                left -= len(chunk)

    def lay(self):
        """A fresh spool from the master, and no output."""
        shutil.copyfile(self.master, self.spool)
        if os.path.exists(self.out):
            os.unlink(self.out)

    def measure(self, cmd, runs, env=None):
        """The median time over runs after a warm-up, and each run's
        standard error."""
        times, errs = [], []
        for i in range(runs + 1):
            self.lay()
            took, err = run(cmd(self), env)
            if i > 0:
                times.append(took)
                errs.append(err)
        return statistics.median(times), errs

    def remove(self):
        shutil.rmtree(self.dir)


# What the tests' preload library prints in time-lock mode.
LOCK_HELD = rb"lock held (\d+) us"


def preload_env(preload, mode):
    return dict(os.environ, LD_PRELOAD=preload, FAULT_MODE=mode)


def largest(pattern, err):
    """The largest figure of pattern in a run's standard error."""
    return max(int(n) for n in re.findall(pattern, err))


def held_us(cmd, preload):
    """Microseconds from lockf() to the close of the spool, as the tests'
    preload library reports them, for one run of cmd."""
    _, err = run(cmd, preload_env(preload, "time-lock"))
    return largest(LOCK_HELD, err)


def lay_spool(path, size, state):
    """A spool of size bytes whose pages are clean and not cached ("cold"),
    clean and cached ("cached"), or not yet written back ("dirty")."""
    chunk = os.urandom(4 * MIB)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for _ in range(size // len(chunk)):
            os.write(fd, chunk)
        if state != "dirty":
            os.fsync(fd)
        if state == "cold":
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    if state == "cached":
        with open(path, "rb") as f:
            while f.read(4 * MIB):
                pass


def clone_rows(args, spoolhaul, preload, before):
    """The lock hold of a move of --clone GiB on xfs and btrfs loop images
    in three cache states, and on ext4, tmpfs and across two file
    systems, against the build given by --before, runs interleaved."""
    size = args.clone << 30
    cleanup = e2e.Cleanup()
    try:
        work = e2e.work_dir("bench-clone", args.tmpfs)
        cleanup.push("directory " + work, lambda: shutil.rmtree(work, ignore_errors=True))
        dirs = {}
        for fs, mkfs in (("xfs", ["mkfs.xfs", "-f", "-q"]), ("btrfs", ["mkfs.btrfs", "-f", "-q"])):
            where = os.path.join(work, fs)
            e2e.loop_fs(fs, mkfs, os.path.join(work, fs + ".img"), max(4 << 30, 3 * size), where, cleanup)
            dirs[fs] = where
        disk = e2e.work_dir("bench-clone-disk", args.disk)
        cleanup.push("directory " + disk, lambda: shutil.rmtree(disk, ignore_errors=True))
        cells = [(fs, state, dirs[fs], dirs[fs]) for fs in ("xfs", "btrfs") for state in ("cold", "cached", "dirty")]
        cells += [(fs_type(disk), "cached", disk, disk), ("tmpfs", "cached", work, work),
                  ("tmpfs to " + fs_type(disk), "cached", work, disk)]
        print("\nlock hold of a %d GiB move, median of %d runs interleaved with --before's" % (args.clone, args.runs))
        interleaved_rows(cells, [size], args.runs, spoolhaul, preload, before)
    finally:
        cleanup.run()


def copy_rows(args, spoolhaul, preload, before):
    """The lock hold of moves of --copy sizes on the ordinary file system,
    cold and cached, on a tmpfs, and from the tmpfs to the other, against
    the build given by --before, runs interleaved."""
    cleanup = e2e.Cleanup()
    try:
        work = e2e.work_dir("bench-copy", args.tmpfs)
        cleanup.push("directory " + work, lambda: shutil.rmtree(work, ignore_errors=True))
        disk = e2e.work_dir("bench-copy-disk", args.disk)
        cleanup.push("directory " + disk, lambda: shutil.rmtree(disk, ignore_errors=True))
        cells = [(fs_type(disk), "cold", disk, disk), (fs_type(disk), "cached", disk, disk),
                 ("tmpfs", "cached", work, work), ("tmpfs to " + fs_type(disk), "cached", work, disk)]
        print("\nlock hold of a move, median of %d runs interleaved with --before's" % args.runs)
        interleaved_rows(cells, [int(s) * MIB for s in args.copy.split(",")], args.runs, spoolhaul, preload, before)
    finally:
        cleanup.run()


def interleaved_rows(cells, sizes, runs, spoolhaul, preload, before):
    """A row a cell (fs, pages, spool's directory, output's) and size: the
    lock hold of spoolhaul and of before, runs of the two interleaved."""
    print("%-14s %-7s %6s %10s %10s %8s" % ("fs", "pages", "MiB", "spoolhaul", "before", "/before"))
    for size in sizes:
        for fs, state, spool_dir, out_dir in cells:
            spool, out = os.path.join(spool_dir, "spool"), os.path.join(out_dir, "out")
            times = {spoolhaul: [], before: []}
            for i in range(runs):
                for mover in (spoolhaul, before) if i % 2 == 0 else (before, spoolhaul):
                    lay_spool(spool, size, state)
                    if os.path.exists(out):
                        os.unlink(out)
                    times[mover].append(held_us([mover, spool, out], preload))
            new, old = statistics.median(times[spoolhaul]), statistics.median(times[before])
            print("%-14s %-7s %6d %8.1fms %8.1fms %7.3fx" % (fs, state, size // MIB, new / 1e3, old / 1e3,
                                                          new / old), flush=True)
            for path in (spool, out):
                if os.path.exists(path):
                    os.unlink(path)


def tools(spoolhaul):
    return {
        "spoolhaul": lambda p: [spoolhaul, p.spool, p.out],
        "dd bs=1024": lambda p: ["dd", "if=" + p.spool, "of=" + p.out, "bs=1024", "status=none"],
        "dd bs=1024 conv=fsync": lambda p: ["dd", "if=" + p.spool, "of=" + p.out, "bs=1024", "conv=fsync",
                                            "status=none"],
        "cp": lambda p: ["cp", p.spool, p.out],
    }


def reported(place, cmd, preload, mode, pattern, runs):
    """What the tests' preload library reports in the given mode: the
    largest figure of each run, as a median over runs."""
    _, errs = place.measure(cmd, runs, preload_env(preload, mode))
    return statistics.median(largest(pattern, e) for e in errs)


def lock_hold(place, spoolhaul, preload, runs):
    """Seconds from lockf() to the close of the spool."""
    cmd = tools(spoolhaul)["spoolhaul"]
    return reported(place, cmd, preload, "time-lock", LOCK_HELD, runs) / 1e6


def peak_memory(place, cmd, preload, runs):
    """KiB: the high-water mark of the process, or of its worker."""
    return reported(place, cmd, preload, "peak-memory", rb"peak rss (\d+) kB", runs)


# A dotlockfile writer, flat out or pausing PAUSE seconds between
# deliveries: each delivery tries the lock until it has it, appends, and
# gives it up; how long each took, in seconds a line.
WRITER = r"""
import subprocess, sys, time
spool, report, pause = sys.argv[1], sys.argv[2], float(sys.argv[3])
with open(report, "w") as log:
    while True:
        time.sleep(pause)
        start = time.monotonic()
        while subprocess.run(["dotlockfile", "-l", "-r", "0", "-q", spool + ".lock"]).returncode != 0:
            pass
        with open(spool, "ab") as f:
            f.write(b"From w@example Thu Jan  1 00:00:00 2026\n\nmail\n\n")
        subprocess.run(["dotlockfile", "-u", spool + ".lock"])
        log.write("%f\n" % (time.monotonic() - start))
        log.flush()
"""


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


def wait_behind_writers(place, spoolhaul, writers, seconds, rate):
    """Each move's time while writers append under dotlockfile, flat out
    or rate messages a second in all: (move p99, move max, moves,
    writers' delivery p99)."""
    pause = writers / rate if rate else 0
    open(place.spool, "wb").close()
    reports = [os.path.join(place.dir, "writer%d" % i) for i in range(writers)]
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, place.spool, r, str(pause)], start_new_session=True)
             for r in reports]
    took = []
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if os.path.exists(place.out):
                os.unlink(place.out)
            t, _ = run([spoolhaul, place.spool, place.out])
            took.append(t)
            time.sleep(0.2)
    finally:
        for proc in procs:
            os.killpg(proc.pid, 9)
            proc.wait()
        if os.path.exists(place.spool + ".lock"):
            os.unlink(place.spool + ".lock")
    delivered = []
    for r in reports:
        with open(r) as f:
            delivered += [float(line) for line in f if line.strip()]
        os.unlink(r)
    return p99(took), max(took), len(took), p99(delivered) if delivered else 0.0


def build_lean(work):
    """bench/lean.c, compiled into work; None without a C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    lean = os.path.join(work, "lean")
    # With 64-bit offsets, as spoolhaul and the preload library are built.
    subprocess.run([cc, "-O2", "-D_FILE_OFFSET_BITS=64", "-o", lean, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lean.c")],
                   check=True)
    return lean


def maildir_spool(path, n):
    """An mbox of n messages of about 2 KiB each."""
    with open(path, "wb") as f:
        for i in range(n):
            f.write(b"From a@example Thu Jan  1 00:00:00 2026\nFrom: a@example.org\nTo: u@example.org\n"
                    b"Subject: %d\nMessage-Id: <%d@bench>\n\n" % (i, i) + (b"y" * 71 + b"\n") * 27 + b"\n")


def maildir_rows(args, spoolhaul, pickup):
    """The same spool into a Maildir by the pickup and by the peers, side by
    side: each one's median time of --runs interleaved rounds, and its
    flushes (fsync and fdatasync, counted by strace in one more round)."""
    work = e2e.work_dir("bench-maildir", args.disk)
    try:
        master, spool = os.path.join(work, "master"), os.path.join(work, "spool")
        maildir_spool(master, args.maildir)
        with open(os.path.join(work, "procmailrc"), "w") as f:
            f.write("DEFAULT=%s/out/\nLOGFILE=/dev/null\nVERBOSE=off\n" % work)
        with open(os.path.join(work, "maildroprc"), "w") as f:
            f.write('DEFAULT="%s/out/"\n' % work)
        os.chmod(os.path.join(work, "maildroprc"), 0o600)
        feed = "<%s " % master
        # The pickup as it would be with its batch's files flushed one
        # after another, as the peers flush theirs.
        with open(pickup) as f:
            text = f.read()
        one = os.path.join(work, "pickup-one-flusher")
        with open(one, "w") as f:
            f.write(text.replace("my $flushers = 4;", "my $flushers = 1;", 1))
        if text == open(one).read():
            sys.exit("bench: cannot make a pickup with one flusher of %s" % pickup)
        os.chmod(one, 0o755)
        path = "PATH=%s:$PATH" % os.path.dirname(spoolhaul)
        peers = [
            ("spoolhaul-pickup", "%s %s %s %s/out/" % (path, pickup, spool, work)),
            ("pickup, one flusher", "%s %s %s %s/out/" % (path, one, spool, work)),
            ("mdeliver -M", "mdeliver -M %s/out/ %s" % (work, feed)),
            ("formail -s procmail", "formail -s procmail -m %s/procmailrc %s" % (work, feed)),
            ("reformail -s maildrop", "reformail -s maildrop %s/maildroprc %s" % (work, feed)),
        ]
        missing = [t for t in ("mdeliver", "formail", "procmail", "reformail", "maildrop") if shutil.which(t) is None]
        if missing:
            sys.exit("bench: --maildir needs " + " ".join(missing))

        def lay():
            shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(work, "out", sub), mode=0o700)
            shutil.copyfile(master, spool)
            e2e.syncfs(work)

        def delivered():
            return len(os.listdir(os.path.join(work, "out", "new")))
        times = {name: [] for name, _ in peers}
        for _ in range(args.runs + 1):
            for name, cmd in peers:
                lay()
                times[name].append(run(["sh", "-c", cmd])[0])
                if delivered() != args.maildir:
                    sys.exit("bench: %s delivered %d of %d" % (name, delivered(), args.maildir))
        flushes = {}
        for name, cmd in peers:
            lay()
            trace = os.path.join(work, "trace")
            # LeakSanitizer cannot run under ptrace: a sanitizer build's
            # report at exit would be its status.
            run(["strace", "-f", "-c", "-o", trace, "-e", "trace=fsync,fdatasync", "sh", "-c", cmd],
                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0"))
            with open(trace) as f:
                flushes[name] = sum(int(m.group(1)) for m in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?f\w*sync$",
                                                                         f.read(), re.M))
        base = statistics.median(times["spoolhaul-pickup"][1:])
        print("\ninto a Maildir: %d messages of about 2 KiB on %s, median of %d rounds" % (args.maildir, fs_type(work),
                                                                                           args.runs))
        print("%-22s %9s %9s %9s" % ("", "time", "/pickup", "flushes"))
        for name, _ in peers:
            t = statistics.median(times[name][1:])
            print("%-22s %8.2fs %8.2fx %9d" % (name, t, t / base, flushes[name]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "..", "build")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", default=os.path.join(build, "spoolhaul"))
    p.add_argument("--preload", default=os.path.join(build, "tests", "fault_preload.so"),
                   help="the tests' preload library, for the lock hold time")
    p.add_argument("--sizes", default="1,64,512", help="spool sizes in MiB")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--tmpfs", default="/dev/shm", help="a directory on a tmpfs")
    p.add_argument("--disk", default=build, help="a directory on an ordinary file system")
    p.add_argument("--before", help="another spoolhaul, whose lock hold is shown beside this one's")
    p.add_argument("--wait-seconds", type=float, default=15, help="how long each writers' run lasts; 0: none")
    p.add_argument("--writers", default="1,4,16", help="numbers of dotlockfile writers")
    p.add_argument("--rates", default="0,50", help="messages a second of all the writers together; 0: flat out")
    p.add_argument("--clone", type=int, default=0, metavar="GIB",
                   help="as root, with --before: the lock hold of a move of so many GiB on xfs and btrfs loop "
                        "images, clean and cold, cached and dirty, and on ext4, tmpfs and across two file systems; "
                        "this alone")
    p.add_argument("--copy", metavar="SIZES",
                   help="with --before: the lock hold of moves of these sizes (MiB) on --disk, cold and cached, "
                        "on --tmpfs, and from --tmpfs to --disk; this alone")
    p.add_argument("--maildir", type=int, metavar="N",
                   help="N messages into a Maildir on --disk by spoolhaul-pickup and its peers (mdeliver, "
                        "formail with procmail, reformail with maildrop), with their flushes; this alone")
    args = p.parse_args()
    spoolhaul = os.path.abspath(args.spoolhaul)
    if args.maildir:
        maildir_rows(args, spoolhaul, os.path.join(here, "..", "contrib", "spoolhaul-pickup"))
        return
    preload = os.path.abspath(args.preload)
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.clone:
        if not args.before or os.geteuid() != 0:
            sys.exit("bench: --clone needs --before and root")
        clone_rows(args, spoolhaul, preload, os.path.abspath(args.before))
        return
    if args.copy:
        if not args.before:
            sys.exit("bench: --copy needs --before")
        copy_rows(args, spoolhaul, preload, os.path.abspath(args.before))
        return
    places = [Place("tmpfs", args.tmpfs), Place("disk", args.disk)]

    print("spoolhaul benchmark: %d cores; median of %d runs after a warm-up" % (os.cpu_count(), args.runs))
    for place in places:
        print("%-5s %s (%s)" % (place.name, place.dir, place.fs))
    try:
        print("\nper-byte cost: time of a move, and spoolhaul's time over each baseline's")
        print("%-6s %5s  %10s %10s %10s %10s  %7s %7s %7s  %9s%s" % (
            "fs", "MiB", "spoolhaul", "dd", "dd+fsync", "cp", "/dd", "/dd+fs", "/cp", "lock held",
            "  %9s %7s" % ("before", "/before") if args.before else ""))
        peak = {}
        for place in places:
            for size in sizes:
                place.make_master(size * MIB)
                t = {}
                for name, cmd in tools(spoolhaul).items():
                    t[name], _ = place.measure(cmd, args.runs)
                if place.name == "tmpfs" and size in (sizes[0], sizes[-1]):
                    for name in ("spoolhaul", "cp"):
                        peak[(size, name)] = peak_memory(place, tools(spoolhaul)[name], preload, args.runs)
                held = lock_hold(place, spoolhaul, preload, args.runs)
                before = ""
                if args.before:
                    then = lock_hold(place, os.path.abspath(args.before), preload, args.runs)
                    before = "  %7.1fms %6.2fx" % (then * 1e3, held / then)
                print("%-6s %5d  %9.1fms %9.1fms %9.1fms %9.1fms  %6.2fx %6.2fx %6.2fx  %7.1fms%s" % (
                    place.name, size, t["spoolhaul"] * 1e3, t["dd bs=1024"] * 1e3,
                    t["dd bs=1024 conv=fsync"] * 1e3, t["cp"] * 1e3,
                    t["spoolhaul"] / t["dd bs=1024"], t["spoolhaul"] / t["dd bs=1024 conv=fsync"],
                    t["spoolhaul"] / t["cp"], held * 1e3, before))

        lean = build_lean(places[0].dir)
        if lean:
            print("\nlock hold against the lean program (bench/lean.c), median of %d runs" % (args.runs * 3))
            print("%-6s %9s  %10s %10s %7s" % ("fs", "bytes", "spoolhaul", "lean", "/lean"))
            for place in places:
                for size in [0] + [s * MIB for s in sizes[:2]]:
                    place.make_master(size)
                    held = lock_hold(place, spoolhaul, preload, args.runs * 3)
                    floor = lock_hold(place, lean, preload, args.runs * 3)
                    print("%-6s %9d  %8.3fms %8.3fms %6.2fx" % (place.name, size, held * 1e3, floor * 1e3,
                                                                held / floor))

        print("\nfixed cost: small spools, spoolhaul's wall time and lock hold, against cp of the same file%s (%d runs)"
              % (" and the other build" if args.before else "", args.runs * 10))
        print("%-6s %6s  %9s %9s %9s %7s%s" % (
            "fs", "bytes", "spoolhaul", "cp", "lock held", "/cp",
            "  %9s %9s %8s %8s" % ("before", "its lock", "/before", "lock/bef") if args.before else ""))
        for place in places:
            for size in (0, 64 * 1024):
                place.make_master(size)
                sh, _ = place.measure(tools(spoolhaul)["spoolhaul"], args.runs * 10)
                cp, _ = place.measure(tools(spoolhaul)["cp"], args.runs * 10)
                held = lock_hold(place, spoolhaul, preload, args.runs * 10)
                before = ""
                if args.before:
                    other = os.path.abspath(args.before)
                    then, _ = place.measure(tools(other)["spoolhaul"], args.runs * 10)
                    then_held = lock_hold(place, other, preload, args.runs * 10)
                    before = "  %7.2fms %7.2fms %7.2fx %7.2fx" % (then * 1e3, then_held * 1e3, sh / then,
                                                                  held / then_held)
                print("%-6s %6d  %7.2fms %7.2fms %7.2fms %6.2fx%s" % (
                    place.name, size, sh * 1e3, cp * 1e3, held * 1e3, sh / cp, before))

        if args.wait_seconds > 0 and shutil.which("dotlockfile"):
            print("\nthe wait behind dotlockfile writers, a move every 0.2 s for %g s, %s" %
                  (args.wait_seconds, places[1].fs))
            print("%7s %5s  %9s %9s %6s %9s%s" % ("writers", "msg/s", "p99", "max", "moves", "deliv p99",
                                              "  %9s %9s %6s %9s %7s" % ("before p99", "max", "moves", "deliv p99",
                                                                         "p99/bef")
                                              if args.before else ""))
            cells = [(int(w), float(r)) for r in args.rates.split(",") for w in args.writers.split(",")]
            for n, rate in cells:
                w99, top, moves, d99 = wait_behind_writers(places[1], spoolhaul, n, args.wait_seconds, rate)
                before = ""
                if args.before:
                    b99, btop, bmoves, bd99 = wait_behind_writers(places[1], os.path.abspath(args.before), n,
                                                                  args.wait_seconds, rate)
                    before = "  %8.0fms %7.0fms %6d %7.1fms %6.2fx" % (b99 * 1e3, btop * 1e3, bmoves, bd99 * 1e3,
                                                                     w99 / b99)
                print("%7d %5s  %7.0fms %7.0fms %6d %7.1fms%s" % (n, "%g" % rate if rate else "max", w99 * 1e3,
                                                                top * 1e3, moves, d99 * 1e3, before))

        print("\npeak memory (high-water mark of resident memory, KiB; for spoolhaul the larger")
        print("of its two processes), tmpfs")
        for size in (sizes[0], sizes[-1]):
            print("%5d MiB  spoolhaul %6d  cp %6d" % (size, peak[(size, "spoolhaul")], peak[(size, "cp")]))
    finally:
        for place in places:
            place.remove()


if __name__ == "__main__":
    main()
