// SPDX-License-Identifier: MIT
// shell_cmd on each fault of faults.cpp: each failure of process creation,
// descriptor set-up and shell start is reported exactly once with its own
// text, on each way of making the child (the faster ones refused by
// seccomp), and leaves the caller's errno and signal mask as they were. So
// is a child killed in each of its steps before it becomes the shell.
// run_failure_test.cpp gives zolt_run the same faults.
#include "faults.h"
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using zt::creation_path;
using zt::fault;
using zt::killed_step;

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
        std::string line = "touch \"$ZT/ran\"" + (f.long_line ? zt::too_long : "");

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
                         ::testing::Combine(zt::every_path(),
                                            ::testing::ValuesIn(zt::faults_of_shell_cmd())),
                         case_name);

// A child that dies of a signal before it has become the shell is reported
// with the step it was in; one that dies inside execve is the command's
// business.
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
                         ::testing::Combine(zt::every_path(),
                                            ::testing::ValuesIn(zt::killed_steps_of_shell_cmd())),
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
