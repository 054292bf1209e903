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
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <unistd.h>

namespace {

const char prefix[] = "spoolhaul: ";

/* Put arg out as given, but for control characters (bytes below 0x20,
 * and DEL), which are written as \ooo: a newline in a path must not make
 * two lines of one message, nor an escape sequence reach a terminal. */
void
put_name(const char *arg)
{
	for (const char *p = arg; *p != '\0'; p++) {
		auto c = static_cast<unsigned char>(*p);

		if (c < 0x20 || c == 0x7f)
			(void)printf("\\%03o", c);
		else
			(void)putchar(c);
	}
}

/* Print one message line: format, with arg1 and then arg2 in place of its
 * "%s" holes.  A failed write to standard output is not detected: the exit
 * status still tells the outcome. */
void
error(const char *format, const char *arg1, const char *arg2)
{
	const char *args[] = {arg1, arg2};
	size_t next = 0;

	(void)fputs(prefix, stdout);
	for (const char *p = format; *p != '\0'; p++) {
		if (p[0] == '%' && p[1] == 's' && next < 2) {
			put_name(args[next++]);
			p++;
		} else {
			(void)putchar(*p);
		}
	}
	(void)putchar('\n');
}

/* The spool's descriptor while the worker holds its lock, else -1. */
int locked_spool = -1;

/* The real group ID, and the group of a set-group-ID installation, which
 * is kept as the saved set-group-ID for the dot-lock alone (see
 * keep_group()); the same as the real one otherwise. */
gid_t real_gid;
gid_t dotlock_group;

/* The dot-lock that the worker has made, while it stands: a descriptor of
 * the spool's directory, the lock's name in it, and its inode.  Set with
 * signals held off, and read by the stop signals' handler. */
int dotlock_dir = -1;
char *dotlock_base;
dev_t dotlock_dev;
ino_t dotlock_ino;
volatile sig_atomic_t dotlock_held;

/* Whether a and b describe the same file. */
bool
same_file(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/*
 * Remove base in dir if it is still the file that dev and ino name (a
 * breaker of stale locks may have put another in its place), with the
 * installation's group.  Made of system calls alone, so that the stop
 * signals' handler may call it; setresgid() is one in a process of one
 * thread.  Nothing is left to do on a failure: a dot-lock left behind
 * goes stale in five minutes.
 */
void
unlink_dotlock(int dir, const char *base, dev_t dev, ino_t ino)
{
	struct stat st;

	(void)setresgid(
	    static_cast<gid_t>(-1), dotlock_group, static_cast<gid_t>(-1));
	if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    st.st_dev == dev && st.st_ino == ino)
		(void)unlinkat(dir, base, 0);
	(void)setresgid(
	    static_cast<gid_t>(-1), real_gid, static_cast<gid_t>(-1));
}

/* The installation's group given up for good, where nothing can be done
 * on a failure but to end the process, as its callers do anyway. */
void
give_up_group_now()
{
	(void)setresgid(real_gid, real_gid, real_gid);
}

void
remove_dotlock()
{
	if (dotlock_held == 0)
		return;
	unlink_dotlock(dotlock_dir, dotlock_base, dotlock_dev, dotlock_ino);
	dotlock_held = 0;
}

/* Our dot-lock removed, with signals held off, since their handler removes
 * it too, and its record let go.  (Neither call about the signal mask can
 * fail with these arguments.) */
void
drop_dotlock()
{
	sigset_t all, old;

	(void)sigfillset(&all);
	(void)sigprocmask(SIG_BLOCK, &all, &old);
	if (dotlock_held != 0) {
		remove_dotlock();
		(void)close(dotlock_dir);
		free(dotlock_base);
	}
	(void)sigprocmask(SIG_SETMASK, &old, nullptr);
}

/* Give the locks up before anything is printed: standard output may be a
 * full pipe or a terminal that stops background writers, and every
 * delivery would wait as long as we hang there.  A close loses nothing:
 * the one change we make to the spool, the truncation, has been flushed
 * or its failure is what is about to be said.  The dot-lock goes first,
 * and the installation's group with it, for good. */
void
release_spool()
{
	drop_dotlock();
	give_up_group_now();
	if (locked_spool != -1)
		(void)close(locked_spool);
	locked_spool = -1;
}

/* The format takes at most one %s, filled by arg: paths and other outside
 * text always go in as arguments, never as part of a format. */
[[noreturn]] void
fatal(const char *format, const char *arg)
{
	release_spool();
	error(format, arg, "");
	exit(1);
}

void *
xmalloc(size_t size)
{
	void *p = malloc(size);

	if (p == nullptr)
		fatal("virtual memory exhausted", "");
	return p;
}

char *
concat(const char *s1, const char *s2, const char *s3)
{
	char *result = static_cast<char *>(
	    xmalloc(strlen(s1) + strlen(s2) + strlen(s3) + 1));
	char *end = stpcpy(result, s1);

	end = stpcpy(end, s2);
	(void)stpcpy(end, s3);
	return result;
}

/* "<description of errno> for %s", for a message that names a path.  The
 * program selects no locale, so the description is the system's
 * untranslated one. */
char *
error_text()
{
	return concat(strerror(errno), " for %s", "");
}

[[noreturn]] void
pfatal_with_name(const char *name)
{
	fatal(error_text(), name);
}

/* The output of a move that cannot go on; nullptr before it exists. */
void
remove_output(const char *victim)
{
	if (victim != nullptr)
		(void)unlink(victim);
}

/* Report the current error against name after removing victim.  errno is
 * kept across the removal, so the line tells the first failure, not that
 * of the unlink. */
[[noreturn]] void
pfatal_removing(const char *name, const char *victim)
{
	int saved = errno;

	remove_output(victim);
	errno = saved;
	pfatal_with_name(name);
}

[[noreturn]] void
pfatal_and_delete(const char *path)
{
	pfatal_removing(path, path);
}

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

/* In the worker a stop signal ends the move there and then, and takes our
 * dot-lock with it.  It is caught rather than left at its default also
 * because a worker that is the first process of a PID namespace (under
 * unshare --pid, say) is spared by the kernel every signal it has no
 * handler for.  The parent's death is told by the same handler (see
 * die_with_parent()). */
void
stop_worker(int)
{
	remove_dotlock();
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

/*
 * The effective group becomes the real one in both processes, and a
 * set-group-ID installation's group (mail, which may write the mail
 * directory) is kept as the saved set-group-ID alone: the worker takes it
 * up only around the calls that make and remove the dot-lock
 * (link_dotlock(), unlink_dotlock()), relative to a descriptor of the
 * spool's directory, and gives it up for good once the dot-lock is gone,
 * or at once if it makes none.  Every other call is made with the real
 * IDs, so the kernel checks every open as the invoking user, even if a
 * path is swapped after the access checks.  A set-user-ID installation is
 * given up here for good: nothing needs it.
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

void
give_up_group(const char *outname)
{
	if (setresgid(real_gid, real_gid, real_gid) == -1)
		pfatal_removing("setresgid", outname);
}

/*
 * A worker that outlived the parent would go on moving mail that the
 * caller, who saw the parent end, may believe was never moved.  The
 * kernel sends parent_death_signal when the parent ends: before the
 * commit it stops the move as a stop signal does, dot-lock and all; after
 * it, signals are held off and the move completes.  The kernel forgets
 * the setting at every change of the effective group, so it is made again
 * after each (see take_dotlock()).  A parent that ended before it was made
 * has closed the only read end of the report pipe (see main()), which
 * shows as an error on our end; getppid() could not tell, since it gives
 * 0 when the parent lies outside our PID namespace.
 */
void
die_with_parent(int done_fd)
{
	struct pollfd pipe_end = {done_fd, POLLOUT, 0};
	int n;

	if (prctl(PR_SET_PDEATHSIG, parent_death_signal) == -1)
		pfatal_with_name("prctl");
	while ((n = poll(&pipe_end, 1, 0)) == -1 && errno == EINTR)
		continue;
	if (n == -1)
		pfatal_with_name("pipe");
	if ((pipe_end.revents & POLLERR) != 0) {
		release_spool();
		exit(1);
	}
}

/* A dot-lock is fresh only while it was modified within this much of the
 * clock.  One older is left over from a writer that died; one dated
 * further ahead carries a clock error or a forged date, and waiting for
 * it would hold the move off for as long as that date says. */
const time_t dotlock_window = 300; /* five minutes */

/* The nap before every new try of the lock loop; a short one after a held
 * flock, so that flock writers handing it on to each other cannot starve
 * the move.  And how long a run
 * of unsure answers in a row may send us round it (see unsure()): so many
 * tries, or so much time by the monotonic clock, whichever comes first,
 * since one try may take long on a slow server. */
const struct timespec nap_time = {0, 100000000}; /* 0.1 s */
const struct timespec held_nap = {0, 5000000}; /* 5 ms */
const int unsure_limit = 50;
const time_t unsure_seconds = 5;

/* Tries of the lock in a row that ended on an unsure answer, and when the
 * first of them came. */
int unsure_tries;
struct timespec unsure_since;

/*
 * Some answers of a network or cluster file system tell of a state that
 * passes, not of a failure: ESTALE for a spool that a rename replaced on
 * the server (the path leads to the new file once the client has looked
 * it up again), ENODATA from GlusterFS for a dot-lock that another client
 * is creating at that moment, and a path that names another file than the
 * one we opened and locked (a reader renamed a new spool over it).  Each
 * sends us round the lock loop once more, but a file system that keeps
 * giving them is taken at its word: after unsure_limit such tries in a
 * row, or unsure_seconds since the first, the answer is the failure on
 * name.  A sure answer (a fresh dot-lock, held by a writer) starts the
 * count again.
 */
void
unsure(const char *name, const char *outname)
{
	struct timespec now;

	if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
		pfatal_removing("clock", outname);
	if (unsure_tries++ == 0)
		unsure_since = now;
	if (unsure_tries >= unsure_limit ||
	    now.tv_sec - unsure_since.tv_sec >= unsure_seconds)
		pfatal_removing(name, outname);
}

/*
 * Open the spool read-write (for the lock and the truncation).  Reading a
 * FIFO or a device consumes what it reads, which a failure afterwards
 * could not give back; only a regular file can be moved.  victim is the
 * output to remove on failure, nullptr before it exists.  Opened again in
 * the lock loop (victim known), a spool that the server has replaced
 * between the open and its fstat (ESTALE) is unsure(): -1.
 */
int
open_spool(const char *inname, const char *victim)
{
	int fd = open(inname, O_RDWR);
	struct stat st;

	if (fd == -1)
		pfatal_removing(inname, victim);
	if (fstat(fd, &st) == -1) {
		if (errno != ESTALE || victim == nullptr)
			pfatal_removing(inname, victim);
		(void)close(fd);
		unsure(inname, victim);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		remove_output(victim);
		fatal("Not a regular file for %s", inname);
	}
	return fd;
}

/*
 * The name of the dot-lock of the file that inname names now, every
 * symbolic link followed: a writer takes it beside the name it knows the
 * spool by, and the real name is the one all of them share.  (A hard link
 * has no one real name; see the manual.)  nullptr for a name too long to
 * take ".lock", which can have no dot-lock.  Freed by the caller.
 */
char *
dotlock_name(const char *inname, const char *outname)
{
	char *real = realpath(inname, nullptr);

	if (real == nullptr) {
		if (errno == ENAMETOOLONG)
			return nullptr;
		pfatal_removing(inname, outname);
	}
	char *path = concat(real, ".lock", "");
	free(real);
	return path;
}

/* Whether the dot-lock described by st is fresh (see dotlock_window).
 * Against the clock, which lies far from either end of time_t, so that no
 * sum can overflow whatever date the file carries. */
bool
fresh(const struct stat *st)
{
	time_t now = time(nullptr);

	return st->st_mtime > now - dotlock_window &&
	    st->st_mtime < now + dotlock_window;
}

/* Whether a writer holds the spool's dot-lock.  One that cannot be
 * described yet (ENODATA) is being made, so held, for as long as unsure()
 * allows. */
bool
dotlocked(const char *inname, const char *outname)
{
	char *path = dotlock_name(inname, outname);
	struct stat st;

	if (path == nullptr)
		return false;
	if (lstat(path, &st) == -1) {
		if (errno == ENODATA) {
			unsure(path, outname);
			free(path);
			return true;
		}
		if (errno != ENOENT && errno != ENAMETOOLONG)
			pfatal_removing(path, outname);
		free(path);
		return false;
	}
	free(path);
	if (!fresh(&st))
		return false;
	unsure_tries = 0;
	return true;
}

/* An output that is the spool's dot-lock, by its name or as the same file
 * through another, would pass for a fresh lock: we would wait for it to go
 * stale, holding every dot-locking writer off meanwhile, and then move the
 * mail into a file that breakers of stale locks delete.  It is refused,
 * and removed, before the spool is locked. */
void
check_not_dotlock(int out, const char *inname, const char *outname)
{
	char *path = dotlock_name(inname, outname);
	struct stat made, lock;

	if (path == nullptr)
		return;
	if (fstat(out, &made) == -1)
		pfatal_and_delete(outname);
	bool same = lstat(path, &lock) == 0 && same_file(&lock, &made);
	free(path);
	if (same) {
		remove_output(outname);
		fatal("Reserved for the spool's dot-lock for %s", outname);
	}
}

/* Whether inname still names the file open on fd.  A spool that has gone
 * is a failure on it, as if its open had failed.  ESTALE from the file
 * open on fd, or a name that leads to another file, is unsure(): replaced
 * by a rename, here or on the server. */
bool
still_named(int fd, const char *inname, const char *outname)
{
	struct stat opened, named;

	if (fstat(fd, &opened) == -1) {
		if (errno != ESTALE)
			pfatal_removing(inname, outname);
		unsure(inname, outname);
		return false;
	}
	if (stat(inname, &named) == -1)
		pfatal_removing(inname, outname);
	if (same_file(&opened, &named))
		return true;
	/* Replaced: the file that we hold is stale for this name. */
	errno = ESTALE;
	unsure(inname, outname);
	return false;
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

/*
 * A network file system may serve the spool's size from a cache, under
 * our lock too: the copy would then stop at an old end of file, and the
 * truncation would throw away what another machine had appended since.
 * A change of attributes goes to the server and brings fresh ones back;
 * a chown that changes nothing is one (mail servers have long used it
 * on NFS), and needs no ownership of the file, unless it has a set-id
 * bit.  So it is made only where attributes can be stale: a local disk
 * sees no chown, which a system call filter may refuse, and its spool's
 * change time stays as it was.  The result is fchown()'s, or 0.
 */
int
refresh_attributes(int fd)
{
	if (!may_cache_attributes(fd))
		return 0;
	return fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

/* Fresh attributes once the lock is ours; false after an unsure() ESTALE,
 * which cached attributes would not have shown. */
bool
fetch_attributes(int fd, const char *inname, const char *outname)
{
	if (refresh_attributes(fd) == 0)
		return true;
	if (errno != ESTALE)
		pfatal_removing(inname, outname);
	unsure(inname, outname);
	return false;
}

/* The kernel lock on fd, waited for without limit.  False after an
 * unsure() ESTALE: the file has gone from the server meanwhile. */
bool
lock_whole(int fd, const char *inname, const char *outname)
{
	while (lockf(fd, F_LOCK, 0) == -1) {
		if (errno == ESTALE) {
			unsure(inname, outname);
			return false;
		}
		if (errno != EINTR)
			pfatal_with_name(inname);
	}
	return true;
}

/*
 * flock(2) on fd as well, for the writers that take only that lock (util-
 * linux's flock(1), programs built on the C-Client library), without
 * waiting: false if another open file holds it, and the caller gives both
 * locks up before it tries again, since waiting for one lock while holding
 * the other could deadlock with a writer that takes them the other way
 * round.  Only on the local file systems of may_cache_attributes(): NFS
 * emulates flock as a whole-file record lock, which would conflict with
 * our own, and on FUSE and cluster file systems its meaning varies.
 */
bool
flock_whole(int fd, const char *inname, const char *outname)
{
	if (may_cache_attributes(fd) || flock(fd, LOCK_EX | LOCK_NB) == 0)
		return true;
	if (errno != EWOULDBLOCK && errno != EINTR)
		pfatal_removing(inname, outname);
	return false;
}

/*
 * The directory of the file that inname names now, every symbolic link
 * followed, opened for work relative to it (O_PATH, with the real IDs),
 * and the file's name in it in *base, freed by the caller.  -1, with
 * nothing to free, if the name cannot be resolved or the directory opened.
 */
int
open_spool_directory(const char *inname, char **base)
{
	char *real = realpath(inname, nullptr);

	if (real == nullptr)
		return -1;
	/* realpath() gives an absolute path: it has a slash. */
	char *slash = strrchr(real, '/');
	*base = concat(slash + 1, "", "");
	*slash = '\0';
	int dir = open(slash == real ? "/" : real, O_PATH | O_DIRECTORY);
	free(real);
	if (dir == -1)
		free(*base);
	return dir;
}

/* What a dot-lock holds, as liblockfile writes it and others read it to
 * tell a dead holder: the holder's pid in decimal and a newline. */
int
pid_line(char *buf, size_t size, pid_t pid)
{
	return snprintf(buf, size, "%ld\n", static_cast<long>(pid));
}

/* The name of the file from which the worker pid makes its dot-lock,
 * unique among all the machines that may share the directory: by host and
 * pid.  A '/' cannot stand in a name, and a host name too long for the
 * buffer is cut. */
void
unique_name(char *buf, size_t size, pid_t pid)
{
	char host[256];

	if (gethostname(host, sizeof host) == -1)
		(void)snprintf(host, sizeof host, "localhost");
	host[sizeof host - 1] = '\0';
	for (char *p = host; *p != '\0'; p++)
		if (*p == '/')
			*p = '_';
	(void)snprintf(
	    buf, size, ".spoolhaul.%ld.%s", static_cast<long>(pid), host);
}

/*
 * Make base + ".lock" in dir with the installation's group, the way that
 * holds on NFS too: a file of our own in the same directory, holding our
 * pid and readable by all, linked to the lock's name.  The lock is ours
 * if the link succeeded, or if the lock's name now leads to our file: a
 * server may make the link and lose its reply, and answer the client's
 * retry with EEXIST.  (Not the link count: a count of 2 tells that our
 * file has a second name, not that the second name is the lock's.)  Signals
 * are held off meanwhile, so that their handler finds the lock either not made
 * or recorded.
 */
bool
link_dotlock(int dir, char *lock, const char *outname, int *link_error)
{
	char unique[320], pid[24];
	int len = pid_line(pid, sizeof pid, getpid());
	sigset_t all, old;
	struct stat made, st;
	bool ours = false;

	unique_name(unique, sizeof unique, getpid());
	if (sigfillset(&all) == -1 || sigprocmask(SIG_BLOCK, &all, &old) == -1)
		pfatal_removing("signal", outname);
	if (setresgid(static_cast<gid_t>(-1), dotlock_group,
		static_cast<gid_t>(-1)) == -1)
		pfatal_removing("setresgid", outname);
	int fd = openat(dir, unique, O_WRONLY | O_CREAT | O_EXCL, 0644);
	if (fd != -1) {
		bool written =
		    write(fd, pid, static_cast<size_t>(len)) == len &&
		    fchmod(fd, 0644) == 0 && fstat(fd, &made) == 0;
		if (close(fd) == 0 && written) {
			ours = linkat(dir, unique, dir, lock, 0) == 0;
			*link_error = ours ? 0 : errno;
			ours = ours ||
			    (fstatat(dir, lock, &st, AT_SYMLINK_NOFOLLOW) ==
				    0 &&
				same_file(&st, &made));
		}
		(void)unlinkat(dir, unique, 0);
	}
	if (ours) {
		dotlock_dir = dir;
		dotlock_base = lock;
		dotlock_dev = made.st_dev;
		dotlock_ino = made.st_ino;
		dotlock_held = 1;
	}
	if (setresgid(
		static_cast<gid_t>(-1), real_gid, static_cast<gid_t>(-1)) == -1)
		pfatal_removing("setresgid", outname);
	if (sigprocmask(SIG_SETMASK, &old, nullptr) == -1)
		pfatal_removing("signal", outname);
	return ours;
}

/* What take_dotlock() found: the lock made and ours; none made, so that
 * dotlocked() has the say; or another's that stood a moment ago, to wait
 * for even if it has gone since, since its writer may be at work. */
enum { dotlock_made, dotlock_not_made, dotlock_wait };

/*
 * Make the spool's dot-lock once the kernel locks on fd are ours, for the
 * writers that take no kernel lock: liblockfile's dotlockfile,
 * lockfile-progs, procmail's lockfile, and the delivery scripts built on
 * them.  Only beside the file that we hold, which the invoking user may
 * read and write: its name in the directory is checked to be that file,
 * and the directory is not looked up again.  Best effort: any failure (no
 * right to write the directory, a read-only or full disk, a name too long,
 * no hard links) leaves us looking only, through dotlocked(), and never
 * fails the move.  A lock that another holds is waited for unless it is
 * stale, which is left alone; one that cannot be described is left to
 * dotlocked() as well.
 */
int
take_dotlock(int fd, const char *inname, const char *outname, int done_fd)
{
	char *base;
	int dir = open_spool_directory(inname, &base);
	struct stat held, named, st;
	int link_error = 0;
	int found = dotlock_not_made;

	if (dir == -1)
		return dotlock_not_made;
	char *lock = concat(base, ".lock", "");
	if (fstat(fd, &held) == 0 &&
	    fstatat(dir, base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	    same_file(&held, &named)) {
		if (link_dotlock(dir, lock, outname, &link_error))
			found = dotlock_made;
		else if (link_error == EEXIST &&
		    (fstatat(dir, lock, &st, AT_SYMLINK_NOFOLLOW) == 0
			    ? fresh(&st)
			    : errno == ENOENT))
			found = dotlock_wait;
		/* The switches of the group made the kernel forget it. */
		die_with_parent(done_fd);
	}
	free(base);
	if (found != dotlock_made) {
		free(lock);
		(void)close(dir);
	}
	return found;
}

/* The locks beside the record lock on fd, which is ours: true if they are
 * held, on the file that inname names; else none is, and *nap is the nap
 * before the next try. */
bool
other_locks(int fd, const char *inname, const char *outname, int done_fd,
    const struct timespec **nap)
{
	if (!flock_whole(fd, inname, outname)) {
		*nap = &held_nap;
		return false;
	}
	/* Another's dot-lock is looked for first, without a lookup of the
	 * spool's name: a client that caches lookups (GlusterFS) keeps
	 * answering from its cache while it is asked, and would still give
	 * the old file once a reader has renamed a new one over it. */
	if (dotlocked(inname, outname))
		return false;
	int found = take_dotlock(fd, inname, outname, done_fd);
	if (found == dotlock_wait ||
	    (found == dotlock_not_made && dotlocked(inname, outname)))
		return false;
	/* Only now, with no other dot-lock: a reader that renamed a new
	 * spool over this one under its dot-lock has done so by now, and
	 * the server refuses the old file, or the name leads to the new. */
	if (fetch_attributes(fd, inname, outname) &&
	    still_named(fd, inname, outname))
		return true;
	drop_dotlock();
	return false;
}

/*
 * An exclusive lock from offset 0 (we have not read yet) to the end of the
 * spool and any growth beyond it, waited for without limit, on the file
 * that inname names once the lock is ours: the record lock, flock(2) where
 * it is kept apart from the record lock, and the dot-lock.  Returns the
 * descriptor the kernel locks are held on.
 *
 * Some writers step aside from the kernel lock for a moment: a mail reader
 * that rewrites the spool closes the old file, which drops its lock, and
 * renames a new one over it, guarded meanwhile only by a dot-lock.  So a
 * fresh dot-lock that we did not make sends us back to wait, and a lock
 * granted on a file that the path no longer names is given up for the
 * file that it does; so is one on a file that a network file system's
 * server no longer has (ESTALE), where the spool's attributes, fetched
 * afresh once the lock is ours, tell what cached ones would not.  Every
 * new try comes after a nap, so that the other side has time and no
 * answer makes us spin; a short one after a held flock.
 */
int
lock_spool(int fd, const char *inname, const char *outname, int done_fd)
{
	for (;;) {
		const struct timespec *nap = &nap_time;

		if (fd != -1 && lock_whole(fd, inname, outname)) {
			locked_spool = fd;
			if (other_locks(fd, inname, outname, done_fd, &nap))
				return fd;
		}
		/* Nothing written to it: the close loses nothing, and gives
		 * the kernel locks up. */
		if (fd != -1)
			(void)close(fd);
		locked_spool = -1;
		/* Cut short by a signal, the nap only ends early. */
		(void)nanosleep(nap, nullptr);
		fd = open_spool(inname, outname);
	}
}

/* A CPU-time limit that has passed fails the move, as a file-size limit
 * does; the output is not complete and goes. */
void
check_cpu_time(const char *outname)
{
	if (out_of_cpu_time == 0)
		return;
	remove_output(outname);
	fatal("CPU time limit exceeded", "");
}

/* Store all of buf, going on after a partial write; on failure the
 * incomplete output is removed. */
void
write_all(int fd, const char *name, const char *buf, size_t len)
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
			pfatal_and_delete(name);
		}
		buf += n;
		len -= static_cast<size_t>(n);
	}
}

/*
 * Copy in to out in blocks of 1024 bytes; returns how many bytes were
 * copied.  Only a read that returns 0 is the end of the file: a short
 * read is not (network and FUSE file systems return them), and stopping
 * there would empty a spool of mail not copied.
 */
off_t
copy(int in, const char *inname, int out, const char *outname)
{
	char buf[1024];
	off_t copied = 0;

	for (;;) {
		check_cpu_time(outname);
		ssize_t n = read(in, buf, sizeof buf);

		if (n == 0)
			return copied;
		if (n == -1) {
			if (errno == EINTR)
				continue;
			pfatal_removing(inname, outname);
		}
		write_all(out, outname, buf, static_cast<size_t>(n));
		copied += n;
	}
}

/*
 * The directory that will hold the output, opened once before the output
 * is created in it: the output's name must reach the disk as well as its
 * data, or a crash just after the spool is emptied could leave the mail
 * nowhere, and the flush must reach that very directory, whatever its
 * path names by then.  A directory that we may write but not read (mode
 * 0333, say) cannot be opened for reading: it is opened for its name alone
 * (O_PATH), to create the output in, and its flush is left to the file
 * system, as *flushable says.  Any other failure fails the move.
 */
int
open_output_directory(const char *outname, bool *flushable)
{
	char *dir = output_directory(outname);
	int fd = open(dir, O_RDONLY | O_DIRECTORY);

	*flushable = fd != -1;
	if (fd == -1 && (errno == EACCES || errno == EPERM))
		fd = open(dir, O_PATH | O_DIRECTORY);
	if (fd == -1)
		pfatal_with_name(dir);
	free(dir);
	return fd;
}

/* Create the output, which must not exist, in the directory open on dir.
 * A name that ends in a slash names a directory, as open() would say. */
int
create_output(int dir, const char *outname)
{
	const char *slash = strrchr(outname, '/');
	const char *base = slash != nullptr ? slash + 1 : outname;

	if (*base == '\0') {
		errno = EISDIR;
		pfatal_with_name(outname);
	}
	int fd = openat(dir, base, O_WRONLY | O_CREAT | O_EXCL, 0666);
	if (fd == -1)
		pfatal_with_name(outname);
	return fd;
}

/* Flush the output's directory, if it could be opened for it.  Some file
 * systems (FUSE servers, 9p) have nothing to flush for a directory and
 * answer EINVAL or EOPNOTSUPP: that is left to them, as for a directory
 * that cannot be read. */
void
sync_directory(int dir, bool flushable, const char *outname)
{
	if (flushable && fsync(dir) == -1 && errno != EINVAL &&
	    errno != EOPNOTSUPP)
		pfatal_and_delete(outname);
	/* Read-only, nothing left to flush: a failed close loses nothing. */
	(void)close(dir);
}

/* One byte on the report pipe (see main()); the result of the write. */
ssize_t
report(int done_fd)
{
	ssize_t n;

	while ((n = write(done_fd, "", 1)) == -1 && errno == EINTR)
		continue;
	return n;
}

/*
 * The output is complete and on disk: from here on the move counts as
 * done.  Signals are held off until the worker has exited, so that none
 * can turn a completed move into a failure, and the parent is told with
 * the first byte on the report pipe, so that even a SIGKILL, which cannot
 * be held off, is passed on as success: killed now, the worker leaves the
 * mail in the output and perhaps in the spool too, which hands it out
 * twice but never loses it.
 */
void
commit(int done_fd, const char *outname)
{
	sigset_t all;

	if (sigfillset(&all) == -1 ||
	    sigprocmask(SIG_BLOCK, &all, nullptr) == -1)
		pfatal_removing("signal", outname);
	check_cpu_time(outname);
	ssize_t n = report(done_fd);
	if (n != 1) {
		if (n == 0)
			errno = EIO;
		pfatal_removing("pipe", outname);
	}
}

/*
 * The move stands although a call on the spool failed after the commit,
 * when the output may hold the only sure copy of the mail: the failure is
 * said, and the status is 0, so that the caller keeps the output.  The
 * mail may come back into the spool, after a crash say, and be handed out
 * twice, but is never lost.
 */
[[noreturn]] void
stand(const char *inname)
{
	char *text = error_text();

	release_spool();
	error(text, inname, "");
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

	if (may_cache_attributes(fd) || fstat(fd, &st) == -1)
		return false;
	return st.st_size >= copied;
}

/*
 * The truncation failed after the commit.  A failed truncation may still
 * have taken effect: ext4 sets the new size before it frees the blocks,
 * which an I/O error can fail, and a network or FUSE server may truncate
 * the file and lose its reply.  Only a spool on a local disk that still
 * holds everything copied lets the output go, or the next run would hand
 * the mail out again: the second byte on the report pipe withdraws the
 * commit before the output is removed, so that a kill from then on is no
 * success.  Any other spool leaves the output as the mail's one sure copy,
 * and the move stands; where the truncation had no effect after all, the
 * mail is handed out twice, never lost.
 */
[[noreturn]] void
truncation_failed(
    int fd, const char *inname, const char *outname, int done_fd, off_t copied)
{
	int saved = errno;
	bool whole = still_holds(fd, copied);

	errno = saved;
	if (!whole)
		stand(inname);
	/* The write fails only once the parent has gone, when nobody is
	 * left to be told. */
	(void)report(done_fd);
	errno = saved;
	pfatal_removing(inname, outname);
}

/* The copy read nothing: there is nothing to empty, and no flush is owed,
 * for an output without mail that a crash may take with it loses none.
 * Mail readers poll empty spools far more often than full ones, and each
 * flush would cost a journal commit under the lock. */
[[noreturn]] void
empty_move(int out, const char *outname)
{
	if (close(out) == -1)
		pfatal_and_delete(outname);
	release_spool();
	exit(0);
}

/*
 * The child's whole life.  The spool is emptied only once the output is
 * complete, on stable storage and closed, and while the locks are still
 * held; ended anywhere earlier, the system drops the kernel locks, the
 * dot-lock is removed, and the spool keeps all it had.  The emptying is
 * flushed too, before the locks go and before status 0, or a crash could
 * bring the whole spool back and hand its mail out a second time.
 *
 * What a failure undoes, by where it falls (the dot-lock, where we made
 * one, always goes):
 *  - before the output exists: nothing (status 1);
 *  - an empty spool: nothing to undo; the output is closed, unflushed,
 *    and the spool left alone (status 0);
 *  - from its creation to the commit: the output is removed (status 1),
 *    but for a lockf() that fails, which leaves it behind, empty;
 *  - after the commit, a truncation that failed on a spool that still
 *    holds everything: the commit is withdrawn and the output removed
 *    (status 1);
 *  - after the commit, any other failure: nothing, the move stands with
 *    its line (status 0), since the output may hold the only copy.
 */
[[noreturn]] void
worker(const char *inname, const char *outname, int done_fd)
{
	die_with_parent(done_fd);

	int in = open_spool(inname, nullptr);
	bool flushable;
	int dir = open_output_directory(outname, &flushable);
	int out = create_output(dir, outname);
	check_not_dotlock(out, inname, outname);
	in = lock_spool(in, inname, outname, done_fd);
	if (dotlock_held == 0)
		give_up_group(outname);
	off_t copied = copy(in, inname, out, outname);
	if (copied == 0)
		empty_move(out, outname);
	if (fsync(out) == -1)
		pfatal_and_delete(outname);
	if (close(out) == -1)
		pfatal_and_delete(outname);
	sync_directory(dir, flushable, outname);

	commit(done_fd, outname);
	if (ftruncate(in, 0) == -1)
		truncation_failed(in, inname, outname, done_fd, copied);
	if (fsync(in) == -1)
		stand(inname);
	release_spool();
	exit(0);
}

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

void
wait_worker(pid_t pid, siginfo_t *info, int options)
{
	while (waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | options) ==
	    -1)
		if (errno != EINTR)
			pfatal_with_name("wait");
}

/*
 * A worker killed by a signal had no chance to remove its dot-lock, and
 * one that outlives its holder holds delivery off for minutes or for
 * good.  It is removed if it still holds the worker's pid (another file in
 * its place would hold another), with the group kept for it; so is the
 * file from which the worker was making it, if the kill fell in between.
 * Best effort, and silent: the status tells of the move.
 */
void
clear_dead_dotlock(const char *inname, pid_t pid)
{
	char *base;
	int dir = open_spool_directory(inname, &base);

	if (dir == -1)
		return;
	char *lock = concat(base, ".lock", "");
	free(base);
	char unique[320];
	unique_name(unique, sizeof unique, pid);
	struct stat st;
	if (fstatat(dir, unique, &st, AT_SYMLINK_NOFOLLOW) == 0)
		unlink_dotlock(dir, unique, st.st_dev, st.st_ino);
	int fd = openat(dir, lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
	if (fd != -1) {
		char want[24], got[24];
		int len = pid_line(want, sizeof want, pid);
		ssize_t n = read(fd, got, sizeof got);

		if (n == len &&
		    memcmp(got, want, static_cast<size_t>(len)) == 0 &&
		    fstat(fd, &st) == 0)
			unlink_dotlock(dir, lock, st.st_dev, st.st_ino);
		(void)close(fd);
	}
	give_up_group_now();
	free(lock);
	(void)close(dir);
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
wait_for(pid_t pid, int done_fd, const char *inname)
{
	siginfo_t info;

	wait_worker(pid, &info, WNOWAIT);
	(void)block_stop_signals();
	wait_worker(pid, &info, 0);
	if (info.si_code == CLD_EXITED)
		exit(info.si_status);
	clear_dead_dotlock(inname, pid);
	exit(committed(done_fd) ? 0 : 1);
}

} // namespace

int
main(int argc, char **argv)
{
	take_over_from_caller();
	keep_group();
	if (argc <= 2)
		fatal("two arguments required", "");

	const char *inname = argv[1];
	const char *outname = argv[2];

	check_access(inname, outname);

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
		worker(inname, outname, done[1]);
	}
	worker_pid = pid;
	restore_signal_mask(&mask);
	/* With our copy closed the worker's end is the only one, and its
	 * end of life, however it comes, is the end of the pipe.  Linux
	 * releases the descriptor even when close() reports an error, and
	 * leaving now would abandon the worker: the result is not used. */
	(void)close(done[1]);
	wait_for(pid, done[0], inname);
}
