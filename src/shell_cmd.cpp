#include "zolt.h"

#include "child_stack.h"
#include "child_wait.h"
#include "shared_page.h"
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

namespace {

using zolt::detail::child_handle;
using zolt::detail::child_stack;
using zolt::detail::shared_page;

// The steps of the child's set-up, in order. The child records each one
// as it enters it, so that the parent can tell where it stopped.
enum child_step : int { step_start = 0, step_signals, step_open_null, step_dup, step_exec };

// What the child needs and what it hands back. It lives in the caller's
// frame while the child shares our memory, and in a shared page when the
// child may be a copy of the process.
struct child_block {
    char *command;
    sigset_t caller_mask;
    int handlers_cleared; // the kernel has reset the caller's handlers
    int step;             // child_step; written by the child, atomically
    int failed;           // nonzero: `step` failed with `error`
    int error;
    // While we learn whether memory is really shared (see place_block):
    // the child sets `started` here, in the block, which survives a copy,
    // and *private_marker, in memory that only a sharing child can reach.
    int started;
    int *private_marker;
};

ZOLT_CHILD_CODE void enter_step(child_block *block, child_step step)
{
    __atomic_store_n(&block->step, static_cast<int>(step), __ATOMIC_RELAXED);
}

// The child records the failure and ends; the parent issues the warning,
// because a printf-style reporter is not async-signal-safe and because the
// child's standard error is the null device by now.
[[noreturn]] ZOLT_CHILD_CODE void fail_child(child_block *block)
{
    __atomic_store_n(&block->error, errno, __ATOMIC_RELAXED);
    __atomic_store_n(&block->failed, 1, __ATOMIC_RELEASE);
    _exit(0);
}

// Runs in the new child, on its own stack, while it may still share the
// caller's memory: only async-signal-safe calls, and no cancellation point
// can act because the parent disabled cancellation in the thread
// descriptor the child shares.
[[noreturn]] ZOLT_CHILD_CODE void do_child(child_block *block)
{
    enter_step(block, step_signals);
    if (block->private_marker != nullptr) {
        __atomic_store_n(&block->started, 1, __ATOMIC_RELAXED);
        __atomic_store_n(block->private_marker, 1, __ATOMIC_RELAXED);
    }
    // First: no handler of the caller may run here, and only then may
    // signals be let through again. SIGHUP is ignored before that, so it
    // cannot end the child first.
    if (block->handlers_cleared == 0)
        zolt::detail::reset_caught_signals();
    (void)signal(SIGHUP, SIG_IGN); // survives execve; the shell inherits it
    zolt::detail::restore_signal_mask(&block->caller_mask);

    enter_step(block, step_open_null);
    for (int tmp_fd = 0; tmp_fd < 3; ++tmp_fd)
        (void)close(tmp_fd); // EBADF for a descriptor the caller had closed
    // With 0 to 2 closed, the null device must come back as descriptor 0;
    // anything else means the lowest slot was not free (or open failed).
    if (open("/dev/null", O_RDWR) != 0)
        fail_child(block);
    enter_step(block, step_dup);
    // Two calls, not one expression twice: the second only if the first
    // gave 1.
    if (dup(0) != 1 || dup(0) != 2) // NOLINT(misc-redundant-expression)
        fail_child(block);

    enter_step(block, step_exec);
    execl("/bin/sh", "sh", "-c", block->command, static_cast<char *>(nullptr));
    fail_child(block);
}

ZOLT_CHILD_CODE int child_entry(void *arg)
{
    do_child(static_cast<child_block *>(arg));
}

const char *step_name(int step)
{
    switch (step) {
    case step_signals:
        return "signal set-up";
    case step_open_null:
        return "open /dev/null";
    case step_dup:
        return "dup";
    default:
        return "start";
    }
}

// Issues the warning for a child that stopped before it became the shell:
// a step that failed, or a signal that ended it in one (a stack overrun in
// an interposed function, say). A shell that dies of a signal is the
// command's business and is not reported.
void report_child(const child_block *block, const siginfo_t *info)
{
    const int step = __atomic_load_n(&block->step, __ATOMIC_RELAXED);
    if (__atomic_load_n(&block->failed, __ATOMIC_ACQUIRE) != 0) {
        errno = __atomic_load_n(&block->error, __ATOMIC_RELAXED);
        if (step == step_open_null)
            zolt_warn("open /dev/null: %m");
        else if (step == step_dup)
            zolt_warn("dup: %m");
        else
            zolt_warn("execl /bin/sh: %m");
        return;
    }
    const bool killed =
        info->si_pid != 0 && (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED);
    if (killed && step < step_exec)
        zolt_warn("child killed by signal %d during %s", info->si_status, step_name(step));
}

// Whether the memory-sharing primitive really shares memory in this
// process. Emulators (qemu in user mode, valgrind) accept it but make a
// copy of the process, and a child's failure recorded in its private copy
// of the block would be lost. Until a child has told us, the block lives
// in memory that survives a copy; the first call that learns the answer
// settles it for the process.
enum memory_sharing : int { sharing_unknown = 0, sharing_real, sharing_copied };
int sharing_state = sharing_unknown; // memory_sharing, accessed atomically

// Whether clone3 with our flags works here; learned once per process.
enum clone3_support : int { clone3_unknown = 0, clone3_refused };
int clone3_state = clone3_unknown; // clone3_support, accessed atomically

// One call's block, wherever it has to be.
struct block_place {
    child_block *block;
    shared_page page;
    int private_marker;
};

// Moves the block into the shared page, unless it is there already. False
// with errno set if no page can be had.
bool move_block_to_page(block_place *place)
{
    if (place->page.get() != nullptr)
        return true;
    if (!place->page.map())
        return false;
    auto *moved = static_cast<child_block *>(place->page.get());
    *moved = *place->block;
    place->block = moved;
    return true;
}

// Puts the block where the child will reach it: in the caller's frame once
// memory is known to be shared, in a shared page otherwise. False with
// errno set if no page can be had.
bool place_block(block_place *place)
{
    const int sharing = __atomic_load_n(&sharing_state, __ATOMIC_RELAXED);
    if (sharing == sharing_real)
        return true;
    if (!move_block_to_page(place))
        return false;
    if (sharing == sharing_unknown) {
        place->private_marker = 0;
        place->block->private_marker = &place->private_marker;
    }
    return true;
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

// clone3 first, asking for a pid descriptor unless none can be had (the
// descriptor limit is reached); then clone. Returns -1 with errno set, or
// with errno from a refused primitive if a plain copy may still work.
pid_t clone_child(child_block *block, const child_stack &stack, int *pidfd)
{
    if (__atomic_load_n(&clone3_state, __ATOMIC_RELAXED) != clone3_refused) {
        block->handlers_cleared = 1;
        pid_t pid = zolt::detail::clone3_sharing_memory(child_entry, block, stack.low(),
                                                        child_stack::usable_bytes, pidfd);
        if (pid == -1 && (errno == EMFILE || errno == ENFILE))
            pid = zolt::detail::clone3_sharing_memory(child_entry, block, stack.low(),
                                                      child_stack::usable_bytes, nullptr);
        if (pid != -1 || !zolt::detail::refused_clone3(errno))
            return pid;
        __atomic_store_n(&clone3_state, clone3_refused, __ATOMIC_RELAXED);
    }
    block->handlers_cleared = 0;
    char *top = static_cast<char *>(stack.low()) + child_stack::usable_bytes;
    return zolt::detail::clone_sharing_memory(child_entry, block, top);
}

// Makes the child, sharing memory if the kernel lets us, else as a copy.
// Returns false with errno set if no child could be made.
bool create_child(block_place *place, child_handle *child)
{
    child->pidfd = -1;
    {
        const child_stack stack;
        if (!stack.valid())
            return false;
        child->pid = clone_child(place->block, stack, &child->pidfd);
        if (child->pid != -1)
            return true;
        if (!zolt::detail::refused_primitive(errno))
            return false;
    } // the stack is free again: the copy below has its own
    // A copy has memory of its own: the block must be in shared memory.
    // (clone_child has left handlers_cleared at 0 for it.)
    if (!move_block_to_page(place))
        return false;
    place->block->private_marker = nullptr; // nothing to learn from a real fork
    child->pid = zolt::detail::copy_process();
    if (child->pid == 0)
        do_child(place->block);
    return child->pid != -1;
}

// Signals stay blocked and cancellation disabled only for as long as the
// child may share this thread's memory and descriptor.
bool start_child(block_place *place, child_handle *child)
{
    child_block *block = place->block;
    int cancel_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    // If create_child moves the block, the copy takes the mask along, and
    // the original stays where it is for the restore below.
    zolt::detail::block_all_signals(&block->caller_mask);

    const bool started = create_child(place, child);

    const int saved = errno;
    zolt::detail::restore_signal_mask(&block->caller_mask);
    (void)pthread_setcancelstate(cancel_state, nullptr);
    errno = saved;
    return started;
}

// What is left once the child is gone, whether the call returns normally
// or its thread was cancelled while it waited.
void finish_call(void *arg, const siginfo_t *info)
{
    auto *place = static_cast<block_place *>(arg);
    // Read only now: a child made by copy may write the block until it has
    // been reaped.
    learn_sharing(place->block);
    report_child(place->block, info);
    place->page.release();
}

} // namespace

// The parameter is not const only because the interface has always been
// declared so; the string is never written to.
extern "C" void shell_cmd(char *command) // NOLINT(readability-non-const-parameter)
{
    const int caller_errno = errno;
    child_block local{command, {}, 0, step_start, 0, 0, 0, nullptr};
    block_place place{&local, {}, 0};
    child_handle child{-1, -1};
    if (!place_block(&place) || !start_child(&place, &child)) {
        zolt_warn("cannot fork: %m");
        errno = caller_errno;
        return;
    }
    siginfo_t info;
    zolt::detail::wait_for_child(child, &info, finish_call, &place);
    finish_call(&place, &info);
    errno = caller_errno;
}
