// SPDX-License-Identifier: ISC
// Faults that libfiu cannot place, preloaded into spoolhaul by the tests.
// FAULT_MODE picks one, or several separated by commas; a mode that is not
// listed here aborts the process, so that a misspelt one cannot pass for a
// fault that did nothing.
//   lockf-eintr    the first lockf() is interrupted (EINTR)
//   lockf-estale   lockf() on the first descriptor it is given answers
//                  ESTALE until that descriptor is closed, as a file that a
//                  rename replaced on a network file system's server does
//   lockf-estale-always
//                  every lockf() answers ESTALE
//   lockf-slow-estale
//                  every lockf() takes a second, then answers ESTALE, as a
//                  slow server would
//   reopen-fstat-estale
//                  as lockf-estale, and the first fstat() of a descriptor
//                  opened after that one was closed answers ESTALE: the
//                  spool replaced again between the open and the fstat
//   unstable-inode stat() reports another inode number on every call, as a
//                  FUSE server with unstable inode numbers does
//   dotlock-enodata
//                  lstat() or fstatat() of an existing name that ends in
//                  ".lock", of a file with one link (not spoolhaul's own
//                  lock), fails with ENODATA, as GlusterFS answers while
//                  another client creates the file
//   remote         fstatfs() tells of a FUSE file system, whose attributes
//                  may be cached
//   remote-fchown-estale
//                  as remote, and every fchown() answers ESTALE
//   stop-mid-copy  the process stops itself (SIGSTOP) after its second read
//                  of data, so that a test can kill it in the middle of a copy
//                  (each read is of 1024 bytes at most, whatever was asked)
//   dirsync-eio, dirsync-einval, dirsync-eopnotsupp
//                  fsync() of a directory fails with EIO (or EINVAL, or
//                  EOPNOTSUPP, as file systems with nothing to flush for a
//                  directory answer); of a file it works
//   dir-open-enfile
//                  open() of a directory fails with ENFILE
//   kill-parent-after-truncate
//                  after the ftruncate() that empties the spool, the process
//                  sends its parent SIGKILL, says so on standard error, and
//                  goes on: spoolhaul killed once its worker has committed
//   kill-before-truncate, kill-after-truncate, term-before-truncate
//                  the process sends itself SIGKILL (or SIGTERM) just
//                  before, or just after, the ftruncate() that empties the
//                  spool
//   truncate-eio-kill-after-unlink
//                  that ftruncate() fails with EIO, and the process sends
//                  itself SIGKILL just after its next unlink() or unlinkat()
//   truncate-done-eio
//                  that ftruncate() empties the file, then answers EIO, as
//                  a server that truncates and loses its reply
//   truncate-noop  the ftruncate() of the locked spool returns 0 and does
//                  nothing
//   spool-fsync-eio
//                  fsync() of the locked spool fails with EIO
//   output-write-enospc, output-close-eio
//                  write() to a regular file other than the locked spool,
//                  while it is locked, fails with ENOSPC; or its close()
//                  closes it, then answers EIO, as NFS reports a write
//                  error it held back: the output's, and only it
//   stop-at-first-link
//                  the first link() (not linkat()) stops the process
//                  (SIGSTOP) before it is made: the pickup script's
//                  dot-lock, its kernel locks held
//   linkat-eperm   linkat() answers EPERM, as a file system without hard
//                  links does: a pid file is made, and no dot-lock
//   stop-mid-append
//                  the first write() of more than one byte to a regular file
//                  open with O_APPEND (the pickup's append to the mbox)
//                  writes half of it, then stops the process (SIGSTOP)
//   append-write-eio
//                  the first such write() writes half of it, and every later
//                  one to such a file fails with EIO
//   stop-at-first-rename
//                  the first rename() or renameat() stops the process
//                  (SIGSTOP) before it is made: a breaker of a stale
//                  dot-lock, between its look and its rename aside
//   kill-before-kept-unlink
//                  the process sends itself SIGKILL just before its first
//                  unlink() of a file inside a directory whose name begins
//                  with ".spoolhaul-pickup.": the pickup, once its append
//                  is flushed, before it removes the copy
//   stop-before-truncate
//                  the process stops itself (SIGSTOP) just before the
//                  ftruncate() that empties the spool, after every check
//   zero-random-once
//                  the first getrandom() gives zeros: the pid file's first
//                  name is known beforehand, .spoolhaul.PID.HOST.000...0
//   stop-twice     the process stops itself (SIGSTOP) at the output's
//                  fsync() and again just before the ftruncate() that
//                  empties the spool
//   kill-at-output-fsync, stop-at-output-fsync
//                  the process sends itself SIGKILL (or SIGSTOP) at the
//                  fsync() of a regular file other than the locked spool:
//                  the output's, after the last read of the spool
//   clone-eio      ioctl(FICLONE) fails with EIO
//   clone-eopnotsupp
//                  ioctl(FICLONE) answers EOPNOTSUPP, as a btrfs directory
//                  without copy-on-write does
//   no-clone       ioctl(FICLONE) answers EOPNOTSUPP, so that the copy goes
//                  through read() and write() on xfs and btrfs too (the
//                  harness adds it to libfiu's faults of those calls)
//   spin-read      each read() first spends 2 ms of CPU time, and reads 1024
//                  bytes at most
//   slow-read      each read() of a regular file returns at most 64 bytes,
//                  after a second: a move as long as the spool is large
//                  (spin-read, slow-read and stop-mid-copy, which act on
//                  read(), leave no clone to the program, as no-clone)
//   no-fsync       fsync() does nothing and returns 0: a mover that skips
//                  every flush, for the crash test
//   no-spool-fsync fsync() of the locked spool does nothing and returns 0:
//                  the emptied spool is left to the file system's write-back
//   time-lock      no fault: prints "lock held N us after T tries in W us"
//                  on standard error when the descriptor that lockf() locked
//                  is closed: T lockf() calls so far, the first W us before
//                  that lock was granted
//   peak-memory    no fault: each process prints "peak rss N kB" (its VmHWM)
//                  on standard error as it exits
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// Whether word is one of the comma-separated words of list.
bool listed(const char *list, const char *word)
{
	size_t len = std::strlen(word);
	for (const char *p = list; p != nullptr; p = std::strchr(p, ','), p = p != nullptr ? p + 1 : nullptr)
		if (std::strncmp(p, word, len) == 0 && (p[len] == '\0' || p[len] == ','))
			return true;
	return false;
}

