#include "zolt.h"

#include "signal_state.h"
#include "spawn.h"

// C headers only: the library's objects need the C library and nothing of
// the C++ runtime, and build against any C library's headers.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZOLT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOLT_UNDER_ASAN 1
#endif
#endif
#if defined(ZOLT_UNDER_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using zolt::detail::child_region;

// The step of the child's set-up that failed, as handed to the parent.
enum failed_step : int { step_none = 0, step_open_null, step_dup, step_exec };

// What the child needs and what it hands back. It lives in the shared
// block of the child's region, so the child touches no memory of the
// caller's frames, and the parent reads the result through a pointer into
// a mapping the compiler knows nothing about.
struct child_block {
    char *command;
    sigset_t caller_mask;
    int step;  // failed_step; written by the child, atomically
    int error; // the child's errno at the failed step
    // While we learn whether memory is really shared (see create_child):
    // the child sets `started` here, in the block, which survives a copy,
    // and *private_marker, in memory that only a sharing child can reach.
    int started;
    int *private_marker;
};
static_assert(sizeof(child_block) <= child_region::shared_bytes);

// The child records the failure and ends; the parent issues the warning,
// because a printf-style reporter is not async-signal-safe and because the
// child's standard error is the null device by now.
[[noreturn]] ZOLT_CHILD_CODE void fail_child(child_block *block, failed_step step)
{
    __atomic_store_n(&block->error, errno, __ATOMIC_RELAXED);
    __atomic_store_n(&block->step, static_cast<int>(step), __ATOMIC_RELEASE);
    _exit(0);
}

// Runs in the new child, on its own stack, while it may still share the
// caller's memory: only async-signal-safe calls, and no cancellation point
// can act because the parent disabled cancellation in the thread
// descriptor the child shares.
[[noreturn]] ZOLT_CHILD_CODE void do_child(child_block *block)
{
    if (block->private_marker != nullptr) {
        __atomic_store_n(&block->started, 1, __ATOMIC_RELAXED);
        __atomic_store_n(block->private_marker, 1, __ATOMIC_RELAXED);
    }
    // First: no handler of the caller may run here, and only then may
    // signals be let through again.
    zolt::detail::reset_caught_signals();
    (void)signal(SIGHUP, SIG_IGN); // survives execve; the shell inherits it
    zolt::detail::restore_signal_mask(&block->caller_mask);

    for (int tmp_fd = 0; tmp_fd < 3; ++tmp_fd)
        (void)close(tmp_fd); // EBADF for a descriptor the caller had closed
    // With 0 to 2 closed, the null device must come back as descriptor 0;
    // anything else means the lowest slot was not free (or open failed).
    if (open("/dev/null", O_RDWR) != 0)
        fail_child(block, step_open_null);
    // Two calls, not one expression twice: the second only if the first
    // gave 1.
    if (dup(0) != 1 || dup(0) != 2) // NOLINT(misc-redundant-expression)
        fail_child(block, step_dup);

    execl("/bin/sh", "sh", "-c", block->command, static_cast<char *>(nullptr));
    fail_child(block, step_exec);
}

ZOLT_CHILD_CODE int child_entry(void *arg)
{
    do_child(static_cast<child_block *>(arg));
}

// Reaps exactly our child. EINTR resumes the wait; ECHILD means the caller
// ignores SIGCHLD or one of its handlers reaped the child first, and either
// way there is nothing left to wait for.
void reap_child(pid_t child_pid)
{
    for (;;) {
        const pid_t wait_pid = waitpid(child_pid, nullptr, 0);
        if (wait_pid == child_pid || (wait_pid == -1 && errno != EINTR))
            return;
    }
}

