// SPDX-License-Identifier: ISC
#include "harness.h"

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

namespace harness {

const char *const spoolhaul_path = SPOOLHAUL_PATH;
const char *const fault_preload_path = FAULT_PRELOAD_PATH;
const char *const sanitizer_runtime = SANITIZER_RUNTIME;

namespace {

[[noreturn]] void die(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Field n of pid's /proc stat line after its command name (0: the state
// letter), or "" once the process has gone.
std::string stat_field(pid_t pid, int n)
{
	std::string stat;
	if (!std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat))
		return "";
	auto paren = stat.rfind(')');
	if (paren == std::string::npos)
		return "";
	std::istringstream fields(stat.substr(paren + 1));
	std::string field;
	for (int i = 0; i <= n && fields >> field; i++)
		continue;
	return field;
}

// Only async-signal-safe calls between fork and exec; a failure is
// reported on the real standard error and ends the child with 127.
[[noreturn]] void child_fail(const char *what)
{
	const char *e = std::strerror(errno);
	(void)!write(2, what, std::strlen(what));
	(void)!write(2, ": ", 2);
	(void)!write(2, e, std::strlen(e));
	(void)!write(2, "\n", 1);
	_exit(127);
}

// The architecture whose system calls the seccomp filters below judge;
// calls of another go through.
#if defined(__x86_64__)
const unsigned seccomp_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const unsigned seccomp_arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// The start of every filter here: another architecture's calls pass, and
// the call's number is loaded.
std::vector<sock_filter> filter_start()
{
	return {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	};
}

// filter installed; with no_new_privs first where asked.  Root may do
// without it, and must where a set-gid exec is to keep its group: an exec
// under no_new_privs ignores a set-gid bit.
bool install(std::vector<sock_filter> filter, bool no_new_privs)
{
	struct sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
	return (!no_new_privs || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) &&
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Refuse every call of the numbers nrs with err.
bool refuse_calls(const std::vector<unsigned> &nrs, int err, bool no_new_privs)
{
	std::vector<sock_filter> filter = filter_start();
	for (size_t i = 0; i < nrs.size(); i++)
		filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nrs[i], static_cast<__u8>(nrs.size() - i), 0));
	filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)));
	return install(filter, no_new_privs);
}

// Refuse every call that changes a file's owner with err, as a service
// manager's system call filter does (systemd's SystemCallFilter=~@chown).
bool refuse_chown(int err)
{
	return refuse_calls({SYS_fchown, SYS_fchownat,
#ifdef SYS_chown
			     SYS_chown,
#endif
			    },
			    err, true);
}

// Refuse setresgid(-1, egid, ...) with EPERM, without no_new_privs, so
// that a set-gid copy keeps its group.  The arguments are compared in
// their low 32 bits, where a gid_t lies.
bool refuse_setresgid(gid_t egid)
{
	const unsigned low = 0;  // little-endian: the low half comes first
	std::vector<sock_filter> filter = filter_start();
	filter.insert(filter.end(), {
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setresgid, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0]) + low),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1]) + low),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, egid, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
	});
	return install(filter, false);
}

// Refuse every hard link with EPERM, as a file system without them does;
// without no_new_privs, as above.
bool refuse_link()
{
	return refuse_calls({SYS_linkat,
#ifdef SYS_link
			     SYS_link,
#endif
			    },
			    EPERM, false);
}

}  // namespace

bool under_ci()
{
	const char *ci = std::getenv("CI");
	return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0;
}

bool is_root() { return geteuid() == 0; }