bool mode_is(const char *mode)
{
	static const char *const m = std::getenv("FAULT_MODE");
	return m != nullptr && listed(m, mode);
}

// The next definition of name after ours: libc's.  Looked up once by each
// caller, since the benchmark times runs made with this library loaded.
template <typename F> F next(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char *const modes[] = {
    "lockf-eintr", "lockf-estale", "lockf-estale-always", "lockf-slow-estale", "reopen-fstat-estale",
    "unstable-inode", "dotlock-enodata", "remote", "remote-fchown-estale", "stop-mid-copy", "dirsync-eio",
    "dirsync-einval", "dirsync-eopnotsupp", "dir-open-enfile", "kill-before-truncate", "kill-after-truncate", "kill-parent-after-truncate",
    "term-before-truncate", "truncate-eio-kill-after-unlink", "truncate-done-eio", "truncate-noop", "spool-fsync-eio",
    "kill-at-output-fsync", "stop-at-output-fsync", "output-write-enospc", "output-close-eio",
    "stop-before-truncate", "stop-at-first-link", "stop-at-first-rename", "kill-before-kept-unlink", "linkat-eperm", "stop-mid-append", "append-write-eio", "stop-twice", "zero-random-once", "clone-eio", "clone-eopnotsupp", "no-clone",
    "spin-read", "slow-read", "no-fsync", "no-spool-fsync", "time-lock", "peak-memory",
};

// The descriptor that lockf-estale answers ESTALE on, once chosen, and
// whether it has been closed since.
int stale_fd = -1;
bool stale_chosen, stale_closed;

// The spool's descriptor while it is locked, and since when; how many
// lockf() calls came so far, and when the first did.
int locked_fd = -1;
bool lock_timed;
struct timespec locked_at, first_try;
int tries;

long us_between(const struct timespec &a, const struct timespec &b)
{
	return (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_nsec - a.tv_nsec) / 1000;
}

// Whether truncate-eio-kill-after-unlink has failed the truncation.
bool truncate_failed;

// Where peak-memory reports, if that is the mode.
int report_fd = -1;

}  // namespace

