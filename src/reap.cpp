// SPDX-License-Identifier: MIT
#include "reap.h"

#include "sanitizers.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(ZOLT_UNDER_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zolt::internal {

namespace {

// One waitid on the child's descriptor, or on its id where it has none,
// resumed after EINTR. False with errno set if it failed otherwise:
// ECHILD once somebody else has reaped the child (a reaping SIGCHLD
// handler of the caller, or the kernel when SIGCHLD is ignored), or the
// error of a wait the kernel refused (a seccomp filter, a tracer).
bool wait_on(const child_process &child, siginfo_t *info, int options)
{
    for (;;) {
        const int result = child.pidfd >= 0
                               ? waitid(static_cast<idtype_t>(P_PIDFD),
                                        static_cast<id_t>(child.pidfd), info, options)
                               : waitid(P_PID, static_cast<id_t>(child.pid), info, options);
        if (result == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void close_descriptor(child_process *child)
{
    if (child->pidfd < 0)
        return;
    const int saved = errno;
    (void)close(child->pidfd); // cannot fail for a descriptor of ours
    child->pidfd = -1;
    errno = saved;
}

// The descriptor cannot be waited on: EINVAL before Linux 5.4, which has
// no waitid on pid descriptors, or a filter refusing that form. From now
// on the child is waited for by id. EBADF means a thread of the caller
// closed it: the number is no longer ours to close.
void stop_waiting_on_descriptor(child_process *child, int error)
{
    if (error == EBADF)
        child->pidfd = -1;
    else
        close_descriptor(child);
}

enum child_state { still_running, ended_unreaped, reaped_elsewhere };

// While the child is unreaped, its id (and its group's, which is the same
// number) cannot be given to another process. Keeps errno.
child_state look_at(const child_process &child)
{
    const int saved = errno;
    siginfo_t probe;
    probe.si_pid = 0;
    const bool seen = wait_on(child, &probe, WEXITED | WNOHANG | WNOWAIT);
    errno = saved;
    if (!seen)
        return reaped_elsewhere;
    return probe.si_pid == 0 ? still_running : ended_unreaped;
}

// Through the child's descriptor, which names this process and no other
// even once its id is free again. True if it was sent or the child has
// ended (ESRCH); false if there is no descriptor or the signal was
// refused (ENOSYS or EPERM from a seccomp filter, say).
bool signal_through_descriptor(const child_process &child, int sig)
{
#ifdef SYS_pidfd_send_signal
    if (child.pidfd < 0)
        return false;
    if (syscall(SYS_pidfd_send_signal, child.pidfd, sig, nullptr, 0) == 0)
        return true;
    return errno == ESRCH;
#else
    (void)child;
    (void)sig;
    return false;
#endif
}

// Sends sig to the child's group if it leads one, and to the child. The
// group and the child are signalled by id only while the child is seen
// unreaped, since until then the id cannot be given away. That check and
// the signal are two steps: a handler or thread of the caller that reaps
// the child between them, just as the id is given to a new process, would
// let the signal reach that process. False if the child was seen reaped
// by somebody else: it is no longer ours to signal or to wait for. Keeps
// errno.
bool signal_child(const child_process &child, int sig)
{
    const int saved = errno;
    bool ours = true;
    if (child.own_group) {
        ours = look_at(child) != reaped_elsewhere;
        // ESRCH: the child's set-up stopped before it made the group.
        if (ours && kill(-child.pid, sig) != 0 && !signal_through_descriptor(child, sig) &&
            look_at(child) == still_running)
            (void)kill(child.pid, sig);
    } else if (!signal_through_descriptor(child, sig)) {
        const child_state state = look_at(child);
        ours = state != reaped_elsewhere;
        if (state == still_running)
            (void)kill(child.pid, sig); // still running, still ours
    }
    errno = saved;
    return ours;
}

// A descriptor to poll where creation gave none (the clone and copy
// paths): pidfd_open, Linux 5.3. Without one the wait polls by id.
void open_descriptor(child_process *child)
{
#ifdef SYS_pidfd_open
    const int saved = errno;
    const long fd = syscall(SYS_pidfd_open, child->pid, 0);
    if (fd >= 0)
        child->pidfd = static_cast<int>(fd);
    errno = saved;
#else
    (void)child;
#endif
}

struct timespec now()
{
    struct timespec t = {0, 0};
    (void)clock_gettime(CLOCK_MONOTONIC, &t); // cannot fail for this clock
    return t;
}

// What is left until the deadline, or zero once it has passed.
struct timespec left_until(const struct timespec &deadline)
{
    const struct timespec t = now();
    struct timespec left = {deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    if (left.tv_sec < 0)
        left = {0, 0};
    return left;
}

struct timespec after_ms(unsigned int ms)
{
    struct timespec t = now();
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

bool is_zero(const struct timespec &t)
{
    return t.tv_sec == 0 && t.tv_nsec == 0;
}

enum timed_wait : int { ended, expired, failed };

// Until the child ends or the deadline passes; never reaps. On its
// descriptor the kernel wakes us when the child ends. By id there is
// nothing to sleep on without a process-wide SIGCHLD handler, so the wait
// looks and naps, the nap doubling to 4 ms: a call returns at most that
// late, and a long one costs a few hundred wake-ups a second.
timed_wait wait_until(child_process *child, const struct timespec &deadline)
{
    long nap_ns = 62500;
    for (;;) {
        const struct timespec left = left_until(deadline);
        if (child->pidfd >= 0) {
            struct pollfd ready = {child->pidfd, POLLIN, 0};
            const int n = ppoll(&ready, 1, &left, nullptr);
            if (n > 0)
                return ended;
            if (n == 0 && is_zero(left_until(deadline)))
                return expired;
            if (n < 0 && errno != EINTR)
                stop_waiting_on_descriptor(child, errno);
            continue;
        }
        siginfo_t probe;
        probe.si_pid = 0;
        if (!wait_on(*child, &probe, WEXITED | WNOHANG | WNOWAIT))
            return failed;
        if (probe.si_pid != 0)
            return ended;
        if (is_zero(left))
            return expired;
        struct timespec nap = {0, nap_ns};
        if (left.tv_sec == 0 && left.tv_nsec < nap_ns)
            nap = left;
        (void)nanosleep(&nap, nullptr); // EINTR: look again
        if (nap_ns < 4000000L)
            nap_ns *= 2;
    }
}

// Until the child ends, with no limit. On its descriptor the wait reaps.
// By id it only looks (WNOWAIT): a cancellation acting just after a
// reaping wait returned would leave the clean-up a free id to signal.
wait_result wait_untimed(child_process *child, siginfo_t *info, bool *done)
{
    if (child->pidfd >= 0) {
        if (wait_on(*child, info, WEXITED)) {
            *done = true;
            return child_reaped;
        }
        if (errno == ECHILD) {
            *done = true; // believed: the descriptor names this child alone
            return child_lost;
        }
        stop_waiting_on_descriptor(child, errno);
    }
    siginfo_t probe;
    if (wait_on(*child, &probe, WEXITED | WNOWAIT))
        return child_reaped;
    return errno == ECHILD ? child_lost : wait_refused;
}

// The limit has passed: SIGTERM to the group, then SIGKILL once the child
// has ended or the grace period is over, whichever comes first. SIGKILL
// goes to the group either way, for what the shell left running.
wait_result end_timed_out(child_process *child, unsigned int grace_ms)
{
    if (!signal_child(*child, SIGTERM))
        return child_lost;
    (void)wait_until(child, after_ms(grace_ms));
    return signal_child(*child, SIGKILL) ? child_timed_out : child_lost;
}

wait_result wait_timed(child_process *child, const time_limit &limit)
{
    if (child->pidfd < 0)
        open_descriptor(child);
    switch (wait_until(child, limit.deadline)) {
    case ended:
        return child_reaped;
    case expired:
        return end_timed_out(child, limit.grace_ms);
    case failed:
        break;
    }
    return errno == ECHILD ? child_lost : wait_refused;
}

// In memory, not registers: the C library may reach the clean-up handler
// by a longjmp out of the wait.
struct pending_wait {
    child_process *child;
    siginfo_t *info;
    bool done; // a reaping wait has returned: nothing is left to reap
    wait_result result;
};

// Runs when the thread is cancelled in the wait, with cancellation
// disabled by the C library. A thread that no longer exists must leave
// neither a zombie nor a stray command behind.
void kill_and_reap_on_cancel(void *arg)
{
#if defined(ZOLT_UNDER_ASAN)
    // glibc reaches this handler by a longjmp of its own, which ASan does
    // not see: the frames it skipped are still poisoned below us.
    __asan_handle_no_return();
#endif
    const auto *wait = static_cast<const pending_wait *>(arg);
    const int saved = errno;
    // The cancellation may act after a reaping wait returned.
    if (!wait->done && signal_child(*wait->child, SIGKILL))
        (void)wait_on(*wait->child, wait->info, WEXITED);
    close_descriptor(wait->child);
    errno = saved;
}

} // namespace

wait_result wait_and_reap(child_process *child, siginfo_t *info, const time_limit *limit)
{
    info->si_pid = 0;
    pending_wait wait{child, info, false, wait_refused};
    // A C clean-up handler, not a destructor: the library must not need the
    // C++ runtime, and not every C library unwinds a cancelled thread.
    pthread_cleanup_push(kill_and_reap_on_cancel, &wait);
    wait.result =
        limit != nullptr ? wait_timed(child, *limit) : wait_untimed(child, info, &wait.done);
    pthread_cleanup_pop(0);
    wait_result result = wait.result;

    // The rest must not be cut short: close is a cancellation point.
    const int saved = errno;
    int cancel_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    // Reaping, also after a wait that failed: a tracer may fail one call.
    if (!wait.done) {
        const bool reaped = wait_on(*child, info, WEXITED);
        if (reaped && result != child_timed_out)
            result = child_reaped;
        else if (!reaped && result == child_reaped)
            result = errno == ECHILD ? child_lost : wait_refused;
    }
    close_descriptor(child);
    (void)pthread_setcancelstate(cancel_state, nullptr);
    if (result == child_reaped || result == child_timed_out)
        errno = saved;
    return result;
}

} // namespace zolt::internal
