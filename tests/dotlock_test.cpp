// SPDX-License-Identifier: ISC
// The dot-lock that spoolhaul makes beside the spool while it moves it: what
// it holds, that the group of a set-gid install makes it where the user
// could not, and that no kill of one process leaves it behind.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>
#include <fstream>
#include <sstream>

#include <fcntl.h>

#include <grp.h>
#include <unistd.h>

using namespace harness;

namespace {

// The fixture's setgid(), called from a test's body: a requirement that it
// cannot meet skips (under CI: fails) the whole test, not the helper alone.
#define SETGID()                                              \
	do {                                                  \
		setgid();                                     \
		if (IsSkipped() || HasFatalFailure())         \
			return;                               \
	} while (0)

// Whether pid has an inotify watch on the directory dir: it waits for a
// dot-lock there to go.
bool watches(pid_t pid, const std::string &dir)
{
	struct stat st;
	if (stat(dir.c_str(), &st) != 0)
		return false;
	char ino[32];
	snprintf(ino, sizeof ino, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
	const std::string fds = "/proc/" + std::to_string(pid) + "/fdinfo";
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator(fds, ec)) {
		std::ifstream info(e.path());
		for (std::string line; std::getline(info, line);)
			if (line.rfind("inotify ", 0) == 0 && (line + " ").find(ino) != std::string::npos)
				return true;
	}
	return false;
}

// Until the worker of the started spoolhaul parent waits for a dot-lock in
// dir (its inotify watch there); false if the move ended first.
bool waits_in(pid_t parent, pid_t worker, const std::string &dir)
{
	for (int i = 0; i < 20000 && state_of(parent) != 0 && state_of(parent) != 'Z'; i++) {
		if (watches(worker, dir))
			return true;
		usleep(100);
	}
	return false;
}

// Large enough that the move takes a while after the dot-lock is made.
const std::string mail = random_bytes(32 * 1024 * 1024 + 3, 24);

// A spool in a mail directory, moved by root into a directory of its own,
// or, with setgid, by the unprivileged user through a set-gid copy, the
// mail directory then being 2775 root:group as Debian's /var/mail is.
class Dotlock : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(mkdir(maildir.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
		write_file(spool, mail, 0660);
	}

	void TearDown() override
	{
		remove_group(group_name);
	}

	// The unprivileged user's spool in a directory that only the group
	// may write, and a set-gid copy of spoolhaul for that group.
	void setgid()
	{
		REQUIRE(is_root(), "needs root to install a set-gid copy");
		REQUIRE(have_program("groupadd"), "groupadd is not installed");
		group_id = make_group("lk", &group_name);
		ASSERT_NE(group_id, 0u);
		ASSERT_EQ(chown(maildir.c_str(), 0, group_id), 0);
		ASSERT_EQ(chmod(maildir.c_str(), 02775), 0);
		ASSERT_EQ(chown(spool.c_str(), 65534, group_id), 0);
		ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
		ASSERT_TRUE(install_setgid(spoolhaul_path, binary, group_id));
		opt.as_nobody = true;
		opt.binary = binary;
	}

	// Until the dot-lock stands; false if the move ended first.
	bool dotlock_appears(pid_t parent)
	{
		while (!exists(lock)) {
			char state = state_of(parent);
			if (state == 0 || state == 'Z')
				return false;
		}
		return true;
	}

	// A spool of a few GiB, mail at each end and a hole between: a move
	// that takes seconds, and costs no disk to lay.
	void lay_sparse()
	{
		write_file(spool, sparse_head, 0660);
		if (!group_name.empty()) {
			ASSERT_EQ(chown(spool.c_str(), 65534, group_id), 0);
		}
		ASSERT_EQ(truncate(spool.c_str(), sparse_size - static_cast<off_t>(sparse_tail.size())), 0);
		int fd = open(spool.c_str(), O_WRONLY | O_APPEND);
		ASSERT_NE(fd, -1);
		ASSERT_EQ(write(fd, sparse_tail.data(), sparse_tail.size()), static_cast<ssize_t>(sparse_tail.size()));
		ASSERT_EQ(close(fd), 0);
	}

	// Whether the spool is as lay_sparse() left it.
	bool sparse_whole() const
	{
		struct stat st;
		std::string head(sparse_head.size(), '\0'), tail(sparse_tail.size(), '\0');
		int fd = open(spool.c_str(), O_RDONLY);
		bool whole = fd != -1 && fstat(fd, &st) == 0 && st.st_size == sparse_size &&
			     pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
			     pread(fd, tail.data(), tail.size(), sparse_size - static_cast<off_t>(tail.size())) ==
				 static_cast<ssize_t>(tail.size()) &&
			     head == sparse_head && tail == sparse_tail;
		if (fd != -1)
			close(fd);
		return whole;
	}

	// "real effective saved filesystem" from the Gid line of pid's status.
	static std::string groups_of(pid_t pid)
	{
		std::ifstream status("/proc/" + std::to_string(pid) + "/status");
		for (std::string line; std::getline(status, line);) {
			if (line.rfind("Gid:", 0) != 0)
				continue;
			std::istringstream ids(line.substr(4));
			std::string id, all;
			while (ids >> id)
				all += (all.empty() ? "" : " ") + id;
			return all;
		}
		return "";
	}

	// The worker as the first process of a PID namespace of its own,
	// which makes it pid 1, and the first name its pid file then has under
	// the preload's zero-random-once.  No leak check there (see
	// Signals.WorkerFirstInAPidNamespace).
	std::string pid_namespace_pid_file()
	{
		char host[256] = {};
		EXPECT_EQ(gethostname(host, sizeof host - 1), 0);
		opt.env.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
		return maildir + "/.spoolhaul.1." + host + ".0000000000000000";
	}

	// argv under strace, its openat calls written to the log.
	static std::vector<std::string> traced(const std::string &log, std::vector<std::string> argv)
	{
		argv.insert(argv.begin(), {"strace", "-f", "-qq", "-e", "trace=openat", "-o", log});
		return argv;
	}

	// Whether the log shows the exclusive create of the pid file's name
	// path (the planted one) tried and refused: the step around it ran.
	static bool stepped_around(const std::string &log, const std::string &path)
	{
		const std::string name = std::filesystem::path(path).filename();
		std::ifstream in(log);
		for (std::string line; std::getline(in, line);)
			if (line.find("\"" + name + "\", O_WRONLY|O_CREAT|O_EXCL") != std::string::npos &&
			    line.find("= -1 EEXIST") != std::string::npos)
				return true;
		return false;
	}

	// Nothing but the spool (and what the test put there) in the mail
	// directory, within a few seconds.
	void expect_nothing_left(const std::set<std::string> &keep = {})
	{
		for (int i = 0; i < 300 && exists(lock) && keep.count("spool.lock") == 0; i++)
			usleep(10 * 1000);
		for (const auto &name : names_in_maildir())
			EXPECT_TRUE(name == "spool" || keep.count(name) != 0) << name << " left in the mail directory";
	}

	std::set<std::string> names_in_maildir() const
	{
		std::set<std::string> names;
		for (const auto &e : std::filesystem::directory_iterator(maildir))
			names.insert(e.path().filename());
		return names;
	}

	// A move of args whose worker stops itself at the output's flush,
	// after its last read of the spool: the names in the mail directory
	// then (none if it never stopped there), and its result in *r.
	std::set<std::string> names_at_flush(const std::vector<std::string> &args, const Options &o, Result *r)
	{
		Child c = start(args, with_fault("stop-at-output-fsync", o));
		pid_t worker = worker_of(c.pid);
		std::set<std::string> names;
		if (worker > 0 && stopped(worker)) {
			names = names_in_maildir();
			(void)kill(worker, SIGCONT);
		}
		*r = finish(c);
		return names;
	}

	std::vector<std::string> argv() const
	{
		return {opt.binary.empty() ? spoolhaul_path : opt.binary, spool, out};
	}

	// A plain copy of spoolhaul (plain) and one of the preload library
	// (preload) that the unprivileged user can reach wherever the build
	// is.
	void reachable_copies()
	{
		if (!exists(plain)) {
			std::filesystem::copy_file(spoolhaul_path, plain);
			std::filesystem::copy_file(fault_preload_path, preload);
		}
	}

	// The spool, holding data, and the home, the unprivileged user's; and
	// options that run plain as that user, bounded, in the preload's mode,
	// with no leak check: LeakSanitizer's check at exit is a ptrace stop,
	// which would pass for one of the preload's.
	Options nobody_with_fault(const std::string &data, const std::string &mode)
	{
		reachable_copies();
		write_file(spool, data, 0600);
		EXPECT_EQ(chown(spool.c_str(), 65534, 65534), 0);
		EXPECT_EQ(chown(home.c_str(), 65534, 65534), 0);
		Options o;
		o.as_nobody = true;
		o.alarm = 60;
		o.env = {"LD_PRELOAD=" + preload, "FAULT_MODE=" + mode,
			 "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
		return o;
	}

	// The dot-lock's times set so many seconds back.
	void date_lock_back(time_t seconds)
	{
		const struct timespec back[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
		ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), back, AT_SYMLINK_NOFOLLOW), 0);
	}