extern "C" int lockf(int fd, int cmd, off_t len)
{
	static bool failed_once;
	if (mode_is("lockf-eintr") && !failed_once) {
		failed_once = true;
		errno = EINTR;
		return -1;
	}
	bool estale_once = mode_is("lockf-estale") || mode_is("reopen-fstat-estale");
	if (estale_once && !stale_chosen) {
		stale_chosen = true;
		stale_fd = fd;
	}
	if (mode_is("lockf-slow-estale"))
		sleep(1);
	if ((estale_once && fd == stale_fd) || mode_is("lockf-estale-always") || mode_is("lockf-slow-estale")) {
		errno = ESTALE;
		return -1;
	}
	static const auto real_lockf = next<int (*)(int, int, off_t)>("lockf");
	if (tries++ == 0)
		clock_gettime(CLOCK_MONOTONIC, &first_try);
	int r = real_lockf(fd, cmd, len);
	if (r == 0) {
		locked_fd = fd;
		lock_timed = mode_is("time-lock");
		clock_gettime(CLOCK_MONOTONIC, &locked_at);
	}
	return r;
}

// Whether dotlock-enodata refuses to describe path, which exists: another
// program's lock, not the one that spoolhaul linked to its own file.
static bool no_data(int r, const char *path, const struct stat *st)
{
	size_t len = std::strlen(path);
	return r == 0 && mode_is("dotlock-enodata") && len > 5 && std::strcmp(path + len - 5, ".lock") == 0 &&
	       st->st_nlink == 1;
}

extern "C" int lstat(const char *path, struct stat *st)
{
	static const auto real_lstat = next<int (*)(const char *, struct stat *)>("lstat");
	int r = real_lstat(path, st);
	if (no_data(r, path, st)) {
		errno = ENODATA;
		return -1;
	}
	return r;
}

extern "C" int fstatat(int dir, const char *path, struct stat *st, int flags)
{
	static const auto real_fstatat = next<int (*)(int, const char *, struct stat *, int)>("fstatat");
	int r = real_fstatat(dir, path, st, flags);
	if (no_data(r, path, st)) {
		errno = ENODATA;
		return -1;
	}
	return r;
}

extern "C" int fstat(int fd, struct stat *st)
{
	static bool failed_once;
	if (mode_is("reopen-fstat-estale") && stale_closed && !failed_once) {
		failed_once = true;
		errno = ESTALE;
		return -1;
	}
	static const auto real_fstat = next<int (*)(int, struct stat *)>("fstat");
	return real_fstat(fd, st);
}

extern "C" int stat(const char *path, struct stat *st)
{
	static const auto real_stat = next<int (*)(const char *, struct stat *)>("stat");
	static ino_t shift;
	int r = real_stat(path, st);
	if (r == 0 && mode_is("unstable-inode"))
		st->st_ino += ++shift;
	return r;
}

extern "C" int fstatfs(int fd, struct statfs *buf)
{
	static const auto real_fstatfs = next<int (*)(int, struct statfs *)>("fstatfs");
	int r = real_fstatfs(fd, buf);
	if (r == 0 && (mode_is("remote") || mode_is("remote-fchown-estale")))
		buf->f_type = FUSE_SUPER_MAGIC;
	return r;
}

extern "C" int fchown(int fd, uid_t owner, gid_t group)
{
	if (mode_is("remote-fchown-estale")) {
		errno = ESTALE;
		return -1;
	}
	static const auto real_fchown = next<int (*)(int, uid_t, gid_t)>("fchown");
	return real_fchown(fd, owner, group);
}

extern "C" int open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
		va_list ap;
		va_start(ap, flags);
		mode = va_arg(ap, mode_t);
		va_end(ap);
	}
	if (mode_is("dir-open-enfile") && (flags & O_DIRECTORY) != 0) {
		errno = ENFILE;
		return -1;
	}
	static const auto real_open = next<int (*)(const char *, int, ...)>("open");
	return real_open(path, flags, mode);
}

