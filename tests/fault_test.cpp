// SPDX-License-Identifier: ISC
// Failing and misbehaving system calls, hostile start-up conditions and
// set-id installation.  After every fault the spool must hold every byte it
// held before, and the status and message must tell what happened.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

using namespace harness;

namespace {

// Large enough for many blocks and not a multiple of the block size.
const std::string mail = random_bytes(100 * 1024 + 7, 42);

// The spool's change time, which a move that fails must leave alone.
long long change_time(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) == -1)
		return -1;
	return st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

class Spool : public ::testing::Test {
protected:
	void SetUp() override { lay(); }

	// A fresh spool of mail and no output.
	void lay()
	{
		(void)unlink(out.c_str());
		write_file(spool, mail);
		laid_at = change_time(spool);
	}

	void expect_moved(const Result &r)
	{
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(read_file(out) == mail) << "output differs from the spool";
		EXPECT_EQ(read_file(spool), "");
	}

	void expect_refused(const Result &r, const std::string &line)
	{
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, line);
		EXPECT_TRUE(read_file(spool) == mail) << "spool changed";
		EXPECT_EQ(change_time(spool), laid_at) << "the spool's attributes were changed";
		EXPECT_FALSE(exists(out)) << "output left behind";
	}

	TempDir dir;
	const std::string spool = dir / "spool", out = dir / "out";
	long long laid_at = -1;
};

struct FiuCase {
	const char *name;
	const char *command;
};

void PrintTo(const FiuCase &c, std::ostream *os) { *os << c.command; }

class Survives : public Spool, public ::testing::WithParamInterface<FiuCase> {};

