// SPDX-License-Identifier: ISC
// The invoking user's rights, checked before anything is opened.  Root
// passes every access() check, so as root these run a copy of spoolhaul as
// uid 65534; as an ordinary user they run it as that user, against files
// and directories without write permission.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <unistd.h>

using namespace harness;

namespace {

const std::string mail = "From a@example Thu Jan  1 00:00:00 2026\n\nmail\n";

// A tree with a directory of the user's own (home) beside directories and
// files that the user may not write.
class Access : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Reachable by the unprivileged user wherever the build is.
		std::filesystem::copy_file(spoolhaul_path, binary);
		make_dir(home);
		give_to_user(home);
		make_dir(locked);
		make_dir(dir / "a");
		make_dir(dir / "a/b");
		write_file(spool, mail);
		give_to_user(spool);
		write_file(theirs, "root's\n", 0644);
		write_file(readonly, mail, 0644);
		for (const std::string &p : {theirs, readonly, dir / "a/b", dir / "a", locked})
			take_from_user(p);
		user.as_nobody = is_root();
		user.binary = binary;
	}

	static void make_dir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }

	// As root, the user is uid 65534 and root's files are not theirs; as
	// an ordinary user, a file is not theirs to write once its write
	// permission is gone.
	static void give_to_user(const std::string &path)
	{
		if (is_root()) {
			ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
		}
	}

	static void take_from_user(const std::string &path)
	{
		if (!is_root()) {
			ASSERT_EQ(chmod(path.c_str(), file_mode(path) & ~0222), 0);
		}
	}

	// Refused with exactly this line, and nothing changed.
	void expect_refused(const Result &r, const std::string &line, const std::string &out)
	{
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, line);
		EXPECT_EQ(read_file(spool), mail);
		if (!out.empty()) {
			EXPECT_FALSE(exists(out));
		}
	}

	TempDir dir;
	const std::string binary = dir / "spoolhaul";
	const std::string home = dir / "home", locked = dir / "locked";
	const std::string spool = home + "/spool", out = home + "/out";
	const std::string theirs = dir / "a/theirs", readonly = dir / "a/readonly";
	Options user;
};

TEST_F(Access, TheUsersOwnMoveWorks)
{
	Result r = spoolhaul({spool, out}, user);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file(out), mail);
	EXPECT_EQ(read_file(spool), "");
}

// A spool that the user may read and write without owning it (a group's,
// say), also one with a set-id bit, of a group the user is not in.  On a
// local disk the move makes no chown, which on a set-id file would be a
// change of mode that needs ownership.  Owner and group stay, and so does
// the mode, but for the set-id bits that the kernel clears on any
// truncation by another user, as a control file truncated by that user
// shows.
TEST_F(Access, ASpoolOfAnotherUser)
{
	REQUIRE(is_root(), "needs root, for a spool owned by another user");
	for (mode_t mode : {0666, 02666, 04666}) {
		SCOPED_TRACE(mode);
		const std::string other = dir / "other", control = dir / "control";
		write_file(other, mail, mode);
		write_file(control, mail, mode);
		(void)unlink(out.c_str());
		struct stat before;
		ASSERT_EQ(stat(other.c_str(), &before), 0);

		Result r = spoolhaul({other, out}, user);
		Options as_user = user;
		as_user.binary.clear();
		ASSERT_EQ(run({"truncate", "-s", "0", control}, as_user).status, 0);

		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(read_file(out), mail);
		EXPECT_EQ(read_file(other), "");
		struct stat after;
		ASSERT_EQ(stat(other.c_str(), &after), 0);
		EXPECT_EQ(after.st_uid, before.st_uid);
		EXPECT_EQ(after.st_gid, before.st_gid);
		EXPECT_EQ(file_mode(other), file_mode(control));
		EXPECT_EQ(file_mode(other) & 0777, mode & 0777);
		if ((mode & 06000) == 0) {
			EXPECT_EQ(after.st_mode, before.st_mode);
		}
	}
}

// A directory the user may write but not read cannot be opened to flush
// the new name: the move goes on without that flush.
TEST_F(Access, OutputDirectoryWithoutReadPermission)
{
	const std::string box = home + "/box";
	make_dir(box);
	give_to_user(box);
	ASSERT_EQ(chmod(box.c_str(), 0333), 0);

	Result r = spoolhaul({spool, box + "/out"}, user);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file(box + "/out"), mail);
	EXPECT_EQ(read_file(spool), "");
}

// An existing output the user may write passes the checks and is refused
// by the exclusive creation; either way it is left as it was.
TEST_F(Access, ExistingOutput)
{
	struct Case {
		bool users;
		std::string line;
	} cases[] = {
	    {false, message("Permission denied", out)},
	    {true, message("File exists", out)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		(void)unlink(out.c_str());
		write_file(out, "earlier\n", 0644);
		if (c.users)
			give_to_user(out);
		else
			take_from_user(out);

		Result r = spoolhaul({spool, out}, user);

		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, c.line);
		EXPECT_EQ(read_file(out), "earlier\n");
		EXPECT_EQ(read_file(spool), mail);
	}
}

TEST_F(Access, OutputDirectories)
{
	struct Case {
		std::string out;
		std::string cwd;
		std::string line;
		std::string would_create;
	} cases[] = {
	    {locked + "/out", "", message("Permission denied", locked + "/"), locked + "/out"},
	    {home + "/missing/out", "", message("No such file or directory", home + "/missing/"), home + "/missing"},
	    // The directory is the path cut back to just after its last slash.
	    {"a/b/out", dir.path(), message("Permission denied", "a/b/"), dir / "a/b/out"},
	    {"a/b/", dir.path(), message("Permission denied", "a/b/"), ""},
	    {"/out", "", message("Permission denied", "/"), "/out"},
	    {"out", locked, message("Permission denied", "."), locked + "/out"},
	    {"", locked, message("Permission denied", "."), ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("output \"" + c.out + "\"");
		Options opt = user;
		opt.cwd = c.cwd;
		expect_refused(spoolhaul({spool, c.out}, opt), c.line, c.would_create);
	}
}

TEST_F(Access, SpoolTheUserMayNotReadAndWrite)
{
	const std::string nothing = home + "/nothing", link = home + "/link";
	ASSERT_EQ(symlink(readonly.c_str(), link.c_str()), 0);
	struct Case {
		std::string in;
		std::string line;
	} cases[] = {
	    {readonly, message("Permission denied", readonly)},
	    {link, message("Permission denied", link)},
	    {nothing, message("No such file or directory", nothing)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		expect_refused(spoolhaul({c.in, out}, user), c.line, out);
	}
	EXPECT_EQ(read_file(readonly), mail);
}

// Where several checks would fail, the first in order is reported: the
// output file, then its directory, then the spool.
TEST_F(Access, FirstFailingCheckIsReported)
{
	Result r = spoolhaul({readonly, theirs}, user);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, message("Permission denied", theirs));

	r = spoolhaul({readonly, locked + "/out"}, user);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, message("Permission denied", locked + "/"));

	EXPECT_EQ(read_file(theirs), "root's\n");
	EXPECT_EQ(read_file(readonly), mail);
	EXPECT_FALSE(exists(locked + "/out"));
}

}  // namespace
