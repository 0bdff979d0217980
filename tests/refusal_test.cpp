// SPDX-License-Identifier: MIT
// System calls that a sandbox refuses (seccomp filters returning an error)
// around the child: the signal mask the call blocks and restores, and the
// pid descriptor's signal a cancelled call kills its shell with.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using zt::file_exists;

unsigned long long blocked_in_this_thread()
{
    return zt::proc_sigset(zt::read_file("/proc/thread-self/status"), "SigBlk");
}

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
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        ZT_CHECK(pthread_sigmask(SIG_BLOCK, &usr2, nullptr) == 0);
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
        ZT_CHECK_EQ(blocked_in_this_thread(), zt::sigbit(SIGUSR2));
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
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        ZT_CHECK(pthread_sigmask(SIG_BLOCK, &usr2, nullptr) == 0);
        zt::use_fake_shell(); // it records the mask it starts with
        zt::take_path(path);
        if (!zt::refuse_call(SYS_rt_sigprocmask, EPERM, zt::when_arg::null, 2))
            ZT_SKIP(zt::why_no_seccomp());
        zt::clear_warnings();
        shell_cmd("x");
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK_EQ(blocked_in_this_thread(), zt::sigbit(SIGUSR2));
        ZT_CHECK_EQ(zt::proc_sigset(zt::read_file(dir.file("status")), "SigBlk"),
                    zt::sigbit(SIGUSR2));
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedSignalMaskRestore,
                         ::testing::Values(zt::creation_path::clone3, zt::creation_path::clone,
                                           zt::creation_path::fork),
                         [](const auto &p) { return std::string(zt::path_name(p.param)); });

#ifdef SYS_pidfd_send_signal
constexpr long pidfd_send_signal_nr = SYS_pidfd_send_signal;
#else
constexpr long pidfd_send_signal_nr = -1;
#endif

class RefusedPidfdSignal : public ::testing::TestWithParam<int> {};

// The pid descriptor's signal is refused; the call must still kill its
// shell, by id while the child is provably unreaped, instead of waiting
// for the command to end.
TEST_P(RefusedPidfdSignal, StillKillsTheCancelledCallsShell)
{
    const int error = GetParam();
    zt::scratch_dir dir;
    ZT_ISOLATED([&] {
        if (pidfd_send_signal_nr < 0)
            ZT_SKIP("no pidfd_send_signal on this system");
        if (!zt::refuse_call(static_cast<unsigned>(pidfd_send_signal_nr), error))
            ZT_SKIP(zt::why_no_seccomp());
        pthread_t thread;
        auto body = [](void *) -> void * {
            shell_cmd("echo $$ > \"$ZT/pid.tmp\"; mv \"$ZT/pid.tmp\" \"$ZT/pid\"; "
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

INSTANTIATE_TEST_SUITE_P(Errors, RefusedPidfdSignal, ::testing::Values(ENOSYS, EPERM),
                         [](const auto &p) {
                             return std::string(p.param == ENOSYS ? "ENOSYS" : "EPERM");
                         });

} // namespace
