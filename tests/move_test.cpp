// SPDX-License-Identifier: ISC
// The move itself: what lands in the output, what stays in the spool, the
// message lines and exit status, the lock, and a real delivery agent.
#include "harness.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace harness;

namespace {

struct MoveCase {
	const char *name;
	std::string content;
};

void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

class Move : public ::testing::TestWithParam<MoveCase> {};

TEST_P(Move, CopiesEveryByteAndEmptiesTheSpool)
{
	TempDir dir;
	const std::string spool = dir / "spool", out = dir / "out";
	write_file(spool, GetParam().content);

	Result r = spoolhaul({spool, out});

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file(out), GetParam().content);
	EXPECT_EQ(read_file(spool), "");
}

std::string all_byte_values()
{
	std::string s;
	for (int i = 0; i < 256; i++)
		s += static_cast<char>(i);
	return s;
}

INSTANTIATE_TEST_SUITE_P(
    Spools, Move,
    ::testing::Values(
	MoveCase{"Empty", ""},
	MoveCase{"OneMail", "From a@example Thu Jan  1 00:00:00 2026\nSubject: hi\n\nhello\n\n"},
	MoveCase{"EveryByteValue", all_byte_values()},
	MoveCase{"OneByteShortOfABlock", random_bytes(1023)},
	MoveCase{"ExactMultipleOfTheBlock", random_bytes(3 * 1024)},
	MoveCase{"OneBytePastABlock", random_bytes(3 * 1024 + 1)},
	MoveCase{"SeveralMegabytes", random_bytes(5 * 1024 * 1024 + 17)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Move, OutputModeIs0666LessTheUmask)
{
	for (mode_t mask : {0000, 0022, 0027, 0077}) {
		SCOPED_TRACE(mask);
		TempDir dir;
		write_file(dir / "spool", "mail\n");
		Options opt;
		opt.umask = mask;

		ASSERT_EQ(spoolhaul({dir / "spool", dir / "out"}, opt).status, 0);
		EXPECT_EQ(file_mode(dir / "out"), 0666 & ~mask);
	}
}

TEST(Move, ArgumentsAfterTheSecondAreIgnored)
{
	TempDir dir;
	write_file(dir / "spool", "mail\n");

	Result r = spoolhaul({dir / "spool", dir / "out", dir / "third", "--fourth"});

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file(dir / "out"), "mail\n");
	EXPECT_FALSE(exists(dir / "third"));
}

// Every refusal: one exact line, status 1, the spool as it was, and no
// output file (or the existing one untouched).
TEST(Messages, EachFailureIsOneExactLineAndChangesNothing)
{
	TempDir dir;
	const std::string spool = dir / "spool", out = dir / "out";
	const std::string mail = "From a@example Thu Jan  1 00:00:00 2026\n\nbody\n";
	const std::string percent = dir / "100%s %n%d%%";
	std::string long_path = dir.path();
	while (long_path.size() <= 4096)
		long_path += "/x";

	struct Case {
		const char *name;
		std::vector<std::string> args;
		std::string line;
	} cases[] = {
	    {"no paths", {}, "spoolhaul: two arguments required\n"},
	    {"one path", {spool}, "spoolhaul: two arguments required\n"},
	    {"missing spool", {dir / "nothing", out}, message("No such file or directory", dir / "nothing")},
	    {"empty spool path", {"", out}, message("No such file or directory", "")},
	    {"percent signs are printed as they are", {percent, out}, message("No such file or directory", percent)},
	    {"spool is a directory", {dir.path(), out}, message("Is a directory", dir.path())},
	    {"output in a missing directory", {spool, dir / "none/out"}, message("No such file or directory", dir / "none/")},
	    {"spool path longer than PATH_MAX", {long_path, out}, message("File name too long", long_path)},
	    {"bytes that are not UTF-8", {dir / "\xff\xfe\xa0", out}, message("No such file or directory", dir / "\xff\xfe\xa0")},
	    // One line whatever the name holds: control characters as \ooo,
	    // a backslash as it is; C1 controls too, as UTF-8 or as a lone
	    // byte, which a single-byte terminal takes for CSI; printable
	    // UTF-8 as it is.
	    {"control characters are escaped", {dir / "new\nline\x1b[1m\x7f\\", out},
	     message("No such file or directory", dir / "new\\012line\\033[1m\\177\\")},
	    {"C1 controls are escaped", {dir / "\xc2\x9b" "1m\x9b" "2m\xc3\xa9\xe2\x82\xac", out},
	     message("No such file or directory", dir / "\\302\\233" "1m\\233" "2m\xc3\xa9\xe2\x82\xac")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(spool, mail);

		Result r = spoolhaul(c.args);

		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, c.line);
		EXPECT_EQ(read_file(spool), mail);
		EXPECT_FALSE(exists(out));
	}
}

// Names that are not UTF-8, and spool names too long to take ".lock":
// a dot-lock that cannot be named cannot exist, so there is none to wait
// for.  The longest is a path, from the working directory, four bytes short
// of PATH_MAX, whose real name is longer than PATH_MAX: a writer may lock
// it by a shorter name from elsewhere, where the move cannot look, so it
// is refused with a line.
TEST(Move, NamesOfEveryKind)
{
	TempDir dir;
	std::string deep;
	while (deep.size() + 256 < PATH_MAX - 4) {
		deep += std::string(250, 'd') + "/";
		ASSERT_EQ(mkdir((dir / deep).c_str(), 0755), 0);
	}
	deep += std::string(PATH_MAX - 5 - deep.size(), 's');
	const struct {
		const char *what;
		std::string spool;
		int status;
	} cases[] = {
	    {"not UTF-8", "\xff\xfe", 0},
	    {"251 bytes", std::string(251, 'n'), 0},
	    {"255 bytes", std::string(255, 'n'), 0},
	    {"near PATH_MAX", deep, 1},
	};
	// The longest is too long to be named from the root: reached from a
	// descriptor of the directory instead.
	const int at = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_NE(at, -1);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		(void)unlink((dir / "\xc3\x28").c_str());
		int fd = openat(at, c.spool.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		ASSERT_EQ(write(fd, "mail\n", 5), 5);
		ASSERT_EQ(close(fd), 0);
		Options opt;
		opt.cwd = dir.path();

		Result r = spoolhaul({c.spool, "\xc3\x28"}, opt);

		EXPECT_EQ(r.status, c.status) << r.out;
		struct stat st;
		ASSERT_EQ(fstatat(at, c.spool.c_str(), &st, 0), 0);
		if (c.status == 0) {
			EXPECT_EQ(read_file(dir / "\xc3\x28"), "mail\n");
			EXPECT_EQ(st.st_size, 0) << "spool not emptied";
		} else {
			EXPECT_EQ(r.out, message("File name too long", c.spool));
			EXPECT_FALSE(exists(dir / "\xc3\x28"));
			EXPECT_EQ(st.st_size, 5) << "spool not whole";
		}
	}
	close(at);
}

TEST(Messages, ExistingOutputIsRefusedAndLeftAlone)
{
	TempDir dir;
	write_file(dir / "spool", "new mail\n");
	write_file(dir / "out", "earlier mail\n", 0644);

	Result r = spoolhaul({dir / "spool", dir / "out"});

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, message("File exists", dir / "out"));
	EXPECT_EQ(read_file(dir / "out"), "earlier mail\n");
	EXPECT_EQ(file_mode(dir / "out"), 0644u);
	EXPECT_EQ(read_file(dir / "spool"), "new mail\n");
}

