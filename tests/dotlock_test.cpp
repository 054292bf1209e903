// SPDX-License-Identifier: ISC
// The dot-lock that spoolhaul makes beside the spool while it moves it: what
// it holds, that the group of a set-gid install makes it where the user
// could not, and that no kill of one process leaves it behind.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>

#include <grp.h>
#include <unistd.h>

using namespace harness;

namespace {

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
		if (!group_name.empty())
			(void)accounts({"groupdel", group_name});
	}

	// The unprivileged user's spool in a directory that only the group
	// may write, and a set-gid copy of spoolhaul for that group.
	void setgid()
	{
		REQUIRE(is_root(), "needs root to install a set-gid copy");
		REQUIRE(have_program("groupadd"), "groupadd is not installed");
		group_name = "shlk" + std::to_string(getpid());
		ASSERT_EQ(accounts({"groupadd", "--system", group_name}), 0);
		struct group *gr = getgrnam(group_name.c_str());
		ASSERT_NE(gr, nullptr);
		ASSERT_EQ(chown(maildir.c_str(), 0, gr->gr_gid), 0);
		ASSERT_EQ(chmod(maildir.c_str(), 02775), 0);
		ASSERT_EQ(chown(spool.c_str(), 65534, gr->gr_gid), 0);
		ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
		ASSERT_TRUE(install_setgid(spoolhaul_path, binary, gr->gr_gid));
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

	// Nothing but the spool in the mail directory, within a few seconds.
	void expect_nothing_left()
	{
		for (int i = 0; i < 300 && exists(lock); i++)
			usleep(10 * 1000);
		EXPECT_FALSE(exists(lock)) << "dot-lock left behind";
		for (const auto &e : std::filesystem::directory_iterator(maildir))
			EXPECT_EQ(e.path().filename(), "spool") << "left in the mail directory";
	}

	std::vector<std::string> argv() const
	{
		return {opt.binary.empty() ? spoolhaul_path : opt.binary, spool, out};
	}

	TempDir dir;
	const std::string maildir = dir / "mail", home = dir / "home", binary = dir / "spoolhaul";
	const std::string spool = maildir + "/spool", lock = spool + ".lock", out = home + "/out";
	std::string group_name;
	Options opt;
};

// It holds the worker's pid and a newline, as liblockfile writes it, is
// readable by all whatever the umask, stands while the move goes on, and
// is gone with nothing else left beside the spool when it is done.
TEST_F(Dotlock, StandsWhileTheSpoolIsMoved)
{
	for (bool group : {false, true}) {
		SCOPED_TRACE(group ? "set-gid copy, run by a user" : "root");
		if (group)
			setgid();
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
	setgid();
	opt.binary = dir / "plain";
	std::filesystem::copy_file(spoolhaul_path, opt.binary);
	Result r = spoolhaul({spool, out}, opt);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(read_file(out) == mail);
	EXPECT_EQ(read_file(spool), "");
	expect_nothing_left();
}

// A SIGKILL of the worker, or of spoolhaul itself, while the dot-lock
// stands: the parent removes the dead worker's lock, and a worker whose
// parent has died stops and removes its own.  The mail is whole.
TEST_F(Dotlock, NoKillOfOneProcessLeavesItBehind)
{
	for (bool group : {false, true}) {
		for (bool kill_worker : {true, false}) {
			SCOPED_TRACE(std::string(group ? "set-gid copy, " : "root, ") +
				     (kill_worker ? "worker killed" : "spoolhaul killed"));
			if (group && group_name.empty())
				setgid();
			write_file(spool, mail, 0660);
			(void)unlink(out.c_str());
			Child c = start(argv(), opt);
			pid_t worker = worker_of(c.pid);
			ASSERT_GT(worker, 0);
			ASSERT_TRUE(dotlock_appears(c.pid));
			ASSERT_EQ(kill(kill_worker ? worker : c.pid, SIGKILL), 0);
			Result r = finish(c);

			EXPECT_EQ(r.status, kill_worker ? 1 : 128 + SIGKILL);
			expect_nothing_left();
			EXPECT_TRUE(ended(worker)) << "worker left running";
			EXPECT_TRUE(read_file(spool) == mail || read_file(out) == mail) << "mail lost";
		}
	}
}

}  // namespace
