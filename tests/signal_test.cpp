// SPDX-License-Identifier: ISC
// Real signals and limits, as callers, terminals and shells send and set
// them: whatever ends the move, the exit status must tell what became of
// the spool, and no part of spoolhaul may outlive the process the caller
// started.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string mail = random_bytes(64 * 1024 + 5, 7);

// Another delivery agent's record lock on the whole spool, held for the
// life of the object.
class HeldLock {
public:
	explicit HeldLock(const std::string &path) : fd_(open(path.c_str(), O_RDWR))
	{
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		locked_ = fd_ != -1 && fcntl(fd_, F_SETLK, &fl) == 0;
	}
	~HeldLock() { close(fd_); }
	HeldLock(const HeldLock &) = delete;
	HeldLock &operator=(const HeldLock &) = delete;
	bool locked() const { return locked_; }
	void release()
	{
		close(fd_);
		fd_ = -1;
	}

private:
	int fd_;
	bool locked_;
};

class Signals : public ::testing::Test {
protected:
	void SetUp() override { write_file(spool, mail); }

	// spoolhaul started in a process group of its own, its worker waiting
	// for the lock held here.
	Child start_waiting(HeldLock &lock, pid_t *worker)
	{
		Options opt;
		opt.new_group = true;
		Child c = start({spoolhaul_path, spool, out}, opt);
		*worker = worker_of(c.pid);
		(void)waits_for_lock(out, c.pid);
		EXPECT_TRUE(lock.locked());
		EXPECT_GT(*worker, 0);
		return c;
	}

	// The spool as it was, and nothing moved into the output.
	void expect_spool_whole()
	{
		EXPECT_TRUE(read_file(spool) == mail) << "spool changed";
		if (exists(out)) {
			EXPECT_EQ(read_file(out), "") << "mail moved into the output";
		}
	}

	TempDir dir;
	const std::string spool = dir / "spool", out = dir / "out";
};

// A caller with a timeout kills spoolhaul while another process holds the
// lock.  The worker must not go on and empty the spool once the lock is
// released: the caller has given the move up.
TEST_F(Signals, KilledWhileWaitingForTheLockMovesNothingLater)
{
	HeldLock lock(spool);
	pid_t worker;
	Child c = start_waiting(lock, &worker);
	ASSERT_EQ(kill(c.pid, SIGKILL), 0);
	// Not read to its end: a worker left behind would hold it open.
	close(c.out_fd);
	EXPECT_EQ(wait_status(c.pid), 128 + SIGKILL);
	EXPECT_TRUE(ended(worker)) << "the worker outlived spoolhaul";
	lock.release();
	expect_spool_whole();
}

// A stop signal while the worker waits for the lock stops the move at
// once: status 1, and the spool keeps everything, also after the lock is
// released.
TEST_F(Signals, StopSignalWhileWaitingForTheLock)
{
	for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
		for (bool group : {false, true}) {
			SCOPED_TRACE(std::string(strsignal(sig)) + (group ? " to the process group" : " to spoolhaul"));
			(void)unlink(out.c_str());
			HeldLock lock(spool);
			pid_t worker;
			Child c = start_waiting(lock, &worker);
			ASSERT_EQ(group ? killpg(c.pid, sig) : kill(c.pid, sig), 0);

			Result r = finish(c);

			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(ended(worker));
			lock.release();
			expect_spool_whole();
		}
	}
}

