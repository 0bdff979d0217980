/* SPDX-License-Identifier: MIT */
// A call's time limit: its deadlines, the wait that keeps them, and the
// command's end by SIGTERM, a grace period and SIGKILL.
#ifndef ZOLT_TIME_LIMIT_H
#define ZOLT_TIME_LIMIT_H

#include "child_io.h"
#include "child_process.h"

#include <time.h>

namespace zolt::internal {

// The command's end as the call drives it: by the limit's phases where it
// has one, at once where its pipes failed.
struct time_limit {
    enum phase : int {
        before_limit,     // deadline: the limit, where there is one
        terminating,      // SIGTERM sent; deadline: the end of the grace period
        killed,           // SIGKILL sent once the grace period was over
        killed_on_failure // SIGKILL sent before the limit: a read or write failed
    };
    struct timespec deadline;
    unsigned int grace_ms;
    phase current;
    bool limited; // false: no deadline, only the failure's kill
};

// Counted from now, before the child is made; grace_ms 0 is the default.
time_limit start_time_limit(unsigned int timeout_ms, unsigned int grace_ms);

// For a call without a time limit.
time_limit no_time_limit();

// Whether the limit passed: the command was then ended by it.
bool limit_passed(const time_limit &limit);

// Until the child has ended, ending the command as the limit's phases
// pass, and serving its pipes if io is not null; never reaps. Opens the
// child's pid descriptor if creation gave none. Whatever wait the kernel
// refuses, the deadlines hold: the call returns once the limit and the
// grace period have passed and the child has died of SIGKILL. A read or
// write that fails ends the command at once with SIGKILL (io->failure
// says why). Returns ended, reaped_elsewhere, or unknown where no
// SIGKILL could be sent or the wait after it was refused. A cancellation
// point.
//
// With `once`, the same in one round that does not block: what is ready
// is served, the phases move on as the clock says, and `running` comes
// back while the child runs (also once SIGKILL is on its way). The next
// round goes on where this one stopped.
child_state wait_within(child_process *child, time_limit *limit, child_io *io, bool once);

// SIGKILL to the command, then until the child has ended; never reaps.
// Returns as wait_within does.
child_state kill_and_wait(child_process *child);

// Until a child sent SIGKILL has ended, a refused wait tried again; never
// reaps. Returns as wait_within does.
child_state wait_for_kill(child_process *child);

} // namespace zolt::internal

#endif
