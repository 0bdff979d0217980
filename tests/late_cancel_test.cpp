// SPDX-License-Identifier: MIT
// A cancellation that lands after the call has reaped its child. This
// program interposes waitid and syscall: once armed, the first wait that reaps a child
// requests the cancellation of its own thread as it returns, which is the
// latest moment the request can arrive while the call still has work to do
// (a warning to write, a page to unmap). Warnings go through the library's
// own reporter, whose write(2) is a cancellation point.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::atomic<bool> cancel_after_reap{false};

} // namespace

namespace {

using waitid_fn = int (*)(idtype_t, id_t, siginfo_t *, int);
using syscall_fn = long (*)(long, ...);
waitid_fn next_waitid = nullptr;
syscall_fn next_syscall = nullptr;

// Resolved before main: syscall is also called in the child that shares
// our memory, where the dynamic linker must not run.
__attribute__((constructor)) void resolve_next()
{
    next_waitid = reinterpret_cast<waitid_fn>(dlsym(RTLD_NEXT, "waitid"));
    next_syscall = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
}

void cancel_if_reaped(long result, int options)
{
    const bool reaped = result == 0 && (options & (WNOWAIT | WNOHANG)) == 0;
    if (reaped && cancel_after_reap.exchange(false))
        (void)pthread_cancel(pthread_self());
}

} // namespace

// The library waits through the C library's waitid while the wait is a
// cancellation point, and through the raw system call after it.
extern "C" int waitid(idtype_t idtype, id_t id, siginfo_t *info, int options)
{
    const int result = next_waitid(idtype, id, info, options);
    cancel_if_reaped(result, options);
    return result;
}

extern "C" long syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    // A braced list is evaluated in order.
    const long a[6] = {va_arg(args, long), va_arg(args, long), va_arg(args, long),
                       va_arg(args, long), va_arg(args, long), va_arg(args, long)};
    va_end(args);
    const long result = next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == SYS_waitid)
        cancel_if_reaped(result, static_cast<int>(a[3]));
    return result;
}

namespace {

// Shared anonymous mappings of this process: the library's hand-over page
// is one.
int shared_mappings()
{
    std::istringstream in(zt::read_file("/proc/self/maps"));
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(" rw-s ") != std::string::npos &&
            line.find("/dev/zero (deleted)") != std::string::npos)
            ++count;
    return count;
}

class CancelAfterTheReap : public ::testing::TestWithParam<zt::creation_path> {};

// The process's first call, on every path, keeps the child's report in a
// shared page; a child that fails leaves a warning to write.
TEST_P(CancelAfterTheReap, StillWarnsAndUnmapsTheSharedPage)
{
    const zt::creation_path path = GetParam();
    ZT_ISOLATED([path] {
        zt::take_path(path);
        int err[2];
        ZT_CHECK(pipe2(err, O_CLOEXEC | O_NONBLOCK) == 0);
        ZT_CHECK(dup2(err[1], STDERR_FILENO) == STDERR_FILENO);
        const int pages_before = shared_mappings();

        static const std::string too_long(200000, ':');
        pthread_t thread;
        auto body = [](void *) -> void * {
            cancel_after_reap = true;
            shell_cmd(const_cast<char *>(too_long.c_str()));
            pthread_testcancel(); // the request acts here at the latest
            return nullptr;
        };
        ZT_CHECK(pthread_create(&thread, nullptr, body, nullptr) == 0);
        void *result = nullptr;
        ZT_CHECK(pthread_join(thread, &result) == 0);
        ZT_CHECK(!cancel_after_reap); // the interposer saw the reaping wait
        ZT_CHECK(result == PTHREAD_CANCELED);

        // One line, "program: text".
        const std::string text = zt::read_to_end(err[0]);
        const auto name_end = text.find(": ");
        ZT_CHECK_EQ(name_end == std::string::npos ? text : text.substr(name_end + 2),
                    std::string("execl /bin/sh: Argument list too long\n"));
        ZT_CHECK_EQ(shared_mappings(), pages_before);
        ZT_CHECK(zt::no_children_left());
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, CancelAfterTheReap, zt::every_path(), zt::path_param_name);

} // namespace
