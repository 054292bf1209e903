#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""spoolhaul on a spool shared by two machines: CephFS over loopback,
mounted by two ceph-fuse clients as two hosts would mount it.

A private one-host Ceph runs as child processes, each configured by a
ceph.conf in the run's own directory, with its data, run and log
directories there: one monitor on a free loopback port (protocol v1, no
authentication), one OSD on memstore (no disk), one MDS, pools of size 1
and a file system made from two of them.  On client A, procmail (a dot-lock
recipe) and small agents (the dot-lock, then O_APPEND, lockf, write and
fsync) deliver uniquely numbered messages into a spool owned by an ordinary
user;
on client B that user runs spoolhaul into fresh outputs again and again,
some moves with a fault (the worker killed, a file-size limit, a stop
signal).  Outputs of moves that exit 1 are deleted unread.  At the end
every message must be found exactly once, read back through A, byte for
byte.

The same load is then run with two movers that must be caught: one without
any lock (copy, then truncate), which must lose mail; and one that takes
the record lock but gives it up before it flushes the emptied spool, after
which an agent that opened the spool before the truncation writes at the
old end of file: lost mail or NUL bytes.  The second is reported, and with
--require-unlock-first must be caught.

ceph-fuse 16.2 leaks the POSIX lock of a process killed while it waits in
lockf: the lock is held by "pid 0" until that client mounts again, and
every delivery stalls.  A move that stalls is killed; if the spool's lock
is held by pid 0, the stall is Ceph's, is counted, and client B is mounted
anew; any other stall fails the run.

Last, while spoolhaul moves a large spool on B, its dot-lock must be seen
through A, where flock is not taken.

usage: ceph.py [--spoolhaul PATH] [--seconds S] [--messages N] ...

