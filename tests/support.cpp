// SPDX-License-Identifier: MIT
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>

namespace zt {

namespace {

// The cases read the process's state from /proc, which a bare chroot
// lacks: say so once, in place of each case's own failure.
class proc_is_mounted : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (access("/proc/self/status", R_OK) != 0)
            GTEST_FAIL() << "/proc is not mounted (a bare chroot?): the tests read the "
                            "process's state there; mount it with: mount -t proc proc /proc";
    }
};

// Registered while statics are initialised, so it is in place before any test runs; GoogleTest
// owns the object from then on. A fatal failure in its SetUp keeps the tests from running at all.
[[maybe_unused]] ::testing::Environment *const proc_check =
    ::testing::AddGlobalTestEnvironment(new proc_is_mounted);

// The write end of the report pipe, set only in the child that run_isolated forks. At -1,
// isolated_fail and isolated_skip write to standard error instead.
int report_fd = -1;

// Goes on after short writes and EINTR; another error drops the rest silently, since there is
// nowhere left to report it.
void write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
}

} // namespace

// Reads until end of file or an error other than EINTR, and returns what came before it. On a
// non-blocking descriptor EAGAIN ends the read too, which run_isolated relies on. The descriptor
// stays open for the caller to close.
std::string read_to_end(int fd)
{
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return text;
    }
}

// Runs `body` in a forked child and turns its end into a result: exit code 0 if the body returned,
// 1 after isolated_fail, skip_code after isolated_skip, with their text coming through the pipe.
// If the pipe or the fork fails, only `message` is set.
isolated_result run_isolated(const std::function<void()> &body, int seconds)
{
    isolated_result result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.message = std::string("pipe2: ") + std::strerror(errno);
        return result;
    }
    // Output still buffered here would be copied by fork and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == -1) {
        result.message = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        report_fd = fds[1];
        try {
            body();
        } catch (const std::exception &e) {
            isolated_fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        // Not exit(): the destructors and atexit handlers copied from the parent must not run
        // here. A scratch_dir made before the fork, for one, is the parent's to remove.
        _exit(0);
    }
    close(fds[1]);
    // Poll rather than block, so that a case that hangs is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        // 0 (still running) and -1 (interrupted) both just lead to another round, bounded by the
        // deadline.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        // The second waitpid blocks, but only until SIGKILL has taken effect. The result then has
        // `signal` set to SIGKILL as well, so `timed_out` is what tells this from a case killed by
        // something else.
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // A process the case left behind may still hold the write end, so end of file might not come.
    // As the pipe is non-blocking by now, the read stops once it is empty.
    result.message = read_to_end(fds[0]);
    close(fds[0]);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

// Does not return. In an isolated child, _exit ends every thread at once and the parent picks up
// the text; elsewhere abort makes the failure impossible to miss.
void isolated_fail(const char *file, int line, const std::string &what)
{
    const std::string text = std::string(file) + ":" + std::to_string(line) + ": " + what + "\n";
    write_all(report_fd != -1 ? report_fd : STDERR_FILENO, text);
    if (report_fd == -1)
        std::abort();
    _exit(1);
}

void isolated_skip(const std::string &why)
{
    write_all(report_fd != -1 ? report_fd : STDERR_FILENO, why);
    _exit(skip_code);
}

