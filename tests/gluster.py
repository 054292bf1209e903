#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""spoolhaul on a spool shared by two machines: a GlusterFS volume over
loopback, mounted by two FUSE clients as two hosts would mount it.

A private glusterd (its state, run and log directories in the run's own
directory, bound to 127.0.0.2) serves a replica-3 volume with bricks in
three directories, with the volume's and the mounts' defaults.  On client A,
procmail (with a dot-lock recipe) and small agents (dot-lock, then lockf,
an O_APPEND write and fsync) deliver uniquely numbered messages into a spool
owned by an ordinary user; on client B that user runs spoolhaul into fresh
outputs again and again, some moves with a fault (the worker killed, a
file-size limit, a stop signal).  Outputs of moves that exit 1 are deleted
unread.  At the end every message must be found exactly once, read from a
brick, byte for byte.  The same load is then run with a lockless mover
(copy, then truncate), which must lose mail: otherwise the load proves
nothing.

Last, a mail reader on A rewrites the spool by renaming a new one over it
(under its dot-lock, as Python's mailbox.mbox does) while spoolhaul waits on
another client: with the mount's defaults, whose lookups of a name may be a
second old, and with --entry-timeout=0.  Only the second must be sound;
the first is measured.

usage: gluster.py [--spoolhaul PATH] [--seconds S] [--messages N] ...

Needs root, glusterfs-server, glusterfs-client, procmail and setpriv.  It
ends every gluster process it started, by pid, unmounts both clients and
removes what it added under /var/lib/glusterd, /var/run/gluster and
/var/log/glusterfs, on failure and on SIGINT, SIGTERM or SIGHUP too.
"""

import argparse
import ctypes
import fcntl
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import FROM_LINE, READER as MBOX_READER, SLOW_READER, ids_in, mbox_text, message  # noqa: E402
from e2e import run as sh  # noqa: E402


HOST = "127.0.0.2"  # the CLI refuses 127.0.0.1 and localhost as brick hosts
VOLUME = "shspool"
USER = "shgluster%d" % os.getpid()  # one a run, so that two runs keep apart
GLUSTER_DIRS = ("/var/lib/glusterd", "/var/run/gluster", "/var/log/glusterfs")


class Gluster:
    """glusterd, the volume and its clients, all undone by stop()."""

    def __init__(self, work):
        self.work = work
        self.before = {d: e2e.tree(d) for d in GLUSTER_DIRS}
        self.pidfiles, self.mounts = [], []
        for d in ("state", "run", "log", "bricks"):
            os.makedirs(os.path.join(work, d))
        self.socket = os.path.join(work, "run", "cli.socket")
        vol = os.path.join(work, "glusterd.vol")
        with open(vol, "w") as f:
            f.write("volume management\n    type mgmt/glusterd\n"
                    "    option working-directory %s/state\n    option run-directory %s/run\n"
                    "    option glusterd-sockfile %s\n    option transport-type socket\n"
                    "    option transport.socket.bind-address %s\n    option transport.socket.listen-port 24007\n"
                    "    option ping-timeout 0\n    option event-threads 1\nend-volume\n"
                    % (work, work, self.socket, HOST))
        pidfile = os.path.join(work, "run", "glusterd.pid")
        self.pidfiles.append(pidfile)
        sh(["glusterd", "-f", vol, "-p", pidfile, "-l", os.path.join(work, "log", "glusterd.log")])
        for _ in range(100):
            if self.cli("volume", "list", check=False).returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("glusterd did not answer")
        self.bricks = [os.path.join(work, "bricks", "b%d" % i) for i in range(3)]
        # Bricks in the root file system, three on one host: "force".
        self.cli("volume", "create", VOLUME, "replica", "3", *("%s:%s" % (HOST, b) for b in self.bricks), "force")
        self.cli("volume", "start", VOLUME)

    def cli(self, *args, check=True):
        r = sh(["gluster", "--glusterd-sock=" + self.socket, "--mode=script",
                "--log-file=" + os.path.join(self.work, "log", "cli.log"), *args], check=False)
        if check and r.returncode != 0:
            raise RuntimeError("gluster %s: %s" % (" ".join(args), r.stdout.decode(errors="replace")))
        return r

    def mount(self, name, *options):
        """A client of the volume, as another machine would mount it."""
        where = os.path.join(self.work, name)
        os.mkdir(where)
        pidfile = os.path.join(self.work, "run", "client-%s.pid" % name)
        self.pidfiles.append(pidfile)
        sh(["glusterfs", "--volfile-server=" + HOST, "--volfile-id=" + VOLUME, "--pid-file=" + pidfile,
            "--log-file=" + os.path.join(self.work, "log", "client-%s.log" % name), *options, where])
        self.mounts.append(where)
        for _ in range(100):
            if os.path.ismount(where):
                return where
            time.sleep(0.05)
        raise RuntimeError("client %s did not mount" % name)

    def brick_path(self, mount, path):
        """Where path, under a client's mount, lies in the first brick."""
        return os.path.join(self.bricks[0], os.path.relpath(path, mount))

    def pids(self):
        found = []
        files = list(self.pidfiles)
        for d, _, names in os.walk(os.path.join(self.work, "run")):
            files += [os.path.join(d, n) for n in names if n.endswith(".pid")]
        for f in set(files):
            try:
                with open(f) as fh:
                    found.append(int(fh.read().strip()))
            except (FileNotFoundError, ValueError):
                pass
        return found

    def stop(self):
        for where in reversed(self.mounts):
            if os.path.ismount(where):
                if sh(["umount", where], check=False).returncode != 0:
                    sh(["umount", "-l", where], check=False)
        self.cli("volume", "stop", VOLUME, "force", check=False)
        e2e.end(self.pids())
        # Whatever glusterd and the bricks left in the system's own places.
        e2e.remove_new(self.before)


# The faults of the user's moves on B.
FAULTS = ("fsize-ignored", "fsize-default", "kill", "stop")


def delivery_run(args, gluster, user, a, b, binary, tag, hard_stop):
    """Deliver on A while the mover runs on B; the check, read from a brick."""
    return e2e.shared_delivery_run(args, gluster.work, user, a, b, binary, tag, hard_stop, gluster.brick_path,
                                   e2e.deliver_dotlock_lockf, FAULTS)


# The two readers run as the user on client A and delete m2; each entry
# gives the reader's command after the interpreter.  The first is Python's
# mailbox.mbox, which renames the new spool over the old one: the old file
# is gone then.  The second keeps the old file as a backup (a hard link)
# and takes its time between dropping the record lock and the rename,
# under its dot-lock all along.
READERS = {
    "replaces": lambda spool: ["-c", MBOX_READER, spool, "0.4"],
    "keeps the old file": lambda spool: ["-c", SLOW_READER, spool, mbox_text(["m1", "m3", "m4"]).decode(), "0.4",
                                         str(random.uniform(0.2, 1.2)), "keep"],
}


def rewrite_trials(args, gluster, user, a, other, binary, reader, trials):
    """A reader on A deletes m2 by writing the spool anew and renaming it
    over the old one while spoolhaul, on the other client, waits for the
    lock.  Returns how many trials left the mail as the reader meant."""
    sound = 0
    kind = "k" if reader.startswith("keeps") else "r"
    for t in range(trials):
        name = "rewrite-%s-%s-%d" % (kind, os.path.basename(other), t)
        spool_a = user.lay_spool(a, "%s-%s" % (USER, name), mbox_text(["m1", "m2", "m3", "m4"]))
        spool_o = os.path.join(other, os.path.relpath(spool_a, a))
        out = os.path.join(other, "home", name)
        os.stat(spool_o)  # the other client knows the spool by its old file
        rewriter = subprocess.Popen(user.prefix() + [sys.executable] + READERS[reader](spool_a),
                                    stdout=subprocess.PIPE)
        if rewriter.stdout.readline() != b"locked\n":
            raise RuntimeError("the rewriting reader did not lock")
        time.sleep(0.1)
        mover = subprocess.run(user.prefix() + [binary, spool_o, out], stdout=subprocess.PIPE, timeout=60)
        rewriter.wait(timeout=60)
        moved = ids_in(gluster.brick_path(other, out)) if mover.returncode == 0 else []
        left = ids_in(gluster.brick_path(a, spool_a))
        if mover.returncode == 0 and sorted(moved + left) == ["m1", "m3", "m4"]:
            sound += 1
        elif args.verbose:
            print("  rewrite trial %d (%s) on %s: status %d %r, moved %s, left %s"
                  % (t, reader, os.path.basename(other), mover.returncode, mover.stdout, moved, left))
    return sound


def statx_size(fd):
    """The size by statx(AT_STATX_FORCE_SYNC), which asks the file system
    to fetch the attributes from its server."""
    libc = ctypes.CDLL(None, use_errno=True)
    buf = ctypes.create_string_buffer(256)
    at_empty_path, force_sync, statx_size_mask = 0x1000, 0x2000, 0x200
    if libc.statx(fd, b"", at_empty_path | force_sync, statx_size_mask, buf) != 0:
        raise OSError(ctypes.get_errno(), "statx")
    return struct.unpack_from("<Q", buf, 40)[0]  # stx_size


def probe_refresh(a, b):
    """Which call, made on B once B holds the lock, shows what A appended
    just before: B's cached size is what the copy would stop at."""
    calls = {"fstat": lambda fd: os.fstat(fd).st_size,
             "statx(AT_STATX_FORCE_SYNC)": statx_size,
             "fchown(fd, -1, -1)": lambda fd: (os.fchown(fd, -1, -1), os.fstat(fd).st_size)[1]}
    seen = {}
    for n, (name, call) in enumerate(calls.items()):
        pa, pb = os.path.join(a, "probe-%d" % n), os.path.join(b, "probe-%d" % n)
        with open(pa, "wb") as f:
            f.write(b"x" * 100)
        fb = os.open(pb, os.O_RDWR)
        os.fstat(fb)  # B knows the file at 100 bytes
        fa = os.open(pa, os.O_WRONLY | os.O_APPEND)
        fcntl.lockf(fa, fcntl.LOCK_EX)
        os.write(fa, b"y" * 50)
        os.fsync(fa)
        os.close(fa)
        fcntl.lockf(fb, fcntl.LOCK_EX)
        seen[name] = call(fb) == 150
        os.close(fb)
        os.unlink(pa)
    return seen


def measure_cost(gluster, user, b, binary, preload, runs=9):
    """Median time of a move of 1 MiB and of its lock hold, on the volume
    and on a local disk, as the user."""
    local = e2e.work_dir("gluster-local")
    os.chmod(local, 0o755)
    os.chown(local, user.uid, user.gid)
    data = b"".join(FROM_LINE + message("cost-%d" % i) for i in range(200))[:1 << 20]
    figures = {}
    try:
        for where, top in (("volume", os.path.join(b, "home")), ("local disk", local)):
            moves, holds = [], []
            for i in range(runs):
                spool = os.path.join(top, "cost-spool")
                with open(spool, "wb") as f:
                    f.write(data)
                os.chown(spool, user.uid, user.gid)
                out = os.path.join(top, "cost-out-%d" % i)
                env = dict(os.environ, LD_PRELOAD=preload, FAULT_MODE="time-lock")
                t0 = time.monotonic()
                r = subprocess.run(user.prefix() + [binary, spool, out], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
                moves.append(time.monotonic() - t0)
                held = re.search(rb"lock held (\d+) us", r.stderr)
                if r.returncode != 0 or not held:
                    raise RuntimeError("cost move on the %s: %d %r %r" % (where, r.returncode, r.stdout, r.stderr))
                holds.append(int(held.group(1)) / 1e6)
                os.unlink(out)
            figures[where] = (sorted(moves)[runs // 2], sorted(holds)[runs // 2])
    finally:
        shutil.rmtree(local, ignore_errors=True)
    return figures


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", default=os.path.join(here, "..", "build", "spoolhaul"))
    p.add_argument("--fault-preload", default=os.path.join(here, "..", "build", "tests", "fault_preload.so"),
                   help="the tests' preload library, to time the lock's hold")
    p.add_argument("--seconds", type=float, default=30, help="how long each run delivers")
    p.add_argument("--messages", type=int, default=1000, help="at most this many a run, over all agents")
    p.add_argument("--procmail", type=int, default=2, help="procmail agents")
    p.add_argument("--agents", type=int, default=3, help="dot-lock, lockf and O_APPEND agents")
    p.add_argument("--rewrite-trials", type=int, default=10, help="rewrite trials per client configuration")
    p.add_argument("--verbose", action="store_true", help="say how each unsound rewrite trial ended")
    e2e.end_to_end_options(p)
    args = p.parse_args()

    if os.geteuid() != 0:
        e2e.cannot_run("gluster", "needs root, to run glusterd and create a user", args.skip_code)
    for tool in ("glusterd", "glusterfs", "gluster", "procmail", "setpriv", "useradd"):
        if shutil.which(tool) is None:
            e2e.cannot_run("gluster", "%s is not installed (glusterfs-server, glusterfs-client, procmail)" % tool,
                       args.skip_code)
    if any(e2e.alive(int(pid)) for pid in sh(["pidof", "glusterd"], check=False).stdout.split()):
        e2e.cannot_run("gluster", "a glusterd is running already; this test starts and stops its own", args.skip_code)

    e2e.stop_on_signals()

    work = e2e.work_dir("gluster")
    os.chmod(work, 0o755)
    # Copies the user can reach wherever the build is (a home of mode 0700).
    binary = e2e.reachable_copy(args.spoolhaul, work)
    preload = e2e.reachable_copy(args.fault_preload, work)
    lockless = e2e.lockless_mover(work)
    gluster = user = None
    start = time.monotonic()
    try:
        gluster = Gluster(work)
        a = gluster.mount("client-a")
        b = gluster.mount("client-b")
        fresh = gluster.mount("client-c", "--entry-timeout=0")
        user = e2e.MailUser(USER, a)
        hard_stop = time.monotonic() + 3 * args.seconds + 120
        runs = {}
        for tag, mover_binary in (("spoolhaul", binary), ("lockless", lockless)):
            runs[tag] = delivery_run(args, gluster, user, a, b, mover_binary, tag, hard_stop)
        rewrites = {(reader, name): rewrite_trials(args, gluster, user, a, client, binary, reader,
                                                   args.rewrite_trials)
                    for reader in READERS for name, client in (("defaults", b), ("--entry-timeout=0", fresh))}
        refresh = probe_refresh(a, b)
        cost = measure_cost(gluster, user, b, binary, preload)
    finally:
        if gluster:
            gluster.stop()
        # What is left besides the volume's own, once its mounts are gone.
        e2e.end_descendants()
        if user:
            user.remove()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    version = sh(["glusterfs", "--version"]).stdout.decode().split("\n")[0]
    print("spoolhaul on %s, replica 3 over loopback, two clients with their defaults: %g s of delivery a run, "
          "%.0f s in all" % (version, args.seconds, time.monotonic() - start))
    problems = e2e.shared_run_problems(runs)
    for (reader, name), sound in rewrites.items():
        print("a rewrite on A that %s, spoolhaul waiting on a client with %s: %d of %d sound"
              % (reader, name, sound, args.rewrite_trials))
        if name != "defaults" and sound != args.rewrite_trials:
            problems.append("a rewrite that %s went wrong on a client with %s" % (reader, name))
    for name, fresh_size in refresh.items():
        print("under the lock on B, %-27s %s what A appended" % (name + ":", "shows" if fresh_size else "misses"))
    if not refresh["fchown(fd, -1, -1)"]:
        problems.append("the no-op fchown did not fetch the spool's size afresh")
    for where, (move, hold) in cost.items():
        print("a move of 1 MiB on the %-10s %6.1f ms, lock held %6.1f ms (median of 9)"
              % (where + ":", move * 1e3, hold * 1e3))
    return e2e.verdict(problems)


if __name__ == "__main__":
    sys.exit(main())