// Calls that do less than asked, or are interrupted, without failing.
TEST_P(Survives, AndMovesEveryByte)
{
	REQUIRE(have_program("fiu-run"), "fiu-run (fiu-utils) is not installed");
	expect_moved(spoolhaul_fiu(GetParam().command, {spool, out}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Survives,
    ::testing::Values(
	FiuCase{"ShortReads", "enable_random name=posix/io/rw/read/reduce,probability=0.5"},
	FiuCase{"PartialWrites", "enable_random name=posix/io/rw/write/reduce,probability=0.5"},
	FiuCase{"InterruptedReads", "enable_random name=posix/io/rw/read,probability=0.3,failinfo=4"},
	FiuCase{"InterruptedWrites", "enable_random name=posix/io/rw/write,probability=0.3,failinfo=4"},
	FiuCase{"InterruptedWait", "enable_random name=posix/proc/waitid,probability=0.7,failinfo=4"}),
    [](const auto &info) { return std::string(info.param.name); });

struct FailCase {
	const char *name;
	const char *command;
	const char *description;
	enum { input, output, directory, fork } names;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.command; }

class Fails : public Spool, public ::testing::WithParamInterface<FailCase> {};

// A call that fails for real: one line naming the path at fault, with the
// call's own error, the output removed and the spool untouched.
TEST_P(Fails, AndLeavesTheSpoolWhole)
{
	REQUIRE(have_program("fiu-run"), "fiu-run (fiu-utils) is not installed");
	const FailCase &c = GetParam();
	std::string name = c.names == FailCase::input	  ? spool
			   : c.names == FailCase::output  ? out
			   : c.names == FailCase::directory ? dir.path()
							    : "fork";
	expect_refused(spoolhaul_fiu(c.command, {spool, out}), message(c.description, name));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Fails,
    ::testing::Values(
	FailCase{"Read", "enable name=posix/io/rw/read,failinfo=5", "Input/output error", FailCase::input},
	// The first write and the first close are the pid file's, in the
	// spool's directory: a disk full for users (one that another user
	// can fill) costs the move its dot-lock, and fails it.
	FailCase{"Write", "enable name=posix/io/rw/write,failinfo=28", "No space left on device", FailCase::directory},
	FailCase{"Fsync", "enable name=posix/io/sync/fsync,failinfo=5", "Input/output error", FailCase::output},
	FailCase{"Close", "enable name=posix/io/oc/close,failinfo=5", "Input/output error", FailCase::directory},
	FailCase{"Ftruncate", "enable name=posix/io/rw/ftruncate,failinfo=1", "Operation not permitted", FailCase::input},
	FailCase{"Fork", "enable name=posix/proc/fork,failinfo=11", "Resource temporarily unavailable", FailCase::fork}),
    [](const auto &info) { return std::string(info.param.name); });

// The write that meets the limit stores part of a block, the next one fails
// with EFBIG: the copy must stop there and say so.
TEST_F(Spool, FileSizeLimitMidCopyIsReported)
{
	Options opt;
	opt.fsize = 10 * 1024 + 300;
	expect_refused(spoolhaul({spool, out}, opt), message("File too large", out));
}

// The flush of the new name: a directory that fails it, or that cannot be
// opened for it for any reason but a lack of read permission (see the
// access tests), fails the move.
TEST_F(Spool, DirectorySyncFailureIsReported)
{
	const struct {
		const char *mode;
		std::string line;
	} cases[] = {
	    {"dirsync-eio", message("Input/output error", out)},
	    {"dir-open-enfile", message("Too many open files in system", dir.path() + "/")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		lay();
		expect_refused(spoolhaul({spool, out}, with_fault(c.mode)), c.line);
	}
}

// A file system with nothing to flush for a directory says so (EINVAL,
// EOPNOTSUPP): the move goes on without that flush.
TEST_F(Spool, ADirectoryWithNothingToFlush)
{
	for (const char *mode : {"dirsync-einval", "dirsync-eopnotsupp"}) {
		SCOPED_TRACE(mode);
		lay();
		expect_moved(spoolhaul({spool, out}, with_fault(mode)));
	}
}

// A wait for the lock cut short by a signal is taken up again, and a lock
// refused because the file has gone from a network file system's server
// (a reader renamed a new spool over it) starts again from a new open: the
// descriptor that was refused stays refused until it is closed.  The file
// opened next may be replaced again before it can be described.
TEST_F(Spool, LockWaitThatFailsOnceIsTakenUpAgain)
{
	for (const char *mode : {"lockf-eintr", "lockf-estale", "reopen-fstat-estale"}) {
		SCOPED_TRACE(mode);
		lay();
		Options opt = with_fault(mode);
		opt.alarm = 60;
		expect_moved(spoolhaul({spool, out}, opt));
	}
}

// GlusterFS cannot describe a dot-lock that another client is making
// (ENODATA): it is held.  A reader rewrites the spool under its dot-lock
// and renames the new spool into place a while after it has dropped its
// record lock; the rewrite must be what is moved, not the old spool.
TEST_F(Spool, ADotLockThatCannotBeDescribedIsHeld)
{
	const std::string lock = spool + ".lock", rewritten = dir / "spool.new";
	write_file(lock, "");
	int fd = open(spool.c_str(), O_RDWR);
	ASSERT_NE(fd, -1);
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
	Options opt = with_fault("dotlock-enodata");
	opt.alarm = 60;
	Child c = start({spoolhaul_path, spool, out}, opt);
	ASSERT_TRUE(waits_for_lock(out, c.pid));

	write_file(rewritten, "the rewritten spool\n");
	close(fd);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	ASSERT_EQ(rename(rewritten.c_str(), spool.c_str()), 0);
	ASSERT_EQ(unlink(lock.c_str()), 0);
	Result r = finish(c);

	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(read_file(out), "the rewritten spool\n") << "moved the spool that the reader replaced";
	EXPECT_EQ(read_file(spool), "");
}

// A file system that keeps answering "not yet" (ESTALE for the spool,
// ENODATA for its dot-lock, a name that leads to another file every time)
// is asked again for a few seconds, then taken at its word: one line,
// status 1, the spool whole.  The few seconds are a time, not only a
// number of tries, which a slow server would stretch.
TEST_F(Spool, AnswersThatNeverSettleEndTheWait)
{
	const std::string real_lock = real_path(dir.path()) + "/spool.lock";
	const struct {
		const char *mode;
		bool dotlock;
		std::string line;
	} cases[] = {
	    {"lockf-estale-always", false, message("Stale file handle", spool)},
	    {"remote-fchown-estale", false, message("Stale file handle", spool)},
	    {"lockf-slow-estale", false, message("Stale file handle", spool)},
	    {"unstable-inode", false, message("Stale file handle", spool)},
	    {"dotlock-enodata", true, message("No data available", real_lock)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		lay();
		if (c.dotlock)
			write_file(spool + ".lock", "");
		Options opt = with_fault(c.mode);
		opt.alarm = 60;
		auto t0 = std::chrono::steady_clock::now();

		Result r = spoolhaul({spool, out}, opt);

		EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
		expect_refused(r, c.line);
		(void)unlink((spool + ".lock").c_str());
	}
}

// A system call filter that refuses every chown (as a service's
// SystemCallFilter=~@chown does) changes nothing on a local disk, whose
// attributes are never stale.  Where they may be cached the refresh is
// needed, and its refusal fails the move.
TEST_F(Spool, ARefusedChown)
{
	for (int err : {EPERM, EACCES}) {
		SCOPED_TRACE(strerror(err));
		Options opt;
		opt.refuse_chown = err;
		lay();
		expect_moved(spoolhaul({spool, out}, opt));

		lay();
		expect_refused(spoolhaul({spool, out}, with_fault("remote", opt)), message(strerror(err), spool));
	}
}

// ramfs keeps attributes in the inode, as tmpfs does: a spool there is
// moved under the same filter.
TEST(Local, RamfsSeesNoChown)
{
	REQUIRE(is_root(), "needs root to mount a ramfs");
	TempDir dir;
	const std::string mnt = dir / "ramfs", spool = mnt + "/spool", out = dir / "out";
	ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
	ASSERT_EQ(mount("spoolhaul-test", mnt.c_str(), "ramfs", 0, nullptr), 0) << strerror(errno);
	struct Unmount {
		std::string where;
		~Unmount() { (void)umount2(where.c_str(), MNT_DETACH); }
	} unmount{mnt};
	write_file(spool, mail);
	Options opt;
	opt.refuse_chown = EPERM;

	Result r = spoolhaul({spool, out}, opt);

	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(read_file(out) == mail);
	EXPECT_EQ(read_file(spool), "");
}

TEST_F(Spool, AllocationFailureSaysSo)
{
	REQUIRE(have_program("fiu-run"), "fiu-run (fiu-utils) is not installed");
	if (*sanitizer_runtime != '\0')
		GTEST_SKIP() << "the sanitizer's allocator comes before libfiu's failing malloc";
	write_file(out, "earlier\n");
	// No shell before it: a shell would fail first.
	Result r = spoolhaul_fiu("enable name=libc/mm/malloc", {spool, out}, {}, false);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "spoolhaul: virtual memory exhausted\n");
	EXPECT_TRUE(read_file(spool) == mail);
	EXPECT_EQ(read_file(out), "earlier\n");
}

// The worker stops itself between two blocks and is killed there.
TEST_F(Spool, WorkerKilledMidCopyLeavesTheSpoolWhole)
{
	Child c = start({spoolhaul_path, spool, out}, with_fault("stop-mid-copy"));
	pid_t worker = worker_of(c.pid);
	ASSERT_GT(worker, 0);
	ASSERT_TRUE(stopped(worker));
	ASSERT_EQ(kill(worker, SIGKILL), 0);

	Result r = finish(c);

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(read_file(spool) == mail) << "spool changed";
	EXPECT_FALSE(exists(out)) << "status 1 left a part of the mail in the output";
}

// The output's own write, and its own close, where NFS reports the write
// errors it held back, and only they, fail: the output goes, with the
// line, and the spool keeps every byte.
TEST_F(Spool, AFailingWriteOrCloseOfTheOutput)
{
	const std::pair<const char *, const char *> cases[] = {
	    {"output-write-enospc", "No space left on device"}, {"output-close-eio", "Input/output error"}};
	for (const auto &[mode, description] : cases) {
		SCOPED_TRACE(mode);
		lay();
		expect_refused(spoolhaul({spool, out}, with_fault(mode)), message(description, out));
	}
}

// Started with SIGCHLD ignored, the kernel would reap the worker itself.
TEST_F(Spool, IgnoredSigchldStillReportsTheWorkersStatus)
{
	Options opt;
	opt.ignore_sigchld = true;
	expect_moved(spoolhaul({spool, out}, opt));
}

// With standard output closed, the spool would be opened as descriptor 1
// and the message would be written over its first bytes.
TEST_F(Spool, ClosedStandardOutputNeverReceivesTheSpool)
{
	write_file(out, "earlier\n");
	Options opt;
	opt.closed_fds = {1};
	Result r = spoolhaul({spool, out}, opt);
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(read_file(spool) == mail) << "spool changed";
	EXPECT_EQ(read_file(out), "earlier\n");
}

TEST_F(Spool, MovesWithAllStandardDescriptorsClosed)
{
	Options opt;
	opt.closed_fds = {0, 1, 2};
	Result r = spoolhaul({spool, out}, opt);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(out) == mail);
	EXPECT_EQ(read_file(spool), "");
}

// Reading these would consume what it reads: they are refused before
// anything is read or created.
TEST(Inputs, OnlyARegularFileIsMoved)
{
	TempDir dir;
	const std::string fifo = dir / "fifo", out = dir / "out";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(write(fd, "mail", 4), 4);

	for (const std::string &in : {fifo, std::string("/dev/null")}) {
		SCOPED_TRACE(in);
		Result r = spoolhaul({in, out});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "spoolhaul: Not a regular file for " + in + "\n");
		EXPECT_FALSE(exists(out));
	}
	char buf[8];
	EXPECT_EQ(read(fd, buf, sizeof buf), 4) << "the FIFO's data was consumed";
	close(fd);
}

// A socket cannot be opened at all: the open's own error, and nothing made.
TEST(Inputs, ASocketCannotBeOpened)
{
	TempDir dir;
	const std::string sock = dir / "sock", out = dir / "out";
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_NE(fd, -1);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	ASSERT_LT(sock.size(), sizeof addr.sun_path);
	memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
	ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);

	Result r = spoolhaul({sock, out});
	close(fd);

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "spoolhaul: Not a regular file for " + sock + "\n");
	EXPECT_FALSE(exists(out));
}

