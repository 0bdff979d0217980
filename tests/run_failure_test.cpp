// SPDX-License-Identifier: MIT
// zolt_run on each fault of faults.cpp, on each way of making the child:
// -1 with the errno of the step that failed, nothing run, no warning, and
// the caller's mask as it was; a child killed in one of its steps gives
// the status of the signal. failure_test.cpp gives shell_cmd the same
// faults.
#include "faults.h"
#include "run_support.h"
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

#include <string>
#include <tuple>

namespace {

using zt::creation_path;
using zt::fault;
using zt::file_exists;
using zt::killed_step;
using zt::run_options;

// Runs each fault on each way of making the child. The command's only effect is a file in the
// scratch directory, so the file's presence tells whether the shell ran.
class RunStepFailure : public ::testing::TestWithParam<std::tuple<creation_path, fault>> {
protected:
    zt::scratch_dir dir;
};

TEST_P(RunStepFailure, GivesTheStepsErrnoAndRunsNothing)
{
    const creation_path path = std::get<0>(GetParam());
    const fault f = std::get<1>(GetParam());
    ZT_ISOLATED([&] {
        // A named string, so that the pointer given to run_options below stays valid through the
        // call. A fault without a directory passes a null pointer, not this empty string.
        const std::string directory = f.directory != nullptr ? dir.file(f.directory) : "";
        const std::string line = "touch \"$ZT/ran\"" + (f.long_line ? zt::too_long : "");
        f.inject();
        zt::take_path(path);
        // Taken just before the call, as the reference for the check after it that the mask was
        // put back.
        const sigset_t mask = zt::block_sigwinch_and_get_mask();
        const zolt_run_options o =
            run_options(0, 0, 0, f.directory != nullptr ? directory.c_str() : nullptr);

        // A value no step sets: on success it must still be there, and on failure it must have
        // been replaced.
        errno = 4321;
        const int result = zolt_run(line.c_str(), &o);
        // Copied at once, since the checks below make calls that may change errno.
        const int error = errno;
        // An error of 0 marks a fault the call gets over: the command runs as if nothing had
        // failed.
        if (f.error == 0) {
            ZT_CHECK_EQ(result, 0);
            ZT_CHECK_EQ(error, 4321);
            ZT_CHECK(file_exists(dir.file("ran")));
        } else {
            ZT_CHECK_EQ(result, -1);
            // Compared as text so that a mismatch prints the errors' messages rather than bare
            // numbers.
            ZT_CHECK_EQ(std::string(std::strerror(error)), std::string(std::strerror(f.error)));
            ZT_CHECK(!file_exists(dir.file("ran")));
        }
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
                         ::testing::Combine(zt::every_path(), ::testing::ValuesIn(zt::faults())),
                         step_case_name);

// Here the call itself succeeds and the child dies, so the result is a wait status rather than -1,
// and errno is left alone.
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
            run_options(k.flags, 0, 0, k.with_directory ? dir.path().c_str() : nullptr);
        errno = 4321;
        const int status = zolt_run("touch \"$ZT/ran\"", &o);
        ZT_CHECK_EQ(errno, 4321);
        // Neither -1 nor an ordinary exit passes this: a shell's exit code of 159 would arrive as
        // 159 << 8, whose low seven bits are zero.
        ZT_CHECK(WIFSIGNALED(status));
        ZT_CHECK_EQ(WTERMSIG(status), SIGSYS);
        ZT_CHECK(!file_exists(dir.file("ran")));
        ZT_CHECK(zt::warnings().empty());
        // The killed child must have been reaped by the call, not left as a zombie.
        ZT_CHECK(zt::no_children_left());
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, RunChildKilled,
                         ::testing::Combine(zt::every_path(),
                                            ::testing::ValuesIn(zt::killed_steps())),
                         [](const auto &p) {
                             return std::string(zt::path_name(std::get<0>(p.param))) + "_" +
                                    std::get<1>(p.param).name;
                         });

} // namespace
