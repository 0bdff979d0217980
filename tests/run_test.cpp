// SPDX-License-Identifier: MIT
// zolt_run against a real /bin/sh, on each way of making the child: the
// wait status it returns, the options it refuses, the errno of each step
// that fails, and what each option gives the shell (the time limit and
// cancellation are time_limit_test.cpp's).
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zt::creation_path;
using zt::file_exists;
using zt::read_file;

zolt_run_options options(unsigned flags = 0, unsigned timeout_ms = 0, unsigned grace_ms = 0,
                         const char *directory = nullptr)
{
    zolt_run_options o{};
    o.size = sizeof o;
    o.flags = flags;
    o.timeout_ms = timeout_ms;
    o.grace_ms = grace_ms;
    o.directory = directory;
    return o;
}

class Run : public ::testing::Test {
protected:
    void SetUp() override { zt::clear_warnings(); }
    zt::scratch_dir dir;
};

class RunOnEachPath : public Run, public ::testing::WithParamInterface<creation_path> {
protected:
    creation_path path() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, RunOnEachPath, zt::every_path(), zt::path_param_name);

// A signal mask as /proc/PID/status shows it: bit N-1 for signal N.
unsigned long long as_proc_bits(const sigset_t &mask)
{
    unsigned long long bits = 0;
    for (int sig = 1; sig <= 64 && sig < NSIG; ++sig)
        if (sigismember(&mask, sig) == 1)
            bits |= zt::sigbit(sig);
    return bits;
}

// ---- the wait status ---------------------------------------------------

