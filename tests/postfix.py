#!/usr/bin/env python3
"""End to end with a real mail system: Postfix's local(8) delivers uniquely
numbered mail into /var/mail/USER while USER, never root, runs spoolhaul
again and again to move that spool into fresh files in their home, some
moves faulted (a file-size limit, the worker killed at a random moment, a
stop signal to spoolhaul).  Then every output of a move that reported 0,
and what is left in the spool, is parsed as mbox, and each message must be
there exactly once, with the bytes that Postfix meant to deliver.

Needs root (it creates the user, configures and starts Postfix, and stops
it when done) and a Postfix that is installed and not running.  Postfix is
kept off the network: loopback only, no smtp listener, and every transport
but local delivery set to "error".  Bounded by --seconds and --messages.
Exit status 0 only if nothing was lost, duplicated or altered.
"""

import argparse
import collections
import mailbox
import os
import pwd
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from stress import children, file_size_limit, move_when_mail, send_stop_signal

SEQ = re.compile(rb"^X-Sequence: (\d+)$", re.M)
USER = "shpostfix"
MAIN_CF = "/etc/postfix/main.cf"
MASTER_CF = "/etc/postfix/master.cf"
LOG = "/var/log/postfix.log"


def message(n):
    """Message n as it is submitted: headers and a body from a few bytes to
    tens of KiB, some with lines that begin with "From ", some with CRLF
    line ends, some without a final newline."""
    rng = random.Random(n)
    size = rng.choice((rng.randint(1, 60), rng.randint(200, 4000), rng.randint(10000, 50000)))
    lines = []
    while size > 0:
        if rng.random() < 0.05:
            line = b"From the body of %d, a line that mbox must quote" % n
        else:
            line = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ,.;:0123456789") for _ in range(rng.randint(0, 76)))
        lines.append(line)
        size -= len(line) + 1
    head = [b"X-Sequence: %d" % n, b"Message-Id: <%d.spoolhaul@postfix-test>" % n,
            b"Date: Thu, 01 Jan 2026 00:00:00 +0000", b"From: sender@example.org",
            b"To: %s@localhost" % USER.encode(), b"Subject: message %d" % n, b""]
    eol = b"\r\n" if n % 7 == 3 else b"\n"
    text = eol.join(head + lines)
    return text if n % 5 == 2 else text + eol


def as_postfix_delivers(raw):
    """What local(8) writes of a submitted message after its own headers:
    CRLF made LF, a final newline added, and ">" before every line that
    begins with "From ".  The control batch checks this against Postfix."""
    text = raw.replace(b"\r\n", b"\n")
    if not text.endswith(b"\n"):
        text += b"\n"
    return b"".join(b">" + line if line.startswith(b"From ") else line
                    for line in text.splitlines(keepends=True))


def end_to_end_options(p):
    """The options of an end-to-end run with a user's faulted moves."""
    p.add_argument("--fault-rate", type=float, default=0.3, help="share of moves with a fault")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--skip-code", type=int, default=0,
                   help="exit with this if the test cannot run here, except under CI")


def cannot_run(program, why, skip_code):
    """End a test that cannot run here: with skip_code outside CI, if one is
    given, and as a failure under CI, where nothing may be skipped."""
    print("%s: cannot run: %s" % (program, why))
    ci = os.environ.get("CI", "")
    sys.exit(skip_code if skip_code and ci in ("", "false") else 1)


def as_user(user):
    """The command prefix that runs a command as user (uid, gid), with its
    groups and nothing of root's."""
    return ["setpriv", "--reuid=%d" % user.uid, "--regid=%d" % user.gid, "--init-groups", "--"]