bool become_nobody()
{
	return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

bool have_program(const std::string &name)
{
	const char *path = std::getenv("PATH");
	std::stringstream dirs(path ? path : "/usr/bin:/bin");
	for (std::string dir; std::getline(dirs, dir, ':');)
		if (access((dir + "/" + name).c_str(), X_OK) == 0)
			return true;
	return false;
}

Child start(const std::vector<std::string> &argv, const Options &opt)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		die("pipe");

	std::vector<char *> cargv;
	for (const auto &a : argv)
		cargv.push_back(const_cast<char *>(a.c_str()));
	cargv.push_back(nullptr);
	// opt.env replaces what the test itself was given under the same name.
	auto overridden = [&](const char *entry) {
		for (const auto &e : opt.env)
			if (e.compare(0, e.find('=') + 1, entry, 0, e.find('=') + 1) == 0)
				return true;
		return false;
	};
	std::vector<char *> cenv;
	for (char **e = environ; *e; e++)
		if (!overridden(*e))
			cenv.push_back(*e);
	for (const auto &e : opt.env)
		cenv.push_back(const_cast<char *>(e.c_str()));
	cenv.push_back(nullptr);

	pid_t pid = fork();
	if (pid == -1)
		die("fork");
	if (pid == 0) {
		umask(opt.umask);
		if (signal(SIGPIPE, SIG_DFL) == SIG_ERR || signal(SIGXFSZ, SIG_DFL) == SIG_ERR)
			child_fail("signal");
		if (opt.new_group && setpgid(0, 0) == -1)
			child_fail("setpgid");
		if (opt.broken_stdout) {
			int gone[2];
			if (pipe(gone) == -1 || close(gone[0]) == -1)
				child_fail("pipe");
			fds[1] = gone[1];
		}
		if (dup2(fds[1], 1) == -1)
			child_fail("dup2");
		if (opt.fsize != RLIM_INFINITY) {
			struct rlimit rl = {opt.fsize, opt.fsize};
			if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &rl) == -1)
				child_fail("setrlimit");
		}
		if (opt.nofile != RLIM_INFINITY) {
			struct rlimit rl = {opt.nofile, opt.nofile};
			if (setrlimit(RLIMIT_NOFILE, &rl) == -1)
				child_fail("setrlimit");
		}
		if (opt.ignore_sigchld && signal(SIGCHLD, SIG_IGN) == SIG_ERR)
			child_fail("signal");
		if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) == -1)
			child_fail("chdir");
		if (opt.refuse_setresgid != static_cast<gid_t>(-1) && !refuse_setresgid(opt.refuse_setresgid))
			child_fail("seccomp");
		if (opt.refuse_link && !refuse_link())
			child_fail("seccomp");
		if (opt.as_nobody && !become_nobody())
			child_fail("dropping to nobody");
		if (opt.refuse_chown != 0 && !refuse_chown(opt.refuse_chown))
			child_fail("seccomp");
		if (opt.alarm != 0)
			alarm(opt.alarm);
		for (int fd : opt.closed_fds)
			close(fd);
		execvpe(cargv[0], cargv.data(), cenv.data());
		child_fail(cargv[0]);
	}
	close(fds[1]);
	return Child{pid, fds[0]};
}

Result finish(Child child)
{
	Result r;
	char buf[4096];
	for (;;) {
		ssize_t n = read(child.out_fd, buf, sizeof buf);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			die("read");
		if (n == 0)
			break;
		r.out.append(buf, static_cast<size_t>(n));
	}
	close(child.out_fd);
	r.status = wait_status(child.pid);
	return r;
}

int wait_status(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) == -1)
		if (errno != EINTR)
			die("waitpid");
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t worker_of(pid_t parent, int tries)
{
	std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
	for (int i = 0; i < tries; i++) {
		pid_t pid = 0;
		std::ifstream(path) >> pid;
		if (pid > 0)
			return pid;
		char state = state_of(parent);
		if (state == 0 || state == 'Z')
			return -1;
		usleep(100);
	}
	return -1;
}

char state_of(pid_t pid)
{
	std::string state = stat_field(pid, 0);
	return state.empty() ? 0 : state[0];
}

bool stopped(pid_t pid)
{
	for (int i = 0; i < 2000; i++) {
		char state = state_of(pid);
		if (state == 'T' || state == 't')
			return true;
		if (state == 0 || state == 'Z')
			return false;
		usleep(5000);
	}
	return false;
}

bool ended(pid_t pid)
{
	for (int i = 0; i < 400; i++) {
		char state = state_of(pid);
		if (state == 0 || state == 'Z')
			return true;
		usleep(5000);
	}
	return false;
}

// The processes below top in its tree, each once.
static std::vector<pid_t> descendants(pid_t top)
{
	std::vector<pid_t> found, todo = {top};
	while (!todo.empty()) {
		pid_t pid = todo.back();
		todo.pop_back();
		std::error_code ec;
		for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
			std::ifstream children(task.path() / "children");
			for (pid_t child; children >> child;) {
				found.push_back(child);
				todo.push_back(child);
			}
		}
	}
	return found;
}

// Whether pid sleeps where spoolhaul's lock loop waits: for the record
// lock, in the nap between tries, or for another's dot-lock to go.
static bool in_lock_wait(pid_t pid)
{
	std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
	std::string where;
	wchan >> where;
	return state_of(pid) == 'S' &&
	       (where == "fcntl_setlk" || where == "hrtimer_nanosleep" || where == "do_sys_poll");
}

