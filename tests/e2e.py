# SPDX-License-Identifier: ISC
"""What the end-to-end programs in tests/ share: running commands, the
skip-or-fail rule, disks on loop devices, users, the mover with faults,
mail made and counted.  The programs import this module and never each
other."""

import collections
import ctypes
import fcntl
import mailbox
import os
import pwd
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time


def log(*args):
    print(*args, flush=True)


def run(cmd, check=True, **kw):
    """cmd, its standard output and error together in .stdout."""
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def under_ci():
    return os.environ.get("CI", "") not in ("", "false")


def cannot_run(program, why, skip_code):
    """End a test that cannot run here: with skip_code outside CI, and as a
    failure under CI, where nothing may be skipped."""
    log("%s: cannot run: %s" % (program, why))
    sys.exit(skip_code if skip_code and not under_ci() else 1)


class Cleanup:
    """What a run has made, undone in reverse order whatever happens."""

    def __init__(self):
        self.steps = []

    def push(self, what, fn):
        self.steps.append((what, fn))
        return len(self.steps) - 1

    def pop(self, token):
        _, fn = self.steps[token]
        self.steps[token] = None
        fn()

    def run(self):
        while self.steps:
            step = self.steps.pop()
            if step is None:
                continue
            what, fn = step
            try:
                fn()
            except Exception as e:  # go on with the rest
                log("cleanup of %s: %s" % (what, e))


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP end the program through its finally
    clauses, so that it cleans up what it made."""
    def on_signal(sig, _):
        raise SystemExit("stopped by signal %d" % sig)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)


# Two tests may attach loop devices at the same moment; losetup -f takes a
# free one and is not atomic about it.
def attach(path, cleanup):
    """A loop device on path, detached by cleanup; (device, token)."""
    with open(os.path.join("/run/lock" if os.path.isdir("/run/lock") else "/tmp", "spoolhaul-losetup"), "w") as lk:
        fcntl.flock(lk, fcntl.LOCK_EX)
        dev = run(["losetup", "-f", "--show", path]).stdout.decode().strip()
    return dev, cleanup.push("loop device " + dev, lambda: detach(dev))


def detach(dev):
    for _ in range(50):
        if subprocess.run(["losetup", "-d", dev], stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError("cannot detach " + dev)


def mount(dev, fs, options, where, cleanup):
    """(token, "") once mounted, (None, why) if it cannot be."""
    cmd = ["mount", "-t", fs] + (["-o", options] if options else []) + [dev, where]
    r = run(cmd, check=False)
    if r.returncode != 0:
        return None, r.stdout.decode(errors="replace").strip()
    return cleanup.push("mount " + where, lambda: umount(where)), ""


def umount(where):
    for _ in range(50):
        if subprocess.run(["umount", where], stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError("cannot unmount " + where)


def syncfs(where):
    """Sync the one file system mounted at where.  sync() would write back
    every other file system too, those of tests running beside this one
    among them, and take from them the write-back that they wait for."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(where, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs " + where)
    finally:
        os.close(fd)


class FuseServer:
    """A FUSE file system of the tests' own, served in the foreground by cmd
    on where (made here) once ready() is true; unmounted and stopped by
    cleanup."""

    def __init__(self, cmd, where, ready, cleanup):
        os.mkdir(where)
        self.where = where
        out = open(where + ".log", "wb")
        self.daemon = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        self.token = cleanup.push("%s %d" % (os.path.basename(cmd[0]), self.daemon.pid), self.stop)
        for _ in range(200):
            if ready():
                return
            if self.daemon.poll() is not None:
                raise RuntimeError("%s ended: %s" % (cmd[0], open(where + ".log").read()))
            time.sleep(0.05)
        raise RuntimeError("%s did not come up" % cmd[0])

    def stop(self):
        subprocess.run(["fusermount3", "-u", self.where], stderr=subprocess.DEVNULL)
        if self.daemon.poll() is None:
            self.daemon.terminate()
        try:
            self.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()


class Crashfs(FuseServer):
    """The tests' FUSE file system of one disk image (crashfs.c).  .image is
    the path of the served image, on which a loop device is the disk."""

    def __init__(self, crashfs, image, logf, where, cleanup):
        self.image = os.path.join(where, "image")
        super().__init__([crashfs, image, logf, where], where, lambda: os.path.exists(self.image), cleanup)

    def control(self, name, text):
        """A line to one of its control files: mark, fail."""
        with open(os.path.join(self.where, name), "wb") as f:
            f.write(text.encode())


# Running as an ordinary user.

