/* SPDX-License-Identifier: MIT */
// The end of one call's wait: the child reaped, with or without a time
// limit, and the clean-up if the thread is cancelled while it waits.
#ifndef ZOLT_REAP_H
#define ZOLT_REAP_H

#include "child_process.h"
#include "time_limit.h"

#include <signal.h>

namespace zolt::internal {

enum class wait_result : int {
    reaped,           // *info tells how the child ended
    timed_out,        // the limit passed and the command was ended (see time_limit.h)
    reaped_elsewhere, // errno ECHILD; *info has si_pid 0
    refused,          // the kernel refused the wait (errno says why): the
                      // child is unreaped and may still run
    io_failed         // a read or write of its pipes failed (errno says
                      // which): the command was killed and the child reaped
};

// Blocks until the child has ended, or until the limit (if not null) has
// run its course, reaps it and closes its pid descriptor. With io (if
// not null), serves the child's pipes while it waits, takes what they
// hold once the child is reaped, and closes them. A limit that passed
// gives timed_out whatever came after it. EINTR resumes the wait.
//
// The wait is a cancellation point, and nothing after it is. If the
// thread is cancelled there, the command gets SIGKILL and the child is
// reaped before the thread's outer clean-up handlers run. A request that
// arrives once the wait is over acts at the caller's next cancellation
// point.
wait_result wait_and_reap(child_process *child, siginfo_t *info, time_limit *limit, child_io *io);

// The same in one round that neither blocks nor is a cancellation point:
// false while the child runs; true once it has been reaped or given up
// on, with *result (and errno for a result that needs one) as
// wait_and_reap gives them. The wait goes on from where the last round
// stopped, so that rounds and a final wait_and_reap may follow each
// other.
bool reap_if_done(child_process *child, siginfo_t *info, time_limit *limit, child_io *io,
                  wait_result *result);

} // namespace zolt::internal

#endif