TEST_P(RunOnEachPath, ReturnsTheShellsWaitStatusAndLeavesErrnoAlone)
{
    struct Case {
        const char *line;
        bool exited;
        int code_or_signal;
    };
    const Case cases[] = {
        {"exit 0", true, 0},
        {"exit 1", true, 1},
        {"exit 7", true, 7},
        {"exit 255", true, 255},
        {"false", true, 1},
        {"kill -9 $$", false, SIGKILL},
        {"kill -TERM $$", false, SIGTERM},
        {"sleep 0.05; exit 3", true, 3},
    };
    ZT_ISOLATED([&] {
        zt::take_path(path());
        // Without options, and with a time limit that does not fire: the
        // timed call waits in another way.
        const zolt_run_options timed = options(0, 60000);
        for (const zolt_run_options *o : {static_cast<const zolt_run_options *>(nullptr), &timed}) {
            for (const Case &c : cases) {
                errno = 4321;
                const int status = zolt_run(c.line, o);
                ZT_CHECK_EQ(errno, 4321);
                if (c.exited) {
                    ZT_CHECK(WIFEXITED(status));
                    ZT_CHECK_EQ(WEXITSTATUS(status), c.code_or_signal);
                } else {
                    ZT_CHECK(WIFSIGNALED(status));
                    ZT_CHECK_EQ(WTERMSIG(status), c.code_or_signal);
                }
            }
        }
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- the options' checks -----------------------------------------------

// The current structure with a later version's fields after it.
struct grown_options {
    zolt_run_options known;
    // cppcheck-suppress unusedStructMember ; written by the cases below
    unsigned char tail[16];
};

TEST_F(Run, RefusesOptionsItCannotHonourAndRunsNothing)
{
    struct Case {
        const char *name;
        void (*spoil)(grown_options &);
    };
    const Case refused[] = {
        {"size 0", [](grown_options &g) { g.known.size = 0; }},
        {"size one short", [](grown_options &g) { g.known.size = sizeof g.known - 1; }},
        {"size without the last field",
         [](grown_options &g) { g.known.size = offsetof(zolt_run_options, directory); }},
        {"unknown flag 0x8", [](grown_options &g) { g.known.flags = 0x8; }},
        {"unknown flag 0x80000000",
         [](grown_options &g) { g.known.flags = ZOLT_RUN_CLOSE_FDS | 0x80000000u; }},
        {"tail's first byte set",
         [](grown_options &g) {
             g.known.size = sizeof g;
             g.tail[0] = 1;
         }},
        {"tail's last byte set",
         [](grown_options &g) {
             g.known.size = sizeof g;
             g.tail[sizeof g.tail - 1] = 0x80;
         }},
    };
    ZT_ISOLATED([&] {
        for (const Case &c : refused) {
            grown_options g{};
            g.known = options();
            c.spoil(g);
            errno = 0;
            const int result = zolt_run("touch \"$ZT/ran\"", &g.known);
            if (result != -1 || errno != EINVAL)
                ZT_CHECK_EQ(std::string(c.name) + " gave " + std::to_string(result) + ", " +
                                std::strerror(errno),
                            std::string(c.name) + " gave -1, " + std::strerror(EINVAL));
            ZT_CHECK(!file_exists(dir.file("ran")));
        }
        ZT_CHECK(zt::no_children_left());
        ZT_CHECK(zt::warnings().empty());
    });
}

TEST_F(Run, AcceptsNullOptionsAndALargerStructureWithAZeroTail)
{
    grown_options g{};
    g.known = options();
    g.known.size = sizeof g;
    EXPECT_EQ(zolt_run("exit 5", &g.known), 5 << 8);
    EXPECT_EQ(zolt_run("exit 6", nullptr), 6 << 8);
    // Every known flag at once, and a time limit.
    const zolt_run_options all =
        options(ZOLT_RUN_NEW_GROUP | ZOLT_RUN_CLEAR_MASK | ZOLT_RUN_CLOSE_FDS, 60000, 100);
    EXPECT_EQ(zolt_run("exit 4", &all), 4 << 8);
    EXPECT_TRUE(zt::warnings().empty());
}

// ---- the errno of each step that fails ------------------------------------

// A line over the kernel's limit for a single argument (128 KiB).
const std::string too_long = " #" + std::string(200000, 'x');

// Mounts an empty file system over `where`, in a namespace of this
// process's own. /bin may be a link to /usr/bin; the mount follows it.
void hide(const char *where)
{
    zt::private_mount_namespace();
    ZT_CHECK(mount("zolt-empty", where, "tmpfs", 0, nullptr) == 0);
}

// The scratch directory of the case, as the fixture exported it.
std::string scratch()
{
    const char *path = std::getenv("ZT");
    ZT_CHECK(path != nullptr);
    return path;
}

// A file without any execute bit in place of /bin/sh: even root may not
// run it.
void bin_sh_not_executable()
{
    zt::private_mount_namespace();
    const std::string plain = scratch() + "/plain";
    const int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ZT_CHECK(fd != -1 && close(fd) == 0);
    ZT_CHECK(mount(plain.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) == 0);
}

// Gives up the capabilities that let root search any directory, so that
// a directory's mode holds for this process too.
void drop_dac_override()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ZT_CHECK(syscall(SYS_capget, &header, data) == 0);
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    ZT_CHECK(syscall(SYS_capset, &header, data) == 0);
}

void make_scratch_fixtures()
{
    const std::string zt_dir = scratch();
    const int fd = open((zt_dir + "/file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ZT_CHECK(fd != -1 && close(fd) == 0);
    ZT_CHECK(mkdir((zt_dir + "/locked").c_str(), 0) == 0);
}

void refuse_creation(int error)
{
    if (!zt::deny_process_creation(error))
        ZT_SKIP(zt::why_no_seccomp());
}

struct step_failure {
    const char *name;
    void (*inject)();      // in the isolated process; may ZT_SKIP
    const char *directory; // in the scratch directory; null: none
    bool long_line;
    int error;
};

void PrintTo(const step_failure &f, std::ostream *os)
{
    *os << f.name;
}

void no_fault() {}

const step_failure step_failures[] = {
    {"process_creation_refused_EAGAIN", [] { refuse_creation(EAGAIN); }, nullptr, false, EAGAIN},
    {"process_creation_refused_ENOMEM", [] { refuse_creation(ENOMEM); }, nullptr, false, ENOMEM},
    {"no_descriptor_for_dev_null", [] { zt::limit_descriptors(0); }, nullptr, false, EMFILE},
    {"dev_null_missing", [] { hide("/dev"); }, nullptr, false, ENOENT},
    {"no_descriptor_for_stdout", [] { zt::limit_descriptors(1); }, nullptr, false, EMFILE},
    {"no_descriptor_for_stderr", [] { zt::limit_descriptors(2); }, nullptr, false, EMFILE},
    {"directory_missing", no_fault, "missing", false, ENOENT},
    {"directory_is_a_file", no_fault, "file", false, ENOTDIR},
    {"directory_not_searchable", drop_dac_override, "locked", false, EACCES},
    {"line_over_the_argument_limit", no_fault, nullptr, true, E2BIG},
    {"bin_sh_missing", [] { hide("/bin"); }, nullptr, false, ENOENT},
    {"bin_sh_not_executable", bin_sh_not_executable, nullptr, false, EACCES},
    // An earlier step's failure is the one returned, whatever would fail
    // later.
    {"no_descriptor_and_directory_missing", [] { zt::limit_descriptors(1); }, "missing", false,
     EMFILE},
    {"directory_missing_and_a_line_over_the_limit", no_fault, "missing", true, ENOENT},
};

class RunStepFailure : public ::testing::TestWithParam<std::tuple<creation_path, step_failure>> {
protected:
    zt::scratch_dir dir;
};

TEST_P(RunStepFailure, GivesTheStepsErrnoAndRunsNothing)
{
    const creation_path path = std::get<0>(GetParam());
    const step_failure f = std::get<1>(GetParam());
    ZT_ISOLATED([&] {
        make_scratch_fixtures();
        const std::string directory = f.directory != nullptr ? dir.file(f.directory) : "";
        const std::string line = "touch \"$ZT/ran\"" + (f.long_line ? too_long : "");
        f.inject();
        zt::take_path(path);
        const sigset_t mask = zt::block_sigwinch_and_get_mask();
        const zolt_run_options o =
            options(0, 0, 0, f.directory != nullptr ? directory.c_str() : nullptr);

        errno = 0;
        const int result = zolt_run(line.c_str(), &o);
        const int error = errno;
        ZT_CHECK_EQ(result, -1);
        ZT_CHECK_EQ(std::string(std::strerror(error)), std::string(std::strerror(f.error)));
        ZT_CHECK(!file_exists(dir.file("ran")));
        ZT_CHECK(zt::warnings().empty());
        zt::check_mask_is(mask);
        ZT_CHECK(zt::no_children_left());
    });
}

std::string step_case_name(const ::testing::TestParamInfo<RunStepFailure::ParamType> &info)
{
    return std::string(zt::path_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Steps, RunStepFailure,
                         ::testing::Combine(zt::every_path(), ::testing::ValuesIn(step_failures)),
                         step_case_name);

// A child that dies of a signal in one of its steps returns that status:
// a seccomp filter kills it (SIGSYS) at its first call of the step's
// system call, one the caller does not make.
struct killed_step {
    const char *name;
    long syscall;
    long arg0; // -1: any
    unsigned flags;
    bool with_directory;
};

void PrintTo(const killed_step &k, std::ostream *os)
{
    *os << k.name;
}

const killed_step killed_steps[] = {
    {"signal_set_up", __NR_rt_sigaction, SIGHUP, 0, false},
    // setpgid(0, 0): a copy's parent makes the group too, by the child's id.
    {"new_group", __NR_setpgid, 0, ZOLT_RUN_NEW_GROUP, false},
    {"open_dev_null", __NR_openat, -1, 0, false},
    {"dup", __NR_dup, -1, 0, false},
    {"close_descriptors", __NR_close_range, -1, ZOLT_RUN_CLOSE_FDS, false},
    {"chdir", __NR_chdir, -1, 0, true},
    {"exec", __NR_execve, -1, 0, false},
};

class RunChildKilled : public ::testing::TestWithParam<std::tuple<creation_path, killed_step>> {
protected:
    zt::scratch_dir dir;
};

TEST_P(RunChildKilled, ReturnsTheStatusOfTheSignal)
{
    const creation_path path = std::get<0>(GetParam());
    const killed_step k = std::get<1>(GetParam());
    ZT_ISOLATED([&] {
        zt::take_path(path);
        if (!zt::kill_on_syscall(k.syscall, k.arg0))
            ZT_SKIP(zt::why_no_seccomp());
        const zolt_run_options o =
            options(k.flags, 0, 0, k.with_directory ? dir.path().c_str() : nullptr);
        errno = 4321;
        const int status = zolt_run("touch \"$ZT/ran\"", &o);
        ZT_CHECK_EQ(errno, 4321);
        ZT_CHECK(WIFSIGNALED(status));
        ZT_CHECK_EQ(WTERMSIG(status), SIGSYS);
        ZT_CHECK(!file_exists(dir.file("ran")));
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK(zt::no_children_left());
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, RunChildKilled,
                         ::testing::Combine(zt::every_path(), ::testing::ValuesIn(killed_steps)),
                         [](const auto &p) {
                             return std::string(zt::path_name(std::get<0>(p.param))) + "_" +
                                    std::get<1>(p.param).name;
                         });

// ---- what the options give the shell --------------------------------------

TEST_P(RunOnEachPath, TheShellStartsInTheDirectoryAndGroupAsked)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        const std::string sub = dir.file("sub dir");
        ZT_CHECK(mkdir(sub.c_str(), 0755) == 0);
        char real_sub[PATH_MAX];
        ZT_CHECK(realpath(sub.c_str(), real_sub) != nullptr);
        char cwd[PATH_MAX];
        ZT_CHECK(getcwd(cwd, sizeof cwd) != nullptr);
        struct Case {
            unsigned flags;
            unsigned timeout_ms;
            const char *directory;
            bool own_group;
            std::string pwd;
        };
        const Case cases[] = {
            {0, 0, nullptr, false, cwd},
            {ZOLT_RUN_NEW_GROUP, 0, nullptr, true, cwd},
            {0, 60000, nullptr, true, cwd}, // a time limit implies the group
            {0, 0, sub.c_str(), false, real_sub},
            {ZOLT_RUN_NEW_GROUP | ZOLT_RUN_CLOSE_FDS | ZOLT_RUN_CLEAR_MASK, 60000, sub.c_str(),
             true, real_sub},
        };
        for (const Case &c : cases) {
            const zolt_run_options o = options(c.flags, c.timeout_ms, 0, c.directory);
            ZT_CHECK_EQ(zolt_run("set -- $(cat /proc/$$/stat); echo \"$1 $5\" > \"$ZT/ids\";"
                                 "pwd -P > \"$ZT/pwd\";"
                                 "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2);"
                                 "echo $links > \"$ZT/links\"",
                                 &o),
                        0);
            std::istringstream ids(read_file(dir.file("ids")));
            pid_t shell = 0;
            pid_t group = 0;
            ZT_CHECK(ids >> shell >> group);
            ZT_CHECK_EQ(group, c.own_group ? shell : getpgrp());
            ZT_CHECK_EQ(read_file(dir.file("pwd")), c.pwd + "\n");
            ZT_CHECK_EQ(read_file(dir.file("links")),
                        std::string("/dev/null /dev/null /dev/null\n"));
        }
        char cwd_after[PATH_MAX];
        ZT_CHECK(getcwd(cwd_after, sizeof cwd_after) != nullptr);
        ZT_CHECK_EQ(std::string(cwd_after), std::string(cwd));
        ZT_CHECK(zt::warnings().empty());
    });
}

TEST_F(Run, ARelativeDirectoryIsTakenFromTheCallersDirectory)
{
    ZT_ISOLATED([this] {
        ZT_CHECK(mkdir(dir.file("sub").c_str(), 0755) == 0);
        ZT_CHECK(chdir(dir.path().c_str()) == 0);
        char expected[PATH_MAX];
        ZT_CHECK(realpath("sub", expected) != nullptr);
        const zolt_run_options o = options(0, 0, 0, "sub");
        ZT_CHECK_EQ(zolt_run("pwd -P > \"$ZT/pwd\"", &o), 0);
        ZT_CHECK_EQ(read_file(dir.file("pwd")), std::string(expected) + "\n");
    });
}

// The shell that shows the mask the command gets: bash, which hands a
// blocked mask on to what it runs, or the tests' fake shell, which
// records the exact mask it started with.
enum class stand_in { bash, fake };
void PrintTo(stand_in s, std::ostream *os)
{
    *os << (s == stand_in::bash ? "bash" : "fake");
}

class RunClearMask : public ::testing::TestWithParam<std::tuple<creation_path, stand_in>> {
protected:
    zt::scratch_dir dir;
};

TEST_P(RunClearMask, EmptiesTheShellsMaskOnlyWhenAsked)
{
    const creation_path path = std::get<0>(GetParam());
    const stand_in shell = std::get<1>(GetParam());
    ZT_ISOLATED([&] {
        if (shell == stand_in::bash) {
            if (access("/bin/bash", X_OK) != 0)
                ZT_SKIP("no /bin/bash here to stand in for /bin/sh");
            zt::private_mount_namespace();
            if (mount("/bin/bash", "/bin/sh", nullptr, MS_BIND, nullptr) != 0)
                ZT_SKIP(std::string("cannot mount bash over /bin/sh: ") + std::strerror(errno));
        } else {
            zt::use_fake_shell();
        }
        zt::take_path(path);
        // A daemon that takes SIGTERM with sigwait blocks it; read the
        // whole mask back rather than assume what the test started with.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ZT_CHECK(pthread_sigmask(SIG_BLOCK, &term, nullptr) == 0);
        sigset_t caller;
        ZT_CHECK(pthread_sigmask(SIG_SETMASK, nullptr, &caller) == 0);
        // The fake shell writes its status to $ZT/status itself; bash reads
        // its own with builtins only.
        const char *line =
            "while read -r l; do echo \"$l\"; done < /proc/$$/status > \"$ZT/status\"";
        for (const bool clear : {true, false}) {
            const zolt_run_options o = options(clear ? ZOLT_RUN_CLEAR_MASK : 0);
            ZT_CHECK_EQ(zolt_run(line, &o), 0);
            const std::string status = read_file(dir.file("status"));
            ZT_CHECK_EQ(zt::proc_sigset(status, "SigBlk"), clear ? 0 : as_proc_bits(caller));
            ZT_CHECK(zt::proc_sigset(status, "SigIgn") & zt::sigbit(SIGHUP));
        }
        zt::check_mask_is(caller);
    });
}

INSTANTIATE_TEST_SUITE_P(Shells, RunClearMask,
                         ::testing::Combine(zt::every_path(),
                                            ::testing::Values(stand_in::bash, stand_in::fake)),
                         [](const auto &p) {
                             return std::string(zt::path_name(std::get<0>(p.param))) +
                                    (std::get<1>(p.param) == stand_in::bash ? "_bash" : "_fake");
                         });

// How the child is made to close its descriptors: close_range, or, where
// that is refused as missing, the fallbacks (with /proc hidden, the last).
enum class closing { close_range, without_close_range, without_close_range_and_proc, not_asked };

void PrintTo(closing c, std::ostream *os)
{
    const char *const names[] = {"close_range", "without_close_range",
                                 "without_close_range_and_proc", "not_asked"};
    *os << names[static_cast<int>(c)];
}

class RunCloseFds : public ::testing::TestWithParam<std::tuple<creation_path, closing>> {
protected:
    zt::scratch_dir dir;
};

// Room for 1,000 descriptors and more: the soft limit raised where the
// hard one allows. Returns the soft limit.
rlim_t room_for_descriptors(rlim_t wanted)
{
    rlimit limit{};
    ZT_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (limit.rlim_cur < wanted) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
            ZT_SKIP("the descriptor limit's hard value is below " + std::to_string(wanted));
        limit.rlim_cur = wanted;
        ZT_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
    }
    return limit.rlim_cur;
}

TEST_P(RunCloseFds, NoDescriptorAboveTwoReachesTheShell)
{
    const creation_path path = std::get<0>(GetParam());
    const closing how = std::get<1>(GetParam());
    ZT_ISOLATED([&] {
        // 1,000 descriptors above those open already, every tenth
        // close-on-exec, and one in the last slot the limit allows. What
        // was open before (the test's own, or a job server's under make)
        // reaches the shell too unless it is close-on-exec.
        const rlim_t soft = room_for_descriptors(2048);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ZT_CHECK(null != -1);
        std::vector<int> inherited;
        const std::vector<int> before = zt::open_descriptors();
        for (const int fd : before)
            if (fd > 2 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
                inherited.push_back(fd);
        const int base = *std::max_element(before.begin(), before.end()) + 1;
        for (int fd = base; fd < base + 1000; ++fd) {
            const bool cloexec = (fd - base) % 10 == 0;
            ZT_CHECK(fcntl(null, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, fd) == fd);
            if (!cloexec)
                inherited.push_back(fd);
        }
        const int last = static_cast<int>(std::min<rlim_t>(soft, INT_MAX) - 1);
        ZT_CHECK(last >= base + 1000 && dup2(null, last) == last);
        inherited.push_back(last);

        if (how == closing::without_close_range || how == closing::without_close_range_and_proc) {
            if (!zt::refuse_call(__NR_close_range, ENOSYS))
                ZT_SKIP(zt::why_no_seccomp());
        }
        // The shell mounts a /proc of its own again to list its descriptors.
        const char *remount = "";
        if (how == closing::without_close_range_and_proc) {
            hide("/proc");
            remount = "mount -t proc proc /proc || exit 9; ";
        }
        zt::take_path(path);

        // The shell lists its own descriptors while no redirection of its
        // own is open: the listing holds just 0 to 2 and the directory
        // that the listing itself opens, in the lowest free slot.
        const std::string line = std::string(remount) +
                                 "set -- /proc/$$/fd/*;"
                                 "for f; do echo \"${f##*/}\"; done > \"$ZT/fds\"";
        const zolt_run_options o = options(how == closing::not_asked ? 0 : ZOLT_RUN_CLOSE_FDS);
        ZT_CHECK_EQ(zolt_run(line.c_str(), &o), 0);
        std::istringstream listed(read_file(dir.file("fds")));
        std::vector<int> fds;
        for (int fd = 0; listed >> fd;)
            fds.push_back(fd);
        std::sort(fds.begin(), fds.end());
        // The listing's own directory takes the lowest free slot.
        std::vector<int> expected{0, 1, 2};
        if (how == closing::not_asked) {
            // The positive control: the descriptors do reach a shell not
            // asked to close them, and the close-on-exec ones do not.
            expected.insert(expected.end(), inherited.begin(), inherited.end());
            std::sort(expected.begin(), expected.end());
        }
        int lowest_free = 3;
        while (std::binary_search(expected.begin(), expected.end(), lowest_free))
            ++lowest_free;
        expected.insert(std::lower_bound(expected.begin(), expected.end(), lowest_free),
                        lowest_free);
        ZT_CHECK_EQ(fds, expected);
        ZT_CHECK(zt::warnings().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Ways, RunCloseFds,
                         ::testing::Combine(zt::every_path(),
                                            ::testing::Values(closing::close_range,
                                                              closing::without_close_range,
                                                              closing::without_close_range_and_proc,
                                                              closing::not_asked)),
                         [](const auto &p) {
                             std::ostringstream name;
                             PrintTo(std::get<1>(p.param), &name);
                             return std::string(zt::path_name(std::get<0>(p.param))) + "_" +
                                    name.str();
                         });

} // namespace
