/* SPDX-License-Identifier: MIT */
// Waiting for and reaping the child of one call.
#ifndef ZOLT_CHILD_WAIT_H
#define ZOLT_CHILD_WAIT_H

#include <signal.h>
#include <sys/types.h>

namespace zolt::detail {

struct child_handle {
    pid_t pid;
    int pidfd; // a pid descriptor for the child, or -1 if there is none
};

// Blocks until the child has ended, reaps it, closes its descriptor and
// then calls finish(arg, info), where *info tells how the child ended, or
// has si_pid 0 if somebody else reaped it first (a reaping SIGCHLD handler
// of the caller, or the kernel when SIGCHLD is ignored). EINTR resumes the
// wait. Only a wait that the kernel refuses outright (a seccomp filter or
// a tracer failing waitid) ends it with the child unreaped, maybe running.
//
// The wait is a cancellation point. If the thread is cancelled there, the
// child is killed unless it has ended, and reaped, and finish runs before
// the thread goes on to exit. Once the child has been reaped, finish runs
// with cancellation disabled either way: a request that arrives after the
// reap acts only after the call's own work is done.
void wait_for_child(child_handle child, void (*finish)(void *arg, const siginfo_t *info),
                    void *arg);

} // namespace zolt::detail

#endif