// A writer blocked in the open of a FIFO given as INBOX stays blocked: the
// type is known before anything is opened for reading or writing, or the
// open would release it, and its bytes vanish with our close.
TEST(Inputs, AFifosBlockedWriterIsNotReleased)
{
	TempDir dir;
	const std::string fifo = dir / "fifo", out = dir / "out";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	pid_t writer = fork();
	ASSERT_NE(writer, -1);
	if (writer == 0) {
		int fd = open(fifo.c_str(), O_WRONLY);
		_exit(fd != -1 && write(fd, "mail", 4) == 4 ? 0 : 1);
	}
	// Blocked in its open: the call it is in is openat.
	auto in_open = [&] {
		std::ifstream sys("/proc/" + std::to_string(writer) + "/syscall");
		long nr = -1;
		sys >> nr;
		return nr == SYS_openat;
	};
	for (int i = 0; i < 20000 && !in_open(); i++)
		usleep(100);
	ASSERT_TRUE(in_open()) << "the writer never blocked in its open";

	Result r = spoolhaul({fifo, out});

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "spoolhaul: Not a regular file for " + fifo + "\n");
	EXPECT_FALSE(exists(out));
	EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the writer was released";
	EXPECT_TRUE(in_open()) << "the writer was released";
	int fd = open(fifo.c_str(), O_RDONLY);
	char buf[8];
	EXPECT_EQ(read(fd, buf, sizeof buf), 4) << "the writer's bytes were lost";
	close(fd);
	EXPECT_EQ(wait_status(writer), 0);
}

