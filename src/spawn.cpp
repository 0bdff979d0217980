#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#endif

namespace zolt::detail {

namespace {

// True when the memory-sharing primitive was refused for what it is, not
// for a lack of resources: no clone (ENOSYS), a seccomp filter or an
// emulator that rejects the flag combination (EPERM, EINVAL). EAGAIN and
// ENOMEM would hit a plain fork just the same and are reported instead.
bool refused_primitive(int error) noexcept
{
    return error == ENOSYS || error == EPERM || error == EINVAL;
}

pid_t copy_process() noexcept
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // _Fork runs no atfork handlers and takes no library locks, so it is
    // async-signal-safe and cannot deadlock against another thread.
    return _Fork();
#else
    return fork();
#endif
}

} // namespace

pid_t spawn_child(int (*entry)(void *), void *arg, void *stack_top)
{
#ifdef __linux__
    // CLONE_VM: no page tables are copied, so the cost does not grow with
    // the caller's size and strict overcommit has nothing to refuse.
    // CLONE_VFORK: this thread sleeps until the child execs or exits, so
    // the child can use the shared block without racing us.
    const pid_t pid = clone(entry, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
    if (pid != -1 || !refused_primitive(errno))
        return pid;
#else
    (void)stack_top;
#endif
    const pid_t copy = copy_process();
    if (copy == 0) {
        (void)entry(arg);
        _exit(0); // not reached: entry never returns
    }
    return copy;
}

} // namespace zolt::detail