// Exports the directory as $ZT, through which the commands of the tests name their files. The
// variable is one per process, so the scratch_dir made last is the one commands see.
scratch_dir::scratch_dir()
{
    // Where the caller keeps temporary files (a build farm's TMPDIR).
    const char *tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zolt-test.XXXXXX";
    // mkdtemp replaces the X's in place, so `templ` holds the real path only after this call.
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp in " + templ + ": " + std::strerror(errno));
    path_ = templ;
    setenv("ZT", path_.c_str(), 1);
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, as a destructor must
    // not.
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty text. Reading to the end, not up to a size asked for
// beforehand, matters for /proc, whose files report size 0.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// True means that the file exists, not that its writer has finished with it.
bool wait_for_file(const std::string &path, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!file_exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads one hexadecimal mask from a status text: "SigIgn:" followed by 0000000000000001 gives 1,
// the bit of signal 1, SIGHUP. The newline in the key ties the match to the start of a line. A
// missing field, as in the empty text of a process that is gone, gives all ones, which no real
// SigBlk can be: the kernel never blocks SIGKILL or SIGSTOP.
unsigned long long proc_sigset(const std::string &status_text, const char *field)
{
    const std::string key = std::string("\n") + field + ":";
    const auto at = status_text.find(key);
    if (at == std::string::npos)
        return ~0ULL;
    return std::stoull(status_text.substr(at + key.size()), nullptr, 16);
}

sigset_t block_sigwinch_and_get_mask()
{
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ZT_CHECK(pthread_sigmask(SIG_BLOCK, &winch, nullptr) == 0);
    sigset_t mask;
    ZT_CHECK(pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0);
    return mask;
}

void check_mask_is(const sigset_t &expected)
{
    sigset_t now;
    ZT_CHECK(pthread_sigmask(SIG_SETMASK, nullptr, &now) == 0);
    for (int sig = 1; sig < NSIG; ++sig)
        ZT_CHECK(sigismember(&now, sig) == sigismember(&expected, sig));
}

// Lowers the hard limit too, which an unprivileged process cannot raise again, so this belongs in
// an isolated case. Descriptors already open at or above `n` stay open.
void limit_descriptors(rlim_t n)
{
    const rlimit limit{n, n};
    ZT_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
}

// Masks belong to threads: /proc/self would show the main thread's, whichever thread asks.
unsigned long long thread_sigset(const char *field)
{
    return proc_sigset(read_file("/proc/thread-self/status"), field);
}

void unblock(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : signals)
        sigaddset(&set, sig);
    // pthread_sigmask returns the error number and does not set errno. Threads started later
    // inherit the mask.
    const int error = pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (error != 0)
        isolated_fail(__FILE__, __LINE__, std::string("pthread_sigmask: ") + std::strerror(error));
}

// A running child makes waitid return 0, and so does an unreaped one, which WNOWAIT leaves to be
// collected. Only ECHILD means there are none.
bool no_children_left()
{
    siginfo_t info;
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        // The listing's own descriptor is open only during the scan and would otherwise show up in
        // it.
        if (fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

std::vector<process> live_processes()
{
    std::vector<process> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
        // "pid (comm) state ppid pgrp ...": the name may hold anything.
        const auto close = stat.rfind(')');
        // Searching from the end copes with a name such as "a) b": in "42 (a) b) S 1 42" the last
        // parenthesis leaves " S 1 42", read as state, parent and group.
        if (close == std::string::npos)
            continue; // gone meanwhile
        std::istringstream rest(stat.substr(close + 1));
        process p{static_cast<pid_t>(pid), '?', 0, 0};
        // Zombies and dead tasks have already ended and only wait to be reaped, so they do not
        // count as live.
        if (rest >> p.state >> p.ppid >> p.pgrp && p.state != 'Z' && p.state != 'X')
            found.push_back(p);
    }
    closedir(proc);
    return found;
}

// Orphaned descendants are now handed to this process instead of init, so survivors can find them
// by parent and reap them.
void become_subreaper()
{
    ZT_CHECK(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0);
}

// Returns as soon as a scan finds nobody, or with those left at the deadline. It reaps any child
// of the caller, so statuses still wanted must be collected first. The caller would count itself
// if it were in `group`.
std::vector<process> survivors(pid_t group, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const std::vector<process> live = live_processes();
        std::vector<process> left;
        std::copy_if(live.begin(), live.end(), std::back_inserter(left),
                     [&](const process &p) { return p.pgrp == group || p.ppid == getpid(); });
        if (left.empty() || std::chrono::steady_clock::now() > deadline)
            return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void check_nothing_survives(pid_t group)
{
    // Group 0 would be every process the kernel leaves in it, pid 1 and
    // its threads among them: never a group a test made.
    ZT_CHECK(group > 0);
    const std::vector<process> left = survivors(group, 3);
    std::string pids;
    for (const process &p : left) {
        // Killed before the check below, which ends the process on failure and would leave them
        // running. Comparing the text puts their pids in the failure message.
        kill(p.pid, SIGKILL);
        pids += ' ';
        pids += std::to_string(p.pid);
    }
    ZT_CHECK_EQ(pids, std::string());
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

pid_t recorded_shell_pid(const scratch_dir &dir)
{
    const std::string text = read_file(dir.file("pid"));
    ZT_CHECK(!text.empty()); // the shell started before the limit
    return std::stoi(text);
}

// A multiset, so that identical lines are counted and order does not matter. Heap and stack are
// left out because they grow in ordinary use.
std::multiset<std::string> mappings()
{
    std::multiset<std::string> lines;
    std::istringstream in(read_file("/proc/self/maps"));
    for (std::string line; std::getline(in, line);)
        if (line.find("[heap]") == std::string::npos && line.find("[stack]") == std::string::npos)
            lines.insert(line);
    return lines;
}

const char *path_name(creation_path path)
{
    switch (path) {
    case creation_path::clone3:
        return "clone3";
    case creation_path::clone:
        return "clone";
    default:
        return "copy";
    }
}

// clone3 needs nothing denied. For the other two a refused denial becomes a skip, which ends the
// process, so call this inside an isolated case and before the calls it is to affect.
void take_path(creation_path path)
{
    if (path == creation_path::clone && !deny_clone3())
        isolated_skip(why_no_seccomp());
    if (path == creation_path::copy && !deny_shared_memory_clone())
        isolated_skip(why_no_seccomp());
}

namespace {

bool write_text(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    // One write only: the kernel takes an id map in a single write, so a short one is a failure,
    // not something to continue.
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && whole;
}

// A user namespace in which this process keeps its ids, for a caller
// without CAP_SYS_ADMIN: its owner may make mount namespaces. False with
// errno set where there are none (or they are closed to unprivileged
// users), or this process has threads (EINVAL).
bool own_user_namespace()
{
    // Read before unshare: in the new namespace, until the maps are written, both calls return the
    // overflow id. User 1000 gives "1000 1000 1", that is, id inside, id outside, and a count of
    // one.
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    if (unshare(CLONE_NEWUSER) != 0)
        return false;
    // The group map needs setgroups(2) turned off first.
    if (!write_text("/proc/self/uid_map", uid + " " + uid + " 1\n") ||
        !write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/gid_map", gid + " " + gid + " 1\n"))
        isolated_fail(__FILE__, __LINE__,
                      std::string("cannot map this user's ids: ") + std::strerror(errno));
    return true;
}

} // namespace

void private_mount_namespace()
{
    if (unshare(CLONE_NEWNS) != 0) {
        // Kept because own_user_namespace and the second unshare overwrite errno, and the skip
        // message shows both errors. Only EPERM is worth the detour: owning a user namespace cures
        // a lack of privilege and nothing else.
        const int error = errno;
        if (error != EPERM || !own_user_namespace() || unshare(CLONE_NEWNS) != 0)
            isolated_skip(
                "no private mount namespace here (unshare: " + std::string(std::strerror(error)) +
                "; no user namespace either: " + std::strerror(errno) +
                "); needs root or unprivileged user namespaces");
    }
    // The new namespace's mounts are still peers of the old ones: a mount
    // here would show there too, until they are made private. That needs
    // "/" to be a mount point, which in a plain chroot it is not (EINVAL),
    // and whether the mount above it is shared cannot be seen from inside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int error = errno;
        if (error == EINVAL)
            isolated_skip("\"/\" is not a mount point here (a plain chroot?), so the mounts "
                          "cannot be made private: a mount would show outside this test");
        isolated_skip(std::string("cannot make the mounts private: ") + std::strerror(error));
    }
}

// The private namespace has to come first, or the bind mount would replace /bin/sh for the whole
// system. Call it before starting threads, since the user namespace it may need is refused to a
// process that has them.
void use_fake_shell()
{
    private_mount_namespace();
    if (mount(ZT_FAKE_SH, "/bin/sh", nullptr, MS_BIND, nullptr) != 0)
        isolated_skip(std::string("cannot mount the fake shell: ") + std::strerror(errno));
}

// The page starts zeroed and stays the same memory across fork, so a store made in a child is seen
// by the parent, unlike one to ordinary memory, which fork copies.
void *shared_page()
{
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        isolated_fail(__FILE__, __LINE__, std::string("mmap: ") + std::strerror(errno));
    return page;
}

} // namespace zt
