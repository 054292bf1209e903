// SPDX-License-Identifier: ISC
/*
 * spoolhaul - move a mail spool into a new file, under a lock.
 *
 * usage: spoolhaul INBOX OUTPUT
 *
 * The contents of INBOX are copied byte for byte into OUTPUT, which must
 * not exist yet, and INBOX is then emptied.  From before the first read
 * until after it has been emptied INBOX is held under the locks that mail
 * software shares: the POSIX record lock, flock(2) on local file systems,
 * and the dot-lock, which we make where we may and look for where we may
 * not.  Mail that a delivery agent appends under any of them is either in
 * OUTPUT or still in INBOX, and never lost.
 *
 * The invoking user's rights to both paths are checked first, with the
 * real IDs.  The work is then done by a child that opens everything with
 * the real IDs, takes a set-gid group up only to make and remove the
 * dot-lock, and dies with its parent; the parent waits, passes a stop
 * signal on to it, and turns its outcome into the exit status.  Status 0:
 * OUTPUT is complete and on disk, and the spool has been emptied.  Status
 * 1: the spool keeps every byte it had.  Every failure found prints one
 * line on standard output, once the locks are given up; a line with
 * status 0 tells that emptying the spool, or flushing it emptied, failed
 * after OUTPUT had become the one sure copy of the mail, which may then
 * come back into the spool and be handed out twice, but is never lost.
 */

#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <unistd.h>