	TempDir dir;
	const std::string maildir = dir / "mail", home = dir / "home", binary = dir / "spoolhaul";
	const std::string plain = dir / "plain", preload = dir / "fault_preload.so";
	const std::string spool = maildir + "/spool", lock = spool + ".lock", out = home + "/out";
	std::string group_name;
	gid_t group_id = 0;
	Options opt;
	const std::string sparse_head = "From a@example Thu Jan  1 00:00:00 2026\n\nfirst\n";
	const std::string sparse_tail = "\nFrom b@example Thu Jan  1 00:00:00 2026\n\nlast\n";
	const off_t sparse_size = off_t{4} << 30;
};

// It holds the worker's pid and a newline, as liblockfile writes it, is
// readable by all whatever the umask, stands while the move goes on, and
// is gone with nothing else left beside the spool when it is done.
TEST_F(Dotlock, StandsWhileTheSpoolIsMoved)
{
	for (bool group : {false, true}) {
		SCOPED_TRACE(group ? "set-gid copy, run by a user" : "root");
		if (group)
			SETGID();
		write_file(spool, mail, 0660);
		(void)unlink(out.c_str());
		opt.umask = 077;
		Child c = start(argv(), opt);
		pid_t worker = worker_of(c.pid);
		ASSERT_TRUE(dotlock_appears(c.pid));
		std::string held = read_file(lock);
		mode_t mode = file_mode(lock);
		Result r = finish(c);

		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(held, std::to_string(worker) + "\n");
		EXPECT_EQ(mode, 0644u);
		EXPECT_TRUE(read_file(out) == mail);
		EXPECT_EQ(read_file(spool), "");
		expect_nothing_left();
	}
}

// Without the group the user cannot write the mail directory: the move
// goes on, looking for the writers' dot-locks only.
TEST_F(Dotlock, AUserWithoutTheGroupStillMoves)
{
	SETGID();
	opt.binary = dir / "plain";
	std::filesystem::copy_file(spoolhaul_path, opt.binary);
	Result r = spoolhaul({spool, out}, opt);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(read_file(out) == mail);
	EXPECT_EQ(read_file(spool), "");
	expect_nothing_left();
}

// A SIGKILL of the worker, or of spoolhaul itself, while the dot-lock
// stands and the move goes on: the parent removes the dead worker's lock,
// and a worker whose parent has died stops at once and removes its own.
// The move is a sparse spool of a few GiB, which outlasts the check; the
// spool must keep all its mail.  A worker of the set-gid copy holds the
// installation group only as its saved group while the lock stands.
TEST_F(Dotlock, NoKillOfOneProcessLeavesItBehind)
{
	for (bool group : {false, true}) {
		for (bool kill_worker : {true, false}) {
			SCOPED_TRACE(std::string(group ? "set-gid copy, " : "root, ") +
				     (kill_worker ? "worker killed" : "spoolhaul killed"));
			if (group && group_name.empty())
				SETGID();
			lay_sparse();
			(void)unlink(out.c_str());
			Child c = start(argv(), opt);
			pid_t worker = worker_of(c.pid);
			ASSERT_GT(worker, 0);
			ASSERT_TRUE(dotlock_appears(c.pid));
			usleep(20 * 1000);
			if (group) {
				EXPECT_EQ(groups_of(worker), "65534 65534 " + std::to_string(group_id) + " 65534")
				    << "real, effective, saved and file system group while the lock stands";
			}
			ASSERT_EQ(kill(kill_worker ? worker : c.pid, SIGKILL), 0);
			// Not read to its end: a worker left running would hold
			// it open.
			close(c.out_fd);
			int status = wait_status(c.pid);

			EXPECT_EQ(status, kill_worker ? 1 : 128 + SIGKILL);
			EXPECT_TRUE(ended(worker)) << "worker left running";
			(void)kill(worker, SIGKILL);
			expect_nothing_left();
			EXPECT_TRUE(sparse_whole()) << "the spool lost mail";
		}
	}
}

