/* SPDX-License-Identifier: MIT */
// A call's time limit: its deadlines, the wait that keeps them, and the
// command's end by SIGTERM, a grace period and SIGKILL.
#ifndef ZOLT_TIME_LIMIT_H
#define ZOLT_TIME_LIMIT_H

#include "child_io.h"
#include "child_process.h"

#include <time.h>

namespace zolt::internal {

struct time_limit {
    enum phase : int {
        before_limit, // deadline: the limit
        terminating,  // SIGTERM sent; deadline: the end of the grace period
        killed        // SIGKILL sent
    };
    struct timespec deadline;
    unsigned int grace_ms;
    phase current;
};

// Counted from now, before the child is made; grace_ms 0 is the default.
time_limit start_time_limit(unsigned int timeout_ms, unsigned int grace_ms);

// Until the child has ended, ending the command as the limit's phases
// pass, and serving its pipes if io is not null; never reaps. Opens the
// child's pid descriptor if creation gave none. Whatever wait the kernel
// refuses, the deadlines hold: the call returns once the limit and the
// grace period have passed and the child has died of SIGKILL. A read or
// write that fails ends the command at once with SIGKILL (io->failure
// says why). Returns ended, reaped_elsewhere, or unknown where no
// SIGKILL could be sent or the wait after it was refused. A cancellation
// point.
child_state wait_within(child_process *child, time_limit *limit, child_io *io);

// The same without a time limit, serving the pipes until the child ends.
child_state wait_serving(child_process *child, child_io *io);

// SIGKILL to the command, then until the child has ended; never reaps.
// Returns as wait_within does.
child_state kill_and_wait(child_process *child);

} // namespace zolt::internal

#endif