namespace {

/* ---- Messages and failure ---- */

const char prefix[] = "spoolhaul: ";

/* The length of the UTF-8 character that p begins, if it is a valid one
 * of more than one byte; else 0. */
size_t
utf8_length(const unsigned char *p)
{
	size_t len = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 ? 2 : 0;
	uint32_t c = p[0] & (0x7fu >> len);

	if (len == 0 || p[0] > 0xf4)
		return 0;
	for (size_t i = 1; i < len; i++) {
		if ((p[i] & 0xc0) != 0x80)
			return 0;
		c = c << 6 | (p[i] & 0x3fu);
	}
	/* Overlong forms, surrogates and what lies past U+10FFFF. */
	if ((len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
	    (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
		return 0;
	return len;
}

/* Put name out as given, but for control characters, which are written
 * as \ooo a byte: C0 and DEL, the C1 controls U+0080 to U+009F, and a
 * byte 0x80 to 0x9f that is no part of a valid UTF-8 character, which a
 * terminal of a single-byte set takes for one.  A newline in a path must
 * not make two lines of one message, nor an escape sequence reach a
 * terminal; printable UTF-8 stays readable. */
void
put_name(const char *name)
{
	const auto *p = reinterpret_cast<const unsigned char *>(name);

	while (*p != '\0') {
		size_t len = utf8_length(p);
		bool c1 = len == 2 && p[0] == 0xc2 && p[1] < 0xa0;

		if (len == 0)
			len = 1;
		for (size_t i = 0; i < len; i++, p++) {
			if (*p < 0x20 || *p == 0x7f || c1 ||
			    (len == 1 && *p >= 0x80 && *p < 0xa0))
				(void)printf("\\%03o", *p);
			else
				(void)putchar(*p);
		}
	}
}

/* Print one message line: text, then " for " and name if there is one.
 * Paths and other outside text are always names, never part of the
 * text.  A failed write to standard output is not detected: the exit
 * status still tells the outcome. */
void
error(const char *text, const char *name)
{
	(void)fputs(prefix, stdout);
	(void)fputs(text, stdout);
	if (name != nullptr) {
		(void)fputs(" for ", stdout);
		put_name(name);
	}
	(void)putchar('\n');
}

/* The status with which a process that must stop at once, without a
 * word of its own, ends: 1 until the worker commits, 0 from then on
 * (see commit()), and in the parent what it is about to exit with. */
volatile sig_atomic_t failure_status = 1;

/* Whether a and b describe the same file. */
bool
same_file(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* Whether name in dir is still the file that made describes, owner and
 * all: another may have put a file of theirs in its place (a breaker of
 * stale locks, or a user who may write the directory). */
bool
leads_to(int dir, const char *name, const struct stat *made)
{
	struct stat st;

	return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    same_file(&st, made) && st.st_uid == made->st_uid;
}

/* Remove name in dir if it is still the file that we made.  Made of
 * system calls alone, for the stop signals' handler.  Nothing is left to
 * do on a failure. */
void
unlink_made(int dir, const char *name, const struct stat *made)
{
	if (leads_to(dir, name, made))
		(void)unlinkat(dir, name, 0);
}

/* The stages of the files that the worker makes beside the spool. */
enum : sig_atomic_t {
	made_nothing, /* or all of it removed again */
	made_names, /* the names below are chosen; nothing made yet */
	made_pidfile, /* the pid file exists: dev and ino are its own */
	made_lock, /* the dot-lock stands: a second name of that file */
};

/*
 * The output, by what the worker recorded as it created it in output_dir:
 * its name there and its identity; armed while a failure must remove it,
 * from its creation to the commit, and again from a failed truncation
 * that withdraws the move.
 */
struct output_record {
	char base[NAME_MAX + 1];
	struct stat made;
	volatile sig_atomic_t armed;
};

/*
 * A dot-lock of ours and the pid file it is made from, in one directory
 * beside the spool: that directory's path and identity, the two names,
 * the pid file's identity once made, and the stage; and, in the worker
 * alone, a descriptor of the directory while the stage is past
 * made_nothing, else -1.
 */
struct dotlock_record {
	char dir[PATH_MAX];
	struct stat dir_st;
	char pidfile[NAME_MAX + 1], lock[NAME_MAX + 1];
	struct stat st;
	volatile sig_atomic_t stage;
	int fd;
};

/* Where the spool's dot-lock belongs: beside its real name, and beside
 * the name given where that is a symbolic link (see find_places()). */
const int real_name = 0, given_name = 1, lock_places = 2;

/*
 * What a failure of the worker undoes, each recorded as it comes to exist
 * (see worker()), in a page that the worker shares with the parent: the
 * output, and the files that the worker makes beside the spool.  So the
 * parent keeps the dot-locks fresh while the move runs, and removes what a
 * killed worker left, by what was recorded when it was made, never by
 * resolving a name again.  The worker writes the names before it creates
 * anything and the stage last, with signals held off.
 */
struct made_record {
	struct output_record output;
	dotlock_record beside[lock_places];
	/* The file system's clock less ours, from a pid file just made. */
	time_t clock_skew;
};
made_record *made;

/* The directory that holds the output, opened before the split, so that
 * the parent removes a killed worker's output through it, whatever its
 * path leads to by then (see open_output_directory()); and whether it
 * can be flushed. */
int output_dir = -1;
bool output_flushable;

/* The output removed, if a failure must remove it.  Made of system calls
 * alone, for the stop signals' handler. */
void
remove_output()
{
	if (made == nullptr || made->output.armed == 0)
		return;
	unlink_made(output_dir, made->output.base, &made->output.made);
	made->output.armed = 0;
}

/* The spool while the worker holds its locks: the descriptor (else -1),
 * whether its file system may serve its attributes from a cache (see
 * may_cache_attributes()), and what fstat() told once the kernel locks
 * were ours.  Each is asked once a try of the lock loop. */
struct locked_spool {
	int fd = -1;
	bool remote = false;
	struct stat st = {};
};
locked_spool locked;

/* The real group ID, and the group of a set-group-ID installation, which
 * is kept as the saved set-group-ID for the dot-lock alone (see
 * keep_group()); the same as the real one otherwise. */
gid_t real_gid;
gid_t dotlock_group;

/*
 * A group that cannot be put down again leaves nothing safe to do but to
 * stop, at once, with system calls alone (it may come in a signal
 * handler): what the worker made is removed while the group is still
 * there to do it, the kernel locks go, one line is written, and the
 * process ends with failure_status.
 */
[[noreturn]] void
group_stuck()
{
	const char *text = strerrordesc_np(errno);

	remove_output();
	for (int i = 0; made != nullptr && i < lock_places; i++) {
		dotlock_record *r = &made->beside[i];
		if (r->stage == made_lock)
			unlink_made(r->fd, r->lock, &r->st);
		if (r->stage >= made_pidfile)
			unlink_made(r->fd, r->pidfile, &r->st);
	}
	if (locked.fd != -1)
		(void)close(locked.fd);
	(void)!write(1, prefix, sizeof prefix - 1);
	if (text != nullptr)
		(void)!write(1, text, strlen(text));
	(void)!write(1, " for setresgid\n", 15);
	_exit(failure_status);
}

/*
 * The installation's group taken up, and put down again, around the calls
 * that make and remove the dot-lock (see keep_group()).  Not installed
 * set-gid there is nothing to switch.  Made of system calls alone.  A
 * group that cannot be taken up is a dot-lock not made.
 */
bool
take_group()
{
	if (dotlock_group == real_gid)
		return true;
	return setresgid(static_cast<gid_t>(-1), dotlock_group,
		   static_cast<gid_t>(-1)) == 0;
}

void
put_group_down()
{
	if (dotlock_group != real_gid &&
	    setresgid(
		static_cast<gid_t>(-1), real_gid, static_cast<gid_t>(-1)) == -1)
		group_stuck();
}

/* The installation's group given up for good. */
void
give_up_group()
{
	if (dotlock_group != real_gid &&
	    setresgid(real_gid, real_gid, real_gid) == -1)
		group_stuck();
	dotlock_group = real_gid;
}

/* Every signal held off, and let in again: around what a signal handler
 * must find either not done or recorded.  (Neither call can fail with
 * these arguments.) */
sigset_t
hold_signals()
{
	sigset_t all, old;

	(void)sigfillset(&all);
	(void)sigprocmask(SIG_BLOCK, &all, &old);
	return old;
}

void
let_signals_in(const sigset_t *old)
{
	(void)sigprocmask(SIG_SETMASK, old, nullptr);
}

/* Our dot-lock of r removed, if it stands; the pid file it was made from
 * stays, for the next try.  Made of system calls alone, for the stop
 * signals' handler, which removes it too.  The name goes before the stage
 * says so, and only as the file we made: a handler that comes in between
 * finds it gone, or removes it itself, and no signal need be held off. */
void
remove_dotlock_of(dotlock_record *r)
{
	if (r->fd == -1 || r->stage != made_lock)
		return;
	if (take_group()) {
		unlink_made(r->fd, r->lock, &r->st);
		put_group_down();
	}
	r->stage = made_pidfile;
}

/* Every dot-lock of ours removed. */
void
remove_dotlocks()
{
	for (int i = 0; made != nullptr && i < lock_places; i++)
		remove_dotlock_of(&made->beside[i]);
}

/* The pid file of r removed as well, and its directory let go. */
void
remove_pid_file(dotlock_record *r)
{
	if (r->fd == -1)
		return;
	sigset_t old = hold_signals();
	remove_dotlock_of(r);
	if (r->stage == made_pidfile && take_group()) {
		unlink_made(r->fd, r->pidfile, &r->st);
		put_group_down();
	}
	r->stage = made_nothing;
	(void)close(r->fd);
	r->fd = -1;
	let_signals_in(&old);
}

void
remove_pid_files()
{
	for (int i = 0; made != nullptr && i < lock_places; i++)
		remove_pid_file(&made->beside[i]);
}

/* Whether a dot-lock of ours stands. */
bool
dotlocked()
{
	for (int i = 0; i < lock_places; i++)
		if (made->beside[i].stage == made_lock)
			return true;
	return false;
}

/* Give the locks up before anything is printed: standard output may be a
 * full pipe or a terminal that stops background writers, and every
 * delivery would wait as long as we hang there.  A close loses nothing:
 * the one change we make to the spool, the truncation, has been flushed
 * or its failure is what is about to be said.  The dot-lock goes first,
 * then the kernel locks, then the pid file, which holds nobody off, and
 * the installation's group with it, for good. */
void
release_spool()
{
	remove_dotlocks();
	if (locked.fd != -1)
		(void)close(locked.fd);
	locked.fd = -1;
	remove_pid_files();
	give_up_group();
}

/* Undo what is recorded, give the locks up, say text (about name, if
 * there is one) and end with status 1. */
[[noreturn]] void
fatal(const char *text, const char *name)
{
	remove_output();
	release_spool();
	error(text, name);
	exit(1);
}

/* The current error, about name.  The program selects no locale, so the
 * description is the system's untranslated one. */
[[noreturn]] void
pfatal_with_name(const char *name)
{
	fatal(strerror(errno), name);
}

void *
xmalloc(size_t size)
{
	void *p = malloc(size);

	if (p == nullptr)
		fatal("virtual memory exhausted", nullptr);
	return p;
}

/* ---- The caller's setup and signals ---- */

/* The signals with which a user, a terminal or a shutdown stops a
 * program. */
const int stop_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

/* 0 until the split, then the worker's pid, in the parent only. */
volatile sig_atomic_t worker_pid;

/*
 * A stop signal for spoolhaul, sent to it alone or to its process group,
 * must stop the move and still leave a status that tells what became of
 * the spool.  Before the split nothing has been touched: stop with 1.
 * After it, the worker is stopped as if the signal had been sent to it,
 * and the parent goes on waiting to learn how it ended.
 */
void
stop(int sig)
{
	if (worker_pid == 0)
		_exit(1);
	int saved = errno;
	(void)kill(worker_pid, sig);
	errno = saved;
}

/* In the worker a stop signal ends the move there and then, and takes the
 * output and our dot-lock with it: status 1 leaves no copy of mail that
 * the spool still holds.  It is caught rather than left at its default also
 * because a worker that is the first process of a PID namespace (under
 * unshare --pid, say) is spared by the kernel every signal it has no
 * handler for.  The parent's death is told by the same handler (see
 * die_with_parent()). */
void
stop_worker(int)
{
	remove_output();
	remove_pid_files();
	_exit(1);
}

/* The signal with which the kernel tells the worker that its parent has
 * died: one that the program alone owns, caught and never blocked in the
 * worker whatever the caller set, since a caller may ignore or block the
 * stop signals, and those settings are kept. */
const int parent_death_signal = SIGUSR1;

void
own_parent_death_signal()
{
	struct sigaction sa = {};
	sigset_t one;

	sa.sa_handler = stop_worker;
	if (sigfillset(&sa.sa_mask) == -1 ||
	    sigaction(parent_death_signal, &sa, nullptr) == -1 ||
	    sigemptyset(&one) == -1 ||
	    sigaddset(&one, parent_death_signal) == -1 ||
	    sigprocmask(SIG_UNBLOCK, &one, nullptr) == -1)
		pfatal_with_name("signal");
}

/* Every stop signal to handler: stop() in the parent, stop_worker() in
 * the worker.  One that the caller ignores (as nohup and a shell's
 * background jobs do) stays ignored. */
void
set_stop_signals(void (*handler)(int))
{
	for (int sig : stop_signals) {
		struct sigaction sa;

		if (sigaction(sig, nullptr, &sa) == -1)
			pfatal_with_name("signal");
		if (sa.sa_handler == SIG_IGN)
			continue;
		sa.sa_handler = handler;
		sa.sa_flags = SA_RESTART;
		if (sigfillset(&sa.sa_mask) == -1 ||
		    sigaction(sig, &sa, nullptr) == -1)
			pfatal_with_name("signal");
	}
}

/* Held off across the split, until each process has set the stop signals
 * up for its side; returns the mask to go back to. */
sigset_t
block_stop_signals()
{
	sigset_t stops, old;

	if (sigemptyset(&stops) == -1)
		pfatal_with_name("signal");
	for (int sig : stop_signals)
		if (sigaddset(&stops, sig) == -1)
			pfatal_with_name("signal");
	if (sigprocmask(SIG_BLOCK, &stops, &old) == -1)
		pfatal_with_name("signal");
	return old;
}

void
restore_signal_mask(const sigset_t *old)
{
	if (sigprocmask(SIG_SETMASK, old, nullptr) == -1)
		pfatal_with_name("signal");
}

/* Set once the soft limit on CPU time has passed; the worker looks at it
 * between blocks and before it commits, and fails the move. */
volatile sig_atomic_t out_of_cpu_time;

void
note_cpu_limit(int)
{
	out_of_cpu_time = 1;
}

/*
 * What a caller hands us that the promise cannot rest on, set right here,
 * before anything else:
 *  - descriptors 0, 1 or 2 closed: the first file opened would take the
 *    place of one, and the spool could become standard output and receive
 *    our messages.  Each closed one is taken by /dev/null; as they are
 *    checked in order, open() returns the very descriptor that was missing.
 *  - SIGCHLD ignored: the kernel would reap the worker itself, and its
 *    status would never reach the parent.
 *  - SIGPIPE at its default: a reader of standard output that has gone
 *    would end us by that signal, not with status 1.
 *  - SIGXFSZ at its default: a file-size limit would kill the worker in
 *    the middle of the copy, silently and with the partial output left
 *    behind; ignored, the write fails with EFBIG and that is reported.
 *  - SIGXCPU at its default: a CPU-time limit would kill the worker as
 *    silently; caught, it fails the move with a message.  (The hard
 *    limit's SIGKILL stays what it is.)
 *  - SIGHUP, SIGINT, SIGQUIT and SIGTERM at their defaults: a stop
 *    signal would end the parent and leave the worker going; they are
 *    caught, see stop().
 *  - the death of the parent, by SIGKILL even, and a parent that cannot
 *    be seen (the worker as the first process of a PID namespace): see
 *    die_with_parent().  The signal that tells the worker of it, SIGUSR1,
 *    is the program's own, whatever the caller set or blocked: see
 *    own_parent_death_signal().
 *  - a set-id installation: see keep_group().
 *  - a caller that reaps no orphans: the worker is reaped, see wait_for().
 * Other limits make a call fail, which is reported like any failure.  The
 * signal mask is kept: a signal the caller blocked only waits.
 */
void
take_over_from_caller()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		if (open("/dev/null", O_RDWR) == -1)
			pfatal_with_name("/dev/null");
	}
	if (signal(SIGCHLD, SIG_DFL) == SIG_ERR ||
	    signal(SIGPIPE, SIG_IGN) == SIG_ERR ||
	    signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
		pfatal_with_name("signal");
	struct sigaction sa = {};
	sa.sa_handler = note_cpu_limit;
	sa.sa_flags = SA_RESTART;
	if (sigemptyset(&sa.sa_mask) == -1 ||
	    sigaction(SIGXCPU, &sa, nullptr) == -1)
		pfatal_with_name("signal");
	set_stop_signals(stop);
}

/* The directory that holds path: the path cut back to just after its last
 * slash, the slash kept, or "." when it has none.  Freed by the caller. */
char *
output_directory(const char *path)
{
	size_t len = strlen(path);
	/* Room for "." and its terminator even when path is empty. */
	char *dir = static_cast<char *>(xmalloc(len + 2));

	memcpy(dir, path, len + 1);
	while (len > 0 && dir[len - 1] != '/')
		dir[--len] = '\0';
	if (len == 0)
		memcpy(dir, ".", 2);
	return dir;
}

/*
 * Refuse up front, naming the path at fault and before anything is opened,
 * what the invoking user may not do.  access() asks with the real IDs, so
 * an installation set-id still checks the user's own rights.  An existing
 * output that the user may write passes here; the exclusive creation
 * refuses it later.
 */
void
check_access(const char *inname, const char *outname)
{
	if (access(outname, F_OK) == 0 && access(outname, W_OK) == -1)
		pfatal_with_name(outname);

	char *dir = output_directory(outname);
	if (access(dir, W_OK) == -1)
		pfatal_with_name(dir);
	free(dir);

	if (access(inname, R_OK | W_OK) == -1)
		pfatal_with_name(inname);
}

/* ---- Privilege ---- */

/*
 * The effective group becomes the real one in both processes, and a
 * set-group-ID installation's group (mail, which may write the mail
 * directory) is kept as the saved set-group-ID alone.  It is taken up
 * (take_group()) only around the calls that make and remove the dot-lock
 * and the pid file it is made from, relative to a descriptor of the
 * spool's directory, and given up for good (give_up_group()) once the
 * dot-lock is gone, or at once if none is made.  Every other call is made
 * with the real IDs, so the kernel checks every open as the invoking
 * user, even if a path is swapped after the access checks, and so are the
 * parent's touches of the dot-lock, a file that the user owns.  A
 * set-user-ID installation is given up here for good: nothing needs it.
 * This is the one place that states the privilege's window; the others
 * point here.
 */
void
keep_group()
{
	uid_t uid = getuid();

	real_gid = getgid();
	dotlock_group = getegid();
	if (setresgid(real_gid, real_gid, dotlock_group) == -1)
		pfatal_with_name("setresgid");
	if (setresuid(uid, uid, uid) == -1)
		pfatal_with_name("setresuid");
}

/* The worker's end of the report pipe (see main()). */
int report_fd = -1;

/*
 * A worker that outlived the parent would go on moving mail that the
 * caller, who saw the parent end, may believe was never moved.  The
 * kernel sends parent_death_signal when the parent ends: before the
 * commit it stops the move as a stop signal does, dot-lock and all; after
 * it, signals are held off and the move completes.  The kernel forgets
 * the setting at every change of the effective group, so it is made again
 * after each switch of the lock loop.  A parent that ended before it was
 * made has closed the only read end of the report pipe (see main()),
 * which shows as an error on our end; getppid() could not tell, since it
 * gives 0 when the parent lies outside our PID namespace.
 */
void
die_with_parent()
{
	struct pollfd pipe_end = {report_fd, POLLOUT, 0};
	int n;

	if (prctl(PR_SET_PDEATHSIG, parent_death_signal) == -1)
		pfatal_with_name("prctl");
	while ((n = poll(&pipe_end, 1, 0)) == -1 && errno == EINTR)
		continue;
	if (n == -1)
		pfatal_with_name("pipe");
	if ((pipe_end.revents & POLLERR) != 0) {
		remove_output();
		release_spool();
		exit(1);
	}
}

/* ---- The lock loop and the dot-lock ---- */

/* A dot-lock is fresh only while it was modified within this much of the
 * file system's clock.  One older is left over from a writer that died;
 * one dated further ahead carries a clock error or a forged date, and
 * waiting for it would hold the move off for as long as that date says. */
const time_t dotlock_window = 300; /* five minutes */

/* The nap before every new try of the lock loop; a short one after a held
 * flock, so that flock writers handing it on to each other cannot starve
 * the move.  And how long a run of unsure answers in a row may send us
 * round it (see lock_spool()): so many tries, or so much time by the
 * monotonic clock, whichever comes first, since one try may take long on
 * a slow server. */
const struct timespec nap_time = {0, 100000000}; /* 0.1 s */
const struct timespec held_nap = {0, 5000000}; /* 5 ms */
const int unsure_limit = 50;
const time_t unsure_seconds = 5;

/* What one look at the spool's locks found: nothing in our way; a lock
 * that another holds, to wait for; an answer of a state that passes (see
 * lock_spool()); from make_dotlock(), no dot-lock made, or a stale one in
 * the way that we may not remove (see break_stale()); or a file with the
 * dot-lock's name that is no lock (see is_dotlock()). */
enum look { clear, held, unsure, none, stuck, foreign };

/* configfs and fusectl, whose magic no kernel header carries. */
const uint32_t configfs_magic = 0x62656570;
const uint32_t fusectl_magic = 0x65735543;

/* Whether the file open on fd is on a file system of the kernel's own,
 * whose files are no mail: what a read of them gives is made up as it is
 * read, and a truncation may do nothing, so that a move would copy and
 * say that it emptied what it did not. */
bool
on_pseudo_file_system(int fd)
{
	struct statfs sf;

	if (fstatfs(fd, &sf) == -1)
		return false;
	switch (static_cast<uint32_t>(sf.f_type)) {
	case PROC_SUPER_MAGIC:
	case SYSFS_MAGIC:
	case DEBUGFS_MAGIC:
	case TRACEFS_MAGIC:
	case SECURITYFS_MAGIC:
	case CGROUP_SUPER_MAGIC:
	case CGROUP2_SUPER_MAGIC:
	case BPF_FS_MAGIC:
	case PSTOREFS_MAGIC:
	case EFIVARFS_MAGIC:
	case SELINUX_MAGIC:
	case SMACK_MAGIC:
	case BINFMTFS_MAGIC:
	case NSFS_MAGIC:
	case configfs_magic:
	case fusectl_magic:
		return true;
	default:
		return false;
	}
}

/*
 * Open the spool read-write (for the lock and the truncation).  Only a
 * regular file can be moved, and its type is known before it is opened
 * for reading or writing: opening a FIFO releases a writer blocked in its
 * open, whose bytes would then vanish, and reading a device consumes what
 * it reads.  So the name is opened for itself alone (O_PATH) and looked
 * at, and the very file it led to is then opened through /proc; by the
 * name again, its type looked at once more, where /proc is missing.
 * Opened again in the lock loop, a spool that the server has replaced
 * meanwhile (ESTALE) is -1, for an unsure answer.
 */
int
open_spool(const char *inname, bool again)
{
	char proc[32];
	struct stat st;
	int path = open(inname, O_PATH | O_CLOEXEC);
	int fd = -1;

	if (path == -1)
		pfatal_with_name(inname);
	if (fstat(path, &st) == 0) {
		if (S_ISDIR(st.st_mode)) {
			errno = EISDIR;
			pfatal_with_name(inname);
		}
		if (!S_ISREG(st.st_mode))
			fatal("Not a regular file", inname);
		if (on_pseudo_file_system(path))
			fatal("Not a mail spool's file system", inname);
		(void)snprintf(proc, sizeof proc, "/proc/self/fd/%d", path);
		fd = open(proc, O_RDWR | O_NOCTTY);
		if (fd == -1 && errno == ENOENT)
			fd = open(inname, O_RDWR | O_NOCTTY | O_NONBLOCK);
		if (fd == -1)
			pfatal_with_name(inname);
	}
	if (fd == -1 || fstat(fd, &st) == -1) {
		if (errno != ESTALE || !again)
			pfatal_with_name(inname);
		(void)close(path);
		if (fd != -1)
			(void)close(fd);
		errno = ESTALE;
		return -1;
	}
	(void)close(path);
	if (!S_ISREG(st.st_mode))
		fatal("Not a regular file", inname);
	return fd;
}

/*
 * Where the spool's dot-lock belongs.  Beside the name that inname leads
 * to now, every symbolic link followed: a reader that rewrites the spool
 * locks beside the real name, which all of them share.  And where inname
 * is a symbolic link, beside the link's own name too: a writer given that
 * name ($MAIL, say) locks beside it (dotlockfile -m, lockfile-create,
 * procmail's lockfile).  (A hard link has no one real name; see
 * doc/guarantees.md.)  A real name too long to be resolved, or to take
 * ".lock", fails the move: a writer that knows the spool by a shorter name
 * may still lock it there, and a move that cannot look there must not go
 * on.  A link's name too long to take ".lock" can have no lock beside it.
 */
struct place {
	char name[PATH_MAX]; /* the spool's name: the real one, or the link */
	char lock[PATH_MAX]; /* and its dot-lock's */
	char dir[PATH_MAX]; /* the directory of both */
	const char *base; /* the spool's name in dir, in name */
	const char *lock_base; /* the dot-lock's, in lock */
	bool link; /* base is a symbolic link that leads to the spool */
};

/* The place beside path; false where the lock's name would not fit. */
bool
place_beside(const char *path, struct place *at, bool link)
{
	size_t len = strlen(path);

	if (len + sizeof ".lock" > sizeof at->lock)
		return false;
	memcpy(at->name, path, len + 1);
	memcpy(at->lock, path, len);
	memcpy(at->lock + len, ".lock", sizeof ".lock");
	const char *slash = strrchr(at->name, '/');
	size_t base =
	    slash == nullptr ? 0 : static_cast<size_t>(slash - at->name) + 1;
	size_t dir_len = base > 1 ? base - 1 : base;
	memcpy(at->dir, base == 0 ? "." : at->name, base == 0 ? 1 : dir_len);
	at->dir[base == 0 ? 1 : dir_len] = '\0';
	at->base = at->name + base;
	at->lock_base = at->lock + base;
	at->link = link;
	return true;
}

/* The places of inname's dot-lock, in at[real_name] and, for a symbolic
 * link, at[given_name]; how many. */
int
find_places(const char *inname, struct place *at)
{
	char real[PATH_MAX];
	struct stat st;

	if (realpath(inname, real) == nullptr)
		pfatal_with_name(inname);
	if (!place_beside(real, &at[real_name], false)) {
		errno = ENAMETOOLONG;
		pfatal_with_name(inname);
	}
	if (lstat(inname, &st) == 0 && S_ISLNK(st.st_mode) &&
	    place_beside(inname, &at[given_name], true))
		return 2;
	return 1;
}

/* Whether at's name in dir leads to the spool that spool describes: as
 * the file itself, or as the symbolic link that at says it is. */
bool
names_spool(int dir, const struct place *at, const struct stat *spool)
{
	struct stat st;

	return fstatat(dir, at->base, &st,
		   at->link ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
	    same_file(&st, spool);
}

/* Now by the clock of the file system that holds the spool: ours
 * corrected by made->clock_skew, the file system's clock less ours as the
 * pid file just made told it (see make_pid_file()); ours where no file
 * could be made.  A server's clock may be minutes from ours. */
time_t
file_system_now()
{
	return time(nullptr) + made->clock_skew;
}

/* Whether the dot-lock described by st is fresh (see dotlock_window), by
 * the clock of the file system that dated it.  Against that clock, which
 * lies far from either end of time_t, so that no sum can overflow whatever
 * date the file carries. */
bool
fresh(const struct stat *st)
{
	time_t now = file_system_now();

	return st->st_mtime > now - dotlock_window &&
	    st->st_mtime < now + dotlock_window;
}

/* Our dot-lock's times set to now by the file system's clock, given as
 * times: a call that lets the system take "now" may take it from a clock
 * of the caller's that is minutes off, and date the lock stale. */
int
touch_dotlock(int dir, const char *lock)
{
	const struct timespec now[2] = {
	    {file_system_now(), 0}, {file_system_now(), 0}};

	return utimensat(dir, lock, now, AT_SYMLINK_NOFOLLOW);
}

/* The most that a delivery agent's dot-lock holds: a pid, a host name. */
const off_t dotlock_size = 256;

/*
 * Whether st, found under the dot-lock's name, describes a lock: a small
 * regular file of root's, of the spool's owner or of the invoking user,
 * as the delivery agents and readers make them.  Anything else of that
 * name may hold mail (another user's spool, whose name is our spool's
 * with ".lock", or a reader's mbox given that name) and is never
 * broken: the move waits for it as for a lock that it may not remove.
 */
bool
is_dotlock(const struct stat *st)
{
	return S_ISREG(st->st_mode) && st->st_size <= dotlock_size &&
	    (st->st_uid == 0 || st->st_uid == locked.st.st_uid ||
		st->st_uid == getuid());
}

/* Whether another holds the spool's dot-lock: held while it is fresh;
 * unsure while it cannot be described (ENODATA from GlusterFS, whose
 * other client is making it); foreign if it is no lock. */
look
anothers_dotlock(const struct place *at)
{
	struct stat st;

	if (lstat(at->lock, &st) == -1) {
		if (errno == ENODATA)
			return unsure;
		if (errno != ENOENT && errno != ENAMETOOLONG)
			pfatal_with_name(at->lock);
		return clear;
	}
	if (!is_dotlock(&st))
		return foreign;
	return fresh(&st) ? held : clear;
}

/* ZFS on Linux, whose magic no kernel header carries. */
const uint32_t zfs_super_magic = 0x2fc12fc1;

/*
 * Whether the file system of fd may serve the file's attributes from a
 * cache.  The local ones named here keep them in the inode, where they
 * are never stale; any other (FUSE, network and cluster file systems, or
 * one that fstatfs() cannot tell) may.
 */
bool
may_cache_attributes(int fd)
{
	struct statfs sf;

	if (fstatfs(fd, &sf) == -1)
		return true;
	switch (static_cast<uint32_t>(sf.f_type)) {
	case EXT4_SUPER_MAGIC: /* ext2 and ext3 as well */
	case XFS_SUPER_MAGIC:
	case BTRFS_SUPER_MAGIC:
	case TMPFS_MAGIC:
	case RAMFS_MAGIC:
	case F2FS_SUPER_MAGIC:
	case OVERLAYFS_SUPER_MAGIC:
	case zfs_super_magic:
		return false;
	default:
		return true;
	}
}

/* The record lock on fd, waited for without limit: unsure once the file
 * has gone from a network file system's server (ESTALE). */
look
record_lock(int fd, const char *inname)
{
	while (lockf(fd, F_LOCK, 0) == -1) {
		if (errno == ESTALE)
			return unsure;
		if (errno == EINTR)
			continue;
		pfatal_with_name(inname);
	}
	return clear;
}

/*
 * flock(2) on fd as well, for the writers that take only that lock (util-
 * linux's flock(1), programs built on the C-Client library), without
 * waiting: held if another open file holds it, and the caller gives both
 * locks up before it tries again, since waiting for one lock while holding
 * the other could deadlock with a writer that takes them the other way
 * round.  Only on the local file systems of may_cache_attributes() (remote
 * is its answer): NFS emulates flock as a whole-file record lock, which
 * would conflict with our own, and on FUSE and cluster file systems its
 * meaning varies.
 */
look
flock_whole(int fd, bool remote, const char *inname)
{
	if (remote || flock(fd, LOCK_EX | LOCK_NB) == 0)
		return clear;
	if (errno != EWOULDBLOCK && errno != EINTR)
		pfatal_with_name(inname);
	return held;
}

/* A call on the spool that failed: with ESTALE, a file that a rename
 * replaced on the server, unsure (see lock_spool()); otherwise a failure
 * on its name. */
look
unsure_if_stale(const char *inname)
{
	if (errno != ESTALE)
		pfatal_with_name(inname);
	return unsure;
}

/*
 * A network file system may serve the spool's size from a cache, under
 * our lock too: the copy would then stop at an old end of file, and the
 * truncation would throw away what another machine had appended since.
 * A change of attributes goes to the server and brings fresh ones back;
 * a chown that changes nothing is one (mail servers have long used it
 * on NFS), and needs no ownership of the file, unless it has a set-id
 * bit.  So it is made only where attributes can be stale: a local disk
 * sees no chown, which a system call filter may refuse, and its spool's
 * change time stays as it was.  Unsure on ESTALE, which cached attributes
 * would not have shown.
 */
look
fresh_attributes(int fd, bool remote, const char *inname)
{
	if (!remote ||
	    fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(-1)) == 0)
		return clear;
	return unsure_if_stale(inname);
}

/* The locked spool described, once, for every step that asks (see
 * locked_spool): unsure on ESTALE, a file that a rename replaced on the
 * server. */
look
describe_locked(const char *inname)
{
	if (fstat(locked.fd, &locked.st) == 0)
		return clear;
	return unsure_if_stale(inname);
}

/* Whether inname still names the locked spool.  A spool that has gone is
 * a failure on it, as if its open had failed.  A name that leads to
 * another file is unsure: replaced by a rename, here or on the server. */
look
still_named(const char *inname)
{
	struct stat named;

	if (stat(inname, &named) == -1)
		pfatal_with_name(inname);
	if (same_file(&locked.st, &named))
		return clear;
	/* Replaced: the file that we hold is stale for this name. */
	errno = ESTALE;
	return unsure;
}

/* What a dot-lock holds, as liblockfile writes it and others read it to
 * tell a dead holder: the holder's pid in decimal and a newline. */
int
pid_line(char *buf, size_t size, pid_t pid)
{
	return snprintf(buf, size, "%ld\n", static_cast<long>(pid));
}

/*
 * Whether a failure with err to make the dot-lock, or the pid file it is
 * made from, means that none can be made here, by the administrator's
 * choice or the file system's nature: no right to write the directory, a
 * read-only disk, a name too long, no hard links or no such call on this
 * file system.  The move then goes on without one, looking only for
 * others'.  Any other failure fails the move: a limit on descriptors or
 * memory, an I/O error, and a full disk or quota, which another user can
 * bring about, and which leaves root's delivery agents the reserve of
 * ext4 to make their dot-lock in.  A dot-lock dropped for any of them
 * would be missed by nobody until mail was lost.
 */
bool
may_not_dotlock(int err)
{
	switch (err) {
	case EACCES:
	case EPERM: /* also: no hard links here */
	case EROFS:
	case ENAMETOOLONG:
	case EMLINK:
	case EOPNOTSUPP:
	case ENOSYS: /* a FUSE server without the call */
		return true;
	default:
		return false;
	}
}

/* Whether a spool of this name is one of the dot-lock's own files: a
 * lock, or a pid file.  It gets no dot-lock of its own, or a user could
 * move a leftover lock of theirs as INBOX, kill both processes while its
 * lock stands, and so on, each time leaving a file more (NAME.lock.lock,
 * NAME.lock.lock.lock) in a directory they may not write. */
bool
lock_file_name(const char *base)
{
	size_t len = strlen(base);

	return strncmp(base, ".spoolhaul.", 11) == 0 ||
	    (len >= 5 && strcmp(base + len - 5, ".lock") == 0);
}

/*
 * A new name for the pid file from which the worker makes its dot-lock,
 * by pid and host, and a random part.  pid and host tell a person whose
 * it is; neither makes it unique: every worker that is the first process
 * of a PID namespace is pid 1, and another user may create the names of
 * the next pids in advance in a directory that all may write.  The random
 * part is what no other process can hold or guess.  A '/' cannot stand in
 * a name.
 */
void
pid_file_name(char *buf, size_t size)
{
	char host[HOST_NAME_MAX + 1];
	uint64_t random;

	if (getrandom(&random, sizeof random, 0) != sizeof random)
		pfatal_with_name("getrandom");
	if (gethostname(host, sizeof host) == -1)
		(void)snprintf(host, sizeof host, "localhost");
	host[sizeof host - 1] = '\0';
	for (char *p = host; *p != '\0'; p++)
		if (*p == '/')
			*p = '_';
	(void)snprintf(buf, size, ".spoolhaul.%ld.%s.%016llx",
	    static_cast<long>(getpid()), host,
	    static_cast<unsigned long long>(random));
}

/* Store all of buf, going on after a partial or an interrupted write;
 * false, with errno, where the file takes no more. */
bool
store(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);

		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0) {
			/* Nothing stored and no error given: do not let
			 * the message carry a stale error code. */
			if (n == 0)
				errno = EIO;
			return false;
		}
		buf += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

/* How many names the pid file may try: one that exists is another's
 * file, and is stepped around, never removed. */
const int pid_file_names = 4;

/*
 * Create the pid file in r's directory, recorded in r, holding our pid and
 * readable by all whatever the umask.  Its time is the file system's
 * clock, which judges every dot-lock from then on.  False, with errno, if
 * it cannot be made.
 */
bool
make_pid_file(dotlock_record *r)
{
	const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
	char pid[24];
	int len = pid_line(pid, sizeof pid, getpid());
	int fd = -1;

	for (int i = 0; fd == -1 && i < pid_file_names; i++) {
		if (i > 0)
			(void)nanosleep(&nap_time, nullptr);
		pid_file_name(r->pidfile, sizeof r->pidfile);
		fd = openat(r->fd, r->pidfile, flags, 0644);
		if (fd == -1 && errno != EEXIST)
			return false;
	}
	if (fd == -1)
		return false;
	if (fstat(fd, &r->st) == -1) {
		(void)close(fd);
		return false;
	}
	r->stage = made_pidfile;
	bool written = store(fd, pid, static_cast<size_t>(len)) &&
	    fchmod(fd, 0644) == 0 && fstat(fd, &r->st) == 0;
	int saved = errno;
	bool closed = close(fd) == 0;
	if (closed && written) {
		made->clock_skew = r->st.st_mtime - time(nullptr);
		return true;
	}
	if (written)
		saved = errno;
	unlink_made(r->fd, r->pidfile, &r->st);
	r->stage = made_names;
	errno = saved;
	return false;
}

/* Whether the spool at at may have a dot-lock of ours. */
bool
may_have_dotlock(const struct place *at)
{
	return strlen(at->lock_base) < sizeof(dotlock_record::lock) &&
	    !lock_file_name(at->base);
}

/*
 * The pid file from which the dot-lock at at is made, made before the
 * spool is locked, beside at's name if that name leads to the file open on
 * fd, which the invoking user may read and write, and recorded in r with
 * the directory and the lock's name, with signals held off, so that their
 * handler, and the parent after a kill, find it either not made or
 * recorded: under the locks only its link to the lock's name is left to
 * make.  Where none can be made (see may_not_dotlock()), no dot-lock is
 * made there, and the lock loop looks only for others'; any other failure
 * fails the move.  A directory that has gone is the lock loop's to find.
 */
void
make_pid_file_beside(dotlock_record *r, int fd, const struct place *at)
{
	size_t dir_len = strlen(at->dir) + 1;
	struct stat spool;
	int error = 0;

	if (!may_have_dotlock(at) || fstat(fd, &spool) == -1)
		return;
	int dir = open(at->dir, O_PATH | O_DIRECTORY);
	if (dir == -1) {
		if (errno == ENOENT || errno == ENOTDIR ||
		    may_not_dotlock(errno))
			return;
		pfatal_with_name(at->dir);
	}
	sigset_t old = hold_signals();
	if (names_spool(dir, at, &spool) && fstat(dir, &r->dir_st) == 0) {
		memcpy(r->dir, at->dir, dir_len);
		memcpy(r->lock, at->lock_base, strlen(at->lock_base) + 1);
		r->pidfile[0] = '\0';
		r->fd = dir;
		r->stage = made_names;
		if (!take_group()) {
			error = errno;
		} else {
			if (!make_pid_file(r))
				error = errno;
			put_group_down();
		}
		if (r->stage != made_pidfile) {
			r->stage = made_nothing;
			r->fd = -1;
		}
	}
	let_signals_in(&old);
	if (r->fd == -1)
		(void)close(dir);
	if (error != 0 && !may_not_dotlock(error)) {
		errno = error;
		pfatal_with_name(at->dir);
	}
}

/*
 * Link our pid file to the lock's name, with the installation's group:
 * the way of making a dot-lock that holds on NFS too.  The lock is ours
 * if the link succeeded, or if the lock's name now leads to our file: a
 * server may make the link and lose its reply, and answer the client's
 * retry with EEXIST.  (Not the link count: a count of 2 tells that our
 * file has a second name, not that the second name is the lock's.)  The
 * lock's name and the stage are recorded before the link, and the stage
 * put back if it fails: whoever removes the lock by the record (a
 * handler, the parent) removes the name only as our file, so no signal
 * need be held off.  0 if the lock is ours, else the errno of the step
 * that failed.
 */
int
link_dotlock(dotlock_record *r, const char *lock_base)
{
	int error = 0;

	memcpy(r->lock, lock_base, strlen(lock_base) + 1);
	r->stage = made_lock;
	if (!take_group()) {
		error = errno;
	} else {
		if (linkat(r->fd, r->pidfile, r->fd, r->lock, 0) == -1) {
			error = errno;
			if (leads_to(r->fd, r->lock, &r->st))
				error = 0;
		}
		put_group_down();
	}
	if (error != 0)
		r->stage = made_pidfile;
	return error;
}

/*
 * A stale dot-lock in the way of ours (see fresh()) is left over from a
 * writer that died, and is broken as the writers break it, but only the
 * very file judged stale: another breaker may have removed it and made a
 * fresh lock of its own since we looked.  So it is renamed aside, to a
 * new name of ours that nobody can guess, with the installation's group
 * and signals held off, looked at there, and removed only if it is the
 * file judged stale, a lock, and stale still; any other is linked back
 * at once.  Ours is made on the next try, after the nap that follows a
 * held lock.  The window left: while a fresh lock is aside, its name is
 * free, and a third writer could take it; that needs a breaker and a
 * writer within the few calls between the look and the link back, and
 * the move itself never goes on from it (held).  One that we may not
 * rename (another user's, in a sticky directory) is stuck: its writers,
 * root's delivery agent say, may yet break it, and the lock loop waits
 * for them a while (see lock_spool()), but never goes on without a
 * dot-lock because of what another user planted.  A group that cannot be
 * taken up is a dot-lock not made, as everywhere.
 */
look
break_stale(
    const dotlock_record *r, const struct place *at, const struct stat *stale)
{
	char aside[NAME_MAX + 1];
	struct stat st;
	int error = 0;

	pid_file_name(aside, sizeof aside);
	if (!take_group())
		return none;
	sigset_t old = hold_signals();
	if (renameat(r->fd, at->lock_base, r->fd, aside) == -1) {
		error = errno;
	} else if (fstatat(r->fd, aside, &st, AT_SYMLINK_NOFOLLOW) == 0) {
		/* Removed if it is the file judged stale; any other only
		 * once it is back. */
		bool judged =
		    same_file(&st, stale) && is_dotlock(&st) && !fresh(&st);
		if (judged ||
		    linkat(r->fd, aside, r->fd, at->lock_base, 0) == 0)
			(void)unlinkat(r->fd, aside, 0);
	}
	put_group_down();
	let_signals_in(&old);
	if (error == EPERM || error == EACCES)
		return stuck;
	if (error != 0 && error != ENOENT) {
		errno = error;
		pfatal_with_name(at->lock);
	}
	return held;
}

/*
 * Make the spool's dot-lock once the kernel locks on fd are ours, for the
 * writers that take no kernel lock: liblockfile's dotlockfile,
 * lockfile-progs, procmail's lockfile, and the delivery scripts built on
 * them, at at, recorded in r.  Only beside the file that we hold, which
 * the invoking user may read and write: its name in the directory of our
 * pid file is checked to lead to that file, and the directory is not
 * looked up again; a spool found elsewhere than before the lock gets a
 * pid file there first, and so does a pid file that is no longer the file
 * we made.  clear once it
 * is ours.  none where none can be made (see may_not_dotlock()), and the
 * caller looks for another's; any other failure fails the move.  A lock
 * that another held when our link failed is held, even if it has gone
 * since: its writer may be at work; unless it is stale (see
 * break_stale()).  One that cannot be described is unsure, as in
 * anothers_dotlock().
 */
look
make_dotlock(dotlock_record *r, int fd, const struct place *at)
{
	const struct stat *spool = &locked.st;
	struct stat st;

	if (!may_have_dotlock(at))
		return none;
	if (r->fd == -1 || strcmp(at->dir, r->dir) != 0 ||
	    !names_spool(r->fd, at, spool) ||
	    !leads_to(r->fd, r->pidfile, &r->st)) {
		remove_pid_file(r);
		make_pid_file_beside(r, fd, at);
		if (r->fd == -1 || !names_spool(r->fd, at, spool))
			return none;
	}
	int error = link_dotlock(r, at->lock_base);
	if (error == 0)
		return clear;
	if (error != EEXIST) {
		if (may_not_dotlock(error))
			return none;
		errno = error;
		pfatal_with_name(at->lock);
	}
	if (fstatat(r->fd, at->lock_base, &st, AT_SYMLINK_NOFOLLOW) == -1) {
		if (errno == ENOENT)
			return held;
		if (errno == ENODATA)
			return unsure;
		pfatal_with_name(at->lock);
	}
	if (!is_dotlock(&st))
		return foreign;
	return fresh(&st) ? held : break_stale(r, at, &st);
}

/*
 * The dot-locks at each of the spool's places, once the kernel locks on fd
 * are ours: another's looked for at every place first, then ours made at
 * each, and where none can be made another's looked for there again.
 * clear once nothing is in our way; else what is, at *waited.
 */
look
take_dotlocks(
    int fd, const struct place *at, int places, const struct place **waited)
{
	look found = clear;

	for (int i = 0; found == clear && i < places; i++)
		if ((found = anothers_dotlock(&at[i])) != clear)
			*waited = &at[i];
	for (int i = 0; found == clear && i < places; i++) {
		found = make_dotlock(&made->beside[i], fd, &at[i]);
		if (found == none)
			found = anothers_dotlock(&at[i]);
		if (found != clear)
			*waited = &at[i];
	}
	return found;
}

/*
 * After another's fresh dot-lock: until it goes, or nap_time at the most.
 * inotify tells of its removal at once; the watch is set up before the
 * lock is looked at again, so that a removal in between is not missed.
 * Only where the kernel sees every change of the directory: on FUSE,
 * network and cluster file systems (remote) another client's removal
 * shows no event.  Any failure falls back to the plain nap.
 */
void
wait_for_dotlock(const struct place *at, bool remote)
{
	struct stat st;
	int watch = remote ? -1 : inotify_init1(IN_CLOEXEC);

	if (watch != -1 &&
	    inotify_add_watch(
		watch, at->dir, IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) != -1) {
		struct pollfd gone = {watch, POLLIN, 0};
		if (lstat(at->lock, &st) == 0)
			(void)poll(&gone, 1,
			    static_cast<int>(nap_time.tv_nsec / 1000000));
	} else {
		(void)nanosleep(&nap_time, nullptr);
	}
	if (watch != -1)
		(void)close(watch);
}

/*
 * An exclusive lock from offset 0 (we have not read yet) to the end of the
 * spool and any growth beyond it, waited for without limit, on the file
 * that inname names once the lock is ours: the record lock, flock(2) where
 * it is kept apart from the record lock, and the dot-lock.  at is where
 * the spool's dot-lock belongs, as resolved once fd was opened, and again
 * after every reopen.  Returns the descriptor the kernel locks are held
 * on.
 *
 * Some writers step aside from the kernel lock for a moment: a mail reader
 * that rewrites the spool closes the old file, which drops its lock, and
 * renames a new one over it, guarded meanwhile only by a dot-lock.  So a
 * fresh dot-lock that we did not make sends us back to wait, and a lock
 * granted on a file that the path no longer names is given up for the
 * file that it does; so is one on a file that a network file system's
 * server no longer has (ESTALE), where the spool's attributes, fetched
 * afresh once the lock is ours, tell what cached ones would not.
 *
 * Some answers of a network or cluster file system tell of a state that
 * passes, not of a failure: ESTALE for a spool that a rename replaced on
 * the server, ENODATA for a dot-lock that another client is creating, and
 * a path that names another file than the one we locked; so does a
 * stale dot-lock that we may not remove, until its writers break it.
 * Each sends us round once more, but a state that keeps coming is taken
 * at its word: after unsure_limit such tries in a row, or unsure_seconds
 * since the first, the answer is the failure on its name.  A lock held by
 * another starts the count again.  Every new try comes after a nap, so
 * that the other side has time and no answer makes us spin.
 */
int
lock_spool(int fd, const char *inname, struct place *at, int *places)
{
	int unsure_tries = 0;
	struct timespec unsure_since = {}, now;

	for (;;) {
		const struct timespec *nap = &nap_time;
		const char *about = inname;
		bool remote = fd != -1 && may_cache_attributes(fd);
		const struct place *waited = nullptr;
		/* The switches of the group since the last look (the pid file
		 * made, our dot-lock removed) made the kernel forget it. */
		if (dotlock_group != real_gid)
			die_with_parent();
		look found = fd == -1 ? unsure : record_lock(fd, inname);

		if (found == clear) {
			locked.fd = fd;
			locked.remote = remote;
			if ((found = flock_whole(fd, remote, inname)) == held)
				nap = &held_nap;
		}
		if (found == clear)
			found = describe_locked(inname);
		/* Another's dot-lock is looked for first, without a lookup of
		 * the spool's name: a client that caches lookups (GlusterFS)
		 * keeps answering from its cache while it is asked, and would
		 * still give the old file once a reader has renamed a new one
		 * over it. */
		if (found == clear) {
			found = take_dotlocks(fd, at, *places, &waited);
			if (waited != nullptr)
				about = waited->lock;
			if (found != held && found != stuck && found != foreign)
				waited = nullptr;
			/* And those of making ours. */
			if (dotlock_group != real_gid)
				die_with_parent();
		}
		/* Only now, with no other dot-lock: a reader that renamed a
		 * new spool over this one under its dot-lock has done so by
		 * now, and the server refuses the old file, or the name leads
		 * to the new. */
		if (found == clear) {
			about = inname;
			found = fresh_attributes(fd, remote, inname);
		}
		if (found == clear && (found = still_named(inname)) == clear)
			return fd;

		/* A stale dot-lock that we may not remove passes once its
		 * writers break it, and is counted as such answers are; so
		 * is a file in the dot-lock's place that is no lock, which
		 * its owner may yet take away. */
		const char *text = nullptr;
		if (found == stuck)
			text = "Stale dot-lock that may not be removed";
		if (found == foreign)
			text = "Not a dot-lock, but in its place";
		if (text != nullptr)
			found = unsure;
		if (found == unsure) {
			int saved = errno;
			if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
				pfatal_with_name("clock");
			if (unsure_tries++ == 0)
				unsure_since = now;
			errno = saved;
			bool for_good = unsure_tries >= unsure_limit ||
			    now.tv_sec - unsure_since.tv_sec >= unsure_seconds;
			if (for_good && text != nullptr)
				fatal(text, about);
			if (for_good)
				pfatal_with_name(about);
		} else {
			unsure_tries = 0;
		}
		remove_dotlocks();
		/* Nothing written to it: the close loses nothing, and gives
		 * the kernel locks up. */
		if (fd != -1)
			(void)close(fd);
		locked.fd = -1;
		/* Cut short by a signal, either wait only ends early. */
		if (waited != nullptr)
			wait_for_dotlock(waited, remote);
		else
			(void)nanosleep(nap, nullptr);
		fd = open_spool(inname, true);
		/* Resolved before the wait, which it need not lengthen: a
		 * name that leads elsewhere once the lock is ours is caught
		 * by still_named(). */
		if (fd != -1)
			*places = find_places(inname, at);
	}
}

/* ---- The move ---- */

/*
 * The directory that will hold the output, opened once, before the split,
 * for both processes: the output's name must reach the disk as well as its
 * data, or a crash just after the spool is emptied could leave the mail
 * nowhere, and the flush must reach that very directory, whatever its
 * path names by then; so must the parent's removal of a killed worker's
 * output.  A directory that we may write but not read (mode 0333, say)
 * cannot be opened for reading: it is opened for its name alone (O_PATH),
 * to create the output in, and its flush is left to the file system, as
 * output_flushable says.  Any other failure fails the move.
 */
void
open_output_directory(const char *outname)
{
	char *dir = output_directory(outname);
	int fd = open(dir, O_RDONLY | O_DIRECTORY);

	output_flushable = fd != -1;
	if (fd == -1 && (errno == EACCES || errno == EPERM))
		fd = open(dir, O_PATH | O_DIRECTORY);
	if (fd == -1)
		pfatal_with_name(dir);
	free(dir);
	output_dir = fd;
}

/*
 * Create the output, which must not exist, in the directory open on dir,
 * and record it, to be removed on a failure, with signals held off, so
 * that their handler finds it either not made or recorded.  (A SIGKILL,
 * which cannot be held off, may still fall between the two: the output
 * it leaves is empty, and holds no mail to hand out twice.)  A name that
 * ends in a slash names a directory, as open() would say.
 */
int
create_output(int dir, const char *outname)
{
	const char *slash = strrchr(outname, '/');
	const char *base = slash != nullptr ? slash + 1 : outname;

	if (*base == '\0' || strlen(base) >= sizeof made->output.base) {
		errno = *base == '\0' ? EISDIR : ENAMETOOLONG;
		pfatal_with_name(outname);
	}
	memcpy(made->output.base, base, strlen(base) + 1);
	sigset_t old = hold_signals();
	int fd = openat(dir, base, O_WRONLY | O_CREAT | O_EXCL, 0666);
	if (fd != -1 && fstat(fd, &made->output.made) == 0)
		made->output.armed = 1;
	let_signals_in(&old);
	if (made->output.armed == 0)
		pfatal_with_name(outname);
	return fd;
}

/* An output that is the spool's dot-lock, by its name or as the same file
 * through another, would pass for a fresh lock: we would wait for it to go
 * stale, holding every dot-locking writer off meanwhile, and then move the
 * mail into a file that breakers of stale locks delete.  It is refused,
 * and removed, before the spool is locked. */
void
check_not_dotlock(const struct place *at, int places, const char *outname)
{
	struct stat lock;

	for (int i = 0; i < places; i++)
		if (lstat(at[i].lock, &lock) == 0 &&
		    same_file(&lock, &made->output.made))
			fatal("Reserved for the spool's dot-lock", outname);
}

/* A CPU-time limit that has passed fails the move, as a file-size limit
 * does; the output is not complete and goes. */
void
check_cpu_time()
{
	if (out_of_cpu_time != 0)
		fatal("CPU time limit exceeded", nullptr);
}

void
write_all(int fd, const char *name, const char *buf, size_t len)
{
	if (!store(fd, buf, len))
		pfatal_with_name(name);
}

/* The copy's buffer: of a fixed size, whatever the spool's, and not on
 * the stack, which a caller's limit may keep small.  128 KiB copied
 * fastest here, on tmpfs and ext4, of 1, 64, 128, 256 and 1024 KiB: it
 * fits the processor's cache. */
char copy_buffer[128 * 1024];

/* Whether err, from a clone, means "not here": two file systems, one
 * that shares no extents, a btrfs directory without copy-on-write, an
 * output that the call cannot take, an older kernel. */
bool
not_here(int err)
{
	switch (err) {
	case EOPNOTSUPP:
	case EXDEV:
	case EINVAL:
	case ENOTTY:
	case EBADF:
	case ENOSYS:
		return true;
	default:
		return false;
	}
}

/* Any other failure of a clone fails the move: a full disk or a limit as
 * a failed write of the output does, the rest as a failed read of the
 * spool. */
[[noreturn]] void
clone_failed(const char *inname, const char *outname)
{
	pfatal_with_name(errno == ENOSPC || errno == EDQUOT || errno == EFBIG
		? outname
		: inname);
}

/*
 * Where the file system shares extents (xfs, btrfs), the whole spool is
 * cloned into the output: a few updates of metadata, whatever its size.
 * The count of bytes moved is the size the clone gave the output, a local
 * file of ours (see copy()).  False where no clone can be made here.
 */
bool
clone_whole(
    int in, const char *inname, int out, const char *outname, off_t *copied)
{
	struct stat st;

	if (ioctl(out, FICLONE, in) == -1) {
		if (not_here(errno))
			return false;
		clone_failed(inname, outname);
	}
	if (fstat(out, &st) == -1)
		pfatal_with_name(outname);
	*copied = st.st_size;
	return true;
}

/*
 * Copy in to out; returns how many bytes were copied.  A clone where
 * prepare_clone() found that one can be made; elsewhere, and as its
 * fallback, a loop of reads and writes through our buffer, which counts
 * what it read.  (The kernel's copy_file_range(2) measured no faster than
 * the loop on ext4 and tmpfs, cached or not: see doc/benchmarks.md.)
 * Only a read that returns 0 is the end of the file: a short read is not
 * (network and FUSE file systems return them), and stopping there would
 * empty a spool of mail not copied.
 */
off_t
copy(int in, const char *inname, int out, const char *outname, bool clone)
{
	off_t copied = 0;

	if (clone && clone_whole(in, inname, out, outname, &copied))
		return copied;
	for (;;) {
		check_cpu_time();
		ssize_t n = read(in, copy_buffer, sizeof copy_buffer);

		if (n == 0)
			return copied;
		if (n == -1) {
			if (errno == EINTR)
				continue;
			pfatal_with_name(inname);
		}
		write_all(out, outname, copy_buffer, static_cast<size_t>(n));
		copied += n;
	}
}

/* Flush the output's directory, if it could be opened for it.  Some file
 * systems (FUSE servers, 9p) have nothing to flush for a directory and
 * answer EINVAL or EOPNOTSUPP: that is left to them, as for a directory
 * that cannot be read.  The directory stays open: the output is removed
 * in it, should the move fail before the commit. */
void
sync_directory(int dir, bool flushable, const char *outname)
{
	if (flushable && fsync(dir) == -1 && errno != EINVAL &&
	    errno != EOPNOTSUPP)
		pfatal_with_name(outname);
}

/* One byte on the report pipe (see main()); the result of the write. */
ssize_t
report()
{
	ssize_t n;

	while ((n = write(report_fd, "", 1)) == -1 && errno == EINTR)
		continue;
	return n;
}

/*
 * A move that was stopped (SIGSTOP, or the SIGTSTP of a terminal's ^Z)
 * for longer than five minutes, or whose parent was, had nobody to keep
 * its dot-lock fresh: a breaker of stale locks may have taken it and
 * appended after our last read, which the truncation would throw away.
 * So, just before the commit, with every signal that can be held off
 * held off: our dot-lock must still be the file we made, and is set to
 * now, which leaves the truncation and its flush five minutes; and a
 * spool whose size is not served from a cache must hold exactly what was
 * copied.  Otherwise the move fails, and the spool keeps every byte.
 */
void
check_still_locked(
    int in, const char *inname, off_t copied, const struct place *at)
{
	struct stat st;

	for (int i = 0; i < lock_places; i++) {
		dotlock_record *r = &made->beside[i];
		if (r->stage != made_lock)
			continue;
		if (!leads_to(r->fd, r->lock, &r->st))
			fatal("Dot-lock lost during the move", at[i].lock);
		if (touch_dotlock(r->fd, r->lock) == -1)
			pfatal_with_name(at[i].lock);
	}
	if (locked.remote)
		return;
	if (fstat(in, &st) == -1)
		pfatal_with_name(inname);
	if (st.st_size != copied)
		fatal("Spool changed during the move", inname);
}

/*
 * The output is complete and on disk: from here on the move counts as
 * done, and a failure no longer removes it.  Signals are held off until
 * the worker has exited, so that none can turn a completed move into a
 * failure, and the parent is told with the first byte on the report pipe,
 * so that even a SIGKILL, which cannot be held off, is passed on as
 * success: killed now, the worker leaves the mail in the output and
 * perhaps in the spool too, which hands it out twice but never loses it.
 */
void
commit(int in, const char *inname, off_t copied, const struct place *at)
{
	(void)hold_signals();
	check_cpu_time();
	check_still_locked(in, inname, copied, at);
	ssize_t n = report();
	if (n != 1) {
		if (n == 0)
			errno = EIO;
		pfatal_with_name("pipe");
	}
	made->output.armed = 0;
	failure_status = 0;
}

/*
 * The move stands although a call on the spool failed after the commit,
 * when the output may hold the only sure copy of the mail: the failure is
 * said, and the status is 0, so that the caller keeps the output.  The
 * mail may come back into the spool, after a crash say, and be handed out
 * twice, but is never lost.
 */
[[noreturn]] void
stand(const char *text, const char *inname)
{
	release_spool();
	error(text, inname);
	exit(0);
}

/* Whether the spool open on fd still holds every one of the bytes copied.
 * Where attributes may be cached its size cannot tell: a FUSE mount with
 * the kernel's writeback cache keeps the old size after a truncation that
 * the server made and then failed, and an NFS client may not ask the
 * server at all.  In doubt, no. */
bool
still_holds(int fd, off_t copied)
{
	struct stat st;

	if (locked.remote || fstat(fd, &st) == -1)
		return false;
	return st.st_size >= copied;
}

/*
 * The truncation failed after the commit.  A failed truncation may still
 * have taken effect: ext4 sets the new size before it frees the blocks,
 * which an I/O error can fail, and a network or FUSE server may truncate
 * the file and lose its reply.  Only a spool on a local disk that still
 * holds everything copied lets the output go, or the next run would hand
 * the mail out again: the output is recorded for removal once more, and
 * the second byte on the report pipe withdraws the commit before it is
 * removed, so that a kill from then on is no success.  Any other spool
 * leaves the output as the mail's one sure copy, and the move stands;
 * where the truncation had no effect after all, the mail is handed out
 * twice, never lost.
 */
[[noreturn]] void
truncation_failed(int fd, const char *inname, off_t copied, const char *text)
{
	bool whole = still_holds(fd, copied);

	if (!whole)
		stand(text, inname);
	made->output.armed = 1;
	failure_status = 1;
	/* The write fails only once the parent has gone, when nobody is
	 * left to be told. */
	(void)report();
	fatal(text, inname);
}

/* A truncation that succeeded must have emptied the spool, where its size
 * can tell.  One that left it as it was (a file system that takes the call
 * and does nothing) had no effect, and is a failed truncation: the move
 * is withdrawn.  Any other size left is said, and the output, whose mail
 * the spool may no longer hold, stays. */
void
check_emptied(int fd, const char *inname, off_t copied)
{
	struct stat st;

	if (locked.remote)
		return;
	if (fstat(fd, &st) == -1)
		stand(strerror(errno), inname);
	if (st.st_size == copied)
		truncation_failed(fd, inname, copied, "Spool not emptied");
	if (st.st_size != 0)
		stand("Spool not emptied", inname);
}

/* Nothing to move: there is nothing to empty, and no flush is owed, for
 * an output without mail that a crash may take with it loses none.  Mail
 * readers poll empty spools far more often than full ones, and each flush
 * would cost a journal commit under the lock.  The locks go first: the
 * output's close needs none, and a failed one still removes it. */
[[noreturn]] void
empty_move(int out, const char *outname)
{
	release_spool();
	if (close(out) == -1)
		pfatal_with_name(outname);
	exit(0);
}

/*
 * Where the spool and the output share a file system that shares extents
 * (xfs, btrfs), the move under the lock is a clone, which costs a few
 * updates of metadata, but for two costs that grow with the spool: the
 * clone writes the spool's dirty pages back first, and the truncation
 * frees its cached pages.  Both are paid here, before the lock: the spool
 * is flushed and its pages dropped.  Nowhere else: the loop wants the
 * pages.  A flush that fails fails the move, which has touched nothing
 * yet.  True where a clone may be made; elsewhere none is tried
 * (tmpfs and ext4 would refuse it).
 */
bool
prepare_clone(int in, const char *inname, int out)
{
	struct statfs a, b;

	if (fstatfs(in, &a) == -1 || fstatfs(out, &b) == -1 ||
	    a.f_type != b.f_type ||
	    memcmp(&a.f_fsid, &b.f_fsid, sizeof a.f_fsid) != 0)
		return false;
	if (static_cast<uint32_t>(a.f_type) != XFS_SUPER_MAGIC &&
	    static_cast<uint32_t>(a.f_type) != BTRFS_SUPER_MAGIC)
		return false;
	if (fdatasync(in) == -1)
		pfatal_with_name(inname);
	(void)posix_fadvise(in, 0, 0, POSIX_FADV_DONTNEED);
	return true;
}

/*
 * The child's whole life.  The spool is emptied only once the output is
 * complete, on stable storage and closed, and while the locks are still
 * held; ended anywhere earlier, the system drops the kernel locks, the
 * dot-lock is removed, and the spool keeps all it had.  The emptying is
 * flushed too, before the locks go and before status 0, or a crash could
 * bring the whole spool back and hand its mail out a second time.
 *
 * What a failure undoes is recorded where each thing comes to exist (see
 * output_record and made_record), and fatal() undoes it; by where the
 * failure falls (the dot-lock, where we made one, always goes):
 *  - before the output exists: nothing (status 1);
 *  - an empty spool: nothing to undo; the output is closed, unflushed,
 *    and the spool left alone (status 0);
 *  - from its creation to the commit: the output is removed (status 1);
 *  - after the commit, a truncation that failed on a spool that still
 *    holds everything: the commit is withdrawn and the output removed
 *    (status 1);
 *  - after the commit, any other failure: nothing, the move stands with
 *    its line (status 0), since the output may hold the only copy.
 * A stop signal, or the parent's death, before the commit removes the
 * output and the dot-lock (status 1); a worker killed by a signal leaves
 * them to the parent (see clear_dead_workers_output() and
 * clear_dead_worker_files()).
 */
[[noreturn]] void
worker(const char *inname, const char *outname)
{
	die_with_parent();

	int in = open_spool(inname, false);
	int out = create_output(output_dir, outname);
	struct place at[lock_places];
	int places = find_places(inname, at);
	check_not_dotlock(at, places, outname);
	for (int i = 0; i < places; i++)
		make_pid_file_beside(&made->beside[i], in, &at[i]);
	bool clone = prepare_clone(in, inname, out);
	in = lock_spool(in, inname, at, &places);
	if (!dotlocked()) {
		remove_pid_files();
		give_up_group();
		/* Whose switches of the group made the kernel forget it. */
		die_with_parent();
	}
	/* A local spool's size is sure: one found empty under the locks has
	 * nothing to move. */
	if (!locked.remote && locked.st.st_size == 0)
		empty_move(out, outname);
	off_t copied = copy(in, inname, out, outname, clone);
	if (copied == 0)
		empty_move(out, outname);
	if (fsync(out) == -1 || close(out) == -1)
		pfatal_with_name(outname);
	sync_directory(output_dir, output_flushable, outname);

	commit(in, inname, copied, at);
	if (ftruncate(in, 0) == -1)
		truncation_failed(in, inname, copied, strerror(errno));
	check_emptied(in, inname, copied);
	if (fsync(in) == -1)
		stand(strerror(errno), inname);
	release_spool();
	exit(0);
}

/* ---- The parent ---- */

/* True if the worker, now ended, committed and did not withdraw: one
 * byte on the report pipe, not none or two (see main()). */
bool
committed(int done_fd)
{
	char buf[2];
	size_t got = 0;
	ssize_t n;

	while ((n = read(done_fd, buf, sizeof buf)) != 0) {
		if (n == -1) {
			if (errno == EINTR)
				continue;
			pfatal_with_name("pipe");
		}
		got += static_cast<size_t>(n);
	}
	return got == 1;
}

/* A descriptor of a directory that the worker recorded, by path and
 * identity, if the path still leads to that very directory; else -1. */
int
open_recorded_directory(const char *path, const struct stat *recorded)
{
	struct stat st;
	int dir = open(path, O_PATH | O_DIRECTORY);

	if (dir == -1)
		return -1;
	if (fstat(dir, &st) == 0 && same_file(&st, recorded))
		return dir;
	(void)close(dir);
	return -1;
}

/* How often the parent sets the time of the worker's dot-lock to now,
 * well within the five minutes after which breakers of stale locks take
 * it for left over. */
const time_t refresh_seconds = 60;

/*
 * liblockfile's dotlockfile without -p and procmail's lockfile -l break a
 * dot-lock older than five minutes even while its holder lives, and a move
 * may take longer (a large spool, a slow disk or server).  While the
 * worker holds its dot-lock, the idle parent sets the lock's times to now,
 * as the file that the worker made (see made_record) and the user's own;
 * a file of the user's needs no group.
 */
void
keep_fresh()
{
	for (int i = 0; i < lock_places; i++) {
		const dotlock_record *r = &made->beside[i];
		if (r->stage != made_lock)
			continue;
		int dir = open_recorded_directory(r->dir, &r->dir_st);
		if (dir == -1)
			continue;
		if (leads_to(dir, r->lock, &r->st))
			(void)touch_dotlock(dir, r->lock);
		(void)close(dir);
	}
}

/* Until the worker has ended, left unreaped, keeping its dot-lock fresh
 * meanwhile: SIGCHLD is held off and waited for, with a timeout. */
void
wait_keeping_fresh(pid_t pid, siginfo_t *info)
{
	sigset_t child;
	struct timespec now, next;

	if (sigemptyset(&child) == -1 || sigaddset(&child, SIGCHLD) == -1 ||
	    sigprocmask(SIG_BLOCK, &child, nullptr) == -1)
		pfatal_with_name("signal");
	if (clock_gettime(CLOCK_MONOTONIC, &next) == -1)
		pfatal_with_name("clock");
	next.tv_sec += refresh_seconds;
	for (;;) {
		info->si_pid = 0;
		if (waitid(P_PID, static_cast<id_t>(pid), info,
			WEXITED | WNOWAIT | WNOHANG) == -1) {
			if (errno == EINTR)
				continue;
			pfatal_with_name("wait");
		}
		if (info->si_pid == pid)
			return;
		if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
			pfatal_with_name("clock");
		if (now.tv_sec >= next.tv_sec) {
			keep_fresh();
			next.tv_sec = now.tv_sec + refresh_seconds;
			continue;
		}
		struct timespec left = {next.tv_sec - now.tv_sec, 0};
		if (sigtimedwait(&child, nullptr, &left) == -1 &&
		    errno != EAGAIN && errno != EINTR)
			pfatal_with_name("wait");
	}
}

/*
 * A worker killed by a signal had no chance to remove what it made beside
 * the spool, and a dot-lock that outlives its holder holds delivery off
 * for minutes.  Each is removed here by what the worker recorded as it
 * made it (see made_record), with the group kept for it: in the directory
 * that the worker used, if its path still leads there, a name only if it
 * leads to the file the worker made, and the invoking user owns it.  A
 * pid file whose kill came before its identity was recorded goes by its
 * name and owner alone.  INBOX is never resolved again and no lock is
 * judged by what it holds: another user controls both.  Best effort, and
 * silent: the status tells of the move.
 */
void
clear_dead_files_of(const dotlock_record *r)
{
	sig_atomic_t stage = r->stage;
	struct stat st;

	if (stage == made_nothing)
		return;
	int dir = open_recorded_directory(r->dir, &r->dir_st);
	if (dir == -1)
		return;
	if (take_group()) {
		if (stage != made_names) {
			unlink_made(dir, r->pidfile, &r->st);
			unlink_made(dir, r->lock, &r->st);
		} else if (fstatat(dir, r->pidfile, &st, AT_SYMLINK_NOFOLLOW) ==
			0 &&
		    S_ISREG(st.st_mode) && st.st_uid == getuid()) {
			(void)unlinkat(dir, r->pidfile, 0);
		}
		put_group_down();
	}
	(void)close(dir);
}

void
clear_dead_worker_files()
{
	for (int i = 0; i < lock_places; i++)
		clear_dead_files_of(&made->beside[i]);
}

/* The output of a worker killed before its commit, or after it withdrew
 * the move, holds mail that the spool still holds: status 1 must leave
 * none, or a caller would hand it out twice.  Removed through the
 * directory opened before the split, by what the worker recorded as it
 * created it (see output_record). */
void
clear_dead_workers_output()
{
	if (made->output.armed != 0)
		unlink_made(output_dir, made->output.base, &made->output.made);
}

void
wait_worker(pid_t pid, siginfo_t *info, int options)
{
	while (waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | options) ==
	    -1)
		if (errno != EINTR)
			pfatal_with_name("wait");
}

/*
 * Pass the worker's outcome on.  An exit code is passed as it is.  A
 * worker ended by a signal failed, unless it had committed, in which case
 * the output holds every message and the status must say so.  The worker
 * is first waited for unreaped, so that its pid, which stop() may still
 * signal, cannot be given to another process meanwhile; once the stop
 * signals are held off for good, it is reaped, and leaves no zombie
 * under a caller that reaps no orphans.
 */
[[noreturn]] void
wait_for(pid_t pid, int done_fd)
{
	siginfo_t info;

	wait_keeping_fresh(pid, &info);
	(void)block_stop_signals();
	wait_worker(pid, &info, 0);
	if (info.si_code == CLD_EXITED)
		exit(info.si_status);
	failure_status = committed(done_fd) ? 0 : 1;
	if (failure_status == 1)
		clear_dead_workers_output();
	clear_dead_worker_files();
	exit(failure_status);
}

} // namespace

/* ---- main ---- */

int
main(int argc, char **argv)
{
	take_over_from_caller();
	keep_group();
	if (argc <= 2)
		fatal("two arguments required", nullptr);

	const char *inname = argv[1];
	const char *outname = argv[2];

	check_access(inname, outname);

	/* The page in which the worker records what a failure undoes, for
	 * the parent too (see made_record); zeroed by the kernel. */
	void *page = mmap(nullptr, sizeof(made_record), PROT_READ | PROT_WRITE,
	    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (page == MAP_FAILED)
		pfatal_with_name("mmap");
	made = static_cast<made_record *>(page);
	for (auto &r : made->beside)
		r.fd = -1;
	open_output_directory(outname);

	/*
	 * The report pipe, on which the worker tells the parent what became
	 * of the move, for the case that it is killed before it can exit:
	 *  - no byte: the move was not done; the spool keeps all it had.
	 *  - one byte, written by commit(): the output is complete and on
	 *    disk, and the move counts as done, even if the worker is killed
	 *    before or after it empties the spool.
	 *  - two bytes, the second written by truncation_failed(): the spool
	 *    could not be emptied and still holds everything, and the output
	 *    is about to be removed; the move is withdrawn.
	 * The parent reads it only once the worker has ended (committed()).
	 * The worker holds the one write end and the parent the one read
	 * end, so that the write end shows an error once the parent has gone
	 * (die_with_parent()), and the parent reads to the end of the pipe
	 * when the worker ends, however it ends.
	 */
	int done[2];
	if (pipe(done) == -1)
		pfatal_with_name("pipe");
	sigset_t mask = block_stop_signals();
	pid_t pid = fork();
	if (pid == -1)
		pfatal_with_name("fork");
	if (pid == 0) {
		set_stop_signals(stop_worker);
		restore_signal_mask(&mask);
		own_parent_death_signal();
		/* The parent's read end must be the only one, see
		 * die_with_parent().  Linux releases the descriptor even
		 * when close() reports an error. */
		(void)close(done[0]);
		report_fd = done[1];
		worker(inname, outname);
	}
	worker_pid = pid;
	restore_signal_mask(&mask);
	/* With our copy closed the worker's end is the only one, and its
	 * end of life, however it comes, is the end of the pipe.  Linux
	 * releases the descriptor even when close() reports an error, and
	 * leaving now would abandon the worker: the result is not used. */
	(void)close(done[1]);
	wait_for(pid, done[0]);
}
