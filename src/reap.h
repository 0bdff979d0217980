/* SPDX-License-Identifier: MIT */
// Waiting for the child of one call, its time limit, and reaping it.
#ifndef ZOLT_REAP_H
#define ZOLT_REAP_H

#include "child.h"

#include <signal.h>
#include <time.h>

namespace zolt::internal {

// A time limit: a point of CLOCK_MONOTONIC, and how long the child's
// group has between SIGTERM and SIGKILL once it has passed.
struct time_limit {
    struct timespec deadline;
    unsigned int grace_ms;
};

enum wait_result : int {
    child_reaped,    // *info tells how it ended
    child_timed_out, // the limit passed: the group was killed and the child reaped
    child_lost,      // somebody else reaped it (errno ECHILD); *info has si_pid 0
    wait_refused     // the kernel refused the wait (errno says why): the child
                     // is unreaped and may still run
};

// Blocks until the child has ended, or until the limit (if not null) has
// passed, and reaps it; closes its pid descriptor. EINTR resumes the wait.
//
// The wait is a cancellation point. If the thread is cancelled there, the
// child is killed with SIGKILL (with its whole group, if it leads one)
// unless it has ended, and reaped, before the thread's outer clean-up
// handlers run. Once the wait is over, reaping is not cut short: a request
// that arrives after it acts at the caller's next cancellation point.
wait_result wait_and_reap(child_process *child, siginfo_t *info, const time_limit *limit);

} // namespace zolt::internal

#endif
