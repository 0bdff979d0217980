// SPDX-License-Identifier: MIT
#include "support.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace zt {

namespace {

int report_fd = -1;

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

isolated_result run_isolated(const std::function<void()> &body, int seconds)
{
    isolated_result result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.message = std::string("pipe2: ") + std::strerror(errno);
        return result;
    }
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
        _exit(0);
    }
    close(fds[1]);
    // Poll rather than block, so that a case that hangs is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    result.message = read_to_end(fds[0]);
    close(fds[0]);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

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

scratch_dir::scratch_dir()
{
    char templ[] = "/tmp/zolt-test.XXXXXX";
    if (mkdtemp(templ) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = templ;
    setenv("ZT", path_.c_str(), 1);
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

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

void limit_descriptors(rlim_t n)
{
    const rlimit limit{n, n};
    ZT_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
}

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
        if (fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

std::multiset<std::string> mappings()
{
    std::multiset<std::string> lines;
    std::istringstream in(read_file("/proc/self/maps"));
    for (std::string line; std::getline(in, line);)
        if (line.find("[heap]") == std::string::npos && line.find("[stack]") == std::string::npos)
            lines.insert(line);
    return lines;
}

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned this_arch = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr unsigned this_arch = AUDIT_ARCH_ARM;
#else
constexpr unsigned this_arch = 0;
#endif

sock_filter stmt(unsigned short code, unsigned k)
{
    return sock_filter{code, 0, 0, k};
}

sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf)
{
    return sock_filter{code, jt, jf, k};
}

std::string seccomp_failure;

bool install(std::vector<sock_filter> program)
{
    if (this_arch == 0) {
        seccomp_failure = "the tests' seccomp filters know x86_64, i386, aarch64 and arm only";
        return false;
    }
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0)
        return true;
    seccomp_failure = std::string("cannot install a seccomp filter here: ") + std::strerror(errno);
    return false;
}

constexpr unsigned short ld_w = BPF_LD | BPF_W | BPF_ABS;
constexpr unsigned short jeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr unsigned short jset = BPF_JMP | BPF_JSET | BPF_K;
constexpr unsigned short ret = BPF_RET | BPF_K;

// Every filter starts so: other architectures' calls pass untouched, and
// the call's number is loaded for the tests that follow.
std::vector<sock_filter> filter_start()
{
    return {
        stmt(ld_w, offsetof(seccomp_data, arch)),
        jump(jeq, this_arch, 1, 0),
        stmt(ret, SECCOMP_RET_ALLOW),
        stmt(ld_w, offsetof(seccomp_data, nr)),
    };
}

} // namespace

const std::string &why_no_seccomp()
{
    return seccomp_failure;
}

bool deny_process_creation(int error)
{
    const unsigned refuse = SECCOMP_RET_ERRNO | static_cast<unsigned>(error);
    std::vector<unsigned> calls = {__NR_clone, __NR_clone3};
#ifdef __NR_fork
    calls.push_back(__NR_fork);
#endif
#ifdef __NR_vfork
    calls.push_back(__NR_vfork);
#endif
    std::vector<sock_filter> p = filter_start();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // On a match jump to the refusal at the end, past the rest.
        const auto to_refuse = static_cast<unsigned char>(calls.size() - i);
        p.push_back(jump(jeq, calls[i], to_refuse, 0));
    }
    p.push_back(stmt(ret, SECCOMP_RET_ALLOW));
    p.push_back(stmt(ret, refuse));
    return install(p);
}

bool deny_shared_memory_clone(int clone_error)
{
    const unsigned no_clone3 = SECCOMP_RET_ERRNO | ENOSYS;
    const unsigned refuse = SECCOMP_RET_ERRNO | static_cast<unsigned>(clone_error);
    std::vector<sock_filter> p = filter_start();
    p.insert(p.end(), {
                          jump(jeq, __NR_clone3, 5, 0),
                          jump(jeq, __NR_clone, 0, 2),
                          stmt(ld_w, offsetof(seccomp_data, args[0])), // flags, low word
                          // Threads share memory too, but never with CLONE_VFORK: refusing
                          // only that keeps pthread_create working (glibc falls back from
                          // clone3 to clone for it).
                          jump(jset, CLONE_VFORK, 1, 0),
                          stmt(ret, SECCOMP_RET_ALLOW),
                          stmt(ret, refuse),
                          stmt(ret, no_clone3),
                      });
    return install(p);
}