Needs root, ceph-mon, ceph-osd, ceph-mds, ceph-fuse, procmail and setpriv.
It ends every Ceph process it started, by pid, unmounts both clients and
removes its directory and whatever appeared under Ceph's own places, on
failure and on SIGINT, SIGTERM or SIGHUP too.
"""

import argparse
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import FROM_LINE, message  # noqa: E402
from e2e import run as sh  # noqa: E402

USER = "shceph%d" % os.getpid()  # one a run, so that two runs keep apart
CEPH_DIRS = ("/var/lib/ceph", "/var/log/ceph", "/var/run/ceph")
TOOLS = ("ceph", "ceph-mon", "ceph-osd", "ceph-mds", "ceph-fuse", "monmaptool", "ceph-authtool", "procmail",
         "setpriv", "useradd")


class InjectedFailure(RuntimeError):
    """The failure that --fail-setup injects, once every daemon runs."""


def free_port():
    """A loopback port that nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Ceph:
    """A one-host cluster and its clients, all undone by stop()."""

    def __init__(self, work, fail_setup=False):
        self.work, self.fail_setup = work, fail_setup
        self.before = {d: e2e.tree(d) for d in CEPH_DIRS}
        self.daemons, self.clients = [], {}

    def setup(self):
        """The cluster made and started; what was started is stopped by
        stop() even if this fails part-way."""
        work = self.work
        for d in ("run", "log", "mon", "osd", "mds"):
            os.makedirs(os.path.join(work, d))
        fsid, port = str(uuid.uuid4()), free_port()
        self.conf = os.path.join(work, "ceph.conf")
        with open(self.conf, "w") as f:
            f.write("[global]\nfsid = %s\nmon host = v1:127.0.0.1:%d\nmon initial members = a\n"
                    "auth cluster required = none\nauth service required = none\nauth client required = none\n"
                    "ms bind msgr2 = false\nosd pool default size = 1\nosd pool default min size = 1\n"
                    "mon allow pool size one = true\nmon warn on pool no redundancy = false\n"
                    "osd crush chooseleaf type = 0\nosd objectstore = memstore\nmemstore device bytes = 1073741824\n"
                    "run dir = %s/run\nadmin socket = %s/run/$name.$pid.asok\nlog file = %s/log/$name.log\n"
                    "mon data = %s/mon/$id\nosd data = %s/osd/$id\nmds data = %s/mds/$id\nkeyring = %s/keyring\n"
                    % ((fsid, port) + (work,) * 7))
        keyring = os.path.join(work, "keyring")
        sh(["ceph-authtool", "--create-keyring", keyring, "--gen-key", "-n", "mon.", "--cap", "mon", "allow *"])
        monmap = os.path.join(work, "monmap")
        sh(["monmaptool", "--create", "--addv", "a", "[v1:127.0.0.1:%d]" % port, "--fsid", fsid, monmap])
        sh(["ceph-mon", "-c", self.conf, "--mkfs", "-i", "a", "--monmap", monmap])
        self.start("mon", ["ceph-mon", "-c", self.conf, "-i", "a", "-f"])
        osd_uuid = str(uuid.uuid4())
        osd = self.ceph("osd", "new", osd_uuid).strip()
        os.makedirs(os.path.join(work, "osd", osd))
        sh(["ceph-osd", "-c", self.conf, "-i", osd, "--mkfs", "--osd-uuid", osd_uuid])
        self.start("osd", ["ceph-osd", "-c", self.conf, "-i", osd, "-f"])
        self.ceph("osd", "pool", "create", "shmeta", "8")
        self.ceph("osd", "pool", "create", "shdata", "8")
        self.ceph("fs", "new", "shfs", "shmeta", "shdata")
        os.makedirs(os.path.join(work, "mds", "a"))
        self.start("mds", ["ceph-mds", "-c", self.conf, "-i", "a", "-f"])
        if self.fail_setup:
            raise InjectedFailure("setup failed on purpose (--fail-setup), with every daemon started")
        for _ in range(600):
            if "up:active" in self.ceph("mds", "stat"):
                return
            time.sleep(0.1)
        raise RuntimeError("the MDS did not become active")

    def start(self, name, cmd):
        out = open(os.path.join(self.work, "log", name + ".out"), "wb")
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        self.daemons.append(proc)
        return proc

    def ceph(self, *args):
        r = sh(["ceph", "-c", self.conf, "--connect-timeout", "20", *args], check=False, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("ceph %s: %s" % (" ".join(args), r.stdout.decode(errors="replace")))
        return r.stdout.decode()

    def mount(self, name):
        """A client of the file system, as another machine would mount it;
        mounted anew if it was."""
        where = os.path.join(self.work, name)
        if name in self.clients:
            self.unmount(name)
        else:
            os.mkdir(where)
        proc = subprocess.Popen(
            ["ceph-fuse", "-c", self.conf, "-f", "--admin-socket", os.path.join(self.work, "run", name + ".asok"),
             "--log-file", os.path.join(self.work, "log", name + ".log"), where],
            stdout=open(os.path.join(self.work, "log", name + ".out"), "ab"), stderr=subprocess.STDOUT)
        self.clients[name] = proc
        for _ in range(300):
            if os.path.ismount(where):
                return where
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("client %s did not mount" % name)

    def unmount(self, name):
        where = os.path.join(self.work, name)
        if os.path.ismount(where) and sh(["umount", where], check=False).returncode != 0:
            sh(["umount", "-l", where], check=False)
        e2e.end([self.clients[name].pid])
        self.clients[name].wait()

    def stop(self):
        for name in list(self.clients):
            self.unmount(name)
        e2e.end([d.pid for d in reversed(self.daemons)])
        for d in self.daemons:
            d.wait()
        e2e.remove_new(self.before)


def lock_holder(path):
    """The pid that holds a POSIX lock on path, as its client says; None
    if none is held."""
    fd = os.open(path, os.O_RDONLY)
    try:
        query = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        reply = fcntl.fcntl(fd, fcntl.F_GETLK, query)
    finally:
        os.close(fd)
    kind, _, _, _, pid = struct.unpack("hhqqi", reply)
    return None if kind == fcntl.F_UNLCK else pid


# The faults of the user's moves on B.
FAULTS = ("fsize-ignored", "fsize-default", "kill", "stop")

def dotlock_seen_on_a(user, a, b, binary):
    """Whether A sees the dot-lock that spoolhaul makes on B while it moves
    a large spool."""
    data = b"".join(FROM_LINE + message("big-%d" % i) for i in range(1500))
    spool_a = user.lay_spool(a, "%s-big" % USER, data)
    spool_b = os.path.join(b, os.path.relpath(spool_a, a))
    out = os.path.join(b, "home", "big-out")
    mover = subprocess.Popen(user.prefix() + [binary, spool_b, out], stdout=subprocess.PIPE)
    seen = False
    while mover.poll() is None:
        seen = seen or os.path.exists(spool_a + ".lock")
    return seen and mover.wait() == 0 and mover.stdout.read() == b""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", default=os.path.join(here, "..", "build", "spoolhaul"))
    p.add_argument("--seconds", type=float, default=30, help="how long each run delivers")
    p.add_argument("--messages", type=int, default=1000, help="at most this many a run, over all agents")
    p.add_argument("--procmail", type=int, default=2, help="procmail agents")
    p.add_argument("--agents", type=int, default=3, help="dot-lock, O_APPEND and lockf agents")
    p.add_argument("--stall", type=float, default=30, help="seconds after which a move counts as stalled")
    # Each agent's dot-lock spans its wait for the record lock, its write
    # and its fsync, all round trips to the cluster: flat out, the agents
    # would hold it all the time, and spoolhaul gives way to any fresh one.
    p.add_argument("--pause", type=float, default=0.3, help="at most this many seconds between an agent's deliveries")
    p.add_argument("--fail-setup", action="store_true",
                   help="fail the cluster's setup once its daemons run; pass only if nothing is left behind")
    p.add_argument("--require-unlock-first", action="store_true",
                   help="fail unless the mover that unlocks before its last flush is caught")
    e2e.end_to_end_options(p)
    args = p.parse_args()

    if os.geteuid() != 0:
        e2e.cannot_run("ceph", "needs root, to run Ceph and create a user", args.skip_code)
    for tool in TOOLS:
        if shutil.which(tool) is None:
            e2e.cannot_run("ceph", "%s is not installed (ceph-mon, ceph-osd, ceph-mds, ceph-fuse, procmail)" % tool,
                           args.skip_code)
    if not os.path.exists("/dev/fuse"):
        e2e.cannot_run("ceph", "no /dev/fuse", args.skip_code)
    # A cluster of its own: its configuration, ports, sockets and data are
    # in the work directory, apart from any other Ceph on the machine.
    e2e.stop_on_signals()
    work = e2e.work_dir("ceph")
    os.chmod(work, 0o755)
    # Copies the user can reach wherever the build is (a home of mode 0700).
    binary = e2e.reachable_copy(args.spoolhaul, work)
    lockless = e2e.lockless_mover(work)
    unlock_first = e2e.record_lock_mover(work, "unlock-first-mover", 0, unlock_first=True)
    ceph, user = Ceph(work, args.fail_setup), None
    leaks, injected = [], None
    start = time.monotonic()
    try:
        ceph.setup()
        if args.fail_setup:
            return 1
        a = ceph.mount("client-a")
        b = ceph.mount("client-b")
        user = e2e.MailUser(USER, a)
        read_back = lambda mount, path: os.path.join(a, os.path.relpath(path, mount))  # noqa: E731

        def on_stall(stalled):
            """A stall is Ceph's if the spool's lock is held by pid 0: then
            B is mounted anew, which drops the leaked lock."""
            spools = [os.path.join(b, "mail", n) for n in os.listdir(os.path.join(b, "mail"))
                      if not n.endswith(".lock")]
            holders = {s: lock_holder(s) for s in spools}
            if 0 not in holders.values():
                raise RuntimeError("a move stalled, and no lock was leaked: %s; holders %s, dot-locks %s"
                                   % (stalled, holders, [n for n in os.listdir(os.path.join(b, "mail"))
                                                         if n.endswith(".lock")]))
            leaks.append(str(stalled))
            ceph.mount("client-b")

        hard_stop = time.monotonic() + 4 * args.seconds + 300
        runs = {}
        for tag, mover_binary in (("spoolhaul", binary), ("lockless", lockless), ("unlock-first", unlock_first)):
            faults = FAULTS if tag == "spoolhaul" else ()
            runs[tag] = e2e.shared_delivery_run(args, work, user, a, b, mover_binary, tag, hard_stop, read_back,
                                                e2e.deliver_dotlock_lockf, faults, stall_after=args.stall,
                                                on_stall=on_stall, pause=args.pause)
        seen = dotlock_seen_on_a(user, a, b, binary)
    except InjectedFailure as e:
        injected = e
        print(e)
    finally:
        ceph.stop()
        # What is left besides the cluster's own (procmail asleep in a
        # delivery), once its mounts are gone.
        e2e.end_descendants()
        if user:
            user.remove()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    if args.fail_setup:
        # What this run started, judged by its own tree and its own
        # records, never by a name over the whole machine.
        started = [d.pid for d in ceph.daemons] + [c.pid for c in ceph.clients.values()]
        left = sorted({p for p in started if e2e.alive(p)} | set(e2e.descendants(os.getpid())))
        with open("/proc/mounts") as f:
            mounted = [line.split()[1] for line in f if work in line]
        print("left behind: processes %s, mounts %s" % (left or "none", mounted or "none"))
        return e2e.verdict(["the setup did not end at the injected failure"] * (injected is None) +
                           ["the injected failure came before every daemon ran"] * (len(ceph.daemons) < 3) +
                           ["processes left: %s" % " ".join(map(str, left))] * bool(left) +
                           ["mounts left: %s" % " ".join(mounted)] * bool(mounted))

    version = sh(["ceph", "--version"]).stdout.decode().split("(")[0].strip()
    print("spoolhaul on CephFS, %s, one host over loopback, two ceph-fuse clients: %g s of delivery a run, "
          "%.0f s in all" % (version, args.seconds, time.monotonic() - start))
    problems = e2e.shared_run_problems(runs)
    with open("/proc/mounts") as f:
        left = [line.split()[1] for line in f if work in line]
    if left:
        problems.append("mounts left behind: %s" % " ".join(left))
    _, _, result = runs["unlock-first"]
    caught = any(result[k] for k in ("lost", "altered", "unparsable"))
    print("the mover that unlocks before its last flush: %s" % ("caught" if caught else "not caught"))
    if args.require_unlock_first and not caught:
        problems.append("the mover that unlocks before its last flush was not caught")
    print("POSIX locks leaked by ceph-fuse (a move stalled behind pid 0, client B mounted anew): %d" % len(leaks))
    print("spoolhaul's dot-lock on B seen through A: %s" % ("yes" if seen else "no"))
    if not seen:
        problems.append("the dot-lock made on B was not seen on A")
    return e2e.verdict(problems)


if __name__ == "__main__":
    sys.exit(main())