// Whether fd is a regular file other than the spool, while it is locked.
static bool output_while_locked(int fd)
{
	struct stat st;
	return locked_fd != -1 && fd != locked_fd && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether fd is a regular file open for appending.
static bool appending(int fd)
{
	struct stat st;
	int flags = fcntl(fd, F_GETFL);
	return flags != -1 && (flags & O_APPEND) != 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
	static const auto real_write = next<ssize_t (*)(int, const void *, size_t)>("write");
	static bool first_append_done;
	if (mode_is("output-write-enospc") && output_while_locked(fd)) {
		errno = ENOSPC;
		return -1;
	}
	if ((mode_is("stop-mid-append") || mode_is("append-write-eio")) && appending(fd)) {
		if (!first_append_done && count > 1) {
			first_append_done = true;
			ssize_t n = real_write(fd, buf, count / 2);
			if (mode_is("stop-mid-append"))
				raise(SIGSTOP);
			return n;
		}
		if (mode_is("append-write-eio") && first_append_done) {
			errno = EIO;
			return -1;
		}
	}
	return real_write(fd, buf, count);
}

extern "C" int close(int fd)
{
	static const auto real_close = next<int (*)(int)>("close");
	bool fail = mode_is("output-close-eio") && output_while_locked(fd);
	int r = real_close(fd);
	if (fail) {
		errno = EIO;
		r = -1;
	}
	if (fd == stale_fd) {
		stale_fd = -1;
		stale_closed = true;
	}
	if (fd == locked_fd && !lock_timed)
		locked_fd = -1;
	if (fd == locked_fd) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		char line[96];
		int n = snprintf(line, sizeof line, "lock held %ld us after %d tries in %ld us\n",
				 us_between(locked_at, now), tries, us_between(first_try, locked_at));
		(void)!write(2, line, static_cast<size_t>(n));
		locked_fd = -1;
	}
	return r;
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
	static int reads;
	static const auto real_read = next<ssize_t (*)(int, void *, size_t)>("read");
	if (mode_is("spin-read") || mode_is("stop-mid-copy"))
		count = count < 1024 ? count : 1024;
	if (mode_is("spin-read")) {
		struct timespec t0, t;
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
		do
			clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
		while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < 2000000L);
	}
	struct stat st;
	if (mode_is("slow-read") && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		sleep(1);
		count = count < 64 ? count : 64;
	}
	ssize_t n = real_read(fd, buf, count);
	if (n > 0 && mode_is("stop-mid-copy") && ++reads == 2)
		raise(SIGSTOP);
	return n;
}

// Whether the mode leaves the copy to read() and write().
static bool loop_only()
{
	return mode_is("no-clone") || mode_is("spin-read") || mode_is("slow-read") || mode_is("stop-mid-copy") ||
	       mode_is("output-write-enospc");
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (request == FICLONE && (loop_only() || mode_is("clone-eopnotsupp"))) {
		errno = EOPNOTSUPP;
		return -1;
	}
	if (request == FICLONE && mode_is("clone-eio")) {
		errno = EIO;
		return -1;
	}
	static const auto real_ioctl = next<int (*)(int, unsigned long, void *)>("ioctl");
	return real_ioctl(fd, request, arg);
}

extern "C" int fsync(int fd)
{
	struct stat st;
	int dir_error = mode_is("dirsync-eio") ? EIO : mode_is("dirsync-einval") ? EINVAL
	    : mode_is("dirsync-eopnotsupp") ? EOPNOTSUPP : 0;
	if (dir_error != 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
		errno = dir_error;
		return -1;
	}
	bool output = output_while_locked(fd);
	if (mode_is("kill-at-output-fsync") && output)
		raise(SIGKILL);
	if ((mode_is("stop-at-output-fsync") || mode_is("stop-twice")) && output)
		raise(SIGSTOP);
	if (mode_is("spool-fsync-eio") && fd == locked_fd) {
		errno = EIO;
		return -1;
	}
	if (mode_is("no-fsync") || (mode_is("no-spool-fsync") && fd == locked_fd))
		return 0;
	static const auto real_fsync = next<int (*)(int)>("fsync");
	return real_fsync(fd);
}

extern "C" int ftruncate(int fd, off_t length)
{
	static const auto real_ftruncate = next<int (*)(int, off_t)>("ftruncate");
	if (mode_is("truncate-noop") && fd == locked_fd)
		return 0;
	if (mode_is("truncate-done-eio") && real_ftruncate(fd, length) == 0) {
		errno = EIO;
		return -1;
	}
	if (mode_is("truncate-eio-kill-after-unlink")) {
		truncate_failed = true;
		errno = EIO;
		return -1;
	}
	if (mode_is("kill-before-truncate"))
		raise(SIGKILL);
	if (mode_is("term-before-truncate"))
		raise(SIGTERM);
	if ((mode_is("stop-before-truncate") || mode_is("stop-twice")) && fd == locked_fd)
		raise(SIGSTOP);
	int r = real_ftruncate(fd, length);
	if (mode_is("kill-after-truncate"))
		raise(SIGKILL);
	if (mode_is("kill-parent-after-truncate") && fd == locked_fd && kill(getppid(), SIGKILL) == 0)
		dprintf(2, "fault_preload: killed the parent\n");
	return r;
}