TEST(Messages, DanglingSymlinkAsOutputIsNotFollowed)
{
	TempDir dir;
	write_file(dir / "spool", "mail\n");
	ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "out").c_str()), 0);

	Result r = spoolhaul({dir / "spool", dir / "out"});

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, message("File exists", dir / "out"));
	EXPECT_FALSE(exists(dir / "elsewhere"));
	EXPECT_EQ(read_file(dir / "spool"), "mail\n");
}

// An output that is the spool's dot-lock, by its name or through another,
// would pass for a fresh lock that holds every writer off: refused before
// the spool is touched, and removed.
TEST(Messages, AnOutputThatIsTheSpoolsDotLockIsRefused)
{
	TempDir dir;
	const std::string real_dir = real_path(dir.path());
	const std::string spool = dir / "spool";
	ASSERT_EQ(symlink(".", (dir / "here").c_str()), 0);
	ASSERT_EQ(symlink("spool", (dir / "inbox").c_str()), 0);
	const struct {
		const char *what;
		std::string in, out;
	} cases[] = {
	    {"by its name", spool, spool + ".lock"},
	    {"through a linked directory", spool, dir / "here/spool.lock"},
	    {"of the spool's real name", dir / "inbox", real_dir + "/spool.lock"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(spool, "mail\n");
		// A build that took the output for a lock would wait for it.
		Options opt;
		opt.alarm = 10;

		Result r = spoolhaul({c.in, c.out}, opt);

		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "spoolhaul: Reserved for the spool's dot-lock for " + c.out + "\n");
		EXPECT_EQ(read_file(spool), "mail\n");
		EXPECT_FALSE(exists(spool + ".lock"));
	}
	// The dot-lock of another name is an output like any other.
	write_file(spool, "mail\n");
	EXPECT_EQ(spoolhaul({spool, dir / "inbox.lock"}).status, 0);
}