// Another writer's fresh dot-lock, while the worker waits for it: a kill of
// the worker leaves that lock alone, the very file as it was.
TEST_F(Dotlock, AnothersLockOutlivesAKilledWorker)
{
	write_file(lock, std::to_string(getpid()) + "\n", 0644);
	struct stat before, after;
	ASSERT_EQ(lstat(lock.c_str(), &before), 0);
	Child c = start(argv(), opt);
	pid_t worker = worker_of(c.pid);
	ASSERT_GT(worker, 0);
	ASSERT_TRUE(waits_for_lock(out, c.pid));
	ASSERT_EQ(kill(worker, SIGKILL), 0);
	Result r = finish(c);

	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(read_file(spool) == mail) << "the spool lost mail";
	ASSERT_EQ(lstat(lock.c_str(), &after), 0) << "another writer's dot-lock removed";
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_EQ(after.st_size, before.st_size);
	EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
	EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A user who may not write the spool's directory can make no dot-lock, and
// must still wait for another's fresh one; once it has gone, the move is
// made.
TEST_F(Dotlock, AnothersLockIsWaitedForWhereNoneCanBeMade)
{
	if (is_root()) {
		ASSERT_EQ(chown(spool.c_str(), 65534, 65534), 0);
		ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
		opt.as_nobody = true;
		// A copy the user can reach wherever the build is (a home of
		// mode 0700).
		opt.binary = dir / "plain";
		std::filesystem::copy_file(spoolhaul_path, opt.binary);
	}
	write_file(lock, "1\n", 0644);
	ASSERT_EQ(chmod(maildir.c_str(), 0555), 0);
	Child c = start(argv(), opt);
	ASSERT_TRUE(waits_for_lock(out, c.pid));
	bool waits = waits_in(c.pid, worker_of(c.pid), maildir);

	EXPECT_TRUE(waits) << "did not wait for the dot-lock";
	EXPECT_EQ(read_file(out), "") << "moved under another's dot-lock";
	EXPECT_TRUE(read_file(spool) == mail);
	ASSERT_EQ(chmod(maildir.c_str(), 0755), 0);
	ASSERT_EQ(unlink(lock.c_str()), 0);
	Result r = finish(c);

	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(read_file(out) == mail);
	EXPECT_EQ(read_file(spool), "");
}

// A user of the set-gid copy points INBOX at their own spool, and once the
// worker's dot-lock stands, at another user's, whose fresh lock holds the
// worker's pid; then kills the worker.  The parent removes only what the
// worker made: the user's own lock goes, the other's stays, the very file.
TEST_F(Dotlock, AKilledWorkerCostsNoOtherUserTheirLock)
{
	SETGID();
	const std::string victim = maildir + "/victim", victim_lock = victim + ".lock", link = home + "/inbox";
	write_file(victim, "the victim's mail\n", 0660);
	ASSERT_EQ(chown(victim.c_str(), 65533, group_id), 0);
	lay_sparse();
	ASSERT_EQ(symlink(spool.c_str(), link.c_str()), 0);
	Child c = start({binary, link, out}, opt);
	pid_t worker = worker_of(c.pid);
	ASSERT_GT(worker, 0);
	ASSERT_TRUE(dotlock_appears(c.pid));
	const std::string swapped = home + "/inbox.new";
	ASSERT_EQ(symlink(victim.c_str(), swapped.c_str()), 0);
	ASSERT_EQ(rename(swapped.c_str(), link.c_str()), 0);
	write_file(victim_lock, std::to_string(worker) + "\n", 0644);
	ASSERT_EQ(chown(victim_lock.c_str(), 65533, 65533), 0);
	struct stat before, after;
	ASSERT_EQ(lstat(victim_lock.c_str(), &before), 0);
	ASSERT_EQ(kill(worker, SIGKILL), 0);
	Result r = finish(c);

	EXPECT_EQ(r.status, 1);
	ASSERT_EQ(lstat(victim_lock.c_str(), &after), 0) << "another user's dot-lock removed";
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_FALSE(exists(lock)) << "the worker's own dot-lock left behind";
	EXPECT_TRUE(sparse_whole());
	EXPECT_EQ(read_file(victim), "the victim's mail\n");
}

// The pid file's name is the worker's own, whatever another process holds
// or planted.  Every worker that is the first process of a PID namespace is
// pid 1: one of them waits for the spool's record lock, its pid file made,
// while another moves a spool beside it.  And in a sticky mail directory
// that all may write, another user has created the name that the worker's
// pid file will first have (the preload makes its random part zeros),
// which the worker may not remove.  Each must still make its dot-lock, and
// leave another's file alone.
TEST_F(Dotlock, NoOtherProcessHoldsOrPlantsThePidFilesName)
{
	REQUIRE(is_root() && have_program("unshare") && have_program("setpriv") && have_program("strace"),
		"needs root, unshare(1) and setpriv(1) for PID namespaces and another user, strace to see the step");
	const std::string planted = pid_namespace_pid_file();
	{
		SCOPED_TRACE("another worker first in its PID namespace");
		int held = open(spool.c_str(), O_RDWR);
		ASSERT_NE(held, -1);
		ASSERT_EQ(lockf(held, F_LOCK, 0), 0);
		Child c = start({"unshare", "--pid", spoolhaul_path, spool, out}, opt);
		ASSERT_TRUE(waits_for_lock(out, c.pid));
		const std::string other = maildir + "/other";
		write_file(other, "another spool\n", 0660);
		Result r2 = run({"unshare", "--pid", spoolhaul_path, other, home + "/out2"}, opt);
		EXPECT_EQ(r2.status, 0) << r2.out;
		ASSERT_EQ(close(held), 0);
		bool locked = dotlock_appears(c.pid);
		Result r = finish(c);

		EXPECT_TRUE(locked) << "moved without its dot-lock";
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(read_file(spool), "");
		expect_nothing_left({"other"});
		ASSERT_EQ(unlink(other.c_str()), 0);
	}
	{
		SCOPED_TRACE("a name planted by another user in a sticky directory");
		ASSERT_EQ(chmod(maildir.c_str(), 01777), 0);
		ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
		(void)unlink(out.c_str());
		write_file(spool, mail, 0660);
		ASSERT_EQ(chown(spool.c_str(), 65534, 65534), 0);
		write_file(planted, "1\n", 0644);
		ASSERT_EQ(chown(planted.c_str(), 65533, 65533), 0);
		reachable_copies();
		Options o = opt;
		o.env.insert(o.env.end(), {"LD_PRELOAD=" + preload, "FAULT_MODE=zero-random-once"});
		const std::string log = dir / "strace.log";
		Child c = start(traced(log, {"unshare", "--pid", "setpriv", "--reuid=65534", "--regid=65534",
					     "--clear-groups", plain, spool, out}),
				o);
		bool locked = dotlock_appears(c.pid);
		Result r = finish(c);

		EXPECT_TRUE(stepped_around(log, planted)) << "the planted name was never the one tried";
		EXPECT_TRUE(locked) << "moved without its dot-lock";
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(read_file(spool), "");
		EXPECT_TRUE(exists(planted)) << "another user's file removed";
		expect_nothing_left({std::filesystem::path(planted).filename()});
	}
}

// An output that its caller named as the worker's pid file would first be
// is the output still: it is stepped around, not removed to make room,
// which would leave the mail in a file without a name.
TEST_F(Dotlock, AnOutputOfThePidFilesNameIsKept)
{
	REQUIRE(is_root() && have_program("unshare") && have_program("strace"),
		"needs root and unshare(1) for a PID namespace, strace to see the step");
	const std::string named = pid_namespace_pid_file();
	const std::string log = dir / "strace.log";

	Result r = run(traced(log, {"unshare", "--pid", spoolhaul_path, spool, named}), with_fault("zero-random-once", opt));

	EXPECT_TRUE(stepped_around(log, named)) << "the output's name was never the one tried";
	EXPECT_EQ(r.status, 0) << r.out;
	ASSERT_TRUE(exists(named)) << "the output was removed";
	EXPECT_TRUE(read_file(named) == mail) << "the mail is not in the output";
	EXPECT_EQ(read_file(spool), "");
}

// A group that cannot be taken up is a dot-lock not made, and the move
// goes on; one that cannot be put down again ends the worker there and
// then, with one line, the spool whole and nothing left beside it: the
// first time (its pid file made), and once the dot-lock stands, which must
// go too.  The worker's fourth setresgid() puts the group down after the
// link; strace, as root, runs the set-gid copy as the user and fails it.
TEST_F(Dotlock, ASetresgidThatFails)
{
	SETGID();
	const std::string stuck = "spoolhaul: Operation not permitted for setresgid\n";
	const struct {
		const char *what;
		gid_t refused;
		int inject_at;
		int status;
		std::string line;
	} cases[] = {
	    {"taking the group up", group_id, 0, 0, ""},
	    {"putting the group down", 65534, 0, 1, stuck},
	    {"putting the group down after the link", static_cast<gid_t>(-1), 4, 1, stuck},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.inject_at != 0) {
			REQUIRE(have_program("strace"), "strace is not installed");
		}
		write_file(spool, mail, 0660);
		ASSERT_EQ(chown(spool.c_str(), 65534, group_id), 0);
		(void)unlink(out.c_str());
		Options o = opt;
		o.refuse_setresgid = c.refused;
		Result r;
		if (c.inject_at == 0) {
			r = spoolhaul({spool, out}, o);
		} else {
			o.as_nobody = false;
			o.env.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
			const std::string trace = dir / "trace";
			r = run({"strace", "-f", "-qq", "-o", trace, "-u", "nobody", "-e", "trace=setresgid,linkat", "-e",
				 "inject=setresgid:error=EPERM:when=" + std::to_string(c.inject_at), binary, spool, out},
				o);
			// The count of calls is today's order: the failure must
			// have struck once the dot-lock stood.
			const std::string text = read_file(trace);
			size_t linked = text.find("\"spool.lock\", 0) = 0"), injected = text.find("(INJECTED)");
			EXPECT_TRUE(linked != std::string::npos && injected != std::string::npos && linked < injected)
			    << "the failure did not strike while the dot-lock stood:\n" << text;
		}

		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.line);
		if (c.status == 0) {
			EXPECT_TRUE(read_file(out) == mail);
			EXPECT_EQ(read_file(spool), "");
		} else {
			EXPECT_TRUE(read_file(spool) == mail) << "the spool lost mail";
			EXPECT_FALSE(exists(out)) << "output left behind";
		}
		expect_nothing_left();
	}
}

