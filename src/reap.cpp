// SPDX-License-Identifier: MIT
#include "reap.h"

#include "sanitizers.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#if defined(ZOLT_UNDER_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace zolt::internal {

namespace {

// In memory, not registers: the C library may reach the clean-up handler
// by a longjmp out of the wait.
struct pending_wait {
    child_process *child;
    siginfo_t *info;
    child_io *io;
    bool reaped; // a reaping wait has returned: nothing is left to reap
};

// Until the child ends, with no limit. On its descriptor the wait reaps:
// the C library acts on a cancellation only before the reaping call has
// taken the child. By id it only looks (WNOWAIT): with a C library that
// may act just after a reaping wait returned, the clean-up would be left
// a free id to signal.
child_state wait_untimed(pending_wait *wait)
{
    if (reap_on_pidfd(wait->child, wait->info)) {
        wait->reaped = true;
        return child_state::ended;
    }
    if (errno == ECHILD)
        return child_state::reaped_elsewhere;
    return wait_for_end(wait->child); // no descriptor, or its wait refused
}

#if defined(ZOLT_UNDER_ASAN)
constexpr uintptr_t skipped_frames_bytes = 64 * 1024;
#endif

// Runs when the thread is cancelled in the wait, with cancellation
// disabled by the C library. A thread that no longer exists must leave
// neither a zombie nor a stray command behind.
void kill_and_reap_on_cancel(void *arg)
{
#if defined(ZOLT_UNDER_ASAN)
    // glibc reaches this handler by a longjmp of its own, which ASan does
    // not see: the frames it skipped are still poisoned below us, and
    // __asan_handle_no_return itself runs there (its own sigaltstack
    // call's buffer can land on a stale redzone). Only the shadow of the
    // 64 KiB below this frame is written, which exists for every address.
    char here = 0;
    const uintptr_t below = reinterpret_cast<uintptr_t>(&here) - skipped_frames_bytes;
    __asan_unpoison_memory_region(reinterpret_cast<void *>(below), skipped_frames_bytes);
    __asan_handle_no_return();
#endif
    const auto *wait = static_cast<const pending_wait *>(arg);
    const int saved = errno;
    if (!wait->reaped) {
        switch (kill_and_wait(wait->child)) {
        case child_state::ended:
            (void)reap(wait->child, wait->info);
            break;
        case child_state::unknown:
            (void)reap_if_ended(wait->child, wait->info);
            break;
        case child_state::running:
        case child_state::reaped_elsewhere:
            break;
        }
    }
    close_pidfd(wait->child); // whatever came of the kill
    if (wait->io != nullptr)
        close_child_io(wait->io);
    errno = saved;
}

// After the wait: reaps what it saw end, with system calls that are not
// cancellation points. False with errno set if the child is not reaped.
bool reap_after(child_state seen, pending_wait *wait, bool may_block)
{
    if (seen == child_state::ended)
        return reap(wait->child, wait->info);
    // Also where the wait said ECHILD or was refused, as a tracer may fail
    // one call: a child reaped elsewhere gives ECHILD again. With a limit,
    // or in a round that must not block, only a child that has ended is
    // taken; otherwise the call blocks, as an untimed call does.
    if (may_block)
        return reap(wait->child, wait->info);
    if (reap_if_ended(wait->child, wait->info))
        return true;
    if (errno == 0) // still running, past the kill bound or said to be reaped
        errno = seen == child_state::reaped_elsewhere ? ECHILD : ETIMEDOUT;
    return false;
}

// Which wait: the limit's, which also serves the pipes, or the plain one.
child_state wait_for_child(pending_wait *wait, time_limit *limit)
{
    if (limit != nullptr && (limit->limited || wait->io != nullptr))
        return wait_within(wait->child, limit, wait->io, false);
    return wait_untimed(wait);
}

// Once the child is reaped (or given up on): the rest of its output, then
// the pipes closed. A drain that fails ends what the shell left running
// in its group, as a failed read before the reap would have. Returns the
// io's failure, 0 if none.
int end_io(child_io *io, child_process *child)
{
    if (io == nullptr)
        return 0;
    if (io->failure == 0 && !drain(io))
        (void)signal_command(child, SIGKILL);
    close_child_io(io);
    return io->failure;
}

// The end of any wait: the reap, the pipes, and what the call reports.
wait_result end_wait(child_state seen, pending_wait *wait, const time_limit *limit, bool may_block,
                     bool close_descriptor)
{
    const int saved = errno;
    const bool reaped = wait->reaped || reap_after(seen, wait, may_block);
    const int error = errno;
    const int io_error = end_io(wait->io, wait->child);
    if (close_descriptor)
        close_pidfd(wait->child);
    errno = saved;
    if (limit != nullptr && limit_passed(*limit))
        return wait_result::timed_out;
    if (io_error != 0) {
        errno = io_error;
        return wait_result::io_failed;
    }
    if (reaped)
        return wait_result::reaped;
    errno = error;
    return error == ECHILD ? wait_result::reaped_elsewhere : wait_result::refused;
}

} // namespace

wait_result wait_and_reap(child_process *child, siginfo_t *info, time_limit *limit, child_io *io)
{
    info->si_pid = 0;
    pending_wait wait{child, info, io, false};
    child_state seen = child_state::unknown;
    // A C clean-up handler, not a destructor: the library must not need the
    // C++ runtime, and not every C library unwinds a cancelled thread.
    pthread_cleanup_push(kill_and_reap_on_cancel, &wait);
    seen = wait_for_child(&wait, limit);
    pthread_cleanup_pop(0);
    const bool may_block = limit == nullptr || !limit->limited;
    return end_wait(seen, &wait, limit, may_block, true);
}

bool reap_if_done(child_process *child, siginfo_t *info, time_limit *limit, child_io *io,
                  wait_result *result)
{
    info->si_pid = 0;
    const child_state seen = wait_within(child, limit, io, true);
    if (seen == child_state::running)
        return false;
    pending_wait wait{child, info, io, false};
    *result = end_wait(seen, &wait, limit, false, false);
    return true;
}

} // namespace zolt::internal
