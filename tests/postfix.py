#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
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
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import run as sh  # noqa: E402

SEQ = re.compile(rb"^X-Sequence: (\d+)$", re.M)
USER = "shpostfix%d" % os.getpid()  # one a run, so that two runs keep apart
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
        sh(["postconf", "-e", *("%s=%s" % kv for kv in self.SETTINGS.items())])
        # No listener on the network at all.
        sh(["postconf", "-M#", "smtp/inet"], check=False)
        if os.path.exists(LOG):
            os.truncate(LOG, 0)
        sh(["newaliases"])
        sh(["postfix", "check"])
        sh(["postfix", "start"])

    def queue_empty(self):
        return sh(["postqueue", "-j"], check=False).stdout.strip() == b""

    def flush(self):
        sh(["postqueue", "-f"], check=False)

    def stop(self):
        sh(["postfix", "stop"], check=False)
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


class MailUser(e2e.User):
    """An ordinary user with a home of its own and a mailbox in /var/mail
    owned by it and group mail, as Debian sets it up."""

    def __init__(self, work):
        self.home = os.path.join(work, "home")
        super().__init__(USER, self.home)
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
        super().remove()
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


# The faults of a user's moves.
FAULTS = ("fsize-ignored", "fsize-default", "kill", "stop")


def sequence(data):
    """A delivered message's number and its bytes from our first header on,
    after Postfix's own; (None, data) for one without a number."""
    m = SEQ.search(data)
    return (int(m.group(1)), data[m.start():]) if m else (None, data)


def intact(n, data):
    return sequence(data)[1] == as_postfix_delivers(message(n))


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
    found = [sequence(data) for data in e2e.messages_in(user.spool) or []]
    problems = []
    if sorted(n for n, _ in found if n is not None) != sorted(numbers):
        problems.append("control batch: delivered %s" % sorted(n for n, _ in found if n is not None))
    for n, data in found:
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
    e2e.end_to_end_options(p)
    p.add_argument("--lockless", action="store_true", help=e2e.LOCKLESS_HELP)
    args = p.parse_args()

    if os.geteuid() != 0:
        e2e.cannot_run("postfix", "needs root, to create a user and run Postfix", args.skip_code)
    for tool in ("/usr/sbin/postfix", "/usr/sbin/sendmail", "/usr/sbin/useradd", "/usr/bin/setpriv"):
        if not os.path.exists(tool):
            e2e.cannot_run("postfix", "%s is not installed (.ci/run installs Postfix)" % tool, args.skip_code)
    if sh(["postfix", "status"], check=False).returncode == 0:
        e2e.cannot_run("postfix", "Postfix is running already; this test starts and stops its own", args.skip_code)

    work = e2e.work_dir("postfix")
    os.chmod(work, 0o755)
    binary = e2e.lockless_mover(work) if args.lockless else e2e.reachable_copy(args.spoolhaul, work)

    user = MailUser(work)
    postfix = Postfix(work)
    try:
        return run(args, work, user, postfix, binary)
    finally:
        postfix.stop()
        e2e.end_descendants()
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

    mover = e2e.Mover(binary, user.spool, user.home, () if args.lockless else FAULTS, prefix=user.prefix())
    hard_stop = time.monotonic() + args.seconds * 3 + 120
    last_flush = time.monotonic()
    while any(t.is_alive() for t in senders) or not postfix.queue_empty():
        if time.monotonic() > hard_stop:
            print("postfix: delivery did not finish in time")
            break
        if time.monotonic() - last_flush > 5:
            postfix.flush()  # deferred deliveries: retry now, not in minutes
            last_flush = time.monotonic()
        mover.move_when_mail(args.fault_rate, 0.01)
    for t in senders:
        t.join()
    mover.move()  # the last, clean move once Postfix has delivered all

    # Every message in every output that was reported complete, and in the
    # spool: exactly once, as Postfix delivered it.
    result = e2e.check(mover.outputs + [(user.spool, False)], lambda data: sequence(data)[0], intact, numbers)
    log = postfix.log_report()

    print("%s with Postfix %s: %d messages from %d senders over %g s, %.0f s in all"
          % ("a lockless mover" if args.lockless else "spoolhaul",
             sh(["postconf", "-h", "mail_version"]).stdout.decode().strip(), args.messages, args.senders,
             args.seconds, time.monotonic() - start))
    print("moves:                %d (%d reported 0; faults that failed a move: %s)"
          % (mover.moves, len(mover.outputs), mover.faults_line()))
    for what in ("lost", "duplicated", "altered", "unexpected"):
        print("messages %-12s %d" % (what + ":", len(result[what])))
    if result["twice after a kill"]:
        print("handed out twice after a kill at the commit point: %d" % len(result["twice after a kill"]))
    print("Postfix deliveries:   %d, of which %d waited 1 s or more for the mailbox; %d deferred"
          % (log["sent"], log["delayed"], log["deferred"]))
    print("longest delivery:     %.2f s (Postfix's delay=)" % log["longest"])
    print("lock errors in Postfix's log: %d" % len(log["lock_errors"]))
    for line in log["lock_errors"][:5]:
        print("  " + line)
    problems = [k for k in e2e.PROBLEMS if result[k]]
    for k in problems:
        print("%s: %s" % (k, " ".join(map(str, result[k][:20]))))
    for e in errors + mover.errors:
        print("error: %s" % e)
    if args.lockless:
        ok = bool(result["lost"]) and not errors
    else:
        ok = not problems and not errors and not mover.errors
    if not ok:
        args.keep = True
        print("work directory: %s" % work)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
