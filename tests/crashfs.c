// SPDX-License-Identifier: ISC
/*
 * crashfs - a FUSE file system of one disk image that logs, in order, every
 * write to it and every flush of it, for the crash test (tests/crash.py),
 * and that can fail reads of chosen bytes of it, for the failing-disk test
 * (tests/failing_disk.py).
 *
 * usage: crashfs IMAGE LOG MOUNTPOINT [FUSE options]
 *
 * MOUNTPOINT/image is IMAGE, read and written through; a loop device on it
 * is the disk of the file system under test.  The loop driver turns the
 * disk's cache flushes into fsync() of the file, which reach us as long as
 * the device's queue/write_cache is "write back".  MOUNTPOINT/mark takes a
 * line of text from the test and logs it, so that the log shows where the
 * move began and what its status was.  MOUNTPOINT/fail takes "OFFSET
 * LENGTH": from then on a read of the image that touches those bytes fails
 * with EIO, as a disk with a bad block does ("0 0" heals it).
 *
 * A log record is a header, then len bytes of data for W and M:
 *	u8 kind   'W' write, 'Z' range zeroed, 'F' flush, 'M' mark
 *	u64 offset, u32 len   (little-endian, packed)
 * Every record is written before the request is answered, and the file
 * system runs single-threaded, so the log has the order in which the disk
 * saw the requests.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int image_fd = -1, log_fd = -1;
static long long fail_offset, fail_length;

static void
write_all(int fd, const void *buf, size_t len)
{
	const char *p = buf;

	while (len > 0) {
		ssize_t n = write(fd, p, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0) {
			perror("crashfs: log");
			abort(); /* a log with a hole would mislead */
		}
		p += n;
		len -= (size_t)n;
	}
}

static void
log_record(char kind, uint64_t offset, const void *data, uint32_t len)
{
	unsigned char head[13];

	head[0] = (unsigned char)kind;
	for (int i = 0; i < 8; i++)
		head[1 + i] = (unsigned char)(offset >> (8 * i));
	for (int i = 0; i < 4; i++)
		head[9 + i] = (unsigned char)(len >> (8 * i));
	write_all(log_fd, head, sizeof head);
	if (data != NULL)
		write_all(log_fd, data, len);
}

static int
cfs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
	(void)fi;
	memset(st, 0, sizeof *st);
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	if (strcmp(path, "/image") == 0) {
		struct stat img;
		if (fstat(image_fd, &img) == -1)
			return -errno;
		st->st_mode = S_IFREG | 0600;
		st->st_nlink = 1;
		st->st_size = img.st_size;
		return 0;
	}
	if (strcmp(path, "/mark") == 0 || strcmp(path, "/fail") == 0) {
		st->st_mode = S_IFREG | 0200;
		st->st_nlink = 1;
		return 0;
	}
	return -ENOENT;
}

static int
cfs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
	    enum fuse_readdir_flags flags)
{
	(void)off, (void)fi, (void)flags;
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	fill(buf, ".", NULL, 0, 0);
	fill(buf, "..", NULL, 0, 0);
	fill(buf, "image", NULL, 0, 0);
	fill(buf, "mark", NULL, 0, 0);
	fill(buf, "fail", NULL, 0, 0);
	return 0;
}

static int
cfs_open(const char *path, struct fuse_file_info *fi)
{
	if (strcmp(path, "/image") != 0 && strcmp(path, "/mark") != 0 && strcmp(path, "/fail") != 0)
		return -ENOENT;
	/* No page cache between the loop device and us: every request of
	 * the disk reaches the log when the disk makes it. */
	fi->direct_io = 1;
	return 0;
}

static int
cfs_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
	(void)size, (void)fi;
	return strcmp(path, "/mark") == 0 || strcmp(path, "/fail") == 0 ? 0 : -EPERM;
}

static int
cfs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	(void)fi;
	if (strcmp(path, "/image") != 0)
		return 0;
	if (off < fail_offset + fail_length && off + (off_t)size > fail_offset)
		return -EIO;
	ssize_t n = pread(image_fd, buf, size, off);
	return n == -1 ? -errno : (int)n;
}

static int
cfs_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	(void)fi;
	if (strcmp(path, "/mark") == 0) {
		log_record('M', 0, buf, (uint32_t)size);
		return (int)size;
	}
	if (strcmp(path, "/fail") == 0) {
		char text[64];
		long long o, l;
		size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
		memcpy(text, buf, n);
		text[n] = '\0';
		if (sscanf(text, "%lld %lld", &o, &l) != 2 || o < 0 || l < 0)
			return -EINVAL;
		fail_offset = o;
		fail_length = l;
		return (int)size;
	}
	ssize_t n = pwrite(image_fd, buf, size, off);
	if (n == -1)
		return -errno;
	log_record('W', (uint64_t)off, buf, (uint32_t)n);
	return (int)n;
}

/* Discards and zeroed ranges (REQ_OP_DISCARD, WRITE_ZEROES) arrive as
 * fallocate(); both leave zeros behind in the image. */
static int
cfs_fallocate(const char *path, int mode, off_t off, off_t len, struct fuse_file_info *fi)
{
	(void)fi;
	if (strcmp(path, "/image") != 0)
		return -EOPNOTSUPP;
	if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0)
		return -EOPNOTSUPP;
	if (fallocate(image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == -1)
		return -errno;
	log_record('Z', (uint64_t)off, NULL, (uint32_t)len);
	return 0;
}

static int
cfs_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
	(void)datasync, (void)fi;
	if (strcmp(path, "/image") == 0)
		log_record('F', 0, NULL, 0);
	return 0;
}

static const struct fuse_operations ops = {
    .getattr = cfs_getattr,
    .readdir = cfs_readdir,
    .open = cfs_open,
    .truncate = cfs_truncate,
    .read = cfs_read,
    .write = cfs_write,
    .fallocate = cfs_fallocate,
    .fsync = cfs_fsync,
};

int
main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: crashfs IMAGE LOG MOUNTPOINT [FUSE options]\n");
		return 2;
	}
	image_fd = open(argv[1], O_RDWR);
	if (image_fd == -1) {
		perror(argv[1]);
		return 1;
	}
	log_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
	if (log_fd == -1) {
		perror(argv[2]);
		return 1;
	}
	/* fuse_main takes the program name, the mount point and the options;
	 * in the foreground and single-threaded, so that the log keeps the
	 * order of the requests. */
	char *fargv[argc];
	int fargc = 0;
	fargv[fargc++] = argv[0];
	fargv[fargc++] = argv[3];
	fargv[fargc++] = "-f";
	fargv[fargc++] = "-s";
	for (int i = 4; i < argc; i++)
		fargv[fargc++] = argv[i];
	return fuse_main(fargc, fargv, &ops, NULL);
}
