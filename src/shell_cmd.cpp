// SPDX-License-Identifier: MIT
// shell_cmd: the child's failures become warnings; nothing else is told.
#include "zolt.h"

#include "child.h"
#include "reap.h"

// C headers only: the library's objects need the C library and nothing of
// the C++ runtime, and build against any C library's headers.
#include <errno.h>
#include <pthread.h>
#include <signal.h>

namespace {

using zolt::internal::child;
using zolt::internal::child_outcome;

const char *step_name(int step)
{
    switch (step) {
    case zolt::internal::step_signals:
        return "signal set-up";
    case zolt::internal::step_open_null:
        return "open /dev/null";
    case zolt::internal::step_dup:
        return "dup";
    default:
        return "start";
    }
}

// Whether the child stopped before it became the shell: a step that
// failed, or a signal that ended it in one (a stack overrun in an
// interposed function, say). A shell that dies of a signal is the
// command's business and is not reported.
bool stopped_in_set_up(const child_outcome &outcome, const siginfo_t &info)
{
    const bool killed =
        info.si_pid != 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
    return outcome.failed || (killed && outcome.step < zolt::internal::step_exec);
}

// Issues the warning for a child that stopped in its set-up.
void report(const child_outcome &outcome, const siginfo_t &info)
{
    if (!outcome.failed) {
        zolt_warn("child killed by signal %d during %s", info.si_status, step_name(outcome.step));
        return;
    }
    errno = outcome.error;
    if (outcome.step == zolt::internal::step_open_null)
        zolt_warn("open /dev/null: %m");
    else if (outcome.step == zolt::internal::step_dup)
        zolt_warn("dup: %m");
    else
        zolt_warn("execl /bin/sh: %m");
}

struct call {
    child *made;
    siginfo_t *info;
};

// When the thread was cancelled while it waited: the child has been
// reaped, or given up on, and cancellation is disabled.
void finish_cancelled_call(void *arg)
{
    const auto *c = static_cast<const call *>(arg);
    const child_outcome outcome = c->made->finish();
    if (stopped_in_set_up(outcome, *c->info))
        report(outcome, *c->info);
}

} // namespace

// The parameter is not const only because the interface has always been
// declared so; the string is never written to.
extern "C" void shell_cmd(char *command) // NOLINT(readability-non-const-parameter)
{
    const int caller_errno = errno;
    child made({command, nullptr, 0, false});
    if (!made.start()) {
        zolt_warn("cannot fork: %m");
        errno = caller_errno;
        return;
    }
    siginfo_t info;
    info.si_pid = 0; // as the wait leaves it until a child is reaped
    call c{&made, &info};
    pthread_cleanup_push(finish_cancelled_call, &c);
    (void)zolt::internal::wait_and_reap(&made.process(), &info, nullptr, nullptr);
    pthread_cleanup_pop(0);
    const child_outcome outcome = made.finish();
    if (stopped_in_set_up(outcome, info)) {
        // The warning's write is a cancellation point: a request that came
        // during the wait acts at the caller's next one.
        int cancel_state = 0;
        (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        report(outcome, info);
        (void)pthread_setcancelstate(cancel_state, nullptr);
    }
    errno = caller_errno;
}
