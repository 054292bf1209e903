/*
 * spoolhaul - move a mail spool into a new file, under a lock.
 *
 * usage: spoolhaul INBOX OUTPUT
 *
 * The contents of INBOX are copied byte for byte into OUTPUT, which must
 * not exist yet, and INBOX is then emptied.  INBOX is locked with a POSIX
 * record lock from before the first read until after it has been emptied,
 * so that mail which a delivery agent appends under the same kind of lock
 * is either in OUTPUT or still in INBOX, never in both and never lost.
 *
 * The invoking user's rights to both paths are checked first, with the
 * real IDs.  The work is then done by a child that has given up every
 * set-id privilege before it opens anything; the parent only waits and
 * passes on the child's outcome as the exit status.  Every failure prints
 * one line on standard output and ends with status 1, INBOX untouched.
 */

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

/* Report the current error against name after removing victim.  errno is
 * kept across the removal, so the line tells the first failure, not that
 * of the unlink. */
[[noreturn]] void
pfatal_removing(const char *name, const char *victim)
{
	int saved = errno;

	(void)unlink(victim);
	errno = saved;
	pfatal_with_name(name);
}

[[noreturn]] void
pfatal_and_delete(const char *path)
{
	pfatal_removing(path, path);
}

/*
 * Started with descriptor 0, 1 or 2 closed, the first file opened would
 * take its place: the spool could become standard output and receive our
 * messages.  Each closed one is taken by /dev/null; as they are checked in
 * order, open() returns the very descriptor that was missing.
 */
void
open_standard_descriptors()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		if (open("/dev/null", O_RDWR) == -1)
			pfatal_with_name("/dev/null");
	}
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

/* Reading a FIFO or a device consumes what it reads, which a failure
 * afterwards could not give back; only a regular file can be moved. */
void
require_regular_file(int fd, const char *name)
{
	struct stat st;

	if (fstat(fd, &st) == -1)
		pfatal_with_name(name);
	if (!S_ISREG(st.st_mode))
		fatal("Not a regular file for %s", name);
}

/* An exclusive lock from offset 0 (we have not read yet) to the end of
 * the file and any growth beyond it, waited for without limit. */
void
lock_spool(int fd, const char *name)
{
	while (lockf(fd, F_LOCK, 0) == -1)
		if (errno != EINTR)
			pfatal_with_name(name);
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
 * The child's whole life.  The spool is emptied only once the output is
 * complete, on stable storage and closed, and while the lock is still
 * held; ended anywhere earlier, the system drops the lock and the spool
 * keeps all it had.
 */
[[noreturn]] void
worker(const char *inname, const char *outname)
{
	drop_privileges();

	int in = open(inname, O_RDWR); /* write access: lock and truncate */
	if (in == -1)
		pfatal_with_name(inname);
	require_regular_file(in, inname);

	int out = open(outname, O_WRONLY | O_CREAT | O_EXCL, 0666);
	if (out == -1)
		pfatal_with_name(outname);

	lock_spool(in, inname);
	copy(in, inname, out, outname);
	if (fsync(out) == -1)
		pfatal_and_delete(outname);
	if (close(out) == -1)
		pfatal_and_delete(outname);
	sync_directory(outname);

	/* A spool that could not be emptied still holds everything; the
	 * output goes, or the next run would hand the mail out again. */
	if (ftruncate(in, 0) == -1)
		pfatal_removing(inname, outname);
	(void)close(in); /* releases the lock; the move is complete */
	exit(0);
}

/* Pass the worker's outcome on: its exit code, or 1 if a signal ended it. */
[[noreturn]] void
wait_for(pid_t pid)
{
	int status;

	while (waitpid(pid, &status, 0) == -1)
		if (errno != EINTR)
			pfatal_with_name("wait");
	exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace

int
main(int argc, char **argv)
{
	open_standard_descriptors();
	if (argc <= 2)
		fatal("two arguments required", "");

	const char *inname = argv[1];
	const char *outname = argv[2];

	check_access(inname, outname);

	/* SIGCHLD ignored by whoever started us would make the kernel reap
	 * the worker itself, and its status would never reach us. */
	if (signal(SIGCHLD, SIG_DFL) == SIG_ERR)
		pfatal_with_name("signal");

	pid_t pid = fork();
	if (pid == -1)
		pfatal_with_name("fork");
	if (pid == 0)
		worker(inname, outname);
	wait_for(pid);
}