// A stop signal or a SIGKILL to either process, at any moment of a move:
// the pid file is made before the spool is locked and removed only after
// it is let go, and whichever process lives removes what the other made.
// Nothing but the spool may stay beside it, and no mail may be lost.
TEST_F(Dotlock, NoSignalAtAnyMomentLeavesAFileBehind)
{
	const std::string small = random_bytes(256 * 1024 + 9, 5);
	for (bool group : {false, true}) {
		if (group)
			SETGID();
		auto lay = [&] {
			write_file(spool, small, 0660);
			if (group) {
				ASSERT_EQ(chown(spool.c_str(), 65534, group_id), 0);
			}
			(void)unlink(out.c_str());
		};
		std::vector<double> took;
		for (int i = 0; i < 5; i++) {
			lay();
			auto t0 = std::chrono::steady_clock::now();
			ASSERT_EQ(spoolhaul({spool, out}, opt).status, 0);
			took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
		}
		std::sort(took.begin(), took.end());
		std::mt19937 gen(group ? 2 : 1);
		std::uniform_real_distribution<double> when(0, 1.5 * took[2]);
		const struct {
			bool worker;
			int sig;
		} kinds[] = {{false, SIGTERM}, {true, SIGKILL}, {false, SIGKILL}, {true, SIGINT}};
		int signalled = 0;
		for (int run = 0; run < 60; run++) {
			const auto &k = kinds[run % std::size(kinds)];
			SCOPED_TRACE(std::string(group ? "set-gid copy, " : "root, ") + "run " + std::to_string(run) + ": " +
				     strsignal(k.sig) + (k.worker ? " to the worker" : " to spoolhaul"));
			lay();
			auto t0 = std::chrono::steady_clock::now();
			Child c = start(argv(), opt);
			pid_t worker = worker_of(c.pid);
			std::this_thread::sleep_until(t0 + std::chrono::duration<double>(when(gen)));
			pid_t target = k.worker ? worker : c.pid;
			// A worker never seen had ended with its move.
			char state = target > 0 ? state_of(target) : 0;
			if (target > 0 && state != 0 && state != 'Z' && kill(target, k.sig) == 0)
				signalled++;
			close(c.out_fd);
			int status = wait_status(c.pid);
			if (worker > 0) {
				EXPECT_TRUE(ended(worker)) << "worker left running";
			}
			expect_nothing_left();
			const std::string left = read_file(spool);
			bool moved = exists(out) && read_file(out) == small;
			// 0: the move was done; 1: the spool is whole; spoolhaul
			// itself killed: the mail is whole in one of the two.
			if (status == 0)
				EXPECT_TRUE(moved) << "status 0, and the output does not hold the mail";
			else if (status == 1)
				EXPECT_TRUE(left == small) << "status 1, and the spool is not whole";
			else
				EXPECT_TRUE(status == 128 + SIGKILL && !k.worker && (left == small || moved))
				    << "status " << status << ", spool " << (left == small ? "whole" : "not whole");
		}
		EXPECT_GE(signalled, 15) << "too few signals reached a live process to show anything";
	}
}