bool waits_for_lock(const std::string &out, pid_t top)
{
	for (int i = 0; i < 20000; i++) {
		if (exists(out))
			for (pid_t pid : descendants(top))
				if (in_lock_wait(pid))
					return true;
		char state = state_of(top);
		if (state == 0 || state == 'Z')
			return false;
		usleep(500);
	}
	return false;
}

bool signal_pending(pid_t pid, int sig)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	unsigned long long pending = 0;
	for (std::string line; std::getline(status, line);)
		if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
			pending |= std::stoull(line.substr(7), nullptr, 16);
	return (pending & (1ull << (sig - 1))) != 0;
}

Result run(const std::vector<std::string> &argv, const Options &opt)
{
	return finish(start(argv, opt));
}

Result spoolhaul(const std::vector<std::string> &args, const Options &opt)
{
	std::vector<std::string> argv{opt.binary.empty() ? spoolhaul_path : opt.binary};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, opt);
}

Result spoolhaul_fiu(const std::string &command, const std::vector<std::string> &args,
		     const Options &opt, bool loop_only)
{
	std::vector<std::string> argv{"fiu-run", "-x", "-f", "", "-c", command};
	// The sanitizer's runtime must come before libfiu's malloc, or a
	// sanitized binary crashes as it starts.  libfiu fails read() and
	// write(); the tests' preload library keeps the copy to them (no
	// clone).  fiu-run sets LD_PRELOAD itself, so
	// both are added after it.
	std::string first = *sanitizer_runtime != '\0' ? sanitizer_runtime : "";
	if (loop_only)
		first += (first.empty() ? "" : " ") + std::string(fault_preload_path);
	Options o = opt;
	if (loop_only)
		o.env.push_back("FAULT_MODE=no-clone");
	if (!first.empty())
		argv.insert(argv.end(), {"sh", "-c", "LD_PRELOAD=\"$0 $LD_PRELOAD\" exec \"$@\"", first});
	argv.push_back(spoolhaul_path);
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, o);
}

Options with_fault(const std::string &mode, Options opt)
{
	opt.env.push_back(std::string("LD_PRELOAD=") + fault_preload_path);
	opt.env.push_back("FAULT_MODE=" + mode);
	return opt;
}

std::string message(const std::string &description, const std::string &name)
{
	return "spoolhaul: " + description + " for " + name + "\n";
}