// Blocks until our child has ended, without reaping it. This is where a
// cancellation request acts: while the child is unreaped its id cannot be
// handed to another process, so the cleanup below may still signal it.
void wait_for_exit(pid_t child_pid)
{
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(child_pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
}

void warn_child_failure(const child_block *block)
{
    const int step = __atomic_load_n(&block->step, __ATOMIC_ACQUIRE);
    if (step == step_none)
        return;
    errno = __atomic_load_n(&block->error, __ATOMIC_RELAXED);
    switch (step) {
    case step_open_null:
        zolt_warn("open /dev/null: %m");
        break;
    case step_dup:
        zolt_warn("dup: %m");
        break;
    default:
        zolt_warn("execl /bin/sh: %m");
        break;
    }
}

// Runs when the thread is cancelled in wait_for_exit(). A child that has
// ended already is only reaped; one that still runs is killed first, so
// that a thread that no longer exists leaves neither a zombie nor a stray
// shell behind. WNOHANG | WNOWAIT tells the two apart without reaping.
void kill_and_reap_child(pid_t child_pid)
{
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(child_pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1)
        return; // ECHILD: somebody else reaped it; its id is no longer ours
    if (info.si_pid == 0)
        (void)kill(child_pid, SIGKILL); // still running, still our child
    reap_child(child_pid);
}

// What a cancelled call must still finish: the child, its warning, and the
// region, whose destructor a cancellation does not run (the library is
// built without exceptions, so the unwinder skips its frames).
struct pending_call {
    pid_t child_pid;
    child_region *region;
};

void finish_cancelled_call(void *arg)
{
#if defined(ZOLT_UNDER_ASAN)
    // glibc reaches this handler by a longjmp of its own, which ASan does
    // not see: the frames it skipped are still poisoned below us.
    __asan_handle_no_return();
#endif
    const auto *call = static_cast<const pending_call *>(arg);
    const int saved = errno;
    kill_and_reap_child(call->child_pid);
    warn_child_failure(static_cast<const child_block *>(call->region->shared()));
    call->region->release();
    errno = saved;
}

// Whether the memory-sharing primitive really shares memory in this
// process. Emulators (qemu in user mode, valgrind) accept it but make a
// copy of the process, and a child's failure recorded in its private copy
// of the block would be lost. Until a child has told us, the block lives
// in memory that survives a copy; the first call that learns the answer
// settles it for the process.
enum memory_sharing : int { sharing_unknown = 0, sharing_real, sharing_copied };
int sharing_state = sharing_unknown; // memory_sharing, accessed atomically

// Makes the child, sharing memory if the kernel lets us, else as a copy.
// Returns its id or -1 with errno set.
pid_t create_child(child_region &region)
{
    // Until a child has shown that it really shares our memory, the block
    // lives where a copy of the process still writes into ours.
    const int sharing = __atomic_load_n(&sharing_state, __ATOMIC_RELAXED);
    if (sharing != sharing_real && !region.share_block())
        return -1;
    auto *block = static_cast<child_block *>(region.shared());
    if (sharing == sharing_unknown) {
        block->private_marker = region.private_word();
        *block->private_marker = 0;
    }
    const pid_t child_pid =
        zolt::detail::clone_sharing_memory(child_entry, block, region.stack_top());
    if (child_pid != -1 || !zolt::detail::refused_primitive(errno))
        return child_pid;
    // A copy has memory of its own: move the hand-over block into memory
    // that stays shared across fork first (done already while learning).
    if (!region.share_block())
        return -1;
    block = static_cast<child_block *>(region.shared());
    block->private_marker = nullptr; // nothing to learn from a real fork
    const pid_t copy_pid = zolt::detail::copy_process();
    if (copy_pid == 0)
        do_child(block);
    return copy_pid;
}

// Once the child is reaped: if it started, its private marker tells
// whether it shared our memory.
void learn_sharing(const child_block *block)
{
    if (block->private_marker == nullptr || __atomic_load_n(&block->started, __ATOMIC_RELAXED) == 0)
        return; // not probing, or it died before it could tell
    const int state = *block->private_marker != 0 ? sharing_real : sharing_copied;
    __atomic_store_n(&sharing_state, state, __ATOMIC_RELAXED);
}

// Signals stay blocked and cancellation disabled only for as long as the
// child may share this thread's memory and descriptor.
pid_t start_child(child_region &region)
{
    auto *block = static_cast<child_block *>(region.shared());
    int cancel_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    zolt::detail::block_all_signals(&block->caller_mask);

    const pid_t child_pid = create_child(region);

    const int saved = errno;
    zolt::detail::restore_signal_mask(&block->caller_mask);
    (void)pthread_setcancelstate(cancel_state, nullptr);
    errno = saved;
    return child_pid;
}

// Waits for the child and reaps it. If the thread is cancelled meanwhile,
// a C cleanup handler finishes the call instead: no destructor, because the
// library must not need the C++ runtime, and not every C library unwinds a
// cancelled thread.
void wait_for_child(pid_t child_pid, child_region &region)
{
    pending_call call{child_pid, &region};
    pthread_cleanup_push(finish_cancelled_call, &call);
    wait_for_exit(child_pid); // the cancellation point
    pthread_cleanup_pop(0);
    // The child has ended; reaping it must not be cut short.
    int cancel_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    reap_child(child_pid);
    (void)pthread_setcancelstate(cancel_state, nullptr);
}

} // namespace

// The parameter is not const only because the interface has always been
// declared so; the string is never written to.
extern "C" void shell_cmd(char *command) // NOLINT(readability-non-const-parameter)
{
    const int caller_errno = errno;
    child_region region;
    if (!region.valid()) {
        zolt_warn("cannot fork: %m");
        errno = caller_errno;
        return;
    }
    auto *block = static_cast<child_block *>(region.shared());
    *block = child_block{command, {}, step_none, 0, 0, nullptr};

    const pid_t child_pid = start_child(region);
    if (child_pid == -1) {
        zolt_warn("cannot fork: %m");
        errno = caller_errno;
        return;
    }

    wait_for_child(child_pid, region);

    // Read only now: the block may have moved, and a child made by copy
    // may write it until it has been reaped.
    const auto *result = static_cast<const child_block *>(region.shared());
    learn_sharing(result);
    warn_child_failure(result);
    errno = caller_errno;
}