def accounts(*cmd):
    """useradd or userdel, tried again while another test holds the lock on
    /etc/passwd or /etc/group."""
    for _ in range(50):
        p = run(cmd, check=False)
        if p.returncode == 0:
            return
        if b"lock" not in p.stdout:
            break
        time.sleep(0.1)
    raise RuntimeError("%s: %r" % (" ".join(cmd), p.stdout))


# What runs make that outlives them if they are killed (ctest's timeout
# kills): accounts, groups and work directories, each written in a record
# as it is made, with the maker's pid and start time, so that the next run
# removes exactly what a dead run made, never what merely looks like it.
# The same record, in the same form, is kept by the C++ harness.

RECORD_DIR = "/tmp/spoolhaul-tests.%d" % os.geteuid()


def stat_field(pid, n):
    """Field n of pid's /proc stat line after its command name (0: the
    state letter); None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[n]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def start_time(pid):
    """The start time of pid, in clock ticks since boot; None once it has
    gone: with the pid, it names one process for good."""
    return stat_field(pid, 19)


def _record():
    os.makedirs(RECORD_DIR, mode=0o700, exist_ok=True)
    st = os.lstat(RECORD_DIR)
    if not os.path.isdir(RECORD_DIR) or os.path.islink(RECORD_DIR) or st.st_uid != os.geteuid():
        raise RuntimeError("%s is not a directory of ours" % RECORD_DIR)
    f = open(os.path.join(RECORD_DIR, "made"), "a+")
    fcntl.flock(f, fcntl.LOCK_EX)
    f.seek(0)
    return f


def _rewrite(f, lines):
    f.seek(0)
    f.truncate()
    f.writelines(lines)


def record_made(kind, name, ident="", pid=None):
    """Note that this run (or pid) made name, of kind ("user", "group",
    "dir"), with ident (a uid, say) to tell it by."""
    pid = pid or os.getpid()
    with _record() as f:
        f.seek(0, os.SEEK_END)
        f.write("%s %s %d %s %s\n" % (kind, name, pid, start_time(pid), ident or "-"))


def forget_made(kind, name):
    with _record() as f:
        _rewrite(f, [line for line in f if line.split()[:2] != [kind, name]])


def sweep_made(kind, remove):
    """remove(name, ident) for each thing of kind that a run which has
    ended made and could not remove; its line goes from the record."""
    with _record() as f:
        keep = []
        for line in f:
            k, name, pid, start, ident = (line.split() + ["-"] * 5)[:5]
            if k == kind and start_time(int(pid)) != start:
                try:
                    remove(name, ident)
                except Exception as e:  # noqa: BLE001 (the next sweep tries again)
                    log("left over %s %s: %s" % (kind, name, e))
                    keep.append(line)
            else:
                keep.append(line)
        _rewrite(f, keep)


def unmount_under(path):
    """Everything mounted at or below path unmounted (deepest first, lazily
    where it is busy), and the loop devices whose files lie below path
    detached: what a run killed before its own cleanup left."""
    below = lambda p: p == path or p.startswith(path + "/")
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].encode().decode("unicode_escape") for line in f]
    for where in sorted((p for p in points if below(p)), key=len, reverse=True):
        if subprocess.run(["umount", where], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", where], capture_output=True)
    listing = subprocess.run(["losetup", "-n", "-O", "NAME,BACK-FILE", "-l"], capture_output=True, text=True)
    for line in listing.stdout.splitlines():
        dev, _, back = line.strip().partition(" ")
        if below(back.strip()):
            subprocess.run(["losetup", "-d", dev], capture_output=True)


def work_dir(tag, parent="/tmp", pid=None):
    """A new directory in parent for a run (of pid: a shell test's),
    named by its tag and pid, after those that dead runs recorded have
    been removed, with whatever they left mounted there."""
    pid = pid or os.getpid()
    def remove(path, _):
        if os.geteuid() == 0:
            unmount_under(path)
        with open("/proc/mounts") as f:
            mounts = f.read()
        if " %s/" % path in mounts or " %s " % path in mounts:
            raise RuntimeError("still mounted")
        shutil.rmtree(path, ignore_errors=True)
    sweep_made("dir", remove)
    path = tempfile.mkdtemp(prefix="spoolhaul-%s.%d." % (tag, pid), dir=parent)
    record_made("dir", path, pid=pid)
    return path


def remove_user(name, uid):
    """userdel name, if name is still the account of uid, and its mail
    spool, if that user owns it."""
    try:
        if str(pwd.getpwnam(name).pw_uid) != uid:
            return
    except KeyError:
        return
    accounts("userdel", name)
    spool = os.path.join("/var/mail", name)
    try:
        if str(os.lstat(spool).st_uid) == uid:
            os.unlink(spool)
    except FileNotFoundError:
        pass


class User:
    """An ordinary user made for the run, and removed by remove(); one
    that a dead run recorded goes first."""

    def __init__(self, name, home="/nonexistent"):
        sweep_made("user", remove_user)
        accounts("useradd", "-M", "-U", "-d", home, "-s", "/usr/sbin/nologin", name)
        pw = pwd.getpwnam(name)
        self.name, self.uid, self.gid = name, pw.pw_uid, pw.pw_gid
        record_made("user", name, str(self.uid))

    def prefix(self):
        """The command prefix that runs a command as the user, with the
        user's groups and nothing of root's."""
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--init-groups", "--"]

    def remove(self):
        remove_user(self.name, str(self.uid))
        forget_made("user", self.name)


def reachable_copy(path, work):
    """A copy of path in work, mode 0755, which a user can run or load
    wherever the build is (a home of mode 0700, say)."""
    copy = os.path.join(work, os.path.basename(path))
    shutil.copy(os.path.abspath(path), copy)
    os.chmod(copy, 0o755)
    return copy


def lockless_mover(work):
    """A mover without any lock, for the runs that must show what the lock
    is for: copy, pause as long as the copy of a large spool would take,
    truncate.  Returns its path, in work."""
    path = os.path.join(work, "lockless-mover")
    with open(path, "w") as f:
        f.write('#!/bin/sh\n# copy, then truncate, with no lock at all\ncat "$1" >"$2" && sleep 0.05 && : >"$1"\n')
    os.chmod(path, 0o755)
    return path


LOCKLESS_HELP = "run a mover without any lock instead, with no faults; pass only if it loses mail"

# A mover with the record lock alone, for the negative controls: lock,
# copy, flush the output, pause (as long as the copy of a large spool would
# take), truncate and flush, and unlock; with unlock_first, the lock is
# given up before that last flush.  Arguments: SPOOL OUTPUT.
RECORD_LOCK_MOVER = r"""#!%s
import fcntl, os, sys, time
PAUSE, UNLOCK_FIRST = %r, %r
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
out = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
while True:
    data = os.read(fd, 65536)
    if not data:
        break
    os.write(out, data)
os.fsync(out)
os.close(out)
time.sleep(PAUSE)
os.ftruncate(fd, 0)
if UNLOCK_FIRST:
    fcntl.lockf(fd, fcntl.LOCK_UN)
os.fsync(fd)
os.close(fd)
"""


def record_lock_mover(work, name, pause, unlock_first=False):
    """RECORD_LOCK_MOVER, in work under name."""
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(RECORD_LOCK_MOVER % (sys.executable, pause, unlock_first))
    os.chmod(path, 0o755)
    return path


def end_to_end_options(p):
    """The options of an end-to-end run with faulted moves."""
    p.add_argument("--fault-rate", type=float, default=0.3, help="share of moves with a fault")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--skip-code", type=int, default=0,
                   help="exit with this if the test cannot run here, except under CI")


# Mail made and counted.

FROM_LINE = b"From agent@example Thu Jan  1 00:00:00 2026\n"
ID = re.compile(rb"^Message-Id: <([^>@]+)@e2e>$", re.M)


def message(mid):
    """The message named mid, without its From line: headers and a body of
    up to 12 KiB, so that a move spans many 1024-byte blocks."""
    rng = random.Random(mid)
    lines = [b"Message-Id: <%s@e2e>" % mid.encode(), b"Subject: %s" % mid.encode(), b""]
    size = rng.randint(40, 12000)
    while size > 0:
        line = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ,.;:0123456789") for _ in range(rng.randint(1, 76)))
        lines.append(b"x" + line)  # never a "From " line, which mbox would quote
        size -= len(line) + 2
    return b"\n".join(lines) + b"\n"


def mbox_text(ids):
    """Small messages, an mbox of them, each known by its id alone."""
    return b"".join(b"From a@example Thu Jan  1 00:00:00 2026\nMessage-Id: <%s@e2e>\n\nbody of %s\n\n"
                    % (i.encode(), i.encode()) for i in ids)


def ids_in(path):
    """The ids of the messages in the file at path, in order; none if it
    does not exist."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return [m.decode() for m in ID.findall(f.read())]


def messages_in(path):
    """The messages of the mbox file at path, as bytes without their From
    lines; None if the file does not begin as mbox."""
    with open(path, "rb") as f:
        if f.read(5) not in (b"", b"From "):
            return None
    box = mailbox.mbox(path, create=False)
    try:
        return [box.get_bytes(key) for key in box.keys()]
    finally:
        box.close()


class Count:
    """Where each message was found, file by file as files are added, so
    that a long run can count a file and remove it.  ident(bytes) is a
    message's id, or None; intact(id, bytes) whether it arrived whole;
    split(path), the messages of a file (messages_in(), unless given)."""

    def __init__(self, ident, intact, split=None):
        self.ident, self.intact, self.split = ident, intact, split or messages_in
        self.places = collections.defaultdict(list)  # id: [(file index, killed)]
        self.altered, self.unparsable = [], []
        self.files = 0

    def add(self, path, killed=False):
        """Count the mbox at path (if it exists); killed marks the output
        of a move whose worker was killed."""
        if not os.path.exists(path):
            return
        found = self.split(path)
        if found is None:
            self.unparsable.append(path)
            return
        self.add_messages(found, killed, path)

    def add_messages(self, found, killed=False, what="messages"):
        """Count messages already read, as one more file; what names them
        where they cannot be parsed."""
        self.files += 1
        for data in found:
            mid = self.ident(data)
            if mid is None:
                self.unparsable.append(what)
                continue
            self.places[mid].append((self.files, killed))
            if not self.intact(mid, data):
                self.altered.append(mid)

    def result(self, delivered, deleted=()):
        """Each delivered message must be found once, and each deleted one
        nowhere.  The one duplicate the program allows: a message in
        exactly two files, the first of them the output of a move whose
        worker was killed after the output was complete and before the
        spool was emptied."""
        duplicated, twice_after_kill = [], []
        for mid, where in self.places.items():
            # Twice inside one killed output is no such duplicate.
            if len(where) == 2 and where[0][1] and where[0][0] != where[1][0]:
                twice_after_kill.append(mid)
            elif len(where) > 1:
                duplicated.append(mid)
        found = set(self.places)
        return {
            "lost": sorted(set(delivered) - set(deleted) - found),
            "duplicated": sorted(duplicated),
            "twice after a kill": sorted(twice_after_kill),
            "resurrected": sorted(found & set(deleted)),
            "unexpected": sorted(found - set(delivered)),
            "altered": sorted(self.altered),
            "unparsable": sorted(set(self.unparsable)),
        }


def check(sources, ident, intact, delivered, deleted=()):
    """Count every message in the files of sources, [(path, killed)] (see
    Count)."""
    count = Count(ident, intact)
    for path, killed in sources:
        count.add(path, killed)
    return count.result(delivered, deleted)


def as_sent(mid, data):
    """Whether data is message(mid) byte for byte."""
    return data == message(mid)


def message_id(data):
    m = ID.search(data)
    return m.group(1).decode() if m else None


PROBLEMS = ("lost", "duplicated", "altered", "resurrected", "unexpected", "unparsable")


def procmailrc(path, spool, dotlock):
    """A procmail recipe that delivers to spool, with the kernel lock alone
    or, with dotlock, the dot-lock spool.lock as well."""
    with open(path, "w") as f:
        f.write("LOGFILE=/dev/null\n:0%s\n%s\n" % (": %s.lock" % spool if dotlock else "", spool))


def deliver_procmail(rc, data):
    """One delivery by procmail; returns the seconds it took."""
    start = time.monotonic()
    subprocess.run(["procmail", "-m", rc], input=data, check=True)
    return time.monotonic() - start


# Run as a child: lock the spool as mailbox.mbox does (lockf, then a
# dot-lock), say so, wait, delete message m2, write the spool anew and
# unlock.  flush() closes the old file, which drops its lockf lock, and
# renames the new one over the spool; only the dot-lock guards that moment.
# Arguments: SPOOL HOLD.
READER = r"""
import mailbox, sys, time
box = mailbox.mbox(sys.argv[1])
box.lock()
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
for key, msg in list(box.items()):
    if msg["Message-Id"] == "<m2@e2e>":
        box.remove(key)
box.flush()
box.unlock()
box.close()
"""


# Run as a child: a reader that takes its time between the two steps of a
# rewrite.  It takes the dot-lock beside the spool's real name and the
# record lock, holds them, writes the new contents (argument 2) beside the
# spool, keeps the old file as a backup if asked ("keep"), closes it (which
# drops the record lock), pauses, then renames the new one into place.
# Arguments: SPOOL TEXT HOLD PAUSE [keep].
SLOW_READER = r"""
import fcntl, os, sys, time
spool, text, hold, pause = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3]), float(sys.argv[4])
os.close(os.open(spool + ".lock", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
fd = os.open(spool, os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(hold)
with open(spool + ".new", "wb") as f:
    f.write(text)
    f.flush()
    os.fsync(f.fileno())
if sys.argv[5:] == ["keep"]:
    os.link(spool, spool + ".bak")
os.close(fd)
time.sleep(pause)
os.rename(spool + ".new", spool)
os.unlink(spool + ".lock")
"""


# The worker and the mover.

def alive(pid):
    """Whether pid runs (a zombie does not)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def end(pids):
    """TERM, then KILL what is left after a few seconds."""
    pids = [p for p in pids if alive(p)]
    for p in pids:
        os.kill(p, signal.SIGTERM)
    deadline = time.monotonic() + 5
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    for p in pids:
        if alive(p):
            os.kill(p, signal.SIGKILL)


def descendants(pid):
    """Every process below pid, the deepest last."""
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found


def end_descendants():
    """End every process this one started and that is still there
    (procmail asleep in a delivery, say), so that a stop leaves none."""
    end(descendants(os.getpid()))


def children(pid):
    """The pids of pid's children; none once it has gone."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def state(pid):
    """The state letter of pid (R, S, T, Z, ...), or None once it has gone."""
    return stat_field(pid, 0)


def find_worker(proc):
    """The worker of a spoolhaul just started, or None once it has ended."""
    for _ in range(5000):
        if proc.poll() is not None:
            return None
        pids = children(proc.pid)
        if pids:
            return pids[0]
        time.sleep(0.0002)
    return None


def file_size_limit(limit, xfsz):
    """A preexec_fn: RLIMIT_FSIZE of limit bytes, SIGXFSZ set to xfsz."""
    def preexec():
        signal.signal(signal.SIGXFSZ, xfsz)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return preexec


class Stalled(Exception):
    """A move that did not end within the Mover's stall_after seconds; it
    was killed, and its output removed."""


class Mover:
    """Runs spoolhaul on spool into fresh outputs in outdir again and again,
    as a mail reader would, some moves with a fault, and keeps the outputs
    of the moves that reported 0: [(path, whether the worker was killed)].
    Outputs of moves that exit 1 are deleted unread, as a careful caller
    does.  prefix comes before the command (to run it as a user); preload,
    the tests' fault library, times the lock's hold and stops a worker in
    the middle of its copy.

    The faults: a failing write (ENOSPC) or fsync under fiu-run; a
    file-size limit with SIGXFSZ ignored or at its default; the worker
    killed with SIGKILL at a random moment, or in the middle of its copy;
    a stop signal (TERM, INT or HUP) to spoolhaul at a random moment.

    With stall_after, a move that has not ended after so many seconds is
    killed and raises Stalled."""

    FAULTS = ("write", "fsync", "fsize-ignored", "fsize-default", "kill", "kill-mid-copy", "stop")
    # Faults of a call, which must fail the move with a message and no output.
    REPORTED = ("write", "fsync", "fsize-ignored", "fsize-default")

    def __init__(self, binary, spool, outdir, faults, prefix=(), preload=None, runtime_first="", stall_after=None):
        self.binary, self.spool, self.outdir = binary, spool, outdir
        self.faults, self.prefix, self.preload, self.runtime_first = faults, list(prefix), preload, runtime_first
        self.stall_after = stall_after
        self.moves = 0
        self.outputs = []
        self.faulted = collections.Counter()
        self.longest_hold = 0.0
        self.retries = []  # (lockf() calls after the first, microseconds to the lock), by move
        self.errors = []

    def command(self, fault, out):
        cmd = [self.binary, self.spool, out]
        fiu = {"write": "enable_random name=posix/io/rw/write,probability=0.2,failinfo=28",
               "fsync": "enable name=posix/io/sync/fsync,failinfo=5"}
        if fault in fiu:
            first = []
            if self.runtime_first:
                # The sanitizer's runtime must come before libfiu's.
                first = ["sh", "-c", 'LD_PRELOAD="$0 $LD_PRELOAD" exec "$@"', self.runtime_first]
            cmd = ["fiu-run", "-x", "-f", "", "-c", fiu[fault]] + first + cmd
        return self.prefix + cmd

    def move(self, fault=None):
        self.moves += 1
        out = os.path.join(self.outdir, "out.%d" % self.moves)
        env, preexec = dict(os.environ), None
        if self.preload:
            env.update(LD_PRELOAD=self.preload, FAULT_MODE="stop-mid-copy" if fault == "kill-mid-copy" else "time-lock")
        if fault in ("fsize-ignored", "fsize-default"):
            preexec = file_size_limit(random.randint(0, 60000),
                                      signal.SIG_IGN if fault == "fsize-ignored" else signal.SIG_DFL)
        proc = subprocess.Popen(self.command(fault, out), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, preexec_fn=preexec)
        sent, killed = None, False
        if fault == "kill":
            killed = self.kill_at_random(proc)
        elif fault == "kill-mid-copy":
            killed = self.kill_when_stopped(proc)
        elif fault == "stop":
            sent = random.choice((signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
            time.sleep(random.uniform(0, 0.006))
            proc.send_signal(sent)
        try:
            text, err = proc.communicate(timeout=self.stall_after)
        except subprocess.TimeoutExpired:
            for pid in children(proc.pid) + [proc.pid]:
                os.kill(pid, signal.SIGKILL)
            # A worker stuck in its file system's lock wait may outlive
            # the kill, and hold the pipes, until that file system goes.
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
            if os.path.exists(out):
                os.unlink(out)
            raise Stalled("move %d (%s) still waited after %g s" % (self.moves, fault, self.stall_after))
        held = re.search(rb"lock held (\d+) us", err)
        if held:
            self.longest_hold = max(self.longest_hold, int(held.group(1)) / 1e6)
        tries = re.findall(rb"after (\d+) tries in (\d+) us", err)
        if tries and proc.returncode == 0:
            self.retries.append((int(tries[-1][0]) - 1, int(tries[-1][1])))
        if proc.returncode == 0 and text == b"":
            self.outputs.append((out, killed))
        elif proc.returncode == 1 and fault:
            self.faulted[fault] += 1
            if fault in self.REPORTED and (os.path.exists(out) or not text.startswith(b"spoolhaul: ")):
                self.errors.append("%s: output left behind or no message: %r" % (fault, text))
            if os.path.exists(out):
                os.unlink(out)
        elif sent is not None and proc.returncode == -sent and not os.path.exists(out):
            # Ended by the signal before spoolhaul could catch one: nothing done.
            self.faulted[fault] += 1
        else:
            self.errors.append("move %d (%s): status %d, %r" % (self.moves, fault, proc.returncode, text))

    @staticmethod
    def kill_at_random(proc):
        """Kill the worker a few milliseconds after it starts; True if the
        kill reached a worker that had not yet exited: it is stopped first,
        and killed only once seen stopped (a worker that exited, a zombie
        still, would take a signal too)."""
        worker = find_worker(proc)
        if not worker:
            return False
        time.sleep(random.uniform(0, 0.008))
        try:
            os.kill(worker, signal.SIGSTOP)
            while state(worker) not in ("T", "Z", None):
                time.sleep(0.0002)
            if state(worker) != "T":
                return False
            os.kill(worker, signal.SIGKILL)
        except ProcessLookupError:
            return False
        return True

    @staticmethod
    def kill_when_stopped(proc):
        """Kill the worker once it has stopped itself mid-copy; a spool too
        small for that is simply moved.  True if the kill was sent."""
        while proc.poll() is None:
            for pid in children(proc.pid):
                if state(pid) == "T":
                    os.kill(pid, signal.SIGKILL)
                    return True
            time.sleep(0.0005)
        return False

    def move_when_mail(self, fault_rate, idle):
        """Like a mail reader, move only when there is mail (else wait idle
        seconds); a share of the moves with one of the faults."""
        if os.path.getsize(self.spool) == 0:
            time.sleep(idle)
            return
        fault = random.choice(self.faults) if self.faults and random.random() < fault_rate else None
        self.move(fault)
        time.sleep(random.uniform(0, 0.02))

    def move_while(self, procs, fault_rate, idle, hard_stop, program):
        """Move when there is mail while any of procs runs; past hard_stop
        they are killed and the program ends."""
        while any(p.poll() is None for p in procs):
            if time.monotonic() > hard_stop:
                for p in procs:
                    p.kill()
                sys.exit("%s: agents did not finish in time" % program)
            self.move_when_mail(fault_rate, idle)

    def faults_line(self):
        return ", ".join("%s %d" % (f, self.faulted[f]) for f in self.faults)


# A spool shared by two clients of a cluster file system.

def tree(top):
    """Every path below top."""
    found = set()
    for d, dirs, files in os.walk(top):
        found.update(os.path.join(d, n) for n in dirs + files)
    return found


def remove_new(before):
    """Remove what has appeared below each directory of before, {dir:
    tree(dir)}, since it was taken: what a service left in the system's
    own places."""
    for d, had in before.items():
        for p in sorted(tree(d) - had, key=len, reverse=True):
            try:
                if os.path.isdir(p) and not os.path.islink(p):
                    os.rmdir(p)
                else:
                    os.unlink(p)
            except OSError:
                pass


class MailUser(User):
    """The mailbox's owner on a shared file system: an ordinary user with a
    home on it, and a mail directory that everyone may write."""

    def __init__(self, name, mount):
        super().__init__(name)
        os.makedirs(os.path.join(mount, "home"), exist_ok=True)
        os.chown(os.path.join(mount, "home"), self.uid, self.gid)
        os.makedirs(os.path.join(mount, "mail"), exist_ok=True)
        os.chmod(os.path.join(mount, "mail"), 0o1777)

    def lay_spool(self, mount, name, data=b""):
        """A fresh spool, the user's own; returns its path under mount."""
        path = os.path.join(mount, "mail", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, self.uid, self.gid)
        os.chmod(path, 0o660)
        return path


def deliver_dotlock_lockf(spool, mid):
    """A small delivery agent: the dot-lock, then lockf, an O_APPEND write
    and fsync, as careful agents deliver to a shared spool."""
    lock = spool + ".lock"
    while True:
        try:
            os.close(os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
            break
        except FileExistsError:
            time.sleep(random.uniform(0.001, 0.005))
    try:
        deliver_lockf(spool, mid)
    finally:
        os.unlink(lock)


def deliver_under(lock, unlock, spool, data, nap):
    """One delivery under a lock tool's lock alone: lock (argv) tried
    again after a nap of up to nap seconds while it fails, the append,
    then unlock (argv); lock None is flock(1) on the spool."""
    if lock is None:
        subprocess.run(["flock", spool, "sh", "-c", 'cat >>"$0"', spool], input=data, check=True)
        return
    while subprocess.run(lock, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        time.sleep(random.uniform(nap / 4, nap))
    try:
        append(spool, data)
    finally:
        subprocess.run(unlock, check=True)


def loop_fs(fs, mkfs, image, size, where, cleanup):
    """A new file system made by mkfs (argv) on a sparse image of size
    bytes, attached and mounted at where (made) until cleanup."""
    with open(image, "wb") as f:
        f.truncate(size)
    run(mkfs + [image])
    os.mkdir(where)
    dev, _ = attach(image, cleanup)
    token, why = mount(dev, fs, "", where, cleanup)
    if token is None:
        raise RuntimeError("cannot mount %s: %s" % (fs, why))


def append(spool, data):
    """data at the end of spool, in one write, with no lock of its own."""
    fd = os.open(spool, os.O_WRONLY | os.O_APPEND)
    try:
        if os.write(fd, data) != len(data):
            raise RuntimeError("short write to the spool")
    finally:
        os.close(fd)


def deliver_lockf(spool, mid):
    """A small delivery agent with the record lock alone: open with
    O_APPEND, lockf, write, fsync.  Opened before the lock is had, so that
    it writes at whatever end of file the client believes in once it has
    the lock."""
    fd = os.open(spool, os.O_WRONLY | os.O_APPEND)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX)
        data = FROM_LINE + message(mid)
        while data:
            data = data[os.write(fd, data):]
        os.fsync(fd)
    finally:
        os.close(fd)


class Agents:
    """Delivery from several threads, each its own processes: procmail
    agents (a dot-lock recipe) and agents that call deliver(spool, mid),
    each napping up to pause seconds between two deliveries."""

    def __init__(self, args, spool, work, tag, deliver, pause=0.02):
        self.rc = os.path.join(work, "procmailrc-" + tag)
        procmailrc(self.rc, spool, dotlock=True)
        self.deliver, self.pause = deliver, pause
        self.delivered, self.errors = [], []
        deadline = time.monotonic() + args.seconds
        names = ["%s-procmail%d" % (tag, i) for i in range(args.procmail)] + \
                ["%s-agent%d" % (tag, i) for i in range(args.agents)]
        per_agent = max(1, args.messages // len(names))
        self.threads = [threading.Thread(target=self.run, args=(n, spool, per_agent, deadline)) for n in names]
        for t in self.threads:
            t.start()

    def run(self, name, spool, count, deadline):
        for n in range(count):
            if time.monotonic() > deadline:
                return
            mid = "%s-%d" % (name, n)
            try:
                if "procmail" in name:
                    deliver_procmail(self.rc, FROM_LINE + message(mid))
                else:
                    self.deliver(spool, mid)
            except (subprocess.CalledProcessError, OSError) as e:
                self.errors.append("%s: %s" % (mid, e))
                return
            self.delivered.append(mid)
            time.sleep(random.uniform(0, self.pause))

    def busy(self):
        return any(t.is_alive() for t in self.threads)


def shared_delivery_run(args, work, user, a, b, binary, tag, hard_stop, read_path, deliver, faults,
                        stall_after=None, on_stall=None, pause=0.02):
    """Deliver on client A while the user's mover runs on client B, each
    agent napping up to pause seconds between two deliveries; then the
    check, each file read through read_path(mount, path).  With
    stall_after, a move that stalls is passed to on_stall(error), which
    may mend the cause or raise.  Returns (mover, agents, result)."""
    spool_a = user.lay_spool(a, "%s-%s" % (user.name, tag))
    spool_b = os.path.join(b, os.path.relpath(spool_a, a))
    mover = Mover(binary, spool_b, os.path.join(b, "home"), faults, prefix=user.prefix(), stall_after=stall_after)
    agents = Agents(args, spool_a, work, tag, deliver, pause)
    while agents.busy():
        if time.monotonic() > hard_stop:
            raise RuntimeError("delivery did not finish in time")
        try:
            mover.move_when_mail(args.fault_rate, 0.01)
        except Stalled as e:
            if on_stall is None:
                raise
            on_stall(e)
    for t in agents.threads:
        t.join()
    mover.move()  # the last, clean move after delivery has ended
    sources = [(read_path(b, out), killed) for out, killed in mover.outputs]
    sources.append((read_path(a, spool_a), False))
    result = check(sources, message_id, as_sent, agents.delivered)
    return mover, agents, result


def verdict(problems):
    """Print what is wrong, then PASS or FAIL; the exit status."""
    for line in problems:
        print(line)
    print("PASS" if not problems else "FAIL")
    return 0 if not problems else 1


def shared_run_problems(runs):
    """Print each run of shared_delivery_run(), {tag: its result}, and say
    what is wrong: anything but a sound spoolhaul run, and a lockless run
    that lost nothing."""
    problems = []
    for tag, (mover, agents, result) in runs.items():
        print("%-12s %4d messages delivered on A, %3d moves on B (%d reported 0; faults that failed a move: %s)"
              % (tag, len(agents.delivered), mover.moves, len(mover.outputs), mover.faults_line()))
        print("             lost %d, duplicated %d, altered %d, unexpected %d, unparsable files %d"
              % tuple(len(result[k]) for k in ("lost", "duplicated", "altered", "unexpected", "unparsable")))
        if agents.errors or not agents.delivered:
            problems.append("%s: delivery failed: %s" % (tag, agents.errors[:3]))
        if tag == "spoolhaul":
            for k in PROBLEMS:
                if result[k]:
                    problems.append("spoolhaul: %s: %s" % (k, " ".join(result[k][:10])))
            problems += ["spoolhaul: " + e for e in mover.errors]
        elif tag == "lockless" and not result["lost"]:
            problems.append("the lockless mover lost nothing: the load does not show what the lock is for")
    return problems


# ---- What the pickup's tests share ----

# The line of a pickup that names a kept copy.
KEPT = re.compile(r"mail waits in (\S+) for the next pickup")


def msg(mid, size=0):
    """A message known by its id, with a body of about size bytes."""
    line = b"x%s line\n" % mid.encode()
    body = line * max(1, size // len(line))
    return b"From a@example Thu Jan  1 00:00:00 2026\nMessage-Id: <%s@e2e>\n\n%s\n" % (mid.encode(), body)


def mode_of(path):
    return os.stat(path).st_mode & 0o7777


def run_cases(tag, cases, names, pk):
    """Each named case of cases, {name: case(pk, work)} returning what is
    wrong, in one work directory removed at the end; the verdict's status."""
    stop_on_signals()
    work = work_dir(tag)
    problems = []
    try:
        for name in names:
            found = cases[name](pk, work)
            log("%-16s %s" % (name, "ok" if not found else "%d problems" % len(found)))
            problems += ["%s: %s" % (name, f) for f in found]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return verdict(problems)


def wait_for(cond, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.001)
    return False


# For the shell tests: python3 e2e.py work-dir TAG PARENT PID
if __name__ == "__main__" and sys.argv[1:2] == ["work-dir"]:
    print(work_dir(sys.argv[2], sys.argv[3], int(sys.argv[4])))
