// SPDX-License-Identifier: MIT
#include "child_wait.h"

#include "sanitizers.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#if defined(ZOLT_UNDER_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zolt::detail {

namespace {

// One waitid on the child's descriptor, or on its id where it has none,
// resumed after EINTR. False with errno set if it failed otherwise.
bool wait_on(const child_handle &child, siginfo_t *info, int options)
{
    for (;;) {
        const int result = child.pidfd >= 0
                               ? waitid(static_cast<idtype_t>(P_PIDFD),
                                        static_cast<id_t>(child.pidfd), info, options)
                               : waitid(P_PID, static_cast<id_t>(child.pid), info, options);
        if (result == 0)
            return true;
        if (errno != EINTR)
            return false; // ECHILD: reaped by somebody else; nothing is left
    }
}

void close_descriptor(child_handle *child)
{
    if (child->pidfd < 0)
        return;
    const int saved = errno;
    (void)close(child->pidfd); // cannot fail for a descriptor of ours
    child->pidfd = -1;
    errno = saved;
}

// The descriptor cannot be waited on: EINVAL before Linux 5.4, which has
// no waitid on pid descriptors, or a filter refusing that form. From now
// on the child is waited for by id. EBADF means a thread of the caller
// closed it: the number is no longer ours to close.
void stop_waiting_on_descriptor(child_handle *child, int error)
{
    if (error == EBADF)
        child->pidfd = -1;
    else
        close_descriptor(child);
}

// SIGKILL through the child's descriptor, which names this process and no
// other even once its id is free again. True if it was sent or the child
// has ended (ESRCH); false if there is no descriptor or the signal was
// refused (ENOSYS or EPERM from a seccomp filter, say).
bool kill_through_descriptor(const child_handle &child)
{
#ifdef SYS_pidfd_send_signal
    if (child.pidfd < 0)
        return false;
    if (syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0) == 0)
        return true;
    return errno == ESRCH;
#else
    (void)child;
    return false;
#endif
}

// Kills the child unless it has ended, then reaps it. Through its
// descriptor where that works; otherwise by id, and only while waitid
// shows the child unreaped, since until then its id cannot be given away.
// That check and the signal are two steps: a handler or thread of the
// caller that reaps the child between them, just as the id is given to a
// new process, would let the signal reach that process.
void kill_and_reap(const child_handle &child, siginfo_t *info)
{
    if (!kill_through_descriptor(child)) {
        siginfo_t probe;
        probe.si_pid = 0;
        if (!wait_on(child, &probe, WEXITED | WNOHANG | WNOWAIT))
            return; // ECHILD: somebody else reaped it; its id is no longer ours
        if (probe.si_pid == 0)
            (void)kill(child.pid, SIGKILL); // still running, still ours
    }
    (void)wait_on(child, info, WEXITED);
}

struct pending_wait {
    child_handle *child;
    siginfo_t *info;
    void (*finish)(void *, const siginfo_t *);
    void *arg;
};

// Runs when the thread is cancelled in wait_for_child(), with cancellation
// disabled by the C library. A thread that no longer exists must leave
// neither a zombie nor a stray shell behind, nor lose the child's warning.
void finish_cancelled_wait(void *arg)
{
#if defined(ZOLT_UNDER_ASAN)
    // glibc reaches this handler by a longjmp of its own, which ASan does
    // not see: the frames it skipped are still poisoned below us.
    __asan_handle_no_return();
#endif
    const auto *wait = static_cast<const pending_wait *>(arg);
    const int saved = errno;
    // si_pid is set once a reaping wait has returned: the cancellation
    // acted after the child had been collected.
    if (wait->info->si_pid == 0)
        kill_and_reap(*wait->child, wait->info);
    close_descriptor(wait->child);
    wait->finish(wait->arg, wait->info);
    errno = saved;
}

} // namespace

void wait_for_child(child_handle child, void (*finish)(void *arg, const siginfo_t *info), void *arg)
{
    siginfo_t info;
    info.si_pid = 0;
    pending_wait wait{&child, &info, finish, arg};
    bool reaped = false; // the wait on a descriptor reaps
    // A C cleanup handler, not a destructor: the library must not need the
    // C++ runtime, and not every C library unwinds a cancelled thread.
    pthread_cleanup_push(finish_cancelled_wait, &wait);
    if (child.pidfd >= 0 && !wait_on(child, &info, WEXITED) && errno != ECHILD)
        stop_waiting_on_descriptor(&child, errno);
    reaped = child.pidfd >= 0;
    if (!reaped) {
        // By id, the cancellation point must not reap: a cancellation acting
        // just after a reaping wait returned would leave the cleanup above a
        // free id to signal.
        siginfo_t probe;
        (void)wait_on(child, &probe, WEXITED | WNOWAIT);
    }
    pthread_cleanup_pop(0);

    // The rest must not be cut short: close is a cancellation point, and so
    // may be whatever finish calls (the default reporter's write). A request
    // that came after the reap acts at the caller's next cancellation point.
    int cancel_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    if (!reaped)
        (void)wait_on(child, &info, WEXITED);
    close_descriptor(&child);
    finish(arg, &info);
    (void)pthread_setcancelstate(cancel_state, nullptr);
}

} // namespace zolt::detail
