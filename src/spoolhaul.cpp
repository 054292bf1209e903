/*
 * spoolhaul - move a mail spool into a new file, under a lock.
 *
 * usage: spoolhaul INBOX OUTPUT
 *
 * The contents of INBOX are copied byte for byte into OUTPUT, which must
 * not exist yet, and INBOX is then emptied.  INBOX is locked with a POSIX
 * record lock from before the first read until after it has been emptied,
 * and no fresh dot-lock may stand beside it, so that mail which a delivery
 * agent appends under the same kind of lock is either in OUTPUT or still
 * in INBOX, and never lost.
 *
 * The invoking user's rights to both paths are checked first, with the
 * real IDs.  The work is then done by a child that has given up every
 * set-id privilege before it opens anything and that dies with its
 * parent; the parent waits, passes a stop signal on to it, and turns its
 * outcome into the exit status: 0 once OUTPUT is complete and on disk, 1
 * with INBOX untouched.  Every failure found prints one line on standard
 * output.
 */

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char prefix[] = "spoolhaul: ";

/* Print one message line.  A failed write to standard output is not
 * detected: the exit status still tells the outcome. */
void
error(const char *format, const char *arg1, const char *arg2)
{
	(void)fputs(prefix, stdout);
	(void)printf(format, arg1, arg2);
	(void)putchar('\n');
}

/* The format takes at most one %s, filled by arg: paths and other outside
 * text always go in as arguments, never as part of a format. */