// The calls of one move that change files, as strace -f -y saw them: each
// line a call with its descriptors' paths.
std::vector<std::string> traced_calls(const std::string &log)
{
	std::vector<std::string> calls;
	std::istringstream in(read_file(log));
	for (std::string line; std::getline(in, line);)
		calls.push_back(line);
	return calls;
}

// How many of the calls hold text: "fsync(", say.
size_t count_calls(const std::vector<std::string> &calls, const std::string &text)
{
	size_t n = 0;
	for (const auto &c : calls)
		if (c.find(text) != std::string::npos)
			n++;
	return n;
}

// A sanitized spoolhaul under strace: LeakSanitizer cannot work under
// ptrace, and would fail the run.
Options untraced_leaks()
{
	const char *asan = std::getenv("ASAN_OPTIONS");
	Options opt;
	opt.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
	return opt;
}

std::vector<std::string> traced(const std::string &log, const std::vector<std::string> &args)
{
	std::vector<std::string> argv{"strace", "-f", "-y", "-qq", "-o", log, "-e",
				      "trace=fsync,fdatasync,ftruncate,write,unlink,unlinkat", spoolhaul_path};
	argv.insert(argv.end(), args.begin(), args.end());
	EXPECT_EQ(run(argv, untraced_leaks()).status, 0);
	return traced_calls(log);
}

// Where the first call that holds every one of texts stands among calls;
// calls.size() if none does.
size_t position(const std::vector<std::string> &calls, const std::vector<std::string> &texts)
{
	for (size_t i = 0; i < calls.size(); i++) {
		bool all = true;
		for (const auto &t : texts)
			all = all && calls[i].find(t) != std::string::npos;
		if (all)
			return i;
	}
	return calls.size();
}