extern "C" ssize_t getrandom(void *buf, size_t len, unsigned flags)
{
	static bool given;
	static const auto real = next<ssize_t (*)(void *, size_t, unsigned)>("getrandom");
	if (mode_is("zero-random-once") && !given) {
		given = true;
		std::memset(buf, 0, len);
		return static_cast<ssize_t>(len);
	}
	return real(buf, len, flags);
}

extern "C" int link(const char *from, const char *to)
{
	static bool stopped;
	static const auto real_link = next<int (*)(const char *, const char *)>("link");
	if (mode_is("stop-at-first-link") && !stopped) {
		stopped = true;
		raise(SIGSTOP);
	}
	return real_link(from, to);
}

static void stop_at_first_rename()
{
	static bool stopped;
	if (mode_is("stop-at-first-rename") && !stopped) {
		stopped = true;
		raise(SIGSTOP);
	}
}

extern "C" int rename(const char *from, const char *to)
{
	static const auto real_rename = next<int (*)(const char *, const char *)>("rename");
	stop_at_first_rename();
	return real_rename(from, to);
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
	static const auto real_renameat = next<int (*)(int, const char *, int, const char *)>("renameat");
	stop_at_first_rename();
	return real_renameat(from_dir, from, to_dir, to);
}

// Whether path names a file inside the pickup's directory of kept copies.
static bool in_kept_directory(const char *path)
{
	const char *dir = std::strstr(path, "/.spoolhaul-pickup.");
	return dir != nullptr && std::strchr(dir + 1, '/') != nullptr;
}

extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
	static const auto real_linkat = next<int (*)(int, const char *, int, const char *, int)>("linkat");
	if (mode_is("linkat-eperm")) {
		errno = EPERM;
		return -1;
	}
	return real_linkat(from_dir, from, to_dir, to, flags);
}

extern "C" int unlinkat(int dir, const char *path, int flags)
{
	static const auto real_unlinkat = next<int (*)(int, const char *, int)>("unlinkat");
	int r = real_unlinkat(dir, path, flags);
	if (truncate_failed)
		raise(SIGKILL);
	return r;
}

extern "C" int unlink(const char *path)
{
	static const auto real_unlink = next<int (*)(const char *)>("unlink");
	if (mode_is("kill-before-kept-unlink") && in_kept_directory(path))
		raise(SIGKILL);
	int r = real_unlink(path);
	if (truncate_failed)
		raise(SIGKILL);
	return r;
}

// A FAULT_MODE that names no mode would leave every call alone, and a test
// of a fault would pass without the fault.
__attribute__((constructor)) static void check_mode()
{
	const char *m = std::getenv("FAULT_MODE");
	if (m == nullptr || *m == '\0')
		return;
	for (const char *p = m; p != nullptr; p = std::strchr(p, ','), p = p != nullptr ? p + 1 : nullptr) {
		bool known = false;
		for (const char *mode : modes)
			known = known || (std::strncmp(p, mode, std::strlen(mode)) == 0 &&
					  (p[std::strlen(mode)] == '\0' || p[std::strlen(mode)] == ','));
		if (!known) {
			dprintf(2, "fault_preload: unknown FAULT_MODE \"%s\"\n", m);
			abort();
		}
	}
}

// The high-water mark of this process's own memory, which unlike the
// rusage of a child does not count the image of the process that forked it.
// Reported on a copy of standard error, which some programs (cp) close
// before they exit.
__attribute__((constructor)) static void keep_stderr()
{
	if (mode_is("peak-memory"))
		report_fd = dup(2);
}

__attribute__((destructor)) static void report_peak()
{
	if (report_fd == -1)
		return;
	FILE *f = std::fopen("/proc/self/status", "r");
	if (f == nullptr)
		return;
	char line[256];
	while (std::fgets(line, sizeof line, f) != nullptr) {
		long kb;
		if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
			dprintf(report_fd, "peak rss %ld kB\n", kb);
	}
	std::fclose(f);
}
