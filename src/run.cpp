// SPDX-License-Identifier: MIT
// zolt_run: shell_cmd's child for a caller who needs the result. It tells
// the caller everything through its result and errno, and warns of
// nothing.
#include "zolt.h"

#include "child.h"
#include "reap.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>

namespace {

using zolt::internal::child;
using zolt::internal::wait_result;

// The first version of the structure, which every caller passes at least.
constexpr size_t first_options_size = offsetof(zolt_run_options, directory) + sizeof(const char *);
constexpr unsigned int known_flags = ZOLT_RUN_NEW_GROUP | ZOLT_RUN_CLEAR_MASK | ZOLT_RUN_CLOSE_FDS;

// The caller's options as this library knows them: a caller built against
// an older header passes a shorter structure, whose missing fields are
// zero; one built against a newer header may pass a longer one, which is
// refused unless the fields this library does not know are all zero.
bool read_options(const zolt_run_options *given, zolt_run_options *known)
{
    memset(known, 0, sizeof *known);
    if (given == nullptr)
        return true;
    if (given->size < first_options_size)
        return false;
    const size_t common = given->size < sizeof *known ? given->size : sizeof *known;
    memcpy(known, given, common);
    const auto *tail = reinterpret_cast<const unsigned char *>(given);
    for (size_t i = sizeof *known; i < given->size; ++i)
        if (tail[i] != 0)
            return false;
    return (known->flags & ~known_flags) == 0;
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

// Once the child has been reaped, or given up on, whether the call returns
// or its thread was cancelled while it waited.
void finish_call(void *arg)
{
    (void)static_cast<child *>(arg)->finish();
}

// The wait, a cancellation point, with the call's clean-up around it.
wait_result wait_for(child *made, siginfo_t *info, zolt::internal::time_limit *limit)
{
    wait_result waited = wait_result::refused;
    pthread_cleanup_push(finish_call, made);
    waited = zolt::internal::wait_and_reap(&made->process(), info, limit);
    pthread_cleanup_pop(0);
    return waited;
}

} // namespace

extern "C" int zolt_run(const char *command, const zolt_run_options *options)
{
    const int caller_errno = errno;
    zolt_run_options known;
    if (!read_options(options, &known)) {
        errno = EINVAL;
        return -1;
    }
    zolt::internal::time_limit limit{};
    zolt::internal::time_limit *const timed = known.timeout_ms != 0 ? &limit : nullptr;
    if (timed != nullptr) {
        // A time limit that killed the shell alone would leave what it
        // started running; the group takes the command with it.
        known.flags |= ZOLT_RUN_NEW_GROUP;
        limit = zolt::internal::start_time_limit(known.timeout_ms, known.grace_ms);
    }

    child made({command, known.directory, known.flags, true});
    if (!made.start())
        return -1; // errno: why no child could be made
    siginfo_t info;
    info.si_pid = 0; // as the wait leaves it until a child is reaped
    const wait_result waited = wait_for(&made, &info, timed);
    const int wait_errno = errno;
    const zolt::internal::child_outcome outcome = made.finish();

    switch (waited) {
    case wait_result::reaped:
        break;
    case wait_result::timed_out:
        errno = ETIMEDOUT;
        return -1;
    case wait_result::reaped_elsewhere:
    case wait_result::refused:
        errno = wait_errno;
        return -1;
    }
    if (outcome.failed) {
        // A step that succeeded with the wrong descriptor left no error.
        errno = outcome.error != 0 ? outcome.error : EBADF;
        return -1;
    }
    errno = caller_errno;
    return wait_status(info);
}
