/* SPDX-License-Identifier: MIT */
// clone3 for a child that shares the caller's memory until it execs.
#ifndef ZOLT_CLONE3_H
#define ZOLT_CLONE3_H

#include <stddef.h>
#include <sys/types.h>

namespace zolt::internal {

// Starts a child that runs entry(arg) on the given stack, never returning
// from it, while sharing the caller's memory; the calling thread sleeps
// until the child has called execve or _exit. The kernel also resets
// every caught signal to SIG_DFL in the child as it creates it (ignored
// ones stay ignored), and, if pidfd is not null, returns a close-on-exec
// pid descriptor there. Returns the child's id, or -1 with errno set:
// ENOSYS where this build has no such call (an architecture without the
// trampoline, or TSan), or where the kernel has none.
//
// The caller must block all signals and disable thread cancellation first:
// the child starts with the thread's signal mask, and it shares the
// thread's descriptor (errno, cancellation state) with the parent.
pid_t clone3_sharing_memory(int (*entry)(void *), void *arg, void *stack_low, size_t stack_size,
                            int *pidfd);

} // namespace zolt::internal

#endif
