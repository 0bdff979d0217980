// SPDX-License-Identifier: MIT
// The child of one call, from its creation to the exec of the shell.
//
// It is made in the fastest way this process allows: clone3, then clone,
// both sharing our memory until the child execs, then a copy of the
// process. What one call learns about the process (clone3 refused, memory
// not really shared) every later call knows.
#include "child.h"

#include "child_code.h"
#include "child_stack.h"
#include "clone3.h"
#include "sanitizers.h"
#include "signals.h"
#include "zolt.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zolt::internal {

namespace {

// Whether the memory-sharing primitives really share memory in this
// process. Emulators (qemu in user mode, valgrind) accept them but make a
// copy of the process, and a child's failure recorded in its private copy
// of the hand-over would be lost. Until a child has told us, the hand-over
// lives in memory that survives a copy, and the child also marks a word
// that only a child sharing our memory can reach; the first call that
// learns the answer settles it for the process.
enum memory_sharing : int { sharing_unknown = 0, sharing_real, sharing_copied };
int sharing_state = sharing_unknown; // memory_sharing, accessed atomically

// Whether clone3 with our flags works here; learned once per process.
int clone3_refused = 0; // accessed atomically

// True when a way of making the child was refused for what it is (no such
// call: an old kernel or this build; a flag it does not know; a seccomp
// filter; an emulator; a structure of another size), so that a slower way
// may still work. EAGAIN and ENOMEM would hit every way alike.
bool refused(int error)
{
    return error == ENOSYS || error == EINVAL || error == EPERM || error == E2BIG;
}

size_t page_size()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

// clone with CLONE_VM: no page tables are copied, so the cost does not
// grow with the caller's size and strict overcommit has nothing to refuse.
// CLONE_VFORK: this thread sleeps until the child execs or exits, so the
// child can use the hand-over without racing us. The child starts with
// the caller's handlers still installed.
//
// ThreadSanitizer intercepts clone and treats every child as a fork: with
// CLONE_VM its bookkeeping in the child rewrites the parent's (it then
// refuses to start threads, and its signal and descriptor tables would
// follow the child's changes). A TSan build therefore makes every child
// by copy, which TSan follows correctly.
pid_t clone_sharing_memory(int (*entry)(void *), void *arg, void *stack_low)
{
#if defined(ZOLT_UNDER_TSAN)
    (void)entry;
    (void)arg;
    (void)stack_low;
    errno = ENOSYS;
    return -1;
#else
#if defined(__hppa__)
    // The one Linux architecture whose stacks grow upwards: clone wants
    // the end the child starts at, which is the low one there.
    void *start = stack_low;
#else
    void *start = static_cast<char *>(stack_low) + child_stack::usable_bytes;
#endif
    return clone(entry, start, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
#endif
}

// A copy of the process. _Fork (glibc 2.34) runs no atfork handlers and
// takes no lock of the C library, so it is async-signal-safe and cannot
// deadlock against another thread; fork (musl, older glibc, and under
// TSan, which must see it) runs the program's atfork handlers.
pid_t copy_process()
{
#if defined(ZOLT_UNDER_TSAN)
    return fork();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return _Fork();
#else
    return fork();
#endif
}

// Descriptors above 2, closed in the child. close_range (Linux 5.9) does
// it in one call; where it is refused, /proc/self/fd lists what is open;
// where that cannot be read either, every number below the descriptor
// limit is closed, which misses only a descriptor opened before the
// limit was lowered below it.
ZOLT_CHILD_CODE bool close_listed_descriptors(int keep)
{
    const int dir = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return false;
    // linux_dirent64: inode, offset, record length, type, name.
    alignas(8) char entries[1024];
    for (;;) {
        const long bytes = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (bytes <= 0) {
            (void)close(dir);
            return bytes == 0;
        }
        for (long at = 0; at < bytes;) {
            unsigned short length = 0;
            memcpy(&length, entries + at + 16, sizeof length);
            const char *name = entries + at + 19;
            int fd = 0;
            bool number = *name != '\0';
            for (const char *c = name; *c != '\0'; ++c) {
                if (*c < '0' || *c > '9') {
                    number = false;
                    break;
                }
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd > 2 && fd != dir && fd != keep)
                (void)close(fd); // closing shifts no later entry
            at += length;
        }
    }
}

// `keep`, if above 2, stays open: the parent's watch for the exec.
ZOLT_CHILD_CODE bool close_descriptors_above_2(int keep)
{
#ifdef SYS_close_range
    if (keep <= 2 && syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return true;
    const auto kept = static_cast<unsigned int>(keep);
    if (keep > 2 && (kept == 3 || syscall(SYS_close_range, 3U, kept - 1, 0U) == 0) &&
        syscall(SYS_close_range, kept + 1, ~0U, 0U) == 0)
        return true;
        // ENOSYS before Linux 5.9 or from a filter; EPERM from a filter.
#endif
    if (close_listed_descriptors(keep))
        return true;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t end = limit.rlim_cur > (rlim_t{1} << 20) ? (rlim_t{1} << 20) : limit.rlim_cur;
    for (rlim_t fd = 3; fd < end; ++fd)
        if (static_cast<int>(fd) != keep)
            (void)close(static_cast<int>(fd)); // EBADF for most: not open
    return true;
}

// The store goes through the pointer, which clang-tidy does not see.
// NOLINTNEXTLINE(readability-non-const-parameter)
ZOLT_CHILD_CODE void enter_step(int *step, child_step next)
{
    __atomic_store_n(step, static_cast<int>(next), __ATOMIC_RELAXED);
}

} // namespace

// The child records the failure of the step it is in, and ends.
[[noreturn]] ZOLT_CHILD_CODE void child::fail_child(hand_over *h)
{
    __atomic_store_n(&h->error, errno, __ATOMIC_RELAXED);
    __atomic_store_n(&h->failed, 1, __ATOMIC_RELEASE);
    _exit(0);
}

// Runs in the new child, with every signal blocked, on its own stack while
// it may still share the caller's memory: only async-signal-safe calls,
// and no cancellation point can act because the parent disabled
// cancellation in the thread descriptor the child shares. The parent
// reports a failed step, because the child's standard error is the null
// device by then, and because a printf-style reporter is not
// async-signal-safe.
[[noreturn]] ZOLT_CHILD_CODE void child::do_child(hand_over *h)
{
    const child_spec &spec = h->spec;
    enter_step(&h->step, step_signals);
    // First: no handler of the caller may run here, and only then may
    // signals be let through again. SIGHUP is ignored before that, so it
    // cannot end the child first.
    if (h->handlers_reset == 0)
        reset_caught_signals();
    (void)signal(SIGHUP, SIG_IGN); // survives execve; the shell inherits it
    // Refused twice (a seccomp filter), the shell starts with every signal
    // blocked but SIGKILL and SIGSTOP; there is no third way to unblock.
    (void)restore_signal_mask(&h->mask);

    if ((spec.flags & ZOLT_RUN_NEW_GROUP) != 0) {
        enter_step(&h->step, step_group);
        if (setpgid(0, 0) != 0)
            fail_child(h);
    }

    if (spec.streams[0] < 0 && spec.streams[1] < 0 && spec.streams[2] < 0)
        set_up_quiet_streams(h);
    else
        set_up_streams(h);

    if ((spec.flags & ZOLT_RUN_CLOSE_FDS) != 0) {
        enter_step(&h->step, step_close_fds);
        if (!close_descriptors_above_2(h->exec_watch))
            fail_child(h);
    }
    if (spec.directory != nullptr) {
        enter_step(&h->step, step_chdir);
        if (chdir(spec.directory) != 0)
            fail_child(h);
    }

    enter_step(&h->step, step_exec);
    // execve takes the strings as char *const[] and never writes them.
    const char *argv[] = {"sh", "-c", "--", spec.command, nullptr};
    if (!spec.end_of_options) {
        argv[2] = spec.command;
        argv[3] = nullptr;
    }
    execve("/bin/sh", const_cast<char *const *>(argv),
           spec.environment != nullptr ? spec.environment : environ);
    fail_child(h);
}

// A call that gives a descriptor gave `want`, or the step fails: with its
// errno, or EBADF where it succeeded with another number (errno then
// holds whatever an earlier call left in it).
ZOLT_CHILD_CODE void child::expect_descriptor(hand_over *h, int got, int want)
{
    if (got == want)
        return;
    if (got >= 0)
        errno = EBADF;
    fail_child(h);
}

// All three standard streams on the null device.
ZOLT_CHILD_CODE void child::set_up_quiet_streams(hand_over *h)
{
    enter_step(&h->step, step_open_null);
    for (int tmp_fd = 0; tmp_fd < 3; ++tmp_fd)
        (void)close(tmp_fd); // EBADF for a descriptor the caller had closed
    // With 0 to 2 closed, the null device must come back as descriptor 0;
    // anything else means the lowest slot was not free (or open failed).
    expect_descriptor(h, open("/dev/null", O_RDWR), 0);
    enter_step(&h->step, step_dup);
    // Two calls in turn: the second only if the first gave 1.
    expect_descriptor(h, dup(0), 1);
    expect_descriptor(h, dup(0), 2);
}

// Some streams on pipes of the call's, the rest on the null device. Every
// source closes on exec, so only the copies on 0 to 2 reach the shell.
// A source that is itself below 3 (the caller had closed one of its
// standard descriptors) would be overwritten by an earlier dup2, so each
// such source moves above 2 first; dup2 then never copies a descriptor
// onto itself, which would keep its close-on-exec flag.
ZOLT_CHILD_CODE void child::set_up_streams(hand_over *h)
{
    int source[3] = {h->spec.streams[0], h->spec.streams[1], h->spec.streams[2]};
    if (source[0] < 0 || source[1] < 0 || source[2] < 0) {
        enter_step(&h->step, step_open_null);
        const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0)
            fail_child(h);
        for (int &fd : source)
            if (fd < 0)
                fd = null_fd; // cppcheck-suppress useStlAlgorithm ; no C++ library here
    }
    enter_step(&h->step, step_dup);
    for (int i = 0; i < 3; ++i) {
        if (source[i] > 2)
            continue;
        const int low = source[i];
        const int moved = fcntl(low, F_DUPFD_CLOEXEC, 3);
        if (moved < 0)
            fail_child(h);
        for (int &fd : source)
            if (fd == low)
                fd = moved; // cppcheck-suppress useStlAlgorithm ; no C++ library here
    }
    for (int i = 0; i < 3; ++i)
        expect_descriptor(h, dup2(source[i], i), i);
}

// Where a memory-sharing child begins, on its own stack. It first answers
// the sharing probe, if one is asked.
ZOLT_CHILD_CODE int child::child_entry(void *arg)
{
    auto *h = static_cast<hand_over *>(arg);
    if (h->private_marker != nullptr) {
        __atomic_store_n(&h->probe_answered, 1, __ATOMIC_RELAXED);
        __atomic_store_n(h->private_marker, 1, __ATOMIC_RELAXED);
    }
    do_child(h);
}

child::child(const child_spec &spec) noexcept
    : in_frame_{spec, {}, 0, step_start, 0, 0, 0, nullptr, -1}
{
}

void child::set_streams(const int streams[3]) noexcept
{
    for (int i = 0; i < 3; ++i)
        in_frame_.spec.streams[i] = streams[i];
}

bool child::start() noexcept
{
    if (!place_hand_over())
        return false;
    int cancel_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    sigset_t caller_mask;
    bool made = false;
    if (block_all_signals(&caller_mask)) {
        if ((hand_over_->spec.flags & ZOLT_RUN_CLEAR_MASK) != 0)
            (void)sigemptyset(&hand_over_->mask);
        else
            memcpy(&hand_over_->mask, &caller_mask, sizeof caller_mask);
        made = create();
        const int saved = errno;
        // Refused in both forms, the thread keeps every signal blocked:
        // there is no third way to change a mask, and no warning for it.
        (void)restore_signal_mask(&caller_mask);
        errno = saved;
    }
    const int saved = errno;
    (void)pthread_setcancelstate(cancel_state, nullptr);
    errno = saved;
    return made;
}

bool child::failed_in_set_up() const noexcept
{
    return __atomic_load_n(&hand_over_->failed, __ATOMIC_ACQUIRE) != 0;
}

child_outcome child::finish() noexcept
{
    const hand_over &h = *hand_over_;
    if (h.private_marker != nullptr && __atomic_load_n(&h.probe_answered, __ATOMIC_RELAXED) != 0)
        __atomic_store_n(&sharing_state, private_marker_ != 0 ? sharing_real : sharing_copied,
                         __ATOMIC_RELAXED);
    // else: not probing, or the child died before it could tell
    const child_outcome outcome{__atomic_load_n(&h.step, __ATOMIC_RELAXED),
                                __atomic_load_n(&h.failed, __ATOMIC_ACQUIRE) != 0,
                                __atomic_load_n(&h.error, __ATOMIC_RELAXED)};
    release();
    return outcome;
}

void child::release() noexcept
{
    if (page_ == nullptr)
        return;
    hand_over_ = &in_frame_;
    // Cannot fail for a mapping we made in a way the caller could act on.
    const int saved = errno;
    (void)munmap(page_, page_size());
    errno = saved;
    page_ = nullptr;
}

// In this frame once memory is known to be shared, in a shared page
// otherwise. False with errno set if no page can be had.
bool child::place_hand_over() noexcept
{
    const int sharing = __atomic_load_n(&sharing_state, __ATOMIC_RELAXED);
    if (sharing == sharing_real)
        return true;
    if (!move_hand_over_to_page())
        return false;
    if (sharing == sharing_unknown) {
        private_marker_ = 0;
        hand_over_->private_marker = &private_marker_;
    }
    return true;
}

// MAP_SHARED, so that the writes of a child made by copy (or by an
// emulator that copies) reach us.
bool child::move_hand_over_to_page() noexcept
{
    if (page_ != nullptr)
        return true;
    void *page =
        mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return false; // ENOMEM, EAGAIN
    static_assert(sizeof(hand_over) <= 4096);
    page_ = page;
    hand_over_ = static_cast<hand_over *>(page);
    *hand_over_ = in_frame_;
    return true;
}

// Each way in turn, from the fastest this process has not seen refused.
// Returns false with errno set if no child could be made.
bool child::create() noexcept
{
    {
        const child_stack stack;
        if (!stack.valid())
            return false;
        if (__atomic_load_n(&clone3_refused, __ATOMIC_RELAXED) == 0) {
            process_.pid = by_clone3(stack.low());
            if (process_.pid != -1)
                return true;
            if (!refused(errno))
                return false;
            __atomic_store_n(&clone3_refused, 1, __ATOMIC_RELAXED);
        }
        process_.pid = by_clone(stack.low());
        if (process_.pid != -1)
            return true;
        if (!refused(errno))
            return false;
    } // the stack goes back: a copy runs on one of its own
    return by_copy();
}

// The kernel resets the caller's handlers in the child, and returns a pid
// descriptor unless none can be had (the descriptor limit is reached).
pid_t child::by_clone3(void *stack_low) noexcept
{
    hand_over_->handlers_reset = 1;
    process_.own_group = (hand_over_->spec.flags & ZOLT_RUN_NEW_GROUP) != 0;
    pid_t pid = clone3_sharing_memory(child_entry, hand_over_, stack_low, child_stack::usable_bytes,
                                      &process_.pidfd);
    if (pid == -1 && (errno == EMFILE || errno == ENFILE))
        pid = clone3_sharing_memory(child_entry, hand_over_, stack_low, child_stack::usable_bytes,
                                    nullptr);
    return pid;
}

// The child resets the caller's handlers itself.
pid_t child::by_clone(void *stack_low) noexcept
{
    hand_over_->handlers_reset = 0;
    process_.own_group = (hand_over_->spec.flags & ZOLT_RUN_NEW_GROUP) != 0;
    return clone_sharing_memory(child_entry, hand_over_, stack_low);
}

// A copy has memory of its own: the hand-over must be in the shared page,
// and there is nothing to learn about sharing from it. Its handlers are
// the caller's until it resets them. The parent runs on at once, so it
// puts the child in its group too: whichever of the two comes first makes
// the group, before anyone signals it (after the exec the parent's call
// fails with EACCES, harmlessly).
bool child::by_copy() noexcept
{
    if (!move_hand_over_to_page())
        return false;
    hand_over_->private_marker = nullptr;
    hand_over_->handlers_reset = 0;
    // The exec closes the child's copy of this pipe's write end (or its
    // end does): end-of-file tells the parent the set-up is over.
    int exec_seen[2] = {-1, -1};
    if (hand_over_->spec.wait_for_exec && pipe2(exec_seen, O_CLOEXEC) != 0)
        return false; // EMFILE, ENFILE
    hand_over_->exec_watch = exec_seen[1];
    process_.pid = copy_process();
    if (process_.pid == 0)
        do_child(hand_over_);
    if (exec_seen[1] >= 0) {
        const int saved = errno;
        (void)syscall(SYS_close, exec_seen[1]);
        char byte = 0;
        while (process_.pid != -1 && syscall(SYS_read, exec_seen[0], &byte, 1) < 0 &&
               errno == EINTR)
            ; // any other failure: the child is past its set-up or gone
        (void)syscall(SYS_close, exec_seen[0]);
        errno = saved;
    }
    if (process_.pid == -1)
        return false;
    process_.own_group = (hand_over_->spec.flags & ZOLT_RUN_NEW_GROUP) != 0;
    if (process_.own_group) {
        const int saved = errno;
        (void)setpgid(process_.pid, process_.pid);
        errno = saved;
    }
    return true;
}

} // namespace zolt::internal
