// SPDX-License-Identifier: ISC
/*
 * writebackfs - a FUSE file system over one directory, mounted with the
 * kernel's writeback cache, whose truncations take effect and then fail
 * with EIO: a server that truncates a file and loses its reply.  For the
 * writeback-cache test (tests/writeback_cache.py).
 *
 * usage: writebackfs DIRECTORY MOUNTPOINT [FUSE options]
 *
 * Under the writeback cache the kernel, not the server, owns a file's
 * size: after the failed truncation it goes on reporting the old size,
 * while the file in DIRECTORY is empty.  Only what a move needs is served:
 * files in the top directory, created, read, written, dated, flushed,
 * truncated and removed.  Locks are left to the kernel, which keeps them locally.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int base_fd = -1;

/* path, from the mount's root, relative to DIRECTORY. */
static const char *
rel(const char *path)
{
	return path[1] != '\0' ? path + 1 : ".";
}

static void *
wb_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
	conn->want |= FUSE_CAP_WRITEBACK_CACHE;
	cfg->use_ino = 1;
	return NULL;
}

static int
wb_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
	int r = fi != NULL ? fstat((int)fi->fh, st) : fstatat(base_fd, rel(path), st, AT_SYMLINK_NOFOLLOW);

	return r == -1 ? -errno : 0;
}

/* The kernel reads through a file opened for writing alone to fill its
 * cache, and appends by itself: the file is opened for both, without
 * O_APPEND, as libfuse's own passthrough examples do. */
static int
flags_for_cache(int flags)
{
	if ((flags & O_ACCMODE) == O_WRONLY)
		flags = (flags & ~O_ACCMODE) | O_RDWR;
	return flags & ~O_APPEND;
}

static int
wb_open(const char *path, struct fuse_file_info *fi)
{
	int fd = openat(base_fd, rel(path), flags_for_cache(fi->flags));

	if (fd == -1)
		return -errno;
	fi->fh = (uint64_t)fd;
	return 0;
}

static int
wb_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
	int fd = openat(base_fd, rel(path), flags_for_cache(fi->flags) | O_CREAT, mode);

	if (fd == -1)
		return -errno;
	fi->fh = (uint64_t)fd;
	return 0;
}

static int
wb_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	(void)path;
	ssize_t n = pread((int)fi->fh, buf, size, off);

	return n == -1 ? -errno : (int)n;
}

static int
wb_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	(void)path;
	ssize_t n = pwrite((int)fi->fh, buf, size, off);

	return n == -1 ? -errno : (int)n;
}

/* The truncation is made, and its reply lost. */
static int
wb_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
	int r = fi != NULL ? ftruncate((int)fi->fh, size) : truncate(rel(path), size);

	return r == -1 ? -errno : -EIO;
}

/* The kernel sends the times that it kept in its cache. */
static int
wb_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
	int r = fi != NULL ? futimens((int)fi->fh, tv) : utimensat(base_fd, rel(path), tv, AT_SYMLINK_NOFOLLOW);

	return r == -1 ? -errno : 0;
}

static int
wb_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
	(void)path;
	int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);

	return r == -1 ? -errno : 0;
}

static int
wb_release(const char *path, struct fuse_file_info *fi)
{
	(void)path;
	close((int)fi->fh);
	return 0;
}

static int
wb_unlink(const char *path)
{
	return unlinkat(base_fd, rel(path), 0) == -1 ? -errno : 0;
}

static int
wb_statfs(const char *path, struct statvfs *sv)
{
	(void)path;
	return fstatvfs(base_fd, sv) == -1 ? -errno : 0;
}

static const struct fuse_operations ops = {
    .init = wb_init,
    .getattr = wb_getattr,
    .open = wb_open,
    .create = wb_create,
    .read = wb_read,
    .write = wb_write,
    .truncate = wb_truncate,
    .utimens = wb_utimens,
    .fsync = wb_fsync,
    .release = wb_release,
    .unlink = wb_unlink,
    .statfs = wb_statfs,
};

int
main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: writebackfs DIRECTORY MOUNTPOINT [FUSE options]\n");
		return 2;
	}
	base_fd = open(argv[1], O_RDONLY | O_DIRECTORY);
	if (base_fd == -1) {
		perror(argv[1]);
		return 1;
	}
	/* In the foreground and single-threaded: the test stops it by pid. */
	char *fargv[64] = {argv[0], argv[2], "-f", "-s"};
	int fargc = 4;
	for (int i = 3; i < argc && fargc < 63; i++)
		fargv[fargc++] = argv[i];
	return fuse_main(fargc, fargv, &ops, NULL);
}