// Around the truncation, once the output is complete.  Killed there, the
// move counts as done, whether the spool was emptied yet or not, and a
// signal that can be held off is held off.  A truncation that fails and
// leaves the spool whole withdraws the move before the output goes, so
// that a kill after the removal is no success.  One that fails but has
// emptied the spool (a server that truncates and loses its reply), and a
// flush of the emptied spool that fails, are said, but the move stands:
// the output holds the only copy the spool shows.  A kill at the output's
// own flush comes before the commit, which only an output on disk earns.
TEST_F(Signals, AroundTheTruncation)
{
	struct Case {
		const char *mode;
		int status;
		std::string message;
		std::string spool_after;
		bool output;  // complete, or absent
	} cases[] = {
	    {"kill-before-truncate", 0, "", mail, true},
	    {"kill-after-truncate", 0, "", "", true},
	    {"term-before-truncate", 0, "", "", true},
	    {"truncate-eio-kill-after-unlink", 1, "", mail, false},
	    {"truncate-done-eio", 0, message("Input/output error", spool), "", true},
	    {"spool-fsync-eio", 0, message("Input/output error", spool), "", true},
	    // A truncation that says it worked and did nothing, as a file
	    // system of the kernel's may: a failed truncation.
	    {"truncate-noop", 1, "spoolhaul: Spool not emptied for " + spool + "\n", mail, false},
	    // Before the commit: the output is not known to be on disk, and
	    // spoolhaul removes it.
	    {"kill-at-output-fsync", 1, "", mail, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		(void)unlink(out.c_str());
		write_file(spool, mail);

		Result r = spoolhaul({spool, out}, with_fault(c.mode));

		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.message);
		if (c.output) {
			EXPECT_TRUE(exists(out) && read_file(out) == mail) << "output incomplete";
		} else {
			EXPECT_FALSE(exists(out)) << "output left behind";
		}
		EXPECT_TRUE(read_file(spool) == c.spool_after);
	}
}

// A signal after the copy and before the commit, where the worker stops
// itself at the output's flush: the move fails and leaves no copy of the
// mail that the spool still holds, or a caller that reads OUTPUT would
// hand it out twice.  The stop signals to spoolhaul or the worker, the
// worker's SIGKILL, and spoolhaul's own SIGKILL, after which the worker
// learns of its parent's death.
TEST_F(Signals, BeforeTheCommitNoCopyIsLeft)
{
	struct Case {
		bool to_worker;
		int sig;
		int status;
	} cases[] = {{false, SIGTERM, 1}, {false, SIGHUP, 1}, {true, SIGINT, 1}, {true, SIGKILL, 1},
		     {false, SIGKILL, 128 + SIGKILL}};
	for (const auto &k : cases) {
		SCOPED_TRACE(std::string(strsignal(k.sig)) + (k.to_worker ? " to the worker" : " to spoolhaul"));
		(void)unlink(out.c_str());
		write_file(spool, mail);
		Options opt;
		opt.new_group = true;
		Child c = start({spoolhaul_path, spool, out}, with_fault("stop-at-output-fsync", opt));
		pid_t worker = worker_of(c.pid);
		ASSERT_GT(worker, 0);
		ASSERT_TRUE(stopped(worker));
		ASSERT_TRUE(read_file(out) == mail) << "stopped before the copy was complete";
		ASSERT_EQ(kill(k.to_worker ? worker : c.pid, k.sig), 0);
		// Until spoolhaul has passed it on, or the kernel has told the
		// worker of its death.
		int told = k.sig == SIGKILL && !k.to_worker ? SIGUSR1 : k.sig;
		for (int i = 0; i < 20000 && !k.to_worker && !signal_pending(worker, told); i++)
			usleep(100);
		(void)kill(worker, SIGCONT);

		Result r = finish(c);

		EXPECT_EQ(r.status, k.status);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(ended(worker));
		EXPECT_TRUE(read_file(spool) == mail) << "spool changed";
		EXPECT_FALSE(exists(out)) << "a copy of the spool's mail left in the output";
	}
}

// The output's directory renamed while the worker copies, then the worker
// killed: the parent removes the output through the directory it opened
// before the split, not by a path that now leads nowhere, or status 1
// would leave a copy of the mail under the new name.
TEST_F(Signals, AKilledWorkersOutputGoesWhereverItsDirectoryIs)
{
	const std::string from = dir / "from", to = dir / "to";
	ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
	Child c = start({spoolhaul_path, spool, from + "/out"}, with_fault("stop-mid-copy"));
	pid_t worker = worker_of(c.pid);
	ASSERT_GT(worker, 0);
	ASSERT_TRUE(stopped(worker));
	ASSERT_TRUE(exists(from + "/out"));
	ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
	ASSERT_EQ(kill(worker, SIGKILL), 0);

	Result r = finish(c);

	EXPECT_EQ(r.status, 1);
	EXPECT_FALSE(exists(to + "/out")) << "a copy of the spool's mail left under the directory's new name";
	EXPECT_TRUE(read_file(spool) == mail) << "spool changed";
}