// A move stopped past the five minutes after which breakers of stale locks
// take a dot-lock for left over (its time set back, here), with both
// processes stopped, or with the parent, which keeps the lock fresh,
// stopped to the end: a breaker takes the lock and appends after the
// worker's last read.  The move must fail, and the spool keep every byte,
// the breaker's message too.
TEST_F(Dotlock, ALockBrokenWhileTheMoveIsStoppedFailsIt)
{
	const std::string small = random_bytes(64 * 1024 + 7, 9), broken = "From breaker\n\nbroken in\n";
	const struct {
		const char *tool;
		const char *deliver;
		bool both;
	} cases[] = {
	    {"dotlockfile", "dotlockfile -l -r 2 -q \"$1.lock\" && printf \"$2\" >>\"$1\" && dotlockfile -u \"$1.lock\"",
	     true},
	    {"lockfile-create",
	     "lockfile-create -q -r 2 \"$1\" && printf \"$2\" >>\"$1\" && lockfile-remove \"$1\"", true},
	    {"lockfile", "lockfile -s 1 -l 300 -r 2 \"$1.lock\" && printf \"$2\" >>\"$1\" && rm -f \"$1.lock\"", true},
	    {"lockfile", "lockfile -s 1 -l 300 -r 2 \"$1.lock\" && printf \"$2\" >>\"$1\" && rm -f \"$1.lock\"", false},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(std::string(k.tool) + (k.both ? ", both stopped" : ", the parent stopped to the end"));
		REQUIRE(have_program(k.tool), std::string(k.tool) + " is not installed");
		write_file(spool, small, 0660);
		(void)unlink(out.c_str());
		Child c = start(argv(), with_fault("stop-at-output-fsync", opt));
		pid_t worker = worker_of(c.pid);
		ASSERT_GT(worker, 0);
		ASSERT_TRUE(stopped(worker));
		ASSERT_TRUE(exists(lock));
		ASSERT_EQ(kill(c.pid, SIGSTOP), 0);
		ASSERT_TRUE(stopped(c.pid));
		date_lock_back(400);
		Options bounded;
		bounded.alarm = 60;
		Result b = run({"sh", "-c", k.deliver, "sh", spool, broken}, bounded);
		ASSERT_EQ(b.status, 0) << "the breaker did not take the lock: " << b.out;
		if (k.both) {
			ASSERT_EQ(kill(c.pid, SIGCONT), 0);
			ASSERT_EQ(kill(worker, SIGCONT), 0);
		} else {
			ASSERT_EQ(kill(worker, SIGCONT), 0);
			EXPECT_TRUE(ended(worker));
			ASSERT_EQ(kill(c.pid, SIGCONT), 0);
		}
		Result r = finish(c);

		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "spoolhaul: Dot-lock lost during the move for " + lock + "\n");
		EXPECT_TRUE(read_file(spool) == small + broken) << "the spool lost mail";
		EXPECT_FALSE(exists(out)) << "output left behind";
		expect_nothing_left();
	}
}

// A limit on descriptors (ulimit -n) that leaves none for the spool's
// directory, the pid file or the lock fails the move with its message:
// the move never goes on without its dot-lock and says 0.
TEST_F(Dotlock, ADescriptorLimitFailsTheMoveOrLeavesTheLock)
{
	const std::string small = random_bytes(4096 + 3, 8);
	bool failed = false, moved = false;
	for (rlim_t limit = 4; limit <= 12; limit++) {
		SCOPED_TRACE("ulimit -n " + std::to_string(limit));
		write_file(spool, small, 0660);
		(void)unlink(out.c_str());
		Options o = opt;
		o.nofile = limit;
		// LeakSanitizer needs descriptors of its own at exit.
		o.env.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
		Result r;
		std::set<std::string> names = names_at_flush(argv(), o, &r);

		// The loader itself found no descriptor: the program never ran.
		if (r.status == 127 && r.out.empty())
			continue;
		if (r.status == 0) {
			moved = true;
			EXPECT_EQ(names.count("spool.lock"), 1u) << "moved without its dot-lock";
			EXPECT_TRUE(read_file(out) == small);
			EXPECT_EQ(read_file(spool), "");
		} else {
			failed = true;
			EXPECT_EQ(r.status, 1);
			EXPECT_NE(r.out.find("spoolhaul: Too many open files for "), std::string::npos) << r.out;
			EXPECT_TRUE(read_file(spool) == small) << "the spool lost mail";
			EXPECT_FALSE(exists(out)) << "output left behind";
		}
		expect_nothing_left();
	}
	EXPECT_TRUE(failed && moved) << "the limits tried never reach the dot-lock's descriptors";
}

// A spool named as one of the dot-lock's own files (a lock, a pid file)
// gets no dot-lock and no pid file: a user who moved their own leftover
// lock, killing both processes while its lock stood, and so on, would
// otherwise leave a file more each time in a directory they may not write.
TEST_F(Dotlock, ALockFileMovedAsTheSpoolGetsNoLockOfItsOwn)
{
	const std::string small = random_bytes(4096 + 5, 6);
	for (const std::string name : {"spool.lock", ".spoolhaul.7.host.0123456789abcdef"}) {
		SCOPED_TRACE(name);
		const std::string path = maildir + "/" + name;
		write_file(path, small, 0660);
		(void)unlink(out.c_str());
		Result r;
		std::set<std::string> names = names_at_flush({spoolhaul_path, path, out}, opt, &r);

		EXPECT_EQ(names, (std::set<std::string>{"spool", name})) << "made files of its own beside it";
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_TRUE(read_file(out) == small);
		EXPECT_EQ(read_file(path), "");
		ASSERT_EQ(unlink(path.c_str()), 0);
	}
}

