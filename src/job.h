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
    // `returns_at_exec`: start() returns only once the shell runs (or no
    // shell could), and a failed step of the child fails the start.
    job(const char *command, const zolt_run_options &known, bool returns_at_exec) noexcept;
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

    // A system call of the job's own (its event descriptor) failed: the
    // job ends as a failed read would end it, with SIGKILL and the reap,
    // waited for here, and its result is -1 with this error. Not a
    // cancellation point.
    void fail(int error) noexcept;

    // zolt_job_signal's work: sig to the command while the shell is not
    // yet reaped; false with ESRCH once it is.
    bool signal(int sig) noexcept;

    pid_t pid() const noexcept { return made_.process().pid; }
    bool ended() const noexcept { return ended_; }
    // What a poll set waits on for this job's next round; see job_fd.h.
    child_process &process() noexcept { return made_.process(); }
    const child_process &process() const noexcept { return made_.process(); }
    child_io *io() noexcept { return has_io_ ? &io_ : nullptr; }
    const time_limit &limit() const noexcept { return limit_; }

private:
    static void finish_on_cancel(void *arg);
    int result() noexcept;

    child made_;
    bool returns_at_exec_;
    child_io io_;
    bool has_io_;
    time_limit limit_;
    siginfo_t info_{};
    bool ended_ = false;
    wait_result waited_ = wait_result::refused;
    int wait_errno_ = 0;
    int failure_ = 0;
};

} // namespace zolt::internal

#endif
