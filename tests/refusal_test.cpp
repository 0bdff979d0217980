// SPDX-License-Identifier: MIT
// System calls that a sandbox refuses (seccomp filters returning an error)
// around the child: the faster ways of making it, the signal mask the call
// blocks and restores, and the pid descriptor's signal a cancelled call
// kills its shell with.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using zt::file_exists;

// Blocks SIGUSR2 on top of the mask the test was started with, so that a
// mask that was replaced or emptied shows; returns the kernel's mask then.
unsigned long long block_sigusr2()
{
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ZT_CHECK(pthread_sigmask(SIG_BLOCK, &usr2, nullptr) == 0);
    return zt::thread_sigset("SigBlk");
}

// Each refusal of a faster way to make the child that means "not here" (no
// such call, an unknown flag, a seccomp filter, another structure size)
// falls back to the next way; a shortage (EAGAIN, ENOMEM) would hit every
// way alike and is reported at once.
struct refusal {
    const char *name;
    int error;
    bool of_clone3; // else of the sharing clone, clone3 being refused too
    bool falls_back;
};

const refusal refusals[] = {
    {"clone3_ENOSYS", ENOSYS, true, true},  {"clone3_EINVAL", EINVAL, true, true},
    {"clone3_EPERM", EPERM, true, true},    {"clone3_E2BIG", E2BIG, true, true},
    {"clone3_EAGAIN", EAGAIN, true, false}, {"clone3_ENOMEM", ENOMEM, true, false},
    {"clone_ENOSYS", ENOSYS, false, true},  {"clone_EINVAL", EINVAL, false, true},
    {"clone_EPERM", EPERM, false, true},    {"clone_EAGAIN", EAGAIN, false, false},
    {"clone_ENOMEM", ENOMEM, false, false},
};

void PrintTo(const refusal &r, std::ostream *os)
{
    *os << r.name;
}

class RefusedCreation : public ::testing::TestWithParam<refusal> {
protected:
    zt::scratch_dir dir;
};

TEST_P(RefusedCreation, FallsBackOrIsReported)
{
    const refusal r = GetParam();
    if (zt::under_tsan && !r.falls_back)
        GTEST_SKIP() << "under TSan every child is made by fork, which nothing refuses here";
    ZT_ISOLATED([&] {
        const bool installed = r.of_clone3 ? zt::refuse_call(__NR_clone3, r.error)
                                           : zt::deny_shared_memory_clone(r.error);
        if (!installed)
            ZT_SKIP(zt::why_no_seccomp());
        errno = 4321;
        shell_cmd("touch \"$ZT/ran\"");
        ZT_CHECK_EQ(errno, 4321);
        if (r.falls_back) {
            ZT_CHECK(zt::warnings().empty());
            ZT_CHECK(zt::file_exists(dir.file("ran")));
        } else {
            ZT_CHECK_EQ(zt::warnings(),
                        std::vector<std::string>{std::string("cannot fork: ") + strerror(r.error)});
            ZT_CHECK(!zt::file_exists(dir.file("ran")));
        }
        ZT_CHECK(zt::no_children_left());
    });
}

INSTANTIATE_TEST_SUITE_P(Errors, RefusedCreation, ::testing::ValuesIn(refusals),
                         [](const auto &p) { return std::string(p.param.name); });

struct mask_refusal {
    const char *name;
    zt::when_arg when; // of the old-mask argument
};

