// SPDX-License-Identifier: MIT
#include "time_limit.h"

#include "zolt.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

namespace zolt::internal {

namespace {

constexpr long first_nap_ns = 62500;
constexpr long longest_nap_ns = 4000000;
constexpr long ns_per_s = 1000000000L;

// Through the vDSO the monotonic clock cannot fail. Where the vDSO falls
// back on the system call, a filter may refuse it: one refusal is tried
// again, and a clock that cannot be read at all counts every deadline as
// passed, so that no call outlives its limit.
bool now(struct timespec *t)
{
    for (int tries = 0; tries < 3; ++tries)
        if (clock_gettime(CLOCK_MONOTONIC, t) == 0)
            return true;
    return false;
}

// The one deadline helper: ms from now. Keeps errno.
struct timespec deadline_after(unsigned int ms)
{
    const int saved = errno;
    struct timespec t = {0, 0};
    if (now(&t)) {
        t.tv_sec += static_cast<time_t>(ms / 1000);
        t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (t.tv_nsec >= ns_per_s) {
            t.tv_nsec -= ns_per_s;
            ++t.tv_sec;
        }
    } // else {0, 0}: passed already
    errno = saved;
    return t;
}

// What is left until the deadline; false once it has passed.
bool time_left(const struct timespec &deadline, struct timespec *left)
{
    struct timespec t = {0, 0};
    if (!now(&t))
        return false;
    left->tv_sec = deadline.tv_sec - t.tv_sec;
    left->tv_nsec = deadline.tv_nsec - t.tv_nsec;
    if (left->tv_nsec < 0) {
        left->tv_nsec += ns_per_s;
        --left->tv_sec;
    }
    return left->tv_sec > 0 || (left->tv_sec == 0 && left->tv_nsec > 0);
}

enum class until : int { ended, reaped_elsewhere, passed, io_failed };

// Lets the nap double, up to its longest.
void lengthen(long *nap_ns)
{
    if (*nap_ns < longest_nap_ns)
        *nap_ns *= 2;
}

// Until the child ends or the deadline (if not null) passes, serving the
// child's pipes (if io is not null) as they become ready; never reaps.
// On its pid descriptor the kernel wakes us when the child ends. By id,
// and in a round whose poll was refused, there is nothing to sleep on
// without a process-wide SIGCHLD handler, so the wait looks and naps, the
// nap doubling to 4 ms: a call returns at most that late, and a long one
// costs a few hundred wake-ups a second. By id the pipes are the nap's
// poll; in a refused round they are served without one, as their ends
// do not block. A refused look counts as a child still running: the
// deadline holds whatever the kernel refuses.
until wait_until(child_process *child, const struct timespec *deadline, child_io *io)
{
    long nap_ns = first_nap_ns;
    for (;;) {
        struct timespec left = {0, 0};
        if (deadline != nullptr && !time_left(*deadline, &left))
            return until::passed;
        struct pollfd set[4];
        set[0] = {child->pidfd, POLLIN, 0};
        if (io != nullptr)
            fill_poll_set(*io, set + 1);
        const nfds_t count = io != nullptr ? 4 : 1;
        struct timespec nap = {0, nap_ns};
        if (deadline != nullptr && left.tv_sec == 0 && left.tv_nsec < nap_ns)
            nap = left;
        bool polled = false;
        if (child->pidfd >= 0 || io != nullptr) {
            const struct timespec *timeout =
                child->pidfd >= 0 ? (deadline != nullptr ? &left : nullptr) : &nap;
            const int n = ppoll(set, count, timeout, nullptr);
            if (n >= 0) {
                polled = true;
                if (io != nullptr && !serve(io, set + 1))
                    return until::io_failed;
                if (child->pidfd >= 0) {
                    if ((set[0].revents & POLLNVAL) == 0) {
                        if (set[0].revents != 0)
                            return until::ended; // the reap tells whether it is still ours
                        continue;
                    }
                    child->pidfd = -1; // a thread of the caller closed it: no longer ours
                    polled = false;    // this round naps
                }
            } else if (errno == EINTR) {
                continue;
            } else if (io != nullptr && !serve_without_poll(io)) {
                return until::io_failed;
            }
            // else refused (a filter, a tracer): this round looks by id
        }
        switch (state_of(child)) {
        case child_state::ended:
            return until::ended;
        case child_state::reaped_elsewhere:
            return until::reaped_elsewhere;
        case child_state::running:
        case child_state::unknown:
            break;
        }
        if (!polled)
            (void)nanosleep(&nap, nullptr); // EINTR: look again
        lengthen(&nap_ns);
    }
}

child_state state_from(until u)
{
    return u == until::ended ? child_state::ended : child_state::reaped_elsewhere;
}

} // namespace

time_limit start_time_limit(unsigned int timeout_ms, unsigned int grace_ms)
{
    return {deadline_after(timeout_ms), grace_ms != 0 ? grace_ms : ZOLT_RUN_DEFAULT_GRACE_MS,
            time_limit::before_limit};
}

child_state wait_within(child_process *child, time_limit *limit, child_io *io)
{
    open_pidfd(child);
    for (;;) {
        const until u = wait_until(child, &limit->deadline, io);
        if (u == until::io_failed)
            return kill_and_wait(child);
        if (u != until::passed) {
            // The shell has ended after SIGTERM: SIGKILL at once, for what
            // it left running in the group, whoever reaped it.
            if (limit->current == time_limit::terminating) {
                (void)signal_command(child, SIGKILL);
                limit->current = time_limit::killed;
            }
            return state_from(u);
        }
        if (limit->current == time_limit::terminating) {
            limit->current = time_limit::killed;
            return kill_and_wait(child);
        }
        (void)signal_command(child, SIGTERM);
        limit->deadline = deadline_after(limit->grace_ms);
        limit->current = time_limit::terminating;
    }
}

child_state wait_serving(child_process *child, child_io *io)
{
    open_pidfd(child);
    const until u = wait_until(child, nullptr, io);
    if (u == until::io_failed)
        return kill_and_wait(child);
    return state_from(u);
}

// A child that got SIGKILL ends without fail, so the wait is bounded, and
// a refused wait is tried again; a child that no signal reached (it had
// ended, or a filter refuses every way of sending one) is not waited for.
child_state kill_and_wait(child_process *child)
{
    if (!signal_command(child, SIGKILL))
        return child_state::unknown;
    child_state seen = child_state::unknown;
    for (int tries = 0; tries < refused_call_tries && seen == child_state::unknown; ++tries)
        seen = wait_for_end(child);
    return seen;
}

} // namespace zolt::internal
