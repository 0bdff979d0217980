// SPDX-License-Identifier: MIT
#include "zolt.h"

#include "child_code.h"
#include "child_creation.h"
#include "child_wait.h"
#include "signal_state.h"

// C headers only: the library's objects need the C library and nothing of
// the C++ runtime, and build against any C library's headers.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using zolt::detail::child_creation;
using zolt::detail::hand_over;

// The steps of the child's set-up, in order. The child records each one
// as it enters it, so that the parent can tell where it stopped.
enum child_step : int { step_start = 0, step_signals, step_open_null, step_dup, step_exec };

ZOLT_CHILD_CODE void enter_step(hand_over *block, child_step step)
{
    __atomic_store_n(&block->step, static_cast<int>(step), __ATOMIC_RELAXED);
}

// The child records the failure and ends; the parent issues the warning,
// because a printf-style reporter is not async-signal-safe and because the
// child's standard error is the null device by now.
[[noreturn]] ZOLT_CHILD_CODE void fail_child(hand_over *block)
{
    __atomic_store_n(&block->error, errno, __ATOMIC_RELAXED);
    __atomic_store_n(&block->failed, 1, __ATOMIC_RELEASE);
    _exit(0);
}

// Runs in the new child, with every signal blocked, on its own stack while
// it may still share the caller's memory: only async-signal-safe calls,
// and no cancellation point can act because the parent disabled
// cancellation in the thread descriptor the child shares.
[[noreturn]] ZOLT_CHILD_CODE void do_child(hand_over *block)
{
    enter_step(block, step_signals);
    // First: no handler of the caller may run here, and only then may
    // signals be let through again. SIGHUP is ignored before that, so it
    // cannot end the child first.
    if (block->handlers_cleared == 0)
        zolt::detail::reset_caught_signals();
    (void)signal(SIGHUP, SIG_IGN); // survives execve; the shell inherits it
    // Refused twice (a seccomp filter), the shell starts with every signal
    // blocked but SIGKILL and SIGSTOP; there is no third way to unblock.
    (void)zolt::detail::restore_signal_mask(&block->caller_mask);

    enter_step(block, step_open_null);
    for (int tmp_fd = 0; tmp_fd < 3; ++tmp_fd)
        (void)close(tmp_fd); // EBADF for a descriptor the caller had closed
    // With 0 to 2 closed, the null device must come back as descriptor 0;
    // anything else means the lowest slot was not free (or open failed).
    if (open("/dev/null", O_RDWR) != 0)
        fail_child(block);
    enter_step(block, step_dup);
    // Two calls, not one expression twice: the second only if the first
    // gave 1.
    if (dup(0) != 1 || dup(0) != 2) // NOLINT(misc-redundant-expression)
        fail_child(block);

    enter_step(block, step_exec);
    execl("/bin/sh", "sh", "-c", block->command, static_cast<char *>(nullptr));
    fail_child(block);
}

const char *step_name(int step)
{
    switch (step) {
    case step_signals:
        return "signal set-up";
    case step_open_null:
        return "open /dev/null";
    case step_dup:
        return "dup";
    default:
        return "start";
    }
}

// Issues the warning for a child that stopped before it became the shell:
// a step that failed, or a signal that ended it in one (a stack overrun in
// an interposed function, say). A shell that dies of a signal is the
// command's business and is not reported.
void report_child(const hand_over &block, const siginfo_t *info)
{
    const int step = __atomic_load_n(&block.step, __ATOMIC_RELAXED);
    if (__atomic_load_n(&block.failed, __ATOMIC_ACQUIRE) != 0) {
        errno = __atomic_load_n(&block.error, __ATOMIC_RELAXED);
        if (step == step_open_null)
            zolt_warn("open /dev/null: %m");
        else if (step == step_dup)
            zolt_warn("dup: %m");
        else
            zolt_warn("execl /bin/sh: %m");
        return;
    }
    const bool killed =
        info->si_pid != 0 && (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED);
    if (killed && step < step_exec)
        zolt_warn("child killed by signal %d during %s", info->si_status, step_name(step));
}

// Once the child has been reaped, whether the call returns normally or its
// thread was cancelled while it waited; cancellation is disabled here.
void finish_call(void *arg, const siginfo_t *info)
{
    auto *child = static_cast<child_creation *>(arg);
    report_child(child->block(), info);
    child->finish();
}

} // namespace

// The parameter is not const only because the interface has always been
// declared so; the string is never written to.
extern "C" void shell_cmd(char *command) // NOLINT(readability-non-const-parameter)
{
    const int caller_errno = errno;
    child_creation child(command);
    if (!child.start(do_child)) {
        zolt_warn("cannot fork: %m");
        errno = caller_errno;
        return;
    }
    zolt::detail::wait_for_child(child.handle(), finish_call, &child);
    errno = caller_errno;
}