// Limits set by a shell, which leaves SIGXFSZ and SIGXCPU at their
// defaults: the move fails with a message and the partial output removed.
// The CPU limit is a soft one under a higher hard limit, as `ulimit -S -t`
// sets it; each read spends 2 ms, so the copy needs more than a second.
TEST_F(Signals, ShellLimits)
{
	const std::string slow = random_bytes(1536 * 1024, 3);
	struct Case {
		const char *name;
		const char *ulimit;  // ulimit -f counts blocks of 512 bytes
		const std::string &spool;
		const char *fault;
		std::string message;
	} cases[] = {
	    {"file size", "ulimit -f 20", mail, "", message("File too large", out)},
	    {"CPU time", "ulimit -S -t 1", slow, "spin-read", "spoolhaul: CPU time limit exceeded\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(spool, c.spool);
		Options opt = *c.fault != '\0' ? with_fault(c.fault) : Options{};

		Result r = run({"sh", "-c", std::string(c.ulimit) + " && exec \"$@\"", "sh", spoolhaul_path, spool, out},
			       opt);

		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, c.message);
		EXPECT_FALSE(exists(out)) << "partial output left behind";
		EXPECT_TRUE(read_file(spool) == c.spool);
	}
}

// Standard output a pipe that nobody reads and that is full already: the
// message of a failure under the lock blocks, but the lock must be given
// up first, or every delivery would wait as long as nobody reads.
TEST_F(Signals, NoMessageIsWrittenUnderTheLock)
{
	Child c = start({"sh", "-c", "head -c 65536 /dev/zero && ulimit -f 20 && exec \"$@\"", "sh", spoolhaul_path,
			 spool, out});
	bool freed = false;
	for (int i = 0; i < 500 && !freed; i++) {
		usleep(10 * 1000);
		HeldLock lock(spool);
		freed = lock.locked() && !exists(out) && state_of(c.pid) != 0;
	}
	EXPECT_TRUE(freed) << "the spool stayed locked while the message waited";

	Result r = finish(c);

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, std::string(65536, '\0') + message("File too large", out));
	EXPECT_TRUE(read_file(spool) == mail);
}

// The worker as the first process of a new PID namespace, where its
// parent cannot be seen and the kernel spares it every signal that it has
// no handler for: it moves, and a stop signal still stops it.
TEST_F(Signals, WorkerFirstInAPidNamespace)
{
	REQUIRE(is_root() && have_program("unshare"), "needs root and unshare(1) for a PID namespace");
	// LeakSanitizer cannot make its check at exit in the first process of
	// a PID namespace, and fails it; a plain build ignores this.
	Options opt;
	opt.env.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
	Result r = run({"unshare", "--pid", spoolhaul_path, spool, out}, opt);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(read_file(out) == mail);
	EXPECT_EQ(read_file(spool), "");

	(void)unlink(out.c_str());
	write_file(spool, mail);
	HeldLock lock(spool);
	Child c = start({"unshare", "--pid", spoolhaul_path, spool, out}, opt);
	(void)waits_for_lock(out, c.pid);
	ASSERT_EQ(kill(c.pid, SIGTERM), 0);
	r = finish(c);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	lock.release();
	expect_spool_whole();
}

