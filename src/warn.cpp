// SPDX-License-Identifier: MIT
// The library's default warning reporter. It sits alone in its own object
// file so that a program that defines zolt_warn itself takes its place:
// the dynamic linker prefers the program's definition, and a static link
// never pulls this object in.
#include "zolt.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>


namespace {

// A line longer than this is cut, but still ends in a newline. Pipes
// write up to PIPE_BUF (4096 on Linux) bytes atomically, so a line of
// this size never interleaves with another writer's.
constexpr size_t line_max = 1024;

// glibc and musl both declare it in <errno.h> (a GNU extension, which
// g++ enables).
const char *program_name()
{
    return program_invocation_short_name;
}

// Builds "prog: text\n" in buf and returns its length.
ZOLT_PRINTF_LIKE(3, 0)
size_t format_line(char *buf, int caller_errno, const char *format, va_list args)
{
    const char *name = program_name();
    int used = snprintf(buf, line_max, "%s: ", name != nullptr ? name : "zolt");
    if (used < 0 || static_cast<size_t>(used) >= line_max - 1)
        used = 0;
    errno = caller_errno; // what "%m" describes
    const int text = vsnprintf(buf + used, line_max - 1 - static_cast<size_t>(used), format, args);
    size_t length = static_cast<size_t>(used);
    if (text > 0) {
        const size_t room = line_max - 2 - length; // vsnprintf cut it to fit
        length += static_cast<size_t>(text) < room ? static_cast<size_t>(text) : room;
    }
    buf[length++] = '\n';
    return length;
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would kill
// a program that only wanted to warn. Block it in this thread, and if the
// write raised it, take it back before the mask is restored, unless one
// was pending already (then it is the program's, and stays).
void write_quietly(const char *buf, size_t length)
{
    sigset_t pipe_only;
    sigset_t old_mask;
    (void)sigemptyset(&pipe_only);
    (void)sigaddset(&pipe_only, SIGPIPE);
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) == 0;

    sigset_t pending;
    const bool was_pending =
        masked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

    // One write(2): the line reaches a pipe or terminal whole. It is
    // repeated only when a handler interrupted it before anything was
    // written; the rest of a short write, or a failure (EBADF with standard
    // error closed, EPIPE, EIO), is dropped: there is nobody left to tell.
    ssize_t written;
    do {
        written = write(STDERR_FILENO, buf, length);
    } while (written == -1 && errno == EINTR);

    if (masked) {
        if (written == -1 && errno == EPIPE && !was_pending) {
            const struct timespec no_wait = {0, 0};
            (void)sigtimedwait(&pipe_only, nullptr, &no_wait);
        }
        (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
}

} // namespace

extern "C" void zolt_warn(const char *format, ...)
{
    // "%m" must describe the caller's errno, and the caller must find its
    // errno unchanged afterwards.
    const int saved = errno;
    char buf[line_max];
    va_list args;
    va_start(args, format);
    const size_t length = format_line(buf, saved, format, args);
    va_end(args);
    write_quietly(buf, length);
    errno = saved;
}
