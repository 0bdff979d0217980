// SPDX-License-Identifier: MIT
#include "child_io.h"

#include "child_process.h"
#include "signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zolt::internal {

namespace {

constexpr int read_end = 0;
constexpr int write_end = 1;

// Not a cancellation point, unlike close(2) in the C library.
void close_end(int *fd)
{
    if (*fd < 0)
        return;
    const int saved = errno;
    (void)syscall(SYS_close, *fd);
    errno = saved;
    *fd = -1;
}

// A pipe whose two ends close on exec, with the library's end (`ours`)
// non-blocking: the shell's end must block, as a program reading or
// writing its standard streams expects.
bool make_pipe(int ends[2], int ours)
{
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    if (fcntl(ends[ours], F_SETFL, O_NONBLOCK) == 0)
        return true;
    const int error = errno;
    close_end(&ends[0]);
    close_end(&ends[1]);
    errno = error;
    return false;
}

// One of the library's ends, which an event loop's epoll set may hold: a
// registration outlives the close while a copy of the descriptor lives
// (a child the caller forked and has not exec'd yet), and would keep the
// set ready for an end that is no longer ours.
void close_library_end(const child_io *io, int *fd)
{
    if (io->watcher >= 0 && *fd >= 0)
        (void)epoll_ctl(io->watcher, EPOLL_CTL_DEL, *fd, nullptr);
    close_end(fd);
}

bool fail(child_io *io, int error)
{
    io->failure = error;
    errno = error;
    return false;
}

// A ready pipe may hold more than one read takes (the ring's free span
// can be half the buffer): reads follow while each fills what it asked
// for, a few at most, so that a fast writer costs fewer polls and a
// writer that never stops cannot hold the wait from its deadline.
constexpr int reads_per_wake = 4;

// Reads into a capture: false only for a failure other than "nothing to
// read yet" or a signal.
bool read_output(child_io *io, capture *c, int *fd)
{
    for (int i = 0; i < reads_per_wake; ++i) {
        bool filled = false;
        const long got = read_into(c, *fd, &filled);
        if (got > 0 && filled)
            continue;
        if (got > 0)
            return true;
        if (got == 0) {
            close_library_end(io, fd); // every writer has closed it
            return true;
        }
        if (errno == EAGAIN || errno == EINTR)
            return true;
        return fail(io, errno);
    }
    return true;
}

// Whether sig is pending for this thread itself, not only for the whole
// process: sigpending(2) gives the two together, and the kernel drops a
// thread-directed SIGPIPE only where the thread has one already. Read from
// the thread's SigPnd line; where that cannot be read, true, which leaves
// a SIGPIPE of ours pending rather than take the caller's. Only a caller
// that blocks SIGPIPE with one pending pays for this.
bool pending_for_this_thread(int sig)
{
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/status", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return true;
    char text[4096];
    long got = 0;
    for (long n = 1; n > 0 && got<static_cast<long>(sizeof text) - 1; got += n> 0 ? n : 0)
        n = syscall(SYS_read, fd, text + got, sizeof text - 1 - static_cast<size_t>(got));
    (void)syscall(SYS_close, fd);
    text[got] = '\0';
    const char *line = strstr(text, "\nSigPnd:\t");
    if (line == nullptr)
        return true;
    unsigned long long bits = 0;
    for (const char *c = line + 9; *c != '\n' && *c != '\0'; ++c) {
        const int digit = *c >= 'a' ? *c - 'a' + 10 : *c - '0';
        bits = bits << 4 | static_cast<unsigned long long>(digit & 0xf);
    }
    return (bits >> (sig - 1) & 1) != 0;
}

// A write to a pipe whose reader has gone raises SIGPIPE in the writing
// thread. Blocked, it stays pending on this thread, where it is taken
// back at once unless one was pending already, so that none of ours
// reaches the caller, nor any other thread (the kernel directs it to the
// writer). The raw calls: write(2) and sigtimedwait(2) are cancellation
// points in the C library.
// Takes back the SIGPIPE our write raised, pending on this thread. A
// refused take is tried again, then through a signalfd, which reads the
// same pending signal; false if every way was refused.
bool take_back_sigpipe(const sigset_t &pipe_only)
{
    const struct timespec now = {0, 0};
    for (int tries = 0; tries < refused_call_tries; ++tries) {
        if (syscall(SYS_rt_sigtimedwait, &pipe_only, nullptr, &now, kernel_sigset_bytes) == SIGPIPE)
            return true;
        if (errno == EAGAIN)
            return true; // none was raised: SIGPIPE is ignored
    }
    const int taker = static_cast<int>(
        syscall(SYS_signalfd4, -1, &pipe_only, kernel_sigset_bytes, SFD_CLOEXEC | SFD_NONBLOCK));
    if (taker < 0)
        return false;
    struct signalfd_siginfo taken;
    const bool took =
        syscall(SYS_read, taker, &taken, sizeof taken) == static_cast<long>(sizeof taken) ||
        errno == EAGAIN;
    (void)syscall(SYS_close, taker);
    return took;
}

// A write to a pipe whose reader has gone raises SIGPIPE in the writing
// thread. Blocked, it stays pending on this thread, where it is taken
// back at once unless one was pending there already, so that none of ours
// reaches the caller, nor any other thread (the kernel directs it to the
// writer). Where SIGPIPE cannot be blocked the call does not write at
// all (false, errno set), and where ours cannot be taken back SIGPIPE
// stays blocked in this thread, pending, rather than kill the process.
// The raw calls: write(2) and sigtimedwait(2) are cancellation points in
// the C library.
bool write_without_sigpipe(int fd, const void *bytes, size_t n, long *wrote)
{
    sigset_t pipe_only;
    sigset_t caller;
    (void)sigemptyset(&pipe_only);
    (void)sigaddset(&pipe_only, SIGPIPE);
    int refused = 0;
    for (int tries = 0; tries < refused_call_tries; ++tries)
        if ((refused = pthread_sigmask(SIG_BLOCK, &pipe_only, &caller)) == 0)
            break;
    if (refused != 0) {
        errno = refused;
        return false;
    }
    bool pending_before = false;
    if (sigismember(&caller, SIGPIPE) == 1) {
        sigset_t pending;
        // A look that is refused counts as one pending: ours then stays
        // pending beside it, rather than take the caller's.
        pending_before = sigpending(&pending) != 0 ||
                         (sigismember(&pending, SIGPIPE) == 1 && pending_for_this_thread(SIGPIPE));
    }
    *wrote = syscall(SYS_write, fd, bytes, n);
    const int error = errno;
    bool restore = true;
    if (*wrote < 0 && error == EPIPE && !pending_before)
        restore = take_back_sigpipe(pipe_only);
    if (restore)
        (void)pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    errno = error;
    return true;
}

// Writes what the pipe takes of the input; the end closes once all of it
// is written, which gives the command end-of-file, or once the command
// closed its input, which is its right and no error.
bool write_input(child_io *io)
{
    if (io->input_fd < 0)
        return true;
    while (io->input_left > 0) {
        long wrote = 0;
        if (!write_without_sigpipe(io->input_fd, io->input, io->input_left, &wrote))
            return fail(io, errno);
        if (wrote > 0) {
            io->input += wrote;
            io->input_left -= static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && errno == EAGAIN)
            return true;
        if (wrote < 0 && errno != EPIPE)
            return fail(io, errno);
        break; // EPIPE: the command will read no more
    }
    close_library_end(io, &io->input_fd);
    return true;
}

bool ready(const struct pollfd &entry)
{
    return entry.fd >= 0 && entry.revents != 0;
}

// A descriptor that another thread of the caller closed under us is no
// longer ours to read or write.
bool invalid(const struct pollfd &entry)
{
    return entry.fd >= 0 && (entry.revents & POLLNVAL) != 0;
}

// What the pipe holds now, taken in as few reads as the buffer allows.
bool take_what_is_held(child_io *io, capture *c,
                       int *fd) // NOLINT(readability-non-const-parameter): read_output may close it
{
    if (*fd < 0)
        return true;
    int held = 0;
    if (ioctl(*fd, FIONREAD, &held) != 0)
        return fail(io, errno);
    long left = held;
    while (left > 0 && *fd >= 0) {
        bool filled = false;
        const long got = read_into(c, *fd, &filled);
        if (got <= 0)
            return got == 0 || errno == EAGAIN || errno == EINTR || fail(io, errno);
        left -= got;
    }
    return true;
}

} // namespace

