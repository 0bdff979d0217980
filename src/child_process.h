/* SPDX-License-Identifier: MIT */
// The process a call made, once made: its pid descriptor from the moment
// the call has one until it is closed, how the call looks at the process,
// signals it and reaps it.
#ifndef ZOLT_CHILD_PROCESS_H
#define ZOLT_CHILD_PROCESS_H

#include <signal.h>
#include <sys/types.h>

namespace zolt::internal {

// How many times a refused wait or signal is tried before the call gives
// up on it: a tracer may fail one call.
constexpr int refused_call_tries = 3;

struct child_process {
    pid_t pid = -1;
    int pidfd = -1;          // a pid descriptor for it, or -1 if there is none
    bool pidfd_waits = true; // waitid takes the descriptor (Linux 5.4); else by id
    bool own_group = false;  // it leads a process group of its own, numbered pid
    int refused_looks = 0;   // looks the kernel refused, counted by state_of
};

// Where creation gave no pid descriptor: one from pidfd_open (Linux 5.3),
// or none. Keeps errno.
void open_pidfd(child_process *child);

// Keeps errno. Not a cancellation point.
void close_pidfd(child_process *child);

enum class child_state : int {
    running,
    ended,            // ended and not yet reaped: its id is still ours
    reaped_elsewhere, // ECHILD: a handler of the caller, or the kernel
    unknown           // the look was refused (a seccomp filter, a tracer)
};

// A look that neither waits nor reaps. Keeps errno.
child_state state_of(child_process *child);

// Blocks until the child has ended, without reaping it. A cancellation
// point. Keeps errno unless it returns unknown.
child_state wait_for_end(child_process *child);

// Reaps the child, blocking until it ends. True with *info filled in;
// false with errno: ECHILD once somebody else has reaped it, or the error
// of a wait the kernel refused, each refusal tried again a few times (a
// tracer may fail one call). Not a cancellation point.
bool reap(child_process *child, siginfo_t *info);

// Blocks until the child ends and reaps it, on its pid descriptor: a
// cancellation point. False with errno set: ECHILD once somebody else has
// reaped it; anything else if there is no descriptor to wait on or its
// wait was refused, and the child may then still run.
bool reap_on_pidfd(child_process *child, siginfo_t *info);

// The same as reap, without blocking: false with errno 0 for a child still running.
bool reap_if_ended(child_process *child, siginfo_t *info);

// Sends sig to the command: to the child's group if it leads one, else to
// the child alone. Through the pid descriptor, a signal reaches this
// process and group and no other, whoever reaped the child; by id, see
// the function. True if it was sent; false if there was nothing left to
// signal or every way was refused. Keeps errno.
bool signal_command(child_process *child, int sig);

// The same, for a caller who needs the reason: false with errno set,
// ESRCH where nothing was left to signal.
bool send_to_command(child_process *child, int sig);

} // namespace zolt::internal

#endif
