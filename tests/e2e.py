# SPDX-License-Identifier: ISC
"""What the end-to-end programs in tests/ share: running commands, the
skip-or-fail rule, disks on loop devices, users, the mover with faults,
mail made and counted.  The programs import this module and never each
other."""

import ctypes
import fcntl
import os
import subprocess
import sys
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
    import signal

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


class Crashfs:
    """The tests' FUSE file system of one disk image (crashfs.c), mounted on
    a directory of its own and stopped by cleanup.  .image is the path of
    the served image, on which a loop device is the disk."""

    def __init__(self, crashfs, image, logf, where, cleanup):
        os.mkdir(where)
        self.where = where
        self.image = os.path.join(where, "image")
        out = open(where + ".log", "wb")
        self.daemon = subprocess.Popen([crashfs, image, logf, where], stdout=out, stderr=subprocess.STDOUT)
        self.token = cleanup.push("crashfs %d" % self.daemon.pid, self.stop)
        for _ in range(200):
            if os.path.exists(self.image):
                return
            if self.daemon.poll() is not None:
                raise RuntimeError("crashfs ended: " + open(where + ".log").read())
            time.sleep(0.05)
        raise RuntimeError("crashfs did not come up")

    def stop(self):
        subprocess.run(["fusermount3", "-u", self.where], stderr=subprocess.DEVNULL)
        if self.daemon.poll() is None:
            self.daemon.terminate()
        try:
            self.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()

    def control(self, name, text):
        """A line to one of its control files: mark, fail."""
        with open(os.path.join(self.where, name), "wb") as f:
            f.write(text.encode())