bool wants_io(const zolt_run_options &options)
{
    return options.input != nullptr || options.standard_output != nullptr ||
           options.standard_error != nullptr;
}

bool open_child_io(child_io *io, const zolt_run_options &options)
{
    const int saved = errno;
    int ends[2];
    if (options.input != nullptr) {
        if (!make_pipe(ends, write_end))
            return false;
        io->input_fd = ends[write_end];
        io->shell_ends[0] = ends[read_end];
        io->input = static_cast<const char *>(options.input);
        io->input_left = options.input_size;
        if (io->input_left == 0)
            close_end(&io->input_fd); // end-of-file at the shell's first read
    }
    if (options.standard_output != nullptr) {
        if (!make_pipe(ends, read_end)) {
            close_child_io(io);
            return false;
        }
        io->output_fd = ends[read_end];
        io->shell_ends[1] = ends[write_end];
        io->output = start_capture(options.standard_output);
    }
    if (options.standard_error == options.standard_output) {
        io->shell_ends[2] = io->shell_ends[1]; // one stream, as 2>&1
    } else if (options.standard_error != nullptr) {
        if (!make_pipe(ends, read_end)) {
            close_child_io(io);
            return false;
        }
        io->error_fd = ends[read_end];
        io->shell_ends[2] = ends[write_end];
        io->error = start_capture(options.standard_error);
    }
    errno = saved;
    return true;
}

