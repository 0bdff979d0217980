// SPDX-License-Identifier: MIT
#include "job_fd.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace zolt::internal {

namespace {

// Where the kernel cannot wake the loop when the shell ends (no pid
// descriptor), the timer makes it look this often: the delay a blocking
// wait by id has at most.
constexpr long look_interval_ns = 4000000;

bool watch(int epoll, int fd, unsigned int events)
{
    if (fd < 0)
        return true;
    struct epoll_event event = {};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool make_timer(job_fd *fd)
{
    if (fd->timer >= 0)
        return true;
    fd->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd->timer < 0)
        return false;
    if (watch(fd->epoll, fd->timer, EPOLLIN))
        return true;
    const int error = errno;
    (void)syscall(SYS_close, fd->timer);
    fd->timer = -1;
    errno = error;
    return false;
}

bool dying(const time_limit &limit)
{
    return limit.current == time_limit::killed || limit.current == time_limit::killed_on_failure;
}

void close_fd(int *fd)
{
    if (*fd < 0)
        return;
    (void)syscall(SYS_close, *fd); // not a cancellation point
    *fd = -1;
}

} // namespace

bool open_job_fd(job_fd *fd, const zolt_run_options &known)
{
    if (!wants_io(known) && known.timeout_ms == 0)
        return true;
    fd->epoll = epoll_create1(EPOLL_CLOEXEC);
    return fd->epoll >= 0;
}

int job_descriptor(const job_fd &fd, const job &j)
{
    return fd.epoll >= 0 ? fd.epoll : j.process().pidfd;
}

bool watch_job(job_fd *fd, job *j)
{
    open_pidfd(&j->process());
    if (fd->epoll < 0) {
        if (j->process().pidfd >= 0)
            return true;
        // No pid descriptor to poll: the set and a ticking timer instead.
        fd->epoll = epoll_create1(EPOLL_CLOEXEC);
        if (fd->epoll < 0)
            return false;
    }
    if (!watch(fd->epoll, j->process().pidfd, EPOLLIN))
        return false;
    child_io *io = j->io();
    if (io != nullptr) {
        io->watcher = fd->epoll;
        if (!watch(fd->epoll, io->input_fd, EPOLLOUT) ||
            !watch(fd->epoll, io->output_fd, EPOLLIN) || !watch(fd->epoll, io->error_fd, EPOLLIN))
            return false;
    }
    return arm_job_timer(fd, j);
}

bool arm_job_timer(job_fd *fd, job *j)
{
    if (fd->epoll < 0)
        return true; // the pid descriptor alone, which needs no timer
    const time_limit &limit = j->limit();
    const bool by_deadline = limit.limited && !dying(limit);
    const bool by_looks = j->process().pidfd < 0;
    if (!by_deadline && !by_looks) {
        if (fd->timer < 0)
            return true;
        const struct itimerspec off = {};
        return timerfd_settime(fd->timer, 0, &off, nullptr) == 0;
    }
    if (!make_timer(fd))
        return false;
    struct itimerspec when = {};
    int flags = 0;
    if (by_looks) {
        when.it_value.tv_nsec = look_interval_ns;
        when.it_interval.tv_nsec = look_interval_ns;
    } else {
        when.it_value = limit.deadline;
        flags = TFD_TIMER_ABSTIME;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1; // passed already: fire at once, not never
    }
    return timerfd_settime(fd->timer, flags, &when, nullptr) == 0;
}

void close_job_fd(job_fd *fd, job *j)
{
    const int saved = errno;
    close_fd(&fd->timer);
    close_fd(&fd->epoll);
    close_pidfd(&j->process());
    errno = saved;
}

} // namespace zolt::internal
