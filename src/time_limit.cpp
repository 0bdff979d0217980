// SPDX-License-Identifier: MIT
#include "time_limit.h"

#include "signals.h"
#include "zolt.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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

// The C library's ppoll is a cancellation point, which a wait is; a round
// that must not be one takes the raw call.
int poll_round(struct pollfd *set, nfds_t count, const struct timespec *timeout, bool once)
{
    if (!once)
        return ppoll(set, count, timeout, nullptr);
    struct timespec left = {0, 0};
    if (timeout != nullptr)
        left = *timeout; // the kernel writes back what is left
    return static_cast<int>(syscall(SYS_ppoll, set, count, timeout != nullptr ? &left : nullptr,
                                    nullptr, kernel_sigset_bytes));
}

enum class until : int { ended, reaped_elsewhere, passed, io_failed, pending };

// Lets the nap double, up to its longest.
void lengthen(long *nap_ns)
{
    if (*nap_ns < longest_nap_ns)
        *nap_ns *= 2;
}

// One round: a poll of the pid descriptor and the pipes, bounded by
// `timeout` where the descriptor is polled (null: no bound) and by the
// nap where it is not; what is ready is served; then a look by id where
// the descriptor could not tell. By id, and in a round whose poll was
// refused, there is nothing to sleep on without a process-wide SIGCHLD
// handler: the pipes are the nap's poll, or the round naps, and the
// pipes are served without a poll (their ends do not block). A refused
// look counts as a child still running. `raw`: not a cancellation point.
until one_round(child_process *child, child_io *io, const struct timespec *timeout,
                const struct timespec &nap, bool raw)
{
    struct pollfd set[4];
    set[0] = {child->pidfd, POLLIN, 0};
    if (io != nullptr)
        fill_poll_set(*io, set + 1);
    bool slept = false;
    if (child->pidfd >= 0 || io != nullptr) {
        const struct timespec *bound = child->pidfd >= 0 ? timeout : &nap;
        const int n = poll_round(set, io != nullptr ? 4 : 1, bound, raw);
        if (n >= 0) {
            slept = true;
            if (io != nullptr && !serve(io, set + 1))
                return until::io_failed;
            if (child->pidfd >= 0) {
                if ((set[0].revents & POLLNVAL) == 0) // the reap tells whether it is still ours
                    return set[0].revents != 0 ? until::ended : until::pending;
                child->pidfd = -1; // a thread of the caller closed it: no longer ours
                slept = false;     // this round naps
            }
        } else if (errno == EINTR) {
            return until::pending;
        } else if (io != nullptr && !serve_without_poll(io)) {
            return until::io_failed;
        } // else refused (a filter, a tracer): this round looks by id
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
    if (!slept && (nap.tv_sec != 0 || nap.tv_nsec != 0))
        (void)nanosleep(&nap, nullptr); // EINTR: look again
    return until::pending;
}

// Until the child ends or the deadline (if not null) passes, serving the
// child's pipes (if io is not null); never reaps. On its pid descriptor
// the kernel wakes us when the child ends; by id the rounds nap, the nap
// doubling to 4 ms: a call returns at most that late, and a long one
// costs a few hundred wake-ups a second. With `once`, one round that
// waits for nothing: pending if nothing ended or passed.
until wait_until(child_process *child, const struct timespec *deadline, child_io *io, bool once)
{
    static constexpr struct timespec no_wait = {0, 0};
    long nap_ns = first_nap_ns;
    for (;;) {
        struct timespec left = {0, 0};
        // Past the deadline, a last round that waits for nothing: a child
        // that ended in time gives its status, however late the caller
        // looks. One that somebody else reaped cannot say when it ended.
        const bool last = deadline != nullptr && !time_left(*deadline, &left);
        const bool single = once || last;
        struct timespec nap = {0, single ? 0 : nap_ns};
        if (deadline != nullptr && !last && left.tv_sec == 0 && left.tv_nsec < nap.tv_nsec)
            nap = left;
        const struct timespec *bound = single ? &no_wait : (deadline != nullptr ? &left : nullptr);
        const until u = one_round(child, io, bound, nap, once);
        if (u == until::reaped_elsewhere && last)
            return until::passed;
        if (u != until::pending)
            return u;
        if (single)
            return last ? until::passed : until::pending;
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
            time_limit::before_limit, true};
}

time_limit no_time_limit()
{
    return {{0, 0}, 0, time_limit::before_limit, false};
}

bool limit_passed(const time_limit &limit)
{
    return limit.current == time_limit::terminating || limit.current == time_limit::killed;
}

namespace {

// SIGKILL now, in the phase given. Blocking, until the child has ended;
// in one round, the rounds after this one wait for that.
child_state kill_now(child_process *child, time_limit *limit, time_limit::phase next, bool once)
{
    limit->current = next;
    child->refused_looks = 0;
    if (!once)
        return kill_and_wait(child);
    return signal_command(child, SIGKILL) ? child_state::running : child_state::unknown;
}

bool kill_sent(const time_limit &limit)
{
    return limit.current == time_limit::killed || limit.current == time_limit::killed_on_failure;
}

} // namespace

child_state wait_within(child_process *child, time_limit *limit, child_io *io, bool once)
{
    open_pidfd(child);
    for (;;) {
        // Once SIGKILL is sent, only its end is waited for, with no
        // deadline. Rounds still read the pipes, so that one whose writers
        // are all gone is closed rather than left ready in a loop's set;
        // they give up where every look at the child is refused, as the
        // blocking wait for the kill does.
        const bool dying = kill_sent(*limit);
        if (dying && !once)
            return wait_for_kill(child);
        const struct timespec *deadline = limit->limited && !dying ? &limit->deadline : nullptr;
        // Where the pipes failed they are what ended the call: not served again.
        const bool serving = io != nullptr && io->failure == 0;
        const until u = wait_until(child, deadline, serving ? io : nullptr, once);
        switch (u) {
        case until::pending:
            if (dying && child->refused_looks >= refused_call_tries)
                return child_state::unknown;
            return child_state::running;
        case until::io_failed:
            if (dying)
                return child_state::running; // killed already: its end is what counts
            return kill_now(child, limit, time_limit::killed_on_failure, once);
        case until::ended:
        case until::reaped_elsewhere:
            // The shell has ended after SIGTERM: SIGKILL at once, for what
            // it left running in the group, whoever reaped it.
            if (limit->current == time_limit::terminating) {
                (void)signal_command(child, SIGKILL);
                limit->current = time_limit::killed;
            }
            return state_from(u);
        case until::passed:
            break;
        }
        if (limit->current == time_limit::terminating)
            return kill_now(child, limit, time_limit::killed, once);
        (void)signal_command(child, SIGTERM);
        limit->deadline = deadline_after(limit->grace_ms);
        limit->current = time_limit::terminating;
    }
}

// A child that got SIGKILL ends without fail, so the wait is bounded, and
// a refused wait is tried again; a child that no signal reached (it had
// ended, or a filter refuses every way of sending one) is not waited for.
child_state kill_and_wait(child_process *child)
{
    if (!signal_command(child, SIGKILL))
        return child_state::unknown;
    return wait_for_kill(child);
}

child_state wait_for_kill(child_process *child)
{
    child_state seen = child_state::unknown;
    for (int tries = 0; tries < refused_call_tries && seen == child_state::unknown; ++tries)
        seen = wait_for_end(child);
    return seen;
}

} // namespace zolt::internal
