/* SPDX-License-Identifier: MIT */
// A job's one descriptor for the caller's event loop: an epoll set of the
// shell's pid descriptor, the library's pipe ends and a timer for the
// job's deadlines, so that it polls readable whenever the job has work.
#ifndef ZOLT_JOB_FD_H
#define ZOLT_JOB_FD_H

#include "job.h"

namespace zolt::internal {

struct job_fd {
    int epoll = -1;
    int timer = -1; // made where the job needs one: a deadline, or no pid descriptor
};

// Before the child is made: the set, so that a job that cannot have one
// makes no child. False with errno set.
bool open_job_fd(job_fd *fd);

// Once the child is made: its pid descriptor and pipes join the set. False
// with errno set.
bool watch_job(job_fd *fd, job *j);

// After each round: the timer set to the job's next deadline, or ticking
// where only a look can tell that the shell has ended; off otherwise. A
// timer that fired is cleared by its setting. False with errno set.
bool arm_job_timer(job_fd *fd, job *j);

// Keeps errno.
void close_job_fd(job_fd *fd);

} // namespace zolt::internal

#endif