// A worker that made no dot-lock (the administrator left the mail
// directory to root alone) has taken the set-gid group up and put it down
// for its pid file, which makes the kernel forget the parent-death signal:
// killed with SIGKILL, spoolhaul must still take the worker with it, in
// the middle of its copy.  Where the pid file could be made but no lock
// (a file system without hard links, linkat-eperm), its removal after
// the lock loop switches the group once more: the signal must be armed
// again after that, and is seen pending in the stopped worker once its
// parent has died.
TEST_F(Dotlock, AWorkerWithoutADotLockDiesWithItsParent)
{
	SETGID();
	for (bool pid_file : {false, true}) {
		SCOPED_TRACE(pid_file ? "a pid file but no link" : "the directory left to root");
		(void)unlink(out.c_str());
		lay_sparse();
		ASSERT_EQ(chmod(maildir.c_str(), pid_file ? 02775 : 0755), 0);
		Options o = opt;
		o.refuse_link = pid_file;
		Child c = start(argv(), o);
		pid_t worker = worker_of(c.pid);
		ASSERT_GT(worker, 0);
		struct stat st = {};
		for (int i = 0; i < 5000 && (stat(out.c_str(), &st) == -1 || st.st_size == 0); i++)
			usleep(1000);
		ASSERT_GT(st.st_size, 0) << "the copy never began";
		ASSERT_EQ(kill(worker, SIGSTOP), 0);
		ASSERT_TRUE(stopped(worker));
		ASSERT_FALSE(exists(lock)) << "a dot-lock was made";
		ASSERT_EQ(kill(c.pid, SIGKILL), 0);
		close(c.out_fd);
		EXPECT_EQ(wait_status(c.pid), 128 + SIGKILL);
		// The kernel signals the children as the parent exits.
		bool told = signal_pending(worker, SIGUSR1);
		(void)kill(worker, SIGCONT);

		EXPECT_TRUE(told) << "the parent's death was not signalled to the worker";
		EXPECT_TRUE(ended(worker)) << "the worker went on without its parent";
		(void)kill(worker, SIGKILL);
		EXPECT_TRUE(sparse_whole()) << "the spool lost mail";
		EXPECT_FALSE(exists(out)) << "output left behind";
		expect_nothing_left();
	}
}

// A file system of its own on a loop device, mounted for the life of the
// object.
class Mounted {
public:
	Mounted(const std::string &image, const std::string &where) : where_(where)
	{
		mounted_ = run({"mount", "-o", "loop", image, where}).status == 0;
	}
	~Mounted()
	{
		if (mounted_)
			(void)run({"umount", where_});
	}
	Mounted(const Mounted &) = delete;
	Mounted &operator=(const Mounted &) = delete;
	bool mounted() const { return mounted_; }

private:
	std::string where_;
	bool mounted_;
};

// What another user can bring about must never send a move on without its
// dot-lock, where a writer that takes the dot-lock alone appends between
// the move's last check and its truncation: a stale lock planted in a
// sticky mail directory, which the user may not remove, and a disk full
// for users but not for root, whose delivery agent makes its dot-lock in
// ext4's reserve.  The user's move stops itself just before the
// truncation, if it gets there; a root dotlockfile, which breaks the
// stale lock, then delivers (after the move, if it never got there).  No
// message may be lost, and the move must fail with its line.
TEST_F(Dotlock, AnotherUserCannotSendTheMoveOnWithoutIt)
{
	REQUIRE(is_root() && have_program("dotlockfile") && have_program("mkfs.ext4"),
		"needs root, dotlockfile (liblockfile-bin) and mkfs.ext4 (e2fsprogs)");
	const std::string small = "From a@example Thu Jan  1 00:00:00 2026\n\nthe mail\n";
	const std::string late = "From root@example Thu Jan  1 00:00:00 2026\n\nin the window\n";
	// The move beside the root writer; the lines it says, after which the
	// spool holds the mail and the late message, and no output is left.
	auto move_beside_root_writer = [&](const std::string &line) {
		(void)unlink(out.c_str());
		Options o = nobody_with_fault(small, "stop-before-truncate");
		Child c = start({plain, spool, out}, o);
		pid_t worker = worker_of(c.pid);
		bool in_window = worker > 0 && stopped(worker);
		Options bounded;
		bounded.alarm = 60;
		Result w = run({"sh", "-c", "dotlockfile -l -r 3 \"$1.lock\" && printf \"$2\" >>\"$1\" && dotlockfile -u \"$1.lock\"",
				"sh", spool, late},
			       bounded);
		if (in_window)
			(void)kill(worker, SIGCONT);
		Result r = finish(c);

		EXPECT_EQ(w.status, 0) << "the root writer did not deliver: " << w.out;
		EXPECT_FALSE(in_window) << "moved without a dot-lock of its own";
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, line);
		EXPECT_TRUE(read_file(spool) == small + late) << "mail lost";
		EXPECT_FALSE(exists(out)) << "output left behind";
	};
	{
		SCOPED_TRACE("root's stale dot-lock in a sticky directory");
		ASSERT_EQ(chmod(maildir.c_str(), 01777), 0);
		write_file(lock, "99999\n", 0644);
		ASSERT_EQ(chown(lock.c_str(), 0, 0), 0);
		date_lock_back(3600);
		move_beside_root_writer("spoolhaul: Stale dot-lock that may not be removed for " + real_path(lock) + "\n");
	}
	{
		SCOPED_TRACE("a disk full for users, with root's reserve left");
		(void)unlink(lock.c_str());
		const std::string image = dir / "small.img";
		ASSERT_EQ(run({"mkfs.ext4", "-q", "-m", "5", "-b", "1024", "-O", "^has_journal", image, "4M"}).status, 0);
		Mounted fs(image, maildir);
		ASSERT_TRUE(fs.mounted());
		ASSERT_EQ(chmod(maildir.c_str(), 01777), 0);
		write_file(spool, small, 0600);
		ASSERT_EQ(chown(spool.c_str(), 65534, 65534), 0);
		Options as_user;
		as_user.as_nobody = true;
		// In blocks of one: a larger write fails while single blocks
		// are still to be had.
		(void)run({"sh", "-c", "for f in fill fill2; do dd if=/dev/zero of=\"$1/$f\" bs=1024 2>/dev/null; sync -f \"$1/$f\"; done",
			   "sh", maildir},
			  as_user);
		Result full = run({"sh", "-c", "printf x >\"$1/probe\" && sync \"$1/probe\"", "sh", maildir}, as_user);
		ASSERT_NE(full.status, 0) << "the disk is not full for the user";
		move_beside_root_writer(message("No space left on device", real_path(maildir)));
		for (const auto &name : names_in_maildir())
			EXPECT_TRUE(name == "spool" || name == "fill" || name == "fill2" || name == "probe" ||
				    name == "lost+found")
			    << name << " left in the mail directory";
	}
}