namespace {

// What tests make that outlives them if they are killed (ctest's timeout
// kills): groups and work directories, each written in a record as it is
// made, with the maker's pid and start time, so that the next test removes
// exactly what a dead one made, never what merely looks like it.  One line
// a thing, "kind name pid start ident", in the form that tests/e2e.py
// keeps too.

// The start time of pid in clock ticks since boot, "" once it has gone:
// with the pid, it names one process for good.
std::string start_time(pid_t pid)
{
	return stat_field(pid, 19);
}

// Under the record's lock, f(lines) may change the lines, which are then
// written back.
template <typename F> void with_record(F f)
{
	const std::string dir = "/tmp/spoolhaul-tests." + std::to_string(geteuid());
	struct stat st;
	if ((mkdir(dir.c_str(), 0700) == -1 && errno != EEXIST) || lstat(dir.c_str(), &st) == -1 ||
	    !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
		die("the record " + dir);
	int fd = open((dir + "/made").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	if (fd == -1 || flock(fd, LOCK_EX) == -1)
		die("the record " + dir);
	std::string text;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<size_t>(n));
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line + "\n");
	f(lines);
	std::string out;
	for (const auto &l : lines)
		out += l;
	if (ftruncate(fd, 0) == -1 || pwrite(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
		die("the record " + dir);
	close(fd);
}

void record_made(const std::string &kind, const std::string &name, const std::string &ident = "-")
{
	with_record([&](std::vector<std::string> &lines) {
		lines.push_back(kind + " " + name + " " + std::to_string(getpid()) + " " + start_time(getpid()) + " " +
				ident + "\n");
	});
}

void forget_made(const std::string &kind, const std::string &name)
{
	with_record([&](std::vector<std::string> &lines) {
		std::erase_if(lines, [&](const std::string &l) { return l.rfind(kind + " " + name + " ", 0) == 0; });
	});
}

// remove(name, ident) for each thing of kind that a test which has ended
// made and could not remove; its line goes from the record.
template <typename F> void sweep_made(const std::string &kind, F remove)
{
	with_record([&](std::vector<std::string> &lines) {
		std::erase_if(lines, [&](const std::string &l) {
			std::istringstream f(l);
			std::string k, name, start, ident;
			long pid = 0;
			f >> k >> name >> pid >> start >> ident;
			if (k != kind || start_time(static_cast<pid_t>(pid)) == start)
				return false;
			remove(name, ident);
			return true;
		});
	});
}

}  // namespace

// Directories that a test made unwritable must be opened up again before an
// ordinary user can empty them.
static void remove_tree(const std::string &path)
{
	namespace fs = std::filesystem;
	std::error_code ec;
	(void)chmod(path.c_str(), 0700);
	for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
		if (it->is_directory(ec) && !it->is_symlink(ec))
			(void)chmod(it->path().c_str(), 0700);
	fs::remove_all(path, ec);
}

// What a test killed before its own cleanup (by ctest's timeout, say) left
// mounted at or below path, unmounted lazily, deepest first; a loop device
// that mount -o loop attached goes with its mount.
static void unmount_under(const std::string &path)
{
	std::ifstream info("/proc/self/mountinfo");
	std::vector<std::string> points;
	for (std::string line; std::getline(info, line);) {
		std::istringstream f(line);
		std::string id, parent, devs, root, where;
		f >> id >> parent >> devs >> root >> where;
		if (where == path || where.rfind(path + "/", 0) == 0)
			points.push_back(where);
	}
	std::sort(points.begin(), points.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
	for (const auto &where : points)
		(void)umount2(where.c_str(), MNT_DETACH);
}

TempDir::TempDir()
{
	sweep_made("dir", [](const std::string &gone, const std::string &) {
		if (is_root())
			unmount_under(gone);
		remove_tree(gone);
	});
	std::string name = "/tmp/spoolhaul-test." + std::to_string(getpid()) + ".XXXXXX";
	if (mkdtemp(name.data()) == nullptr)
		die("mkdtemp");
	path_ = name;
	record_made("dir", path_);
	// Reachable by the unprivileged user of the permission tests.
	if (chmod(path_.c_str(), 0755) == -1)
		die("chmod");
}

TempDir::~TempDir()
{
	remove_tree(path_);
	forget_made("dir", path_);
}

void write_file(const std::string &path, const std::string &data, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd == -1)
		die("open " + path);
	if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
		die("write " + path);
	if (fchmod(fd, mode) == -1 || close(fd) == -1)
		die("close " + path);
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		die("open " + path);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

std::string real_path(const std::string &path)
{
	char *real = realpath(path.c_str(), nullptr);
	if (real == nullptr)
		die("realpath " + path);
	std::string result = real;
	free(real);
	return result;
}

int accounts(const std::vector<std::string> &argv)
{
	int status = 10;
	for (int i = 0; i < 50 && status == 10; i++) {
		if (i > 0)
			usleep(100 * 1000);
		status = run(argv).status;
	}
	return status;
}

// groupdel name, if it is still the group of gid.
static void remove_recorded_group(const std::string &name, const std::string &gid)
{
	struct group *gr = getgrnam(name.c_str());
	if (gr != nullptr && std::to_string(gr->gr_gid) == gid)
		(void)accounts({"groupdel", name});
}

gid_t make_group(const std::string &tag, std::string *name)
{
	sweep_made("group", remove_recorded_group);
	*name = "sh" + tag + std::to_string(getpid());
	if (accounts({"groupadd", "--system", *name}) != 0) {
		name->clear();
		return 0;
	}
	struct group *gr = getgrnam(name->c_str());
	if (gr == nullptr)
		return 0;
	record_made("group", *name, std::to_string(gr->gr_gid));
	return gr->gr_gid;
}

void remove_group(const std::string &name)
{
	if (name.empty())
		return;
	struct group *gr = getgrnam(name.c_str());
	if (gr != nullptr)
		remove_recorded_group(name, std::to_string(gr->gr_gid));
	forget_made("group", name);
}

bool install_setgid(const std::string &from, const std::string &to, gid_t group)
{
	std::error_code ec;
	return std::filesystem::copy_file(from, to, ec) && chown(to.c_str(), 0, group) == 0 &&
	       chmod(to.c_str(), 02755) == 0;
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

mode_t file_mode(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) == -1)
		die("stat " + path);
	return st.st_mode & 07777;
}

std::string random_bytes(size_t n, unsigned seed)
{
	std::mt19937 gen(seed);
	std::string s(n, '\0');
	for (auto &c : s)
		c = static_cast<char>(gen());
	return s;
}

}  // namespace harness