void close_shell_ends(child_io *io)
{
    if (io->shell_ends[2] == io->shell_ends[1])
        io->shell_ends[2] = -1;
    for (int &end : io->shell_ends)
        close_end(&end);
}

void fill_poll_set(const child_io &io, struct pollfd set[3])
{
    set[0] = {io.input_fd, POLLOUT, 0};
    set[1] = {io.output_fd, POLLIN, 0};
    set[2] = {io.error_fd, POLLIN, 0};
}

bool serve(child_io *io, const struct pollfd set[3])
{
    for (int i = 0; i < 3; ++i)
        if (invalid(set[i]))
            return fail(io, EBADF);
    if (ready(set[1]) && !read_output(io, &io->output, &io->output_fd))
        return false;
    if (ready(set[2]) && !read_output(io, &io->error, &io->error_fd))
        return false;
    // POLLERR: the command closed its input; the write says so.
    return !ready(set[0]) || write_input(io);
}

bool serve_without_poll(child_io *io)
{
    if (io->output_fd >= 0 && !read_output(io, &io->output, &io->output_fd))
        return false;
    if (io->error_fd >= 0 && !read_output(io, &io->error, &io->error_fd))
        return false;
    return write_input(io);
}

bool drain(child_io *io)
{
    return take_what_is_held(io, &io->output, &io->output_fd) &&
           take_what_is_held(io, &io->error, &io->error_fd);
}

void close_child_io(child_io *io)
{
    close_shell_ends(io);
    close_library_end(io, &io->input_fd);
    close_library_end(io, &io->output_fd);
    close_library_end(io, &io->error_fd);
    finish_capture(&io->output);
    finish_capture(&io->error);
}

} // namespace zolt::internal
