// SPDX-License-Identifier: ISC
// Running the built spoolhaul as a process and looking at what it left.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

// Paths filled in by the build.
extern const char *const spoolhaul_path;
extern const char *const fault_preload_path;
extern const char *const sanitizer_runtime;  // empty unless spoolhaul is sanitized

struct Result {
	int status = -1;  // exit code, or 128 + signal number
	std::string out;  // everything written to standard output
};

// How to start one process.  The defaults give a plain run as the caller,
// as from a shell: SIGPIPE and SIGXFSZ at their defaults, whatever the test
// runner was given.
struct Options {
	std::vector<std::string> env;  // extra NAME=VALUE entries
	std::string cwd;               // empty: the test's own
	bool as_nobody = false;        // run as uid/gid 65534, no groups
	rlim_t fsize = RLIM_INFINITY;  // RLIMIT_FSIZE, with SIGXFSZ ignored
	rlim_t nofile = RLIM_INFINITY; // RLIMIT_NOFILE, as ulimit -n sets it
	bool ignore_sigchld = false;   // start it with SIGCHLD set to SIG_IGN
	std::vector<int> closed_fds;   // standard descriptors to start closed
	bool new_group = false;        // in a process group of its own
	bool broken_stdout = false;    // standard output a pipe with no reader
	std::string binary;            // for spoolhaul(): empty, the built one
	mode_t umask = 027;
	unsigned alarm = 0;            // seconds until SIGALRM ends it; 0, never
	int refuse_chown = 0;          // errno for every chown call, from a seccomp filter
	// EPERM for every setresgid(-1, egid, ...) with this egid, from a
	// seccomp filter installed with root's right to, so that a set-gid
	// copy keeps its group: the calls that take a group up or put it
	// down.  -1: none.
	gid_t refuse_setresgid = static_cast<gid_t>(-1);
	// EPERM for every link and linkat, as on a file system without hard
	// links, from a seccomp filter installed likewise.
	bool refuse_link = false;

};

// A started process whose standard output is being collected.
struct Child {
	pid_t pid = -1;
	int out_fd = -1;
};

Child start(const std::vector<std::string> &argv, const Options &opt = {});
Result finish(Child child);
// The status of a started process, as in Result, once it has ended.
int wait_status(pid_t pid);
Result run(const std::vector<std::string> &argv, const Options &opt = {});

// spoolhaul itself (opt.binary, or the built one), with its arguments
// after the program name.
Result spoolhaul(const std::vector<std::string> &args, const Options &opt = {});

// spoolhaul under fiu-run -x with one libfiu control command; loop_only
// keeps its copy to read() and write(), which libfiu fails, through the
// tests' preload library.
Result spoolhaul_fiu(const std::string &command, const std::vector<std::string> &args,
		     const Options &opt = {}, bool loop_only = true);

// spoolhaul with the tests' own fault library preloaded in the given mode.
Options with_fault(const std::string &mode, Options opt = {});

// The line spoolhaul prints for a failing call on name.
std::string message(const std::string &description, const std::string &name);

// A fresh directory under /tmp, removed with all it holds at the end.  It
// is recorded as made by this test (its pid and start time), so that one
// left by a test that was killed (by ctest's timeout, say) is removed by the
// next test to make one; its name holds the pid, for a person.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

void write_file(const std::string &path, const std::string &data, mode_t mode = 0600);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
// path with every symbolic link followed.
std::string real_path(const std::string &path);
mode_t file_mode(const std::string &path);
std::string random_bytes(size_t n, unsigned seed = 1);

// Fails the test under CI, where nothing may be skipped; skips it elsewhere.
#define REQUIRE(cond, why)                                         \
	do {                                                       \
		if (!(cond)) {                                     \
			if (harness::under_ci())                   \
				FAIL() << "cannot run here: " << why; \
			GTEST_SKIP() << why;                       \
		}                                                  \
	} while (0)

// In a child about to run as the unprivileged user: uid and gid 65534, no
// supplementary groups.  False if any step failed.
bool become_nobody();

// A system group of the test's own, "sh" + tag + pid, recorded as made by
// this test, after any that a test which has died recorded is removed (if
// it still has the gid recorded); its gid, or 0 if it could not be made.
// Removed by remove_group().
gid_t make_group(const std::string &tag, std::string *name);
void remove_group(const std::string &name);

// groupadd or groupdel, tried again while another test (the Postfix run
// adds a user) holds the lock on the group file: status 10.  The status.
int accounts(const std::vector<std::string> &argv);
// A copy of from at to, owned by root and group, mode 02755.  False if a
// step failed.
bool install_setgid(const std::string &from, const std::string &to, gid_t group);

// The state letter of pid in /proc (R, S, T, Z, ...), or 0 once it is gone.
char state_of(pid_t pid);
// The worker of a started spoolhaul, looked for until it appears; -1 if
// it never did (the move may be over).
pid_t worker_of(pid_t parent, int tries = 20000);
// True once pid has ended (gone, or a zombie), within about two seconds.
bool ended(pid_t pid);
// Until pid has stopped (SIGSTOP, or a ptrace stop); false if it ended
// first, or did not stop within about ten seconds.
bool stopped(pid_t pid);
// Until a started spoolhaul's worker, below top in its tree, waits for the
// lock: the output exists, which it creates before it asks for it, and
// the worker sleeps in the lock loop (the record lock, its nap, the wait
// for a dot-lock).  False if it ended first.
bool waits_for_lock(const std::string &out, pid_t top);
// Whether sig is pending for pid (a stopped process keeps it so).
bool signal_pending(pid_t pid, int sig);

bool under_ci();
bool is_root();
bool have_program(const std::string &name);

}  // namespace harness
