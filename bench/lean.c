/* SPDX-License-Identifier: ISC */
/*
 * The yardstick of the benchmark: the same durable work under the same three
 * locks as spoolhaul, done as leanly as it can be, with none of its checks.
 * A pid file is made before the lock; then lockf, flock without waiting, a
 * link of the pid file to SPOOL.lock; the copy in blocks of 128 KiB; fsync
 * of OUTPUT and of its directory; ftruncate and fsync of SPOOL; unlink of
 * the lock; close.  A copy that read nothing truncates and flushes nothing,
 * as spoolhaul's does not.  usage: lean SPOOL OUTPUT (OUTPUT in the same
 * directory)
 */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static char buf[128 * 1024];

static void
die(const char *what)
{
	perror(what);
	exit(1);
}

int
main(int argc, char **argv)
{
	char lock[PATH_MAX], pidfile[PATH_MAX], dir[PATH_MAX], *slash;
	int in, out, d, pf;
	ssize_t n;
	off_t copied = 0;

	if (argc != 3)
		return 2;
	snprintf(lock, sizeof lock, "%s.lock", argv[1]);
	snprintf(dir, sizeof dir, "%s", argv[1]);
	slash = strrchr(dir, '/');
	if (slash == NULL)
		return 2;
	*slash = '\0';
	snprintf(pidfile, sizeof pidfile, "%s/.lean.%ld", dir, (long)getpid());
	if ((pf = open(pidfile, O_WRONLY | O_CREAT | O_EXCL, 0644)) == -1 ||
	    write(pf, "1\n", 2) != 2 || close(pf) == -1)
		die(pidfile);
	if ((in = open(argv[1], O_RDWR)) == -1 || (d = open(dir, O_RDONLY)) == -1 ||
	    (out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0666)) == -1)
		die("open");
	if (lockf(in, F_LOCK, 0) == -1 || flock(in, LOCK_EX | LOCK_NB) == -1 || link(pidfile, lock) == -1)
		die("lock");
	while ((n = read(in, buf, sizeof buf)) > 0) {
		if (write(out, buf, (size_t)n) != n)
			die("write");
		copied += n;
	}
	if (n == -1)
		die("read");
	if (copied == 0) {
		if (close(out) == -1 || unlink(lock) == -1)
			die("move");
	} else if (fsync(out) == -1 || close(out) == -1 || fsync(d) == -1 || ftruncate(in, 0) == -1 ||
	    fsync(in) == -1 || unlink(lock) == -1) {
		die("move");
	}
	close(in);
	unlink(pidfile);
	return 0;
}
