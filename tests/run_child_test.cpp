// SPDX-License-Identifier: MIT
// What each option of zolt_run gives the shell, on each way of making the
// child: the directory and process group it starts in, the signal mask it
// gets, and the descriptors that reach it.
#include "run_support.h"
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using zt::creation_path;
using zt::read_file;
using zt::Run;
using zt::run_options;
using zt::RunOnEachPath;

// A signal mask as /proc/PID/status shows it: bit N-1 for signal N.
unsigned long long as_proc_bits(const sigset_t &mask)
{
    unsigned long long bits = 0;
    for (int sig = 1; sig <= 64 && sig < NSIG; ++sig)
        if (sigismember(&mask, sig) == 1)
            bits |= zt::sigbit(sig);
    return bits;
}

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
            const zolt_run_options o = run_options(c.flags, c.timeout_ms, 0, c.directory);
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
        const zolt_run_options o = run_options(0, 0, 0, "sub");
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
        // its own with builtins only (a command it waits for would see the
        // mask of its wait). Read to the end in one go: the kernel makes
        // the text anew at each seek, and a line-by-line read seeks back
        // after each line, so a field above that changes length meanwhile
        // (SigQ counts the whole user's queued signals) tears the lines
        // below it.
        const char *line =
            "IFS= read -r -d '' s < /proc/$$/status; printf '%s' \"$s\" > \"$ZT/status\"";
        for (const bool clear : {true, false}) {
            const zolt_run_options o = run_options(clear ? ZOLT_RUN_CLEAR_MASK : 0);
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
// that is refused as missing, the listing of /proc/self/fd, which also
// finds a descriptor above a soft limit lowered after it was opened, and
// with /proc hidden too, the loop below the limit.
enum class closing {
    close_range,
    without_close_range,
    without_close_range_above_the_soft_limit,
    without_close_range_and_proc,
    not_asked
};

void PrintTo(closing c, std::ostream *os)
{
    const char *const names[] = {"close_range", "without_close_range",
                                 "without_close_range_above_the_soft_limit",
                                 "without_close_range_and_proc", "not_asked"};
    *os << names[static_cast<int>(c)];
}

class RunCloseFds : public ::testing::TestWithParam<std::tuple<creation_path, closing>> {
protected:
    zt::scratch_dir dir;
};

// Room for `wanted` descriptors: the soft limit raised where the hard one
// allows. Returns the soft limit.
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

void lower_soft_descriptor_limit(rlim_t soft)
{
    rlimit limit{};
    ZT_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = soft;
    ZT_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
}

// The fake shell in place of /bin/sh, listing the descriptors it was
// started with by trying each number, and /proc hidden: the child cannot
// list its descriptors, nor the shell remount /proc (a user namespace
// without a pid namespace of its own may not).
void hide_proc_and_list_with_the_fake_shell()
{
    zt::use_fake_shell();
    ZT_CHECK(mount("zolt-empty", "/proc", "tmpfs", 0, nullptr) == 0);
    ZT_CHECK(setenv("ZT_LIST_FDS", "1", 1) == 0);
}

TEST_P(RunCloseFds, NoDescriptorAboveTwoReachesTheShell)
{
    const creation_path path = std::get<0>(GetParam());
    const closing how = std::get<1>(GetParam());
    ZT_ISOLATED([&] {
        // 1,000 descriptors above those open already, every tenth
        // close-on-exec, and one in the last slot the limit allows; or,
        // above the soft limit, 101 from 1000 on with the soft limit then
        // lowered to 64, which leaves slots below it free for the call's
        // own. What was open before (the test's own, or a job server's
        // under make) reaches the shell too unless it is close-on-exec.
        const bool above_the_limit = how == closing::without_close_range_above_the_soft_limit;
        const std::vector<int> before = zt::open_descriptors();
        const int highest_before = *std::max_element(before.begin(), before.end());
        const int base = above_the_limit ? std::max(1000, highest_before + 2) : highest_before + 2;
        const rlim_t soft =
            room_for_descriptors(std::max<rlim_t>(2048, static_cast<rlim_t>(base) + 1001));
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ZT_CHECK(null != -1 && null < base);
        std::vector<int> inherited;
        for (const int fd : before)
            if (fd > 2 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
                inherited.push_back(fd);
        const int count = above_the_limit ? 101 : 1000;
        for (int fd = base; fd < base + count; ++fd) {
            const bool cloexec = (fd - base) % 10 == 0;
            ZT_CHECK(fcntl(null, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, fd) == fd);
            if (!cloexec)
                inherited.push_back(fd);
        }
        if (above_the_limit) {
            lower_soft_descriptor_limit(64);
        } else {
            const int last = static_cast<int>(std::min<rlim_t>(soft, INT_MAX) - 1);
            ZT_CHECK(last >= base + count && dup2(null, last) == last);
            inherited.push_back(last);
        }

        if (how != closing::close_range && how != closing::not_asked) {
            if (!zt::refuse_call(__NR_close_range, ENOSYS))
                ZT_SKIP(zt::why_no_seccomp());
        }
        if (how == closing::without_close_range_and_proc)
            hide_proc_and_list_with_the_fake_shell();
        zt::take_path(path);

        // The shell lists its own descriptors while no redirection of its
        // own is open: the listing holds just 0 to 2 and the directory
        // that the listing itself opens, in the lowest free slot.
        const char *line = "set -- /proc/$$/fd/*; for f; do echo \"${f##*/}\"; done > \"$ZT/fds\"";
        const zolt_run_options o = run_options(how == closing::not_asked ? 0 : ZOLT_RUN_CLOSE_FDS);
        ZT_CHECK_EQ(zolt_run(line, &o), 0);
        std::istringstream listed(read_file(dir.file("fds")));
        std::vector<int> fds;
        for (int fd = 0; listed >> fd;)
            fds.push_back(fd);
        std::sort(fds.begin(), fds.end());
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

INSTANTIATE_TEST_SUITE_P(
    Ways, RunCloseFds,
    ::testing::Combine(zt::every_path(),
                       ::testing::Values(closing::close_range, closing::without_close_range,
                                         closing::without_close_range_above_the_soft_limit,
                                         closing::without_close_range_and_proc,
                                         closing::not_asked)),
    [](const auto &p) {
        std::ostringstream name;
        PrintTo(std::get<1>(p.param), &name);
        return std::string(zt::path_name(std::get<0>(p.param))) + "_" + name.str();
    });

} // namespace