// A move with mail flushes the output, its directory and the emptied
// spool, in that order around the commit, and removes the dot-lock only
// once the emptied spool is on disk; an empty spool has nothing to empty
// and nothing to flush, and costs no journal commit under the lock.
TEST(Flushes, OnlyAMoveWithMailTruncatesAndFlushes)
{
	REQUIRE(have_program("strace"), "strace is not installed");
	TempDir dir;
	const std::string at = real_path(dir.path()), spool = at + "/spool";

	write_file(spool, "mail\n");
	auto calls = traced(at + "/log1", {spool, at + "/out1"});
	EXPECT_EQ(count_calls(calls, "fsync("), 3u);
	EXPECT_EQ(count_calls(calls, "ftruncate("), 1u);
	EXPECT_EQ(read_file(at + "/out1"), "mail\n");
	const struct {
		const char *what;
		std::vector<std::string> texts;
	} order[] = {
	    {"the output's flush", {"fsync(", "<" + at + "/out1>)"}},
	    {"its directory's flush", {"fsync(", "<" + at + ">)"}},
	    {"the commit", {"write(", "<pipe:"}},
	    {"the truncation", {"ftruncate(", "<" + spool + ">"}},
	    {"the spool's flush", {"fsync(", "<" + spool + ">)"}},
	    {"the dot-lock's removal", {"unlink", "\"spool.lock\""}},
	};
	size_t last = 0;
	for (const auto &step : order) {
		size_t at_step = position(calls, step.texts);
		EXPECT_LT(at_step, calls.size()) << step.what << " not made:\n" << read_file(at + "/log1");
		EXPECT_GE(at_step, last) << step.what << " out of order:\n" << read_file(at + "/log1");
		last = at_step;
	}

	calls = traced(at + "/log2", {spool, at + "/out2"});
	EXPECT_EQ(count_calls(calls, "fsync(") + count_calls(calls, "fdatasync(") + count_calls(calls, "ftruncate("), 0u)
	    << "an empty move flushed or truncated";
	EXPECT_EQ(read_file(at + "/out2"), "");
	EXPECT_EQ(read_file(spool), "");
}

// The output's directory is renamed away and another put in its place
// while the lock is awaited: the flush must reach the directory that holds
// the output, not the one that its path names by then.
TEST(Flushes, TheOutputsOwnDirectoryIsFlushed)
{
	REQUIRE(have_program("strace"), "strace is not installed");
	TempDir dir;
	const std::string at = real_path(dir.path());
	const std::string spool = at + "/spool", box = at + "/box", out = box + "/out", log = at + "/log";
	write_file(spool, "mail\n");
	ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
	int fd = open(spool.c_str(), O_RDWR);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(lockf(fd, F_LOCK, 0), 0);

	Child c = start({"strace", "-f", "-y", "-qq", "-o", log, "-e", "trace=fsync", spoolhaul_path, spool, out},
			untraced_leaks());
	ASSERT_TRUE(waits_for_lock(out, c.pid));
	ASSERT_EQ(rename(box.c_str(), (at + "/box.old").c_str()), 0);
	ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
	close(fd);
	Result r = finish(c);

	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(read_file(at + "/box.old/out"), "mail\n");
	auto calls = traced_calls(log);
	EXPECT_EQ(count_calls(calls, "<" + at + "/box.old>)"), 1u) << read_file(log);
	EXPECT_EQ(count_calls(calls, "<" + box + ">)"), 0u) << "flushed the directory put in its place";
}

// A delivery agent holds the lock; spoolhaul must wait for it and then move
// what the spool holds at the moment of release, including what the agent
// appended while it held the lock.
TEST(Lock, WaitsForAHeldRecordLockThenMovesWhatIsThere)
{
	TempDir dir;
	const std::string spool = dir / "spool", out = dir / "out";
	write_file(spool, "first\n");
	int fd = open(spool.c_str(), O_RDWR | O_APPEND);
	ASSERT_NE(fd, -1);
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);

	Child c = start({spoolhaul_path, spool, out});
	// The output is created just before the lock is asked for.
	for (int i = 0; i < 1000 && !exists(out); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_TRUE(exists(out));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "did not wait for the lock";
	EXPECT_EQ(read_file(out), "");
	ASSERT_EQ(write(fd, "second\n", 7), 7);
	fl.l_type = F_UNLCK;
	ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);

	Result r = finish(c);
	close(fd);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file(out), "first\nsecond\n");
	EXPECT_EQ(read_file(spool), "");
}

