#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Real mail readers read the Maildir that spoolhaul-pickup makes: notmuch
(`notmuch new`), neomutt (under a pseudo-terminal, piping every message
out) and Dovecot's IMAP server (preauthenticated, as an ordinary user when
run as root).  Two pickups deliver the mail, and between them a reader
moves the first ten to cur/ and flags them seen.  Each reader must find
every message once, by its Message-Id, and exactly the ten as seen.

usage: readers.py --pickup PATH --spoolhaul-dir DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import msg  # noqa: E402

ID = re.compile(rb"^Message-Id: <([^>@\r\n]+)@e2e>", re.M | re.I)
NOBODY = 65534


def sent_mail(n):
    """n messages of several sizes, one with a quoted From line, one of
    8-bit text with CRLF line ends."""
    mail = []
    for i in range(n):
        m = msg("m%d" % i, size=(i * 997) % 20000).replace(
            b"\nMessage-Id:", b"\nFrom: A <a@example.org>\nTo: u@example.org\nSubject: m%d\n"
            b"Date: Thu, 01 Jan 2026 00:00:00 +0000\nMessage-Id:" % i, 1)
        if i == 3:
            m = m.replace(b"\n\n", b"\n\n>From the spool, quoted\n", 1)
        if i == 4:
            m = m.replace(b"line\n", b"l\xc3\xa9ne\r\n")
        mail.append(m)
    return mail


def ids_of(data):
    return [m.decode() for m in ID.findall(data)]


def notmuch(maildir, work):
    """(ids, seen)"""
    config = os.path.join(work, "notmuch-config")
    with open(config, "w") as f:
        f.write("[database]\npath=%s\n[maildir]\nsynchronize_flags=true\n" % maildir)
    env = dict(os.environ, NOTMUCH_CONFIG=config, HOME=work)
    e2e.run(["notmuch", "new", "--quiet"], env=env)
    found = e2e.run(["notmuch", "search", "--output=messages", "--format=text", "*"], env=env).stdout.decode()
    ids = [line[len("id:"):].split("@")[0] for line in found.split()]
    unread = e2e.run(["notmuch", "count", "tag:unread"], env=env).stdout.decode().strip()
    total = int(e2e.run(["notmuch", "count", "*"], env=env).stdout.decode().strip())
    return ids, total - int(unread)


def neomutt(maildir, work):
    """(ids, seen): every message piped to a file, then the read ones."""
    rc = os.path.join(work, "neomuttrc")
    with open(rc, "w") as f:
        f.write("set pipe_split=yes\nset wait_key=no\nset quit=yes\nset mbox_type=Maildir\n"
                "set folder=%s\nset spoolfile=%s\nset header_cache=\"\"\nset move=no\nset mark_old=no\n"
                % (work, maildir))
    found = {}
    for pattern in ("~A", "~R"):
        out = os.path.join(work, "piped" + pattern[1])
        keys = "<tag-pattern>%s<enter><tag-prefix><pipe-entry>cat >> %s<enter><quit>" % (pattern, out)
        cmd = "neomutt -n -F %s -f %s/ -e 'push \"%s\"'" % (rc, maildir, keys)
        e2e.run(["timeout", "60", "script", "-qec", cmd, "/dev/null"], env=dict(os.environ, TERM="xterm", HOME=work))
        with open(out, "rb") as f:
            found[pattern] = ids_of(f.read())
    return found["~A"], len(found["~R"])


def dovecot(maildir, work):
    """(ids, seen): SELECT INBOX and FETCH every message's flags and
    Message-Id.  Dovecot serves no mail to root: as root, a copy of the
    Maildir is given to nobody, who runs it."""
    uid, gid, prefix = os.getuid(), os.getgid(), []
    home = os.path.join(work, "dovecot")
    os.mkdir(home, 0o755)
    box = os.path.join(home, "Maildir")
    shutil.copytree(maildir, box, symlinks=True)
    if uid == 0:
        uid = gid = NOBODY
        for path in e2e.tree(home) | {home}:
            os.chown(path, uid, gid)
        prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"]
    conf = os.path.join(home, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("mail_location = maildir:%s\nlog_path = /dev/stderr\nmail_uid = %d\nmail_gid = %d\n"
                "first_valid_uid = %d\nfirst_valid_gid = %d\n" % (box, uid, gid, uid, gid))
    talk = b"a SELECT INBOX\r\nb FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\nc LOGOUT\r\n"
    r = subprocess.run(prefix + ["env", "-i", "USER=reader", "HOME=" + home, "PATH=/usr/bin:/bin",
                                 "/usr/lib/dovecot/imap", "-c", conf],
                       input=talk, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    out = r.stdout
    if b"b OK" not in out:
        raise RuntimeError("dovecot: %r" % out[-500:])
    seen = len(re.findall(rb"^\* \d+ FETCH \(FLAGS \([^)]*\\Seen", out, re.M))
    return ids_of(out), seen


READERS = {
    "notmuch": (notmuch, "notmuch"),
    "neomutt": (neomutt, "neomutt"),
    "dovecot": (dovecot, "/usr/lib/dovecot/imap"),
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pickup", required=True)
    p.add_argument("--spoolhaul-dir", required=True)
    p.add_argument("--messages", type=int, default=60)
    args = p.parse_args()
    missing = [prog for _, prog in READERS.values() if shutil.which(prog) is None] + \
        [t for t in ("script", "setpriv") if shutil.which(t) is None]
    if missing:
        e2e.cannot_run("readers", "missing: " + " ".join(missing), 77)
    e2e.stop_on_signals()
    work = e2e.work_dir("readers")
    os.chmod(work, 0o711)  # for Dovecot's user
    problems = []
    try:
        spool, maildir = os.path.join(work, "spool"), os.path.join(work, "Maildir")
        mail = sent_mail(args.messages)
        env = dict(os.environ, PATH=args.spoolhaul_dir + ":/usr/bin:/bin")
        half = len(mail) // 2
        for first, part in ((True, mail[:half]), (False, mail[half:])):
            with open(spool, "ab") as f:
                f.write(b"".join(part))
            r = e2e.run([args.pickup, spool, maildir + "/"], check=False, env=env)
            if r.returncode != 0:
                problems.append("pickup: status %d: %s" % (r.returncode, r.stdout.decode()))
            new = os.path.join(maildir, "new")
            for name in sorted(os.listdir(new))[:10 if first else 0]:
                os.rename(os.path.join(new, name), os.path.join(maildir, "cur", name + ":2,S"))
        want = ["m%d" % i for i in range(len(mail))]
        for name, (read, _) in READERS.items():
            place = os.path.join(work, name)
            os.mkdir(place)
            copy = os.path.join(place, "Maildir")
            shutil.copytree(maildir, copy, symlinks=True)
            ids, seen = read(copy, place)
            twice = sorted({i for i in ids if ids.count(i) > 1})
            missing = [i for i in want if i not in ids]
            e2e.log("%-8s %d messages, %d seen" % (name, len(ids), seen))
            if missing or twice or len(ids) != len(want) or seen != 10:
                problems.append("%s: %d found, missing %s, twice %s, %d seen (10 flagged)" %
                                (name, len(ids), missing[:5], twice[:5], seen))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(e2e.verdict(problems))


if __name__ == "__main__":
    main()
