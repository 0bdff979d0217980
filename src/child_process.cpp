// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
// Linux 6.9: the signal goes to the process group the descriptor's
// process leads, or led: the group is found through the descriptor, so
// its number may not even be free yet, let alone given away.
#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

namespace zolt::internal {

namespace {

// One waitid, resumed after EINTR. The C library's waitid is a
// cancellation point, the raw call is not: after the wait, nothing may
// cut the reap and the clean-up short.
bool wait_once(idtype_t type, id_t id, siginfo_t *info, int options, bool cancellable)
{
    for (;;) {
        info->si_pid = 0;
        const long result = cancellable ? waitid(type, id, info, options)
                                        : syscall(SYS_waitid, type, id, info, options, nullptr);
        if (result == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// A wait on the pid descriptor failed, not with ECHILD. EINVAL: Linux
// 5.3, whose waitid does not take a descriptor, from now on. EBADF: a
// thread of the caller closed it, and the number is no longer ours.
// Anything else (a filter refusing this form, a tracer failing one call)
// may hold for this call only.
void note_refused_pidfd_wait(child_process *child)
{
    if (errno == EINVAL)
        child->pidfd_waits = false;
    else if (errno == EBADF)
        child->pidfd = -1;
}

// This child only: never a wait for any, which would take the caller's
// other children.
bool wait_by_id(const child_process &child, siginfo_t *info, int options, bool cancellable)
{
    return wait_once(P_PID, static_cast<id_t>(child.pid), info, options, cancellable);
}

// On the descriptor where waitid takes it, by id otherwise; false with
// errno set.
bool wait_on(child_process *child, siginfo_t *info, int options, bool cancellable)
{
    if (child->pidfd < 0 || !child->pidfd_waits)
        return wait_by_id(*child, info, options, cancellable);
    const auto pidfd = static_cast<id_t>(child->pidfd);
    if (wait_once(static_cast<idtype_t>(P_PIDFD), pidfd, info, options, cancellable))
        return true;
    if (errno == ECHILD)
        return false; // believed: the descriptor names this child alone
    // The child is still unreaped, so its id is still its own.
    note_refused_pidfd_wait(child);
    return wait_by_id(*child, info, options, cancellable);
}

child_state state_from(bool seen, const siginfo_t &probe)
{
    if (!seen)
        return errno == ECHILD ? child_state::reaped_elsewhere : child_state::unknown;
    return probe.si_pid == 0 ? child_state::running : child_state::ended;
}

// False with errno set: EBADF where there is no descriptor, so that no
// earlier ESRCH is taken for the child's end.
bool send_through_pidfd(const child_process &child, int sig, unsigned int flags)
{
#ifdef SYS_pidfd_send_signal
    if (child.pidfd >= 0)
        return syscall(SYS_pidfd_send_signal, child.pidfd, sig, nullptr, flags) == 0;
#else
    (void)sig;
    (void)flags;
#endif
    errno = EBADF;
    return false;
}

// The child alone. By id only while it is seen unreaped: until then its id
// cannot be given to another process. The look and the kill are two
// steps, and a handler of the caller that reaps the child between them,
// just as its id is given to a new process, would let the signal reach
// that process; the pid descriptor has no such gap.
bool signal_child_alone(child_process *child, int sig)
{
    if (send_through_pidfd(*child, sig, 0))
        return true;
    if (errno == ESRCH)
        return false; // it has ended
    const child_state seen = state_of(child);
    const bool unreaped = seen == child_state::running || seen == child_state::ended;
    return unreaped && kill(child->pid, sig) == 0;
}

// With a group: through the descriptor, which finds the group even once
// somebody else has reaped the child that led it. Before Linux 6.9
// (EINVAL), without a descriptor, or where a filter refuses the call, by
// the group's number, which cannot be given to another group while any
// process of this one lives; once none lives there is nothing left to
// signal, and the number could be another group's only once the kernel
// has handed out every other free id in between. ESRCH either way: the
// child ended before it made the group, or the group has no process left:
// the child alone is signalled then. A refused kill is tried again.
bool signal_group(child_process *child, int sig)
{
    if (send_through_pidfd(*child, sig, PIDFD_SIGNAL_PROCESS_GROUP))
        return true;
    for (int tries = 0; tries < refused_call_tries && errno != ESRCH; ++tries)
        if (kill(-child->pid, sig) == 0)
            return true;
    return signal_child_alone(child, sig);
}

} // namespace

void open_pidfd(child_process *child)
{
#ifdef SYS_pidfd_open
    if (child->pidfd >= 0)
        return;
    const int saved = errno;
    const long fd = syscall(SYS_pidfd_open, child->pid, 0);
    if (fd >= 0)
        child->pidfd = static_cast<int>(fd);
    errno = saved; // ENOSYS before Linux 5.3, EMFILE: the call waits by id
#else
    (void)child;
#endif
}

void close_pidfd(child_process *child)
{
    if (child->pidfd < 0)
        return;
    const int saved = errno;
    (void)syscall(SYS_close, child->pidfd); // cannot fail for a descriptor of ours
    child->pidfd = -1;
    errno = saved;
}

child_state state_of(child_process *child)
{
    const int saved = errno;
    siginfo_t probe;
    const bool seen = wait_on(child, &probe, WEXITED | WNOHANG | WNOWAIT, false);
    const child_state result = state_from(seen, probe);
    if (result == child_state::unknown)
        ++child->refused_looks;
    errno = saved;
    return result;
}

child_state wait_for_end(child_process *child)
{
    const int saved = errno;
    siginfo_t probe;
    const bool seen = wait_on(child, &probe, WEXITED | WNOWAIT, true);
    const child_state result = state_from(seen, probe);
    if (result != child_state::unknown)
        errno = saved;
    return result;
}

bool reap(child_process *child, siginfo_t *info)
{
    for (int tries = 0; tries < refused_call_tries; ++tries) {
        if (wait_on(child, info, WEXITED, false))
            return true;
        if (errno == ECHILD)
            return false;
    }
    return false;
}

bool reap_on_pidfd(child_process *child, siginfo_t *info)
{
    if (child->pidfd < 0 || !child->pidfd_waits) {
        errno = EBADF;
        return false;
    }
    if (wait_once(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd), info, WEXITED,
                  true))
        return true;
    if (errno != ECHILD)
        note_refused_pidfd_wait(child);
    return false;
}

bool reap_if_ended(child_process *child, siginfo_t *info)
{
    if (!wait_on(child, info, WEXITED | WNOHANG, false))
        return false;
    if (info->si_pid != 0)
        return true;
    errno = 0;
    return false;
}

bool send_to_command(child_process *child, int sig)
{
    return child->own_group ? signal_group(child, sig) : signal_child_alone(child, sig);
}

bool signal_command(child_process *child, int sig)
{
    const int saved = errno;
    const bool sent = send_to_command(child, sig);
    errno = saved;
    return sent;
}

} // namespace zolt::internal
