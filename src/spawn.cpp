// SPDX-License-Identifier: MIT
#include "spawn.h"

#include "sanitizers.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#endif

// ThreadSanitizer intercepts clone and treats every child as a fork: with
// CLONE_VM its bookkeeping in the child rewrites the parent's (it then
// refuses to start threads, and its signal and descriptor tables would
// follow the child's changes). A TSan build therefore makes every child
// by an ordinary fork, which TSan follows correctly.

namespace zolt::detail {

pid_t clone_sharing_memory(int (*entry)(void *), void *arg, void *stack_low, size_t stack_size)
{
#if defined(__linux__) && !defined(ZOLT_UNDER_TSAN)
    // CLONE_VM: no page tables are copied, so the cost does not grow with
    // the caller's size and strict overcommit has nothing to refuse.
    // CLONE_VFORK: this thread sleeps until the child execs or exits, so
    // the child can use the shared block without racing us.
#if defined(__hppa__)
    // The one Linux architecture whose stacks grow upwards: clone wants
    // the end the child starts at, which is the low one there.
    (void)stack_size;
    void *start = stack_low;
#else
    void *start = static_cast<char *>(stack_low) + stack_size;
#endif
    return clone(entry, start, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
#else
    (void)entry;
    (void)arg;
    (void)stack_low;
    (void)stack_size;
    errno = ENOSYS;
    return -1;
#endif
}

pid_t copy_process() noexcept
{
#if defined(ZOLT_UNDER_TSAN)
    return fork();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return _Fork();
#else
    return fork();
#endif
}

} // namespace zolt::detail
