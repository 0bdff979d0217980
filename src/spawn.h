/* SPDX-License-Identifier: MIT */
// Creating a child process that borrows the caller's memory until it
// execs, with a plain process copy as the last fallback.
#ifndef ZOLT_SPAWN_H
#define ZOLT_SPAWN_H

#include <stddef.h>
#include <sys/types.h>

#include "child_code.h"

namespace zolt::detail {

// Both memory-sharing primitives start a child that runs entry(arg) on
// its own stack, never returning from it, while sharing the caller's
// memory; the calling thread is suspended until the child has called
// execve or _exit. They return the child's id, or -1 with errno set.
//
// The caller must block all signals and disable thread cancellation first:
// the child starts with the thread's signal mask, and it shares the
// thread's descriptor (errno, cancellation state) with the parent.

// With clone3: the kernel also resets every caught signal to SIG_DFL in
// the child as it creates it (ignored ones stay ignored), and, if pidfd
// is not null, returns a close-on-exec pid descriptor there. Fails with
// ENOSYS where there is no such call here or in this build.
pid_t clone3_sharing_memory(int (*entry)(void *), void *arg, void *stack_low, size_t stack_size,
                            int *pidfd);

// With clone: the caller's handlers are still installed in the child.
// The stack is given as for clone3, by its low end and size; which end
// the child starts at is the platform's business. ENOSYS where the
// platform has no such primitive.
pid_t clone_sharing_memory(int (*entry)(void *), void *arg, void *stack_low, size_t stack_size);

// fork without atfork handlers or library locks: async-signal-safe, and
// it cannot deadlock against another thread of the caller.
pid_t copy_process() noexcept;

} // namespace zolt::detail

#endif
