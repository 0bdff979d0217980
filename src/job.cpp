// SPDX-License-Identifier: MIT
#include "job.h"

#include <errno.h>
#include <pthread.h>

namespace zolt::internal {

namespace {

child_spec spec_of(const char *command, const zolt_run_options &known)
{
    // A time limit that killed the shell alone would leave what it
    // started running; the group takes the command with it.
    const unsigned int flags =
        known.timeout_ms != 0 ? known.flags | ZOLT_RUN_NEW_GROUP : known.flags;
    child_spec spec{command, known.directory, flags, true};
    spec.environment = known.environment;
    return spec;
}

// The status as waitpid gives it.
int wait_status(const siginfo_t &info)
{
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
        return info.si_status & 0x7f;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return 0; // not reported for an ended child
    }
}

} // namespace

job::job(const char *command, const zolt_run_options &known) noexcept
    : made_(spec_of(command, known)), has_io_(wants_io(known)),
      limit_(known.timeout_ms != 0 ? start_time_limit(known.timeout_ms, known.grace_ms)
                                   : no_time_limit())
{
}

bool job::start(const zolt_run_options &known) noexcept
{
    if (has_io_) {
        if (!open_child_io(&io_, known))
            return false; // errno: EMFILE, ENFILE
        made_.set_streams(io_.shell_ends);
    }
    const bool started = made_.start();
    if (has_io_) {
        const int saved = errno;
        if (started)
            close_shell_ends(&io_);
        else
            close_child_io(&io_);
        errno = saved;
    }
    return started; // errno: why no child could be made
}

bool job::advance() noexcept
{
    if (!ended_) {
        ended_ =
            reap_if_done(&made_.process(), &info_, &limit_, has_io_ ? &io_ : nullptr, &waited_);
        wait_errno_ = errno;
    }
    return ended_;
}

// Once the child has been reaped, or given up on, whether the wait
// returns or its thread was cancelled in it.
void job::finish_on_cancel(void *arg)
{
    (void)static_cast<job *>(arg)->made_.finish();
}

int job::finish() noexcept
{
    if (!ended_) {
        pthread_cleanup_push(finish_on_cancel, this);
        waited_ = wait_and_reap(&made_.process(), &info_, &limit_, has_io_ ? &io_ : nullptr);
        pthread_cleanup_pop(0);
        wait_errno_ = errno;
        ended_ = true;
    }
    return result();
}

int job::result() noexcept
{
    const child_outcome outcome = made_.finish();
    switch (waited_) {
    case wait_result::reaped:
        break;
    case wait_result::timed_out:
        errno = ETIMEDOUT;
        return -1;
    case wait_result::reaped_elsewhere:
    case wait_result::refused:
    case wait_result::io_failed:
        errno = wait_errno_;
        return -1;
    }
    if (outcome.failed) {
        // A step that succeeded with the wrong descriptor left no error.
        errno = outcome.error != 0 ? outcome.error : EBADF;
        return -1;
    }
    return wait_status(info_);
}

bool job::signal(int sig) noexcept
{
    if (ended_) {
        errno = ESRCH;
        return false;
    }
    return send_to_command(&made_.process(), sig);
}

} // namespace zolt::internal