// A file of the kernel's own, which a user may read and write: what it
// holds is made up as it is read, and a truncation may do nothing, so a
// move would say that it emptied what it did not.  /proc/self/comm is
// the worker's own name.
TEST(Inputs, APseudoFileSystemsFileIsRefused)
{
	TempDir dir;
	const std::string comm = "/proc/self/comm", out = dir / "out";
	struct stat st;
	ASSERT_EQ(stat(comm.c_str(), &st), 0);
	ASSERT_TRUE(S_ISREG(st.st_mode));

	Result r = spoolhaul({comm, out});

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "spoolhaul: Not a mail spool's file system for " + comm + "\n");
	EXPECT_FALSE(exists(out));
}

// A set-group-ID copy of spoolhaul and a spool that only its group may
// write, beside a home of the unprivileged user's own.
class SetGid : public ::testing::Test {
protected:
	void SetUp() override
	{
		REQUIRE(is_root(), "needs root to install a set-gid copy");
		REQUIRE(have_program("groupadd"), "groupadd is not installed");
		group = make_group("test", &group_name);
		ASSERT_NE(group, 0u);

		ASSERT_TRUE(install_setgid("/usr/bin/id", dir / "id", group));
		ASSERT_TRUE(install_setgid(spoolhaul_path, binary, group));
		nobody.as_nobody = true;
		nobody.binary = binary;
		ASSERT_EQ(run({dir / "id", "-g"}, nobody).out, std::to_string(group) + "\n")
		    << "set-gid has no effect here, so the test would prove nothing";

		// A mail directory that the group may write, as Debian's is.
		ASSERT_EQ(mkdir(maildir.c_str(), 0755), 0);
		ASSERT_EQ(chown(maildir.c_str(), 0, group), 0);
		ASSERT_EQ(chmod(maildir.c_str(), 02775), 0);
		write_file(group_spool, secret, 0660);
		ASSERT_EQ(chown(group_spool.c_str(), 0, group), 0);
		ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
		ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
	}