def sh(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


class Postfix:
    """The system's Postfix, configured for local delivery only for the
    length of the run, and put back as it was afterwards."""

    SETTINGS = {
        "inet_interfaces": "loopback-only",
        "default_transport": "error",
        "relay_transport": "error",
        "mailbox_command": "",
        "home_mailbox": "",
        "mail_spool_directory": "/var/mail",
        "mailbox_delivery_lock": "fcntl, dotlock",
        "maillog_file": LOG,
        "mydestination": "localhost, $myhostname",
    }

    def __init__(self, work):
        self.saved = {}
        for path in (MAIN_CF, MASTER_CF):
            self.saved[path] = os.path.join(work, os.path.basename(path))
            shutil.copy2(path, self.saved[path])
        sh("postconf", "-e", *("%s=%s" % kv for kv in self.SETTINGS.items()))
        # No listener on the network at all.
        sh("postconf", "-M#", "smtp/inet", check=False)
        if os.path.exists(LOG):
            os.truncate(LOG, 0)
        sh("newaliases")
        sh("postfix", "check")
        sh("postfix", "start")

    def queue_empty(self):
        return sh("postqueue", "-j", check=False).stdout.strip() == b""

    def flush(self):
        sh("postqueue", "-f", check=False)

    def stop(self):
        sh("postfix", "stop", check=False)
        for path, copy in self.saved.items():
            shutil.copy2(copy, path)

    def log_report(self):
        """From Postfix's log: deliveries to the mailbox, how many of them
        waited a second or more in local(8) (where its lock retries fall),
        the longest they took, deferrals and lock errors."""
        report = {"sent": 0, "delayed": 0, "longest": 0.0, "deferred": 0, "lock_errors": []}
        try:
            with open(LOG, errors="replace") as f:
                for line in f:
                    if "status=deferred" in line:
                        report["deferred"] += 1
                    if re.search(r"\block", line) and re.search(r"unable|error|warning|fatal", line):
                        report["lock_errors"].append(line.strip())
                    m = re.search(r"delay=([\d.]+), delays=[\d.]+/[\d.]+/[\d.]+/([\d.]+),.*status=sent", line)
                    if m:
                        report["sent"] += 1
                        report["longest"] = max(report["longest"], float(m.group(1)))
                        if float(m.group(2)) >= 1.0:
                            report["delayed"] += 1
        except FileNotFoundError:
            pass
        return report


def accounts(*cmd):
    """useradd or userdel, tried again while another test holds the lock on
    /etc/passwd or /etc/group."""
    for _ in range(50):
        p = sh(*cmd, check=False)
        if p.returncode == 0:
            return
        if b"lock" not in p.stdout:
            break
        time.sleep(0.1)
    raise RuntimeError("%s: %r" % (" ".join(cmd), p.stdout))


class User:
    """An ordinary user with a home of its own and a mailbox in /var/mail
    owned by it and group mail, as Debian sets it up."""

    def __init__(self, work):
        sh("userdel", USER, check=False)
        self.home = os.path.join(work, "home")
        accounts("useradd", "-M", "-U", "-d", self.home, "-s", "/usr/sbin/nologin", USER)
        pw = pwd.getpwnam(USER)
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        os.mkdir(self.home, 0o700)
        os.chown(self.home, self.uid, self.gid)
        self.spool = "/var/mail/" + USER
        for p in (self.spool, self.spool + ".lock"):
            if os.path.exists(p):
                os.unlink(p)
        fd = os.open(self.spool, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o660)
        os.close(fd)
        os.chown(self.spool, self.uid, shutil._get_gid("mail"))
        os.chmod(self.spool, 0o660)

    def remove(self):
        accounts("userdel", USER)
        for p in (self.spool, self.spool + ".lock"):
            if os.path.exists(p):
                os.unlink(p)


def submit(numbers, errors, pause=0.0):
    """Each message by its own sendmail process, about pause apart."""
    for n in numbers:
        p = subprocess.run(["/usr/sbin/sendmail", "-i", USER], input=message(n),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            errors.append("sendmail for %d: %d %r" % (n, p.returncode, p.stdout))
        time.sleep(random.uniform(0, 2 * pause))


class Mover:
    """Runs spoolhaul as the user into fresh outputs in the user's home."""

    FAULTS = ("fsize-ignored", "fsize-default", "kill", "stop")

    def __init__(self, args, user, binary):
        self.args, self.user, self.binary = args, user, binary
        self.moves = 0
        self.outputs = []        # (path, whether the worker was killed)
        self.faulted = collections.Counter()
        self.errors = []

    def move(self, fault=None):
        self.moves += 1
        out = os.path.join(self.user.home, "out.%d" % self.moves)
        cmd = as_user(self.user) + [self.binary, self.user.spool, out]
        preexec = None
        if fault and fault.startswith("fsize"):
            preexec = file_size_limit(random.randint(0, 60000),
                                      signal.SIG_IGN if fault == "fsize-ignored" else signal.SIG_DFL)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, preexec_fn=preexec)
        sent = None
        if fault == "kill":
            worker = find_worker(proc)
            if worker:
                time.sleep(random.uniform(0, 0.008))
                try:
                    os.kill(worker, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        elif fault == "stop":
            sent = send_stop_signal(proc)
        text, _ = proc.communicate()
        if proc.returncode == 0 and text == b"":
            self.outputs.append((out, fault == "kill"))
        elif proc.returncode == 1 and fault:
            # The spool keeps the mail; a careful caller deletes whatever
            # the failed move left, unread.
            self.faulted[fault] += 1
            if fault.startswith("fsize") and (os.path.exists(out) or not text.startswith(b"spoolhaul: ")):
                self.errors.append("%s: output left behind or no message: %r" % (fault, text))
            if os.path.exists(out):
                os.unlink(out)
        elif sent is not None and proc.returncode == -sent and not os.path.exists(out):
            # Ended by the signal before spoolhaul could catch it.
            self.faulted[fault] += 1
        else:
            self.errors.append("move %d (%s): status %d, %r" % (self.moves, fault, proc.returncode, text))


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


def parse(path):
    """The messages of an mbox file: (sequence number, bytes from our first
    header on, bytes of Postfix's own headers before it)."""
    found = []
    box = mailbox.mbox(path, create=False)
    for key in box.keys():
        data = box.get_bytes(key)
        m = SEQ.search(data)
        if not m:
            found.append((None, data, b""))
            continue
        found.append((int(m.group(1)), data[m.start():], data[:m.start()]))
    box.close()
    return found


def wait_for_queue(postfix, deadline):
    while time.monotonic() < deadline:
        if postfix.queue_empty():
            return True
        postfix.flush()
        time.sleep(0.5)
    return False


def control(postfix, user, numbers):
    """Postfix alone, no mover: what it delivers of each message must be
    what as_postfix_delivers() says, so that only spoolhaul is judged."""
    errors = []
    submit(numbers, errors)
    if errors or not wait_for_queue(postfix, time.monotonic() + 60):
        return ["control batch not delivered: %s" % errors]
    found = parse(user.spool)
    problems = []
    if sorted(n for n, _, _ in found) != sorted(numbers):
        problems.append("control batch: delivered %s" % sorted(n for n, _, _ in found))
    for n, data, _ in found:
        if n is not None and data != as_postfix_delivers(message(n)):
            problems.append("control message %d: Postfix delivered %r, expected %r"
                            % (n, data[:300], as_postfix_delivers(message(n))[:300]))
    os.truncate(user.spool, 0)
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--spoolhaul", default=os.path.join(here, "..", "build", "spoolhaul"),
                   help="the mover to run as the user")
    p.add_argument("--messages", type=int, default=1000, help="how many messages Postfix delivers")
    p.add_argument("--senders", type=int, default=4, help="processes that submit at once")
    p.add_argument("--seconds", type=float, default=30, help="over how long the messages are submitted")
    end_to_end_options(p)
    args = p.parse_args()

    if os.geteuid() != 0:
        cannot_run("postfix", "needs root, to create a user and run Postfix", args.skip_code)
    for tool in ("/usr/sbin/postfix", "/usr/sbin/sendmail", "/usr/sbin/useradd", "/usr/bin/setpriv"):
        if not os.path.exists(tool):
            cannot_run("postfix", "%s is not installed (.ci/run installs Postfix)" % tool, args.skip_code)
    if sh("postfix", "status", check=False).returncode == 0:
        cannot_run("postfix", "Postfix is running already; this test starts and stops its own", args.skip_code)

    work = tempfile.mkdtemp(prefix="spoolhaul-postfix.")
    os.chmod(work, 0o755)
    # A copy the user can reach wherever the build is.
    binary = os.path.join(work, "spoolhaul")
    shutil.copy(os.path.abspath(args.spoolhaul), binary)
    os.chmod(binary, 0o755)

    user = User(work)
    postfix = Postfix(work)
    try:
        return run(args, work, user, postfix, binary)
    finally:
        postfix.stop()
        user.remove()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def run(args, work, user, postfix, binary):
    start = time.monotonic()
    problems = control(postfix, user, list(range(100000, 100012)))
    if problems:
        for line in problems:
            print(line)
        print("FAIL")
        return 1

    numbers = list(range(args.messages))
    random.shuffle(numbers)
    errors = []
    # The submission is spread over about --seconds.
    pause = args.seconds / max(1, args.messages // args.senders)
    senders = [threading.Thread(target=submit, args=(numbers[i::args.senders], errors, pause))
               for i in range(args.senders)]
    for t in senders:
        t.start()

    mover = Mover(args, user, binary)
    hard_stop = time.monotonic() + args.seconds * 3 + 120
    last_flush = time.monotonic()
    while any(t.is_alive() for t in senders) or not postfix.queue_empty():
        if time.monotonic() > hard_stop:
            print("postfix: delivery did not finish in time")
            break
        if time.monotonic() - last_flush > 5:
            postfix.flush()  # deferred deliveries: retry now, not in minutes
            last_flush = time.monotonic()
        move_when_mail(mover, user.spool, args.fault_rate, 0.01)
    for t in senders:
        t.join()
    mover.move()  # the last, clean move once Postfix has delivered all

    # Every message in every output that was reported complete, and in the
    # spool: exactly once, as Postfix delivered it.
    places = collections.defaultdict(list)
    altered, unparsable = [], []
    sources = mover.outputs + [(user.spool, False)]
    for index, (path, killed) in enumerate(sources):
        if not os.path.exists(path):
            continue
        for n, data, _ in parse(path):
            if n is None:
                unparsable.append(path)
                continue
            places[n].append((index, killed))
            if data != as_postfix_delivers(message(n)):
                altered.append(n)
    lost = sorted(set(numbers) - set(places))
    unexpected = sorted(set(places) - set(numbers))
    duplicated, twice_after_kill = [], []
    for n, where in places.items():
        if len(where) > 1:
            # The one duplicate the program allows: its worker killed after
            # the output was complete and before the spool was emptied.
            if len(where) == 2 and where[0][1]:
                twice_after_kill.append(n)
            else:
                duplicated.append(n)
    log = postfix.log_report()

    print("spoolhaul with Postfix %s: %d messages from %d senders over %g s, %.0f s in all"
          % (sh("postconf", "-h", "mail_version").stdout.decode().strip(), args.messages, args.senders,
             args.seconds, time.monotonic() - start))
    print("moves:                %d (%d reported 0; faults that failed a move: %s)"
          % (mover.moves, len(mover.outputs), ", ".join("%s %d" % (f, mover.faulted[f]) for f in Mover.FAULTS)))
    for what, items in (("lost", lost), ("duplicated", duplicated), ("altered", altered),
                        ("unexpected", unexpected)):
        print("messages %-12s %d" % (what + ":", len(items)))
    if twice_after_kill:
        print("handed out twice after a kill at the commit point: %d" % len(twice_after_kill))
    print("Postfix deliveries:   %d, of which %d waited 1 s or more for the mailbox; %d deferred"
          % (log["sent"], log["delayed"], log["deferred"]))
    print("longest delivery:     %.2f s (Postfix's delay=)" % log["longest"])
    print("lock errors in Postfix's log: %d" % len(log["lock_errors"]))
    for line in log["lock_errors"][:5]:
        print("  " + line)
    problems = [("lost", lost), ("duplicated", duplicated), ("altered", altered),
                ("unexpected", unexpected), ("unparsable", unparsable)]
    for what, items in problems:
        if items:
            print("%s: %s" % (what, " ".join(map(str, items[:20]))))
    for e in errors + mover.errors:
        print("error: %s" % e)
    ok = not any(items for _, items in problems) and not errors and not mover.errors
    if not ok:
        args.keep = True
        print("work directory: %s" % work)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
