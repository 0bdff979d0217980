// SPDX-License-Identifier: MIT
// Each failure of process creation, descriptor set-up and shell start,
// caused by a real fault, is reported exactly once with its own text, on
// each way of making the child (the faster ones refused by seccomp), and
// leaves the caller's errno and signal mask as they were. So is a child
// killed in each of its steps before it becomes the shell.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using zt::creation_path;

// A line over the kernel's limit for a single argument (128 KiB).
const std::string too_long = " #" + std::string(200000, 'x');

struct fault {
    const char *name;
    // Puts the fault in place inside the isolated process; may ZT_SKIP.
    void (*inject)();
    // Appended to the command line.
    const std::string *line_tail;
    // Empty when the command must run and nothing be reported.
    const char *warning;
};

void no_fault() {}

void hide_bin_sh()
{
    zt::private_mount_namespace();
    // /bin may be a link to /usr/bin; the mount follows it either way.
    ZT_CHECK(mount("zolt-empty", "/bin", "tmpfs", 0, nullptr) == 0);
    ZT_CHECK(access("/bin/sh", F_OK) != 0);
}

void refuse_process_creation()
{
    if (!zt::deny_process_creation(EAGAIN))
        ZT_SKIP(zt::why_no_seccomp());
}

const std::string nothing;

// The one command run for every fault: it proves it ran with a marker.
const fault faults[] = {
    {"none", no_fault, &nothing, ""},
    {"line_over_the_argument_limit", no_fault, &too_long, "execl /bin/sh: Argument list too long"},
    {"no_descriptor_for_dev_null", [] { zt::limit_descriptors(0); }, &nothing,
     "open /dev/null: Too many open files"},
    {"no_descriptor_for_stdout", [] { zt::limit_descriptors(1); }, &nothing,
     "dup: Too many open files"},
    {"no_descriptor_for_stderr", [] { zt::limit_descriptors(2); }, &nothing,
     "dup: Too many open files"},
    // An earlier step's failure is the one reported, whatever would fail later.
    {"no_descriptor_and_a_line_over_the_limit", [] { zt::limit_descriptors(1); }, &too_long,
     "dup: Too many open files"},
    {"bin_sh_missing", hide_bin_sh, &nothing, "execl /bin/sh: No such file or directory"},
    {"process_creation_refused", refuse_process_creation, &nothing,
     "cannot fork: Resource temporarily unavailable"},
};

void PrintTo(const fault &f, std::ostream *os)
{
    *os << f.name;
}

class ShellCmdFailure : public ::testing::TestWithParam<std::tuple<creation_path, fault>> {
protected:
    zt::scratch_dir dir;
};

TEST_P(ShellCmdFailure, IsReportedExactlyOnceAndKeepsErrnoAndTheMask)
{
    const creation_path path = std::get<0>(GetParam());
    const fault f = std::get<1>(GetParam());
    ZT_ISOLATED([&] {
        const std::string marker = dir.file("ran");
        f.inject();
        zt::take_path(path);
        const sigset_t mask = zt::block_sigwinch_and_get_mask();
        std::string line = "touch \"$ZT/ran\"" + *f.line_tail;

        errno = 4321;
        shell_cmd(line.data());
        ZT_CHECK_EQ(errno, 4321);

        if (*f.warning == '\0') {
            ZT_CHECK(zt::warnings().empty());
            ZT_CHECK(zt::file_exists(marker));
        } else {
            ZT_CHECK_EQ(zt::warnings(), std::vector<std::string>{f.warning});
            ZT_CHECK(!zt::file_exists(marker));
        }
        zt::check_mask_is(mask);
        ZT_CHECK(zt::no_children_left());
    });
}

std::string case_name(const ::testing::TestParamInfo<ShellCmdFailure::ParamType> &info)
{
    const auto &[path, f] = info.param;
    return std::string(zt::path_name(path)) + "_" + f.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, ShellCmdFailure,
                         ::testing::Combine(zt::every_path(), ::testing::ValuesIn(faults)),
                         case_name);

// A child that dies of a signal before it has become the shell is reported
// with the step it was in; one that dies inside execve is the command's
// business. A seccomp filter kills the child (SIGSYS) at its first call
// of the step's system call, a call the parent does not make meanwhile.
struct killed_step {
    const char *name;
    long syscall;
    long arg0;        // -1: any
    const char *step; // as the warning names it; null: not reported
};

const killed_step killed_steps[] = {
    // The first call of the set-up: SIGHUP made ignored, or on the clone
    // path the reset of the caller's handlers, which starts at SIGHUP too.
    {"signal_set_up", __NR_rt_sigaction, SIGHUP, "signal set-up"},
    {"open_dev_null", __NR_openat, -1, "open /dev/null"},
    {"dup", __NR_dup, -1, "dup"},
    {"exec", __NR_execve, -1, nullptr},
};

void PrintTo(const killed_step &k, std::ostream *os)
{
    *os << k.name;
}

std::string killed_by_sigsys_during(const char *step)
{
    return "child killed by signal " + std::to_string(SIGSYS) + " during " + step;
}

void check_killed_child(const zt::scratch_dir &dir, const std::vector<std::string> &expected)
{
    const sigset_t mask = zt::block_sigwinch_and_get_mask();
    errno = 4321;
    shell_cmd("touch \"$ZT/ran\"");
    ZT_CHECK_EQ(errno, 4321);
    ZT_CHECK_EQ(zt::warnings(), expected);
    ZT_CHECK(!zt::file_exists(dir.file("ran")));
    zt::check_mask_is(mask);
    ZT_CHECK(zt::no_children_left());
}

class ChildKilled : public ::testing::TestWithParam<std::tuple<creation_path, killed_step>> {
protected:
    zt::scratch_dir dir;
};

TEST_P(ChildKilled, IsReportedWithTheStepItDiedIn)
{
    const creation_path path = std::get<0>(GetParam());
    const killed_step k = std::get<1>(GetParam());
    ZT_ISOLATED([&] {
        zt::take_path(path);
        if (!zt::kill_on_syscall(k.syscall, k.arg0))
            ZT_SKIP(zt::why_no_seccomp());
        std::vector<std::string> expected;
        if (k.step != nullptr)
            expected.push_back(killed_by_sigsys_during(k.step));
        check_killed_child(dir, expected);
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, ChildKilled,
                         ::testing::Combine(zt::every_path(), ::testing::ValuesIn(killed_steps)),
                         [](const auto &p) {
                             return std::string(zt::path_name(std::get<0>(p.param))) + "_" +
                                    std::get<1>(p.param).name;
                         });

// A copy of the process runs some of the C library's own code before ours:
// glibc's _Fork registers the child's robust mutex list first. Killed
// there, the child has not entered a step of its own yet.
TEST(ChildKilled, BeforeItsFirstStepIsReportedAsStart)
{
    zt::scratch_dir dir;
    ZT_ISOLATED([&] {
        zt::take_path(creation_path::copy);
        if (!zt::kill_on_syscall(__NR_set_robust_list))
            ZT_SKIP(zt::why_no_seccomp());
        // The mechanism first: a copy made here must die of it.
        const pid_t probe = fork();
        if (probe == 0)
            _exit(0);
        int status = 0;
        ZT_CHECK(waitpid(probe, &status, 0) == probe);
        if (!WIFSIGNALED(status))
            ZT_SKIP("this C library's fork makes no set_robust_list call in the child");
        check_killed_child(dir, {killed_by_sigsys_during("start")});
    });
}

} // namespace