	void TearDown() override
	{
		remove_group(group_name);
	}

	bool holds_the_secret(const std::string &path) { return exists(path) && read_file(path) == secret; }

	TempDir dir;
	std::string group_name;
	gid_t group = 0;
	const std::string binary = dir / "spoolhaul", maildir = dir / "mail", group_spool = maildir + "/group-spool",
			  home = dir / "home";
	const std::string secret = "the group's mail\n";
	Options nobody;
};

TEST_F(SetGid, OpensNothingWithTheGroup)
{
	Result r = spoolhaul({group_spool, home + "/out"}, nobody);

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, message("Permission denied", group_spool));
	EXPECT_TRUE(holds_the_secret(group_spool));
	EXPECT_FALSE(exists(home + "/out"));
}

// The user keeps swinging a symlink between a spool of their own and the
// group's, so that it may name one at the access checks and the other at
// the open, or at the open and where the dot-lock is made.  The group's
// spool must never be read or emptied, and no dot-lock may appear beside
// it, in a directory that only the group may write.
TEST_F(SetGid, SwappedSymlinkNeverReachesTheGroupsSpool)
{
	const std::string mine = home + "/mine", link = home + "/link";
	struct Swapper {
		pid_t pid = fork();
		~Swapper()
		{
			if (pid > 0) {
				kill(pid, SIGKILL);
				waitpid(pid, nullptr, 0);
			}
		}
	} swapper;
	ASSERT_NE(swapper.pid, -1);
	if (swapper.pid == 0) {
		if (!become_nobody())
			_exit(127);
		alarm(60);  // a bound of its own, should the test die before killing it
		const std::string tmp = home + "/link.tmp";
		for (long i = 0;; i++) {
			(void)unlink(tmp.c_str());
			if (symlink(i % 2 ? group_spool.c_str() : mine.c_str(), tmp.c_str()) == -1 ||
			    rename(tmp.c_str(), link.c_str()) == -1)
				_exit(1);
		}
	}

	// Whatever is made in the mail directory, if only for a moment.
	int watch = inotify_init1(IN_NONBLOCK);
	ASSERT_NE(watch, -1);
	ASSERT_NE(inotify_add_watch(watch, maildir.c_str(), IN_CREATE | IN_MOVED_TO), -1);

	int moved = 0, refused = 0;
	for (int i = 0; i < 400; i++) {
		write_file(mine, "my mail\n");
		ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
		const std::string out = home + "/out" + std::to_string(i);
		Result r = spoolhaul({link, out}, nobody);
		EXPECT_FALSE(holds_the_secret(out)) << "the group's spool was read, run " << i;
		ASSERT_TRUE(holds_the_secret(group_spool)) << "the group's spool was emptied, run " << i;
		char event[4096];
		ASSERT_EQ(read(watch, event, sizeof event), -1) << "a file was made beside the group's spool, run " << i;
		if (r.status == 0) {
			EXPECT_EQ(read_file(out), "my mail\n");
			moved++;
		} else {
			EXPECT_EQ(r.status, 1);
			refused++;
		}
	}
	close(watch);
	// Both sides of the race were met.
	EXPECT_GT(moved, 0);
	EXPECT_GT(refused, 0);
}

}  // namespace