void PrintTo(const mask_refusal &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedSignalMask : public ::testing::TestWithParam<mask_refusal> {};

// Blocking every signal is what makes the child safe to start; when it is
// refused, no child is made, and the caller's mask is left as it was, not
// replaced by a mask that was never saved.
TEST_P(RefusedSignalMask, MakesNoChildAndLeavesTheMaskAlone)
{
    const mask_refusal c = GetParam();
    zt::scratch_dir dir;
    ZT_ISOLATED([&] {
        const unsigned long long mask = block_sigusr2();
        if (!zt::refuse_call(SYS_rt_sigprocmask, EPERM, c.when, 2))
            ZT_SKIP(zt::why_no_seccomp());
        zt::clear_warnings();
        errno = 4321;
        shell_cmd("touch \"$ZT/ran\"");
        ZT_CHECK_EQ(errno, 4321);
        ZT_CHECK_EQ(zt::warnings(),
                    std::vector<std::string>{"cannot fork: Operation not permitted"});
        ZT_CHECK(!file_exists(dir.file("ran")));
        ZT_CHECK(zt::no_children_left());
        ZT_CHECK_EQ(zt::thread_sigset("SigBlk"), mask);
    });
}

const mask_refusal mask_refusals[] = {
    {"every_change", zt::when_arg::any},
    {"the_change_that_saves_the_old_mask", zt::when_arg::not_null},
};

INSTANTIATE_TEST_SUITE_P(Filters, RefusedSignalMask, ::testing::ValuesIn(mask_refusals),
                         [](const auto &p) { return std::string(p.param.name); });

// A filter that refuses the form of the call that restores a mask without
// reading the old one back: the restore is tried in the other form, in the
// parent and in the child, and the shell and the caller end up with the
// caller's mask.
class RefusedSignalMaskRestore : public ::testing::TestWithParam<zt::creation_path> {};

TEST_P(RefusedSignalMaskRestore, IsTriedInTheOtherFormAndTheMaskComesBack)
{
    const zt::creation_path path = GetParam();
    zt::scratch_dir dir;
    ZT_ISOLATED([&] {
        if (zt::under_tsan)
            ZT_SKIP("the stand-in shell is built with TSan, whose runtime restores the mask in "
                    "the form this filter refuses");
        const unsigned long long mask = block_sigusr2();
        zt::use_fake_shell(); // it records the mask it starts with
        zt::take_path(path);
        if (!zt::refuse_call(SYS_rt_sigprocmask, EPERM, zt::when_arg::null, 2))
            ZT_SKIP(zt::why_no_seccomp());
        zt::clear_warnings();
        shell_cmd("x");
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK_EQ(zt::thread_sigset("SigBlk"), mask);
        ZT_CHECK_EQ(zt::proc_sigset(zt::read_file(dir.file("status")), "SigBlk"), mask);
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedSignalMaskRestore, zt::every_path(), zt::path_param_name);

#ifdef SYS_pidfd_send_signal
constexpr long pidfd_send_signal_nr = SYS_pidfd_send_signal;
#else
constexpr long pidfd_send_signal_nr = -1;
#endif

struct pidfd_refusal {
    const char *name;
    // cppcheck-suppress unusedStructMember
    int error;
};

void PrintTo(const pidfd_refusal &r, std::ostream *os)
{
    *os << r.name;
}

class RefusedPidfdSignal : public ::testing::TestWithParam<pidfd_refusal> {};

// The pid descriptor's signal is refused; the call must still kill its
// shell, by id while the child is provably unreaped, and with SIGKILL,
// which a shell that ignores SIGTERM cannot outlive, instead of waiting
// for the command to end.
TEST_P(RefusedPidfdSignal, StillKillsTheCancelledCallsShell)
{
    const int error = GetParam().error;
    zt::scratch_dir dir;
    ZT_ISOLATED([&] {
        if (pidfd_send_signal_nr < 0)
            ZT_SKIP("no pidfd_send_signal on this system");
        if (!zt::refuse_call(pidfd_send_signal_nr, error))
            ZT_SKIP(zt::why_no_seccomp());
        pthread_t thread;
        auto body = [](void *) -> void * {
            shell_cmd("trap '' TERM; echo $$ > \"$ZT/pid.tmp\"; mv \"$ZT/pid.tmp\" \"$ZT/pid\"; "
                      "sleep 10; touch \"$ZT/finished\"");
            return nullptr;
        };
        ZT_CHECK(pthread_create(&thread, nullptr, body, nullptr) == 0);
        ZT_CHECK(zt::wait_for_file(dir.file("pid"), 10));
        const pid_t shell = std::stoi(zt::read_file(dir.file("pid")));
        ZT_CHECK(pthread_cancel(thread) == 0);
        void *result = nullptr;
        ZT_CHECK(pthread_join(thread, &result) == 0);
        ZT_CHECK(result == PTHREAD_CANCELED);
        // Reaped by the call, and killed: a shell that had been left to run
        // would have finished its command first.
        ZT_CHECK(kill(shell, 0) == -1 && errno == ESRCH);
        ZT_CHECK(!file_exists(dir.file("finished")));
        ZT_CHECK(zt::no_children_left());
    });
}

const pidfd_refusal pidfd_refusals[] = {{"ENOSYS", ENOSYS}, {"EPERM", EPERM}};

INSTANTIATE_TEST_SUITE_P(Errors, RefusedPidfdSignal, ::testing::ValuesIn(pidfd_refusals),
                         [](const auto &p) { return std::string(p.param.name); });

// With the pid descriptor's signal refused, the cleanup of a cancelled call
// looks at its child without reaping it before it kills by id: the status
// of a child that already died in its set-up is then still there for the
// warning. The cancellation is pending before the call, so it acts at the
// call's wait, after the child has died.
class RefusedPidfdSignalOnASharingPath : public ::testing::TestWithParam<zt::creation_path> {};

TEST_P(RefusedPidfdSignalOnASharingPath, KeepsTheWarningOfAChildKilledInItsSetUp)
{
    if (zt::under_tsan)
        GTEST_SKIP() << "under TSan children are made by fork and run on after creation, "
                        "so the pending cancellation kills the child before it dies in dup";
    ZT_ISOLATED([&] {
        if (pidfd_send_signal_nr < 0)
            ZT_SKIP("no pidfd_send_signal on this system");
        zt::take_path(GetParam());
        if (!zt::refuse_call(pidfd_send_signal_nr, EPERM) || !zt::kill_on_syscall(__NR_dup))
            ZT_SKIP(zt::why_no_seccomp());
        zt::clear_warnings();
        pthread_t thread;
        auto body = [](void *) -> void * {
            pthread_cancel(pthread_self());
            shell_cmd("true");
            return nullptr;
        };
        ZT_CHECK(pthread_create(&thread, nullptr, body, nullptr) == 0);
        void *result = nullptr;
        ZT_CHECK(pthread_join(thread, &result) == 0);
        ZT_CHECK(result == PTHREAD_CANCELED);
        ZT_CHECK_EQ(zt::warnings(),
                    std::vector<std::string>{"child killed by signal " + std::to_string(SIGSYS) +
                                             " during dup"});
        ZT_CHECK(zt::no_children_left());
    });
}

// The copy runs on after creation: there the pending cancellation kills the
// child before it reaches dup (a warning of its own, "during start").
INSTANTIATE_TEST_SUITE_P(Paths, RefusedPidfdSignalOnASharingPath,
                         ::testing::Values(zt::creation_path::clone3, zt::creation_path::clone),
                         zt::path_param_name);

} // namespace