[[noreturn]] void
fatal(const char *format, const char *arg)
{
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

/* "<description of errno> for NAME".  The program selects no locale, so
 * the description is the system's untranslated one. */
[[noreturn]] void
pfatal_with_name(const char *name)
{
	fatal(concat(strerror(errno), " for %s", ""), name);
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

/* Every stop signal to handler: stop() in the parent, SIG_DFL in the
 * worker, which dies of one as any program does.  One that the caller
 * ignores (as nohup and a shell's background jobs do) stays ignored. */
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
 *  - SIGHUP, SIGINT, SIGQUIT and SIGTERM at their defaults: a stop
 *    signal would end the parent and leave the worker going; they are
 *    caught, see stop().
 *  - the death of the parent, by SIGKILL even: see die_with_parent().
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
 * All real, effective and saved IDs become the real ones, group first
 * while we may still change it.  From here on the kernel checks every
 * open as the invoking user, so an installation set-id to a mail group
 * gives away nothing, even if a path is swapped after the access checks.
 */
void
drop_privileges()
{
	gid_t gid = getgid();
	uid_t uid = getuid();

	if (setresgid(gid, gid, gid) == -1)
		pfatal_with_name("setresgid");
	if (setresuid(uid, uid, uid) == -1)
		pfatal_with_name("setresuid");
}

/*
 * A worker that outlived the parent would go on moving mail that the
 * caller, who saw the parent end, may believe was never moved.  The
 * kernel kills us when the parent ends; the setting is made after the
 * privilege drop, which would clear it, and a parent that ended before it
 * was made is seen by getppid().
 */
void
die_with_parent(pid_t parent)
{
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1)
		pfatal_with_name("prctl");
	if (getppid() != parent)
		exit(1);
}

/*
 * Open the spool read-write (for the lock and the truncation).  Reading a
 * FIFO or a device consumes what it reads, which a failure afterwards
 * could not give back; only a regular file can be moved.  victim is the
 * output to remove on failure, nullptr before it exists.
 */
int
open_spool(const char *inname, const char *victim)
{
	int fd = open(inname, O_RDWR);
	struct stat st;

	if (fd == -1 || fstat(fd, &st) == -1)
		pfatal_removing(inname, victim);
	if (!S_ISREG(st.st_mode)) {
		remove_output(victim);
		fatal("Not a regular file for %s", inname);
	}
	return fd;
}

/* A dot-lock this old is left over from a writer that died. */
const time_t dotlock_stale = 300; /* five minutes */

/* Whether a writer holds the dot-lock path (INBOX.lock). */
bool
dotlocked(const char *path, const char *outname)
{
	struct stat st;

	if (lstat(path, &st) == -1) {
		if (errno == ENOENT)
			return false;
		pfatal_removing(path, outname);
	}
	return time(nullptr) < st.st_mtime + dotlock_stale;
}

/* Whether inname still names the file open on fd.  A spool that has gone
 * is a failure on it, as if its open had failed. */
bool
still_named(int fd, const char *inname, const char *outname)
{
	struct stat opened, named;

	if (fstat(fd, &opened) == -1 || stat(inname, &named) == -1)
		pfatal_removing(inname, outname);
	return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

/*
 * An exclusive lock from offset 0 (we have not read yet) to the end of the
 * spool and any growth beyond it, waited for without limit, on the file
 * that inname names once the lock is ours.  Returns the descriptor it is
 * held on.
 *
 * Some writers step aside from the kernel lock for a moment: a mail reader
 * that rewrites the spool closes the old file, which drops its lock, and
 * renames a new one over it, guarded meanwhile only by a dot-lock.  So a
 * fresh INBOX.lock sends us back to wait, and a lock granted on a file
 * that the path no longer names is given up for the file that it does.
 * We never take a dot-lock ourselves: we could not create one in a mail
 * directory without privileges, and need not, since every writer that
 * takes one also takes the kernel lock that we hold while we work.
 */
int
lock_spool(int fd, const char *inname, const char *outname)
{
	char *dotlock = concat(inname, ".lock", "");

	for (;;) {
		while (lockf(fd, F_LOCK, 0) == -1)
			if (errno != EINTR)
				pfatal_with_name(inname);
		bool held = dotlocked(dotlock, outname);
		if (!held && still_named(fd, inname, outname))
			break;
		/* Nothing written to it: the close loses nothing, and
		 * gives the lock up. */
		(void)close(fd);
		if (held) {
			/* Cut short by a signal, the nap only ends early. */
			struct timespec nap = {0, 100000000}; /* 0.1 s */
			(void)nanosleep(&nap, nullptr);
		}
		fd = open_spool(inname, outname);
	}
	free(dotlock);
	return fd;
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
 * Copy in to out in blocks of 1024 bytes.  Only a read that returns 0 is
 * the end of the file: a short read is not (network and FUSE file systems
 * return them), and stopping there would empty a spool of mail not copied.
 */
void
copy(int in, const char *inname, int out, const char *outname)
{
	char buf[1024];

	for (;;) {
		ssize_t n = read(in, buf, sizeof buf);

		if (n == 0)
			return;
		if (n == -1) {
			if (errno == EINTR)
				continue;
			pfatal_removing(inname, outname);
		}
		write_all(out, outname, buf, static_cast<size_t>(n));
	}
}

/* The output's name must reach the disk as well as its data, or a crash
 * just after the spool is emptied could leave the mail nowhere.  A
 * directory that cannot be opened for reading (mode 0333, say) is left
 * to the file system. */
void
sync_directory(const char *outname)
{
	char *dir = output_directory(outname);
	int fd = open(dir, O_RDONLY | O_DIRECTORY);

	free(dir);
	if (fd == -1)
		return;
	if (fsync(fd) == -1)
		pfatal_and_delete(outname);
	/* Read-only, nothing left to flush: a failed close loses nothing. */
	(void)close(fd);
}

/*
 * The output is complete and on disk: from here on the move counts as
 * done.  Signals are held off until the worker has exited, so that none
 * can turn a completed move into a failure, and the parent is told, so
 * that even a SIGKILL, which cannot be held off, is passed on as success:
 * killed now, the worker leaves the mail in the output and perhaps in the
 * spool too, which hands it out twice but never loses it.
 */
void
commit(int done_fd, const char *outname)
{
	sigset_t all;
	ssize_t n;

	if (sigfillset(&all) == -1 ||
	    sigprocmask(SIG_BLOCK, &all, nullptr) == -1)
		pfatal_removing("signal", outname);
	while ((n = write(done_fd, "", 1)) == -1 && errno == EINTR)
		continue;
	if (n != 1) {
		if (n == 0)
			errno = EIO;
		pfatal_removing("pipe", outname);
	}
}

/*
 * The child's whole life.  The spool is emptied only once the output is
 * complete, on stable storage and closed, and while the lock is still
 * held; ended anywhere earlier, the system drops the lock and the spool
 * keeps all it had.
 */
[[noreturn]] void
worker(const char *inname, const char *outname, int done_fd, pid_t parent)
{
	drop_privileges();
	die_with_parent(parent);

	int in = open_spool(inname, nullptr);
	int out = open(outname, O_WRONLY | O_CREAT | O_EXCL, 0666);
	if (out == -1)
		pfatal_with_name(outname);
	in = lock_spool(in, inname, outname);
	copy(in, inname, out, outname);
	if (fsync(out) == -1)
		pfatal_and_delete(outname);
	if (close(out) == -1)
		pfatal_and_delete(outname);
	sync_directory(outname);

	commit(done_fd, outname);
	/* A spool that could not be emptied still holds everything; the
	 * output goes, or the next run would hand the mail out again. */
	if (ftruncate(in, 0) == -1)
		pfatal_removing(inname, outname);
	(void)close(in); /* releases the lock */
	exit(0);
}

/* True once the worker has said that the output is complete. */
bool
committed(int done_fd)
{
	char c;
	ssize_t n;

	while ((n = read(done_fd, &c, 1)) == -1)
		if (errno != EINTR)
			pfatal_with_name("pipe");
	return n == 1;
}

/*
 * Pass the worker's outcome on.  An exit code is passed as it is.  A
 * worker ended by a signal failed, unless it had committed, in which case
 * the output holds every message and the status must say so.  The worker
 * is left unreaped, so that its pid, which stop() may still signal,
 * cannot be given to another process before we exit.
 */
[[noreturn]] void
wait_for(pid_t pid, int done_fd)
{
	siginfo_t info;

	while (waitid(P_PID, static_cast<id_t>(pid), &info,
		   WEXITED | WNOWAIT) == -1)
		if (errno != EINTR)
			pfatal_with_name("wait");
	if (info.si_code == CLD_EXITED)
		exit(info.si_status);
	exit(committed(done_fd) ? 0 : 1);
}

} // namespace

int
main(int argc, char **argv)
{
	take_over_from_caller();
	if (argc <= 2)
		fatal("two arguments required", "");

	const char *inname = argv[1];
	const char *outname = argv[2];

	check_access(inname, outname);

	int done[2];
	if (pipe(done) == -1)
		pfatal_with_name("pipe");
	pid_t parent = getpid();
	sigset_t mask = block_stop_signals();
	pid_t pid = fork();
	if (pid == -1)
		pfatal_with_name("fork");
	if (pid == 0) {
		set_stop_signals(SIG_DFL);
		restore_signal_mask(&mask);
		worker(inname, outname, done[1], parent);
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
