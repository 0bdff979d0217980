/* SPDX-License-Identifier: MIT */
// One command from its start to its result: the child, its pipes and its
// time limit, driven either to its end at once (zolt_run, on its stack)
// or in rounds that never block (zolt_job, for an event loop).
#ifndef ZOLT_JOB_H
#define ZOLT_JOB_H

#include "child.h"
#include "child_io.h"
#include "reap.h"
#include "time_limit.h"
#include "zolt.h"

#include <signal.h>

namespace zolt::internal {

class job {
public:
    // From options already read (see options.h). Makes nothing yet.
    job(const char *command, const zolt_run_options &known) noexcept;
    job(const job &) = delete;
    job &operator=(const job &) = delete;

    // Makes the pipes the same options ask for and the child, and returns
    // once the shell is started (or, on the copy path, once the copy
    // runs). False with errno set, and nothing left open or running.
    bool start(const zolt_run_options &known) noexcept;

    // One round that neither blocks nor is a cancellation point: the
    // pipes served, the time limit moved on, the shell reaped once it has
    // ended. True once it has been reaped (or given up on).
    bool advance() noexcept;

    // Waits, a cancellation point, unless the job has ended; then its
    // result, as zolt_run returns it, with errno. Once only.
    int finish() noexcept;

    // zolt_job_signal's work: sig to the command while the shell is not
    // yet reaped; false with ESRCH once it is.
    bool signal(int sig) noexcept;

    pid_t pid() const noexcept { return made_.process().pid; }
    bool ended() const noexcept { return ended_; }
    // What a poll set waits on for this job's next round; see job_fd.h.
    const child_process &process() const noexcept { return made_.process(); }
    const child_io *io() const noexcept { return has_io_ ? &io_ : nullptr; }
    const time_limit &limit() const noexcept { return limit_; }

private:
    static void finish_on_cancel(void *arg);
    int result() noexcept;

    child made_;
    child_io io_;
    bool has_io_;
    time_limit limit_;
    siginfo_t info_{};
    bool ended_ = false;
    bool finished_ = false;
    wait_result waited_ = wait_result::refused;
    int wait_errno_ = 0;
};

} // namespace zolt::internal

#endif
