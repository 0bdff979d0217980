/* SPDX-License-Identifier: MIT */
// A job's one descriptor for the caller's event loop: an epoll set of the
// shell's pid descriptor, the library's pipe ends and a timer for the
// job's deadlines, so that it polls readable whenever the job has work.
#ifndef ZOLT_JOB_FD_H
#define ZOLT_JOB_FD_H

#include "job.h"

namespace zolt::internal {

// A job that has only its shell to wait for, with no deadline, is
// watched through its pid descriptor alone: one descriptor per job, not
// three, for the callers that run thousands.
struct job_fd {
    int epoll = -1; // -1: the pid descriptor is the job's descriptor
    int timer = -1; // made where the job needs one: a deadline, or no pid descriptor
};

// Before the child is made, for a job with pipes or a time limit: the
// set, so that a job that cannot have one makes no child. False with
// errno set.
bool open_job_fd(job_fd *fd, const zolt_run_options &known);

// The descriptor the caller polls.
int job_descriptor(const job_fd &fd, const job &j);

// Once the child is made: its pid descriptor and pipes join the set. False
// with errno set.
bool watch_job(job_fd *fd, job *j);

// After each round: the timer set to the job's next deadline, or ticking
// where only a look can tell that the shell has ended; off otherwise. A
// timer that fired is cleared by its setting. False with errno set.
bool arm_job_timer(job_fd *fd, job *j);

// The set, the timer and the job's pid descriptor. Keeps errno.
void close_job_fd(job_fd *fd, job *j);

} // namespace zolt::internal

#endif