// A caller that takes in orphans (a subreaper, or the first process of a
// container) gets no child of spoolhaul's: the worker has been reaped.
TEST_F(Signals, LeavesNoZombie)
{
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	for (const char *mode : {"", "kill-before-truncate"}) {
		SCOPED_TRACE(*mode != '\0' ? mode : "a plain move");
		(void)unlink(out.c_str());
		write_file(spool, mail);
		Result r = spoolhaul({spool, out}, *mode != '\0' ? with_fault(mode) : Options{});
		EXPECT_EQ(r.status, 0);
		int status;
		pid_t orphan = waitpid(-1, &status, WNOHANG);
		EXPECT_EQ(orphan, -1) << "an orphan of spoolhaul was left to the caller";
	}
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// A reader of standard output that has gone: the failure is still status
// 1, not death by SIGPIPE, whichever process finds it.
TEST_F(Signals, FailureWithNoReaderOfStandardOutput)
{
	write_file(dir / "existing", "earlier\n");
	struct Case {
		const char *name;
		std::vector<std::string> args;
	} cases[] = {
	    {"too few arguments", {spool}},
	    {"an access check", {dir / "missing", dir / "out"}},
	    {"the worker's creation of the output", {spool, dir / "existing"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Options opt;
		opt.broken_stdout = true;
		EXPECT_EQ(spoolhaul(c.args, opt).status, 1);
		EXPECT_TRUE(read_file(spool) == mail);
		EXPECT_EQ(read_file(dir / "existing"), "earlier\n");
	}
}

// Real signals at random moments around the end of a move, to spoolhaul,
// to its worker and to its process group.  Each run must end in one of
// the outcomes the exit status promises.
TEST_F(Signals, SweepAroundTheEndOfAMove)
{
	const std::string big = random_bytes(256 * 1024 + 3, 11);
	auto lay = [&] {
		(void)unlink(out.c_str());
		write_file(spool, big);
	};
	// How long a whole run takes here, from the start to the exit.
	std::vector<double> took;
	for (int i = 0; i < 5; i++) {
		lay();
		auto t0 = std::chrono::steady_clock::now();
		ASSERT_EQ(spoolhaul({spool, out}).status, 0);
		took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
	}
	std::sort(took.begin(), took.end());
	const double typical = took[2];

	enum Target { parent, worker, group };
	struct Kind {
		Target target;
		int sig;
	};
	const Kind kinds[] = {{parent, SIGTERM}, {parent, SIGINT}, {parent, SIGHUP}, {worker, SIGTERM},
			      {worker, SIGINT},  {worker, SIGHUP}, {group, SIGTERM}, {group, SIGINT},
			      {group, SIGHUP},   {worker, SIGKILL}};
	std::mt19937 gen(12345);
	std::uniform_real_distribution<double> when(0.1 * typical, 2.0 * typical);
	std::map<std::string, int> outcomes;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	int runs = 0;
	for (; runs < 400 && std::chrono::steady_clock::now() < deadline; runs++) {
		const Kind &k = kinds[runs % std::size(kinds)];
		lay();
		Options opt;
		opt.new_group = true;
		auto t0 = std::chrono::steady_clock::now();
		Child c = start({spoolhaul_path, spool, out}, opt);
		pid_t target = c.pid;
		if (k.target == worker)
			target = worker_of(c.pid);
		std::this_thread::sleep_until(t0 + std::chrono::duration<double>(when(gen)));
		if (target > 0)
			(void)(k.target == group ? killpg(target, k.sig) : kill(target, k.sig));
		Result r = finish(c);

		SCOPED_TRACE("run " + std::to_string(runs) + ": " + strsignal(k.sig) + " to " +
			     (k.target == parent ? "spoolhaul" : k.target == worker ? "the worker" : "the group"));
		const std::string left = read_file(spool);
		const bool whole = left == big, empty = left.empty();
		if (r.status == 0) {
			ASSERT_TRUE(exists(out) && read_file(out) == big) << "status 0 with an incomplete output";
			ASSERT_TRUE(empty || (whole && k.sig == SIGKILL)) << "status 0, spool neither empty nor whole";
			outcomes[empty ? "status 0, spool empty" : "status 0, spool whole (worker killed after commit)"]++;
		} else if (r.status == 128 + k.sig && k.target != worker) {
			// Only before main() can run, when no program can catch
			// a signal yet.
			ASSERT_TRUE(whole && !exists(out)) << "ended by the signal after it had begun";
			outcomes["ended by the signal as it started, nothing touched"]++;
		} else {
			ASSERT_EQ(r.status, 1) << r.out;
			ASSERT_TRUE(whole) << "status 1 and the spool lost mail";
			ASSERT_EQ(r.out, "");
			// Empty at most: a SIGKILL may fall between the output's
			// creation and its record, before any mail is in it.
			ASSERT_TRUE(!exists(out) || read_file(out).empty()) << "status 1 left a copy of the mail";
			outcomes["status 1, spool whole"]++;
		}
	}
	std::printf("%d runs, signals at %.1f to %.1f ms of a %.1f ms move:\n", runs, 0.1 * typical * 1e3,
		    2.0 * typical * 1e3, typical * 1e3);
	for (const auto &[what, n] : outcomes)
		std::printf("  %5d  %s\n", n, what.c_str());
	// The sweep met both sides of the end of the move.
	EXPECT_GT(outcomes["status 0, spool empty"], 0);
	EXPECT_GT(outcomes["status 1, spool whole"], 0);
}

}  // namespace