// Where no dot-lock can be made (a directory the user may not write), the
// spool's length before the commit is the one guard against a writer that
// takes the dot-lock alone: it appends while the move is stopped after its
// copy.  The move must fail, and the spool keep the writer's message.
TEST_F(Dotlock, AMoveWithoutOneFailsIfTheSpoolGrew)
{
	REQUIRE(is_root() && have_program("dotlockfile"), "needs root and dotlockfile (liblockfile-bin)");
	const std::string small = random_bytes(4096 + 3, 5), late = "From w\n\nappended\n";
	Child c = start({plain, spool, out}, nobody_with_fault(small, "stop-at-output-fsync"));
	pid_t worker = worker_of(c.pid);
	ASSERT_GT(worker, 0);
	ASSERT_TRUE(stopped(worker));
	EXPECT_FALSE(exists(lock)) << "made a dot-lock where it may not";
	Result w = run({"sh", "-c", "dotlockfile -l -r 2 \"$1.lock\" && printf \"$2\" >>\"$1\" && dotlockfile -u \"$1.lock\"",
			"sh", spool, late});
	ASSERT_EQ(w.status, 0) << w.out;
	ASSERT_EQ(kill(worker, SIGCONT), 0);
	Result r = finish(c);

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "spoolhaul: Spool changed during the move for " + spool + "\n");
	EXPECT_TRUE(read_file(spool) == small + late) << "the spool lost mail";
	EXPECT_FALSE(exists(out)) << "output left behind";
}

// In a directory that all may write, without the sticky bit, another user
// renames the worker's pid file away while the worker waits for the lock,
// and puts a file of theirs in its place.  The worker must make its
// dot-lock of a pid file it made, not link theirs.
TEST_F(Dotlock, APidFileReplacedWhileItWaitsIsNotLinked)
{
	REQUIRE(is_root(), "needs root for two users");
	ASSERT_EQ(chmod(maildir.c_str(), 0777), 0);
	Options o = nobody_with_fault(random_bytes(4096 + 9, 4), "stop-at-output-fsync");
	int held = open(spool.c_str(), O_RDWR);
	ASSERT_NE(held, -1);
	ASSERT_EQ(lockf(held, F_LOCK, 0), 0);
	Child c = start({plain, spool, out}, o);
	ASSERT_TRUE(waits_for_lock(out, c.pid));
	std::string pidfile;
	for (const auto &name : names_in_maildir())
		if (name.rfind(".spoolhaul.", 0) == 0)
			pidfile = maildir + "/" + name;
	ASSERT_FALSE(pidfile.empty()) << "no pid file made before the lock";
	ASSERT_EQ(rename(pidfile.c_str(), (maildir + "/moved").c_str()), 0);
	write_file(pidfile, "1\n", 0644);
	ASSERT_EQ(chown(pidfile.c_str(), 65533, 65533), 0);
	struct stat theirs, st = {};
	ASSERT_EQ(lstat(pidfile.c_str(), &theirs), 0);
	ASSERT_EQ(close(held), 0);
	pid_t worker = worker_of(c.pid);
	ASSERT_GT(worker, 0);
	ASSERT_TRUE(stopped(worker));
	bool locked = lstat(lock.c_str(), &st) == 0;
	(void)kill(worker, SIGCONT);
	Result r = finish(c);

	ASSERT_TRUE(locked) << "moved without its dot-lock";
	EXPECT_NE(st.st_ino, theirs.st_ino) << "another user's file linked as the dot-lock";
	EXPECT_EQ(st.st_uid, 65534u);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(read_file(spool), "");
	ASSERT_EQ(lstat(pidfile.c_str(), &st), 0) << "another user's file removed";
	EXPECT_EQ(st.st_ino, theirs.st_ino);
}

// A move stopped past five minutes whose dot-lock nobody broke: its time
// set back meanwhile, the lock must be fresh again when the spool is
// truncated, or any breaker could take it at that moment.
TEST_F(Dotlock, ALockIsFreshWhenTheSpoolIsTruncated)
{
	const std::string small = random_bytes(4096 + 1, 3);
	write_file(spool, small, 0660);
	Child c = start(argv(), with_fault("stop-twice", opt));
	pid_t worker = worker_of(c.pid);
	ASSERT_GT(worker, 0);
	ASSERT_TRUE(stopped(worker));
	ASSERT_TRUE(exists(lock));
	date_lock_back(400);
	ASSERT_EQ(kill(worker, SIGCONT), 0);
	// Stopped again past the output's flush and close: no descriptor of
	// the worker's leads to the output any more.
	auto holds_output = [&] {
		std::error_code ec;
		for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/fd", ec))
			if (std::filesystem::read_symlink(fd.path(), ec) == out)
				return true;
		return false;
	};
	bool again = false;
	for (int i = 0; i < 20000 && !again && state_of(worker) != 0 && state_of(worker) != 'Z'; i++) {
		again = (state_of(worker) == 'T' || state_of(worker) == 't') && !holds_output();
		if (!again)
			usleep(100);
	}
	ASSERT_TRUE(again) << "never stopped before the truncation";
	struct stat st;
	ASSERT_EQ(lstat(lock.c_str(), &st), 0);
	EXPECT_GT(st.st_mtime, time(nullptr) - 60) << "truncated under a lock dated " << time(nullptr) - st.st_mtime
						    << " s back";
	ASSERT_EQ(kill(worker, SIGCONT), 0);
	Result r = finish(c);

	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(read_file(out) == small);
	EXPECT_EQ(read_file(spool), "");
}

