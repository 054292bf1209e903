#!/bin/sh
# SPDX-License-Identifier: ISC
# contrib/spoolhaul-pickup as a mail reader runs it: twice in one shell
# under Debian's umask 022, then with no spool at all.  Every message must
# arrive once in the mbox, which is the user's alone; nothing else is left
# beside it.  With spoolhaul killed, the new file is kept and named.
# usage: pickup_test.sh PICKUP SPOOLHAUL_DIR
set -u
pickup=$1 bindir=$2
dir=$(mktemp -d /tmp/spoolhaul-pickup.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/home" "$dir/mail" "$dir/fake"
spool=$dir/mail/user mbox=$dir/home/mbox
fail() { echo "FAIL: $*"; exit 1; }
msg() { printf 'From a@example Thu Jan  1 00:00:00 2026\nMessage-Id: <%s@t>\n\nbody %s\n\n' "$1" "$1"; }

umask 022
PATH=$bindir:$PATH
msg one >"$spool"; msg two >>"$spool"
sh "$pickup" "$spool" "$mbox" || fail "first pickup: status $?"
msg three >>"$spool"
sh "$pickup" "$spool" "$mbox" || fail "second pickup: status $?"
rm "$spool"
sh "$pickup" "$spool" "$mbox" || fail "a missing spool: status $?"
for id in one two three; do
	n=$(grep -c "^Message-Id: <$id@t>" "$mbox")
	[ "$n" = 1 ] || fail "message $id in the mbox $n times"
done
[ "$(stat -c %a "$mbox")" = 600 ] || fail "the mbox is mode $(stat -c %a "$mbox")"
[ "$(ls -A "$dir/home")" = mbox ] || fail "left beside the mbox: $(ls -A "$dir/home")"

# spoolhaul killed once its output holds the mail.
cat >"$dir/fake/spoolhaul" <<'FAKE'
#!/bin/sh
cat "$1" >"$2" && kill -KILL $$
FAKE
chmod +x "$dir/fake/spoolhaul"
msg four >"$spool"
PATH=$dir/fake:$PATH sh "$pickup" "$spool" "$mbox" 2>"$dir/err" && fail "a killed spoolhaul gave status 0"
kept=$(sed -n 's/.*may be in \([^ ]*\) alone.*/\1/p' "$dir/err")
[ -n "$kept" ] && grep -q "^Message-Id: <four@t>" "$kept" || fail "the output of a killed spoolhaul is not kept and named: $(cat "$dir/err")"
grep -q "four@t" "$mbox" && fail "a killed move's mail appended"
echo "pickup: three messages once each, mode 600, nothing left; a killed move kept and named"