bool deny_clone3()
{
    const unsigned refuse = SECCOMP_RET_ERRNO | ENOSYS;
    std::vector<sock_filter> p = filter_start();
    p.insert(p.end(), {
                          jump(jeq, __NR_clone3, 0, 1),
                          stmt(ret, refuse),
                          stmt(ret, SECCOMP_RET_ALLOW),
                      });
    return install(p);
}

bool kill_on_syscall(long nr, long arg0)
{
    // KILL_PROCESS would dump a core, and a dump of a child that shares
    // our memory is a dump of all of it: dumps are off for this process.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        seccomp_failure = std::string("prctl(PR_SET_DUMPABLE): ") + std::strerror(errno);
        return false;
    }
    const unsigned kill = SECCOMP_RET_KILL_PROCESS;
    const auto call = static_cast<unsigned>(nr);
    std::vector<sock_filter> p = filter_start();
    if (arg0 == -1) {
        p.insert(p.end(), {
                              jump(jeq, call, 0, 1),
                              stmt(ret, kill),
                              stmt(ret, SECCOMP_RET_ALLOW),
                          });
    } else {
        p.insert(p.end(), {
                              jump(jeq, call, 0, 3),
                              stmt(ld_w, offsetof(seccomp_data, args[0])), // low word
                              jump(jeq, static_cast<unsigned>(arg0), 0, 1),
                              stmt(ret, kill),
                              stmt(ret, SECCOMP_RET_ALLOW),
                          });
    }
    return install(p);
}

bool refuse_call(unsigned nr, int error, when_arg when, unsigned arg)
{
    const unsigned refuse = SECCOMP_RET_ERRNO | static_cast<unsigned>(error);
    // The argument's two 32-bit halves, low word first on little-endian.
    const auto low = static_cast<unsigned>(offsetof(seccomp_data, args) + std::size_t{arg} * 8);
    const unsigned high = low + 4;
    const unsigned null_result = when == when_arg::null ? refuse : SECCOMP_RET_ALLOW;
    const unsigned set_result = when == when_arg::null ? SECCOMP_RET_ALLOW : refuse;
    std::vector<sock_filter> p = filter_start();
    if (when == when_arg::any) {
        p.insert(p.end(), {
                              jump(jeq, nr, 0, 1),
                              stmt(ret, refuse),
                              stmt(ret, SECCOMP_RET_ALLOW),
                          });
        return install(p);
    }
    p.insert(p.end(), {
                          jump(jeq, nr, 1, 0),
                          stmt(ret, SECCOMP_RET_ALLOW),
                          stmt(ld_w, low),
                          jump(jeq, 0, 0, 3), // low word nonzero: not null
                          stmt(ld_w, high),
                          jump(jeq, 0, 0, 1), // high word nonzero: not null
                          stmt(ret, null_result),
                          stmt(ret, set_result),
                      });
    return install(p);
}

const char *path_name(creation_path path)
{
    switch (path) {
    case creation_path::clone3:
        return "clone3";
    case creation_path::clone:
        return "clone";
    default:
        return "fork";
    }
}

void take_path(creation_path path)
{
    if (path == creation_path::clone && !deny_clone3())
        isolated_skip(why_no_seccomp());
    if (path == creation_path::fork && !deny_shared_memory_clone())
        isolated_skip(why_no_seccomp());
}

void private_mount_namespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        isolated_skip("no private mount namespace here (unshare: " +
                      std::string(std::strerror(errno)) + "); needs root or user namespaces");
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

void use_fake_shell()
{
    private_mount_namespace();
    if (mount(ZT_FAKE_SH, "/bin/sh", nullptr, MS_BIND, nullptr) != 0)
        isolated_skip(std::string("cannot mount the fake shell: ") + std::strerror(errno));
}

void *shared_page()
{
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        isolated_fail(__FILE__, __LINE__, std::string("mmap: ") + std::strerror(errno));
    return page;
}

} // namespace zt