// A stale file with the dot-lock's name, in a directory that the set-gid
// group may write: broken as the writers break it, and our own lock made
// in its place, if it is a lock, small and of root's or the spool's owner;
// anything else may hold mail (another user's spool named like the lock,
// a mailbox given that name), and is left alone: the move waits for it as
// for a lock it may not remove, and fails with a line that names it.
TEST_F(Dotlock, AStaleLockIsBrokenAndOursMadeButNoOtherFile)
{
	SETGID();
	const std::string other_spool = "From c@example Thu Jan  1 00:00:00 2026\n\n" + std::string(300, 'c') + "\n";
	const struct {
		const char *what;
		std::string data;
		uid_t owner;
		bool lock;
	} cases[] = {
	    {"the spool owner's lock", "99999\n", 65534, true},
	    {"root's lock", "", 0, true},
	    {"another user's spool", "From c@example\n\nc\n", 65533, false},
	    {"the owner's file of mail", other_spool, 65534, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		(void)unlink(out.c_str());
		write_file(spool, mail, 0660);
		ASSERT_EQ(chown(spool.c_str(), 65534, group_id), 0);
		write_file(lock, c.data, 0644);
		ASSERT_EQ(chown(lock.c_str(), c.owner, c.owner), 0);
		date_lock_back(600);
		struct stat planted;
		ASSERT_EQ(lstat(lock.c_str(), &planted), 0);
		Child ch = start(argv(), opt);
		pid_t worker = worker_of(ch.pid);
		ASSERT_GT(worker, 0);
		struct stat st = {};
		bool ours = false;
		for (int i = 0; i < 20000 && !ours && state_of(ch.pid) != 0 && state_of(ch.pid) != 'Z'; i++) {
			ours = lstat(lock.c_str(), &st) == 0 && st.st_ino != planted.st_ino && st.st_nlink == 2;
			if (!ours)
				usleep(100);
		}
		Result r = finish(ch);

		if (c.lock) {
			EXPECT_TRUE(ours) << "moved without a dot-lock of its own";
			EXPECT_EQ(r.status, 0) << r.out;
			EXPECT_TRUE(read_file(out) == mail);
			EXPECT_EQ(read_file(spool), "");
			expect_nothing_left();
		} else {
			EXPECT_FALSE(ours) << "took " << c.what << " for a stale lock";
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "spoolhaul: Not a dot-lock, but in its place for " + lock + "\n");
			EXPECT_FALSE(exists(out));
			EXPECT_TRUE(read_file(spool) == mail);
			ASSERT_EQ(lstat(lock.c_str(), &st), 0) << c.what << " removed";
			EXPECT_EQ(st.st_ino, planted.st_ino);
			EXPECT_EQ(read_file(lock), c.data);
			ASSERT_EQ(unlink(lock.c_str()), 0);
			expect_nothing_left();
		}
	}
}

// The move judges a dot-lock stale and stops before it renames it aside
// (the preload); meanwhile a writer breaks the same stale lock and makes
// a fresh one, as dotlockfile does.  That lock must stand, the move wait
// for it, and move only once it is gone.
TEST_F(Dotlock, AFreshLockPutInPlaceOfTheStaleOneStands)
{
	const std::string small = random_bytes(4096 + 7, 8);
	write_file(spool, small, 0660);
	write_file(lock, "4194001\n", 0644);
	date_lock_back(600);
	Child c = start(argv(), with_fault("stop-at-first-rename", opt));
	pid_t worker = worker_of(c.pid);
	ASSERT_GT(worker, 0);
	ASSERT_TRUE(stopped(worker)) << "never stopped before it broke the lock";
	ASSERT_EQ(unlink(lock.c_str()), 0);
	write_file(lock, "4194002\n", 0644);
	struct stat fresh, st;
	ASSERT_EQ(lstat(lock.c_str(), &fresh), 0);
	ASSERT_EQ(kill(worker, SIGCONT), 0);
	// Past the break once it waits for the lock it found (its inotify
	// watch on the mail directory): whatever it renamed aside is back, or
	// gone, by then.
	(void)waits_in(c.pid, worker, maildir);

	ASSERT_EQ(lstat(lock.c_str(), &st), 0) << "the fresh lock was removed";
	EXPECT_EQ(st.st_ino, fresh.st_ino) << "the fresh lock was replaced";
	EXPECT_EQ(read_file(lock), "4194002\n");
	EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "did not wait for the fresh lock";
	EXPECT_TRUE(read_file(spool) == small) << "moved under another's lock";
	ASSERT_EQ(unlink(lock.c_str()), 0);
	Result r = finish(c);

	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(read_file(out) == small);
	EXPECT_EQ(read_file(spool), "");
	expect_nothing_left();
}

// A spool reached through a symbolic link: writers given the link's name
// ($MAIL) lock beside it (dotlockfile -m, lockfile-create), and a reader
// that rewrites the spool locks beside the real name.  Another's lock
// beside the link is waited for; ours stands beside both names while the
// move runs, and both go when it ends, or when the worker is killed.
TEST_F(Dotlock, BothNamesOfALinkedSpoolAreHonoured)
{
	const std::string small = random_bytes(4096 + 11, 12);
	const std::string link = home + "/link", link_lock = link + ".lock";
	ASSERT_EQ(symlink(spool.c_str(), link.c_str()), 0);
	{
		SCOPED_TRACE("another's lock beside the link");
		write_file(spool, small, 0660);
		write_file(link_lock, "4194005\n", 0644);
		Child c = start({spoolhaul_path, link, out}, opt);
		pid_t worker = worker_of(c.pid);
		ASSERT_GT(worker, 0);
		EXPECT_TRUE(waits_in(c.pid, worker, home)) << "never waited for the lock beside the link's name";
		EXPECT_TRUE(read_file(spool) == small) << "moved under another's lock";
		ASSERT_EQ(unlink(link_lock.c_str()), 0);
		Result r = finish(c);

		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_TRUE(read_file(out) == small);
		EXPECT_EQ(read_file(spool), "");
	}
	for (bool kill_worker : {false, true}) {
		SCOPED_TRACE(kill_worker ? "the worker killed" : "a whole move");
		(void)unlink(out.c_str());
		write_file(spool, small, 0660);
		Child c = start({spoolhaul_path, link, out}, with_fault("stop-at-output-fsync", opt));
		pid_t worker = worker_of(c.pid);
		ASSERT_GT(worker, 0);
		ASSERT_TRUE(stopped(worker));
		struct stat real_st = {}, link_st = {};
		bool real_ok = lstat(lock.c_str(), &real_st) == 0, link_ok = lstat(link_lock.c_str(), &link_st) == 0;
		(void)kill(worker, kill_worker ? SIGKILL : SIGCONT);
		Result r = finish(c);

		EXPECT_TRUE(real_ok) << "no dot-lock of ours beside the real name";
		EXPECT_TRUE(link_ok) << "no dot-lock of ours beside the link";
		EXPECT_EQ(real_st.st_nlink, 2u);
		EXPECT_EQ(link_st.st_nlink, 2u);
		EXPECT_EQ(r.status, kill_worker ? 1 : 0) << r.out;
		EXPECT_EQ(read_file(spool), kill_worker ? small : "");
		EXPECT_EQ(exists(out), !kill_worker);
		expect_nothing_left();
		std::set<std::string> in_home;
		for (const auto &e : std::filesystem::directory_iterator(home))
			in_home.insert(e.path().filename());
		const std::set<std::string> want =
		    kill_worker ? std::set<std::string>{"link"} : std::set<std::string>{"link", "out"};
		EXPECT_EQ(in_home, want);
	}
}

}  // namespace