// A writer that holds flock and then asks for the record lock, waiting for
// it: the move must never wait for flock while it holds the record lock,
// or the two would wait for each other for ever.  The writer's wait is
// bounded by an alarm, in a process of its own that shares the flock.
TEST(Lock, AWriterThatHoldsFlockThenWaitsForTheRecordLock)
{
	TempDir dir;
	const std::string spool = dir / "spool", out = dir / "out";
	write_file(spool, "first\n");
	// Not inherited by spoolhaul, which would hold the flock itself.
	int fd = open(spool.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);

	Child c = start({spoolhaul_path, spool, out});
	ASSERT_TRUE(waits_for_lock(out, c.pid));
	pid_t writer = fork();
	ASSERT_NE(writer, -1);
	if (writer == 0) {
		alarm(5);
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		// Its exit gives both locks up.
		_exit(fcntl(fd, F_SETLKW, &fl) == 0 && write(fd, "second\n", 7) == 7 ? 0 : 1);
	}
	close(fd);
	int writer_status = wait_status(writer);
	Result r = finish(c);

	EXPECT_EQ(writer_status, 0) << "the writer never got the record lock";
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(read_file(out), "first\nsecond\n");
	EXPECT_EQ(read_file(spool), "");
}

// procmail delivering from several processes at once while spoolhaul moves
// the spool again and again: every message ends up exactly once.
TEST(Peer, ProcmailDeliveriesAreNeitherLostNorDuplicated)
{
	REQUIRE(have_program("procmail"), "procmail is not installed");
	constexpr int agents = 4, per_agent = 20;
	TempDir dir;
	const std::string spool = dir / "spool";
	// A recipe without a lock file of its own: procmail then relies on the
	// kernel lock alone, which is the one spoolhaul takes.
	write_file(dir / "rc", "LOGFILE=/dev/null\n:0\n" + spool + "\n", 0644);

	std::vector<Child> delivering;
	for (int a = 0; a < agents; a++) {
		std::string msgs = dir / ("msgs" + std::to_string(a));
		ASSERT_EQ(mkdir(msgs.c_str(), 0755), 0);
		for (int m = 0; m < per_agent; m++) {
			std::string id = "a" + std::to_string(a) + "-m" + std::to_string(m);
			write_file(msgs + "/" + std::to_string(m),
				   "From agent@example Thu Jan  1 00:00:00 2026\n"
				   "Message-Id: <" + id + "@example>\nSubject: " + id +
				       "\n\nbody of " + id + "\n" + random_bytes(m * 97 % 3000) + "\n");
		}
		delivering.push_back(start(
		    {"sh", "-c",
		     "for m in \"$1\"/*; do procmail -m \"$2\" <\"$m\" || exit 1; sleep 0.1; done; touch \"$1.done\"",
		     "sh", msgs, dir / "rc"}));
	}
	auto all_done = [&] {
		for (int a = 0; a < agents; a++)
			if (!exists(dir / ("msgs" + std::to_string(a) + ".done")))
				return false;
		return true;
	};

	std::vector<std::string> outputs;
	auto move = [&] {
		std::string out = dir / ("out" + std::to_string(outputs.size()));
		Result r = spoolhaul({spool, out});
		EXPECT_EQ(r.status, 0) << r.out;
		outputs.push_back(out);
	};
	// procmail's first delivery into an empty spool waits a second with the
	// lock held (so that the spool's change time is later than its access
	// time): the pause lets a burst of deliveries follow each move.
	for (int i = 0; i < 100 && !all_done(); i++) {
		if (exists(spool))
			move();
		std::this_thread::sleep_for(std::chrono::milliseconds(1200));
	}
	for (auto &c : delivering)
		EXPECT_EQ(finish(c).status, 0);
	ASSERT_TRUE(all_done());
	move();

	std::map<std::string, int> seen;
	std::regex id_line("^Message-Id: <([^>]*)@example>$", std::regex::multiline);
	for (const auto &out : outputs) {
		std::string text = read_file(out);
		for (std::sregex_iterator it(text.begin(), text.end(), id_line), end; it != end; ++it)
			seen[(*it)[1]]++;
	}
	EXPECT_EQ(read_file(spool), "");
	EXPECT_EQ(seen.size(), static_cast<size_t>(agents * per_agent));
	for (const auto &[id, count] : seen)
		EXPECT_EQ(count, 1) << id;
	// Besides the last move, at least one was made while delivery went on.
	EXPECT_GE(outputs.size(), 2u);
}

}  // namespace
