// SPDX-License-Identifier: MIT
#include "child_creation.h"

#include "child_code.h"
#include "child_stack.h"
#include "signal_state.h"
#include "spawn.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

namespace zolt::detail {

namespace {

// Whether the memory-sharing primitives really share memory in this
// process. Emulators (qemu in user mode, valgrind) accept them but make a
// copy of the process, and a child's failure recorded in its private copy
// of the block would be lost. Until a child has told us, the block lives
// in memory that survives a copy, and the child also marks a word that
// only a child sharing our memory can reach; the first call that learns
// the answer settles it for the process.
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

ZOLT_CHILD_CODE void answer_sharing_probe(hand_over *block)
{
    if (block->private_marker == nullptr)
        return;
    __atomic_store_n(&block->started, 1, __ATOMIC_RELAXED);
    __atomic_store_n(block->private_marker, 1, __ATOMIC_RELAXED);
}

// Where a memory-sharing child begins, on its own stack.
ZOLT_CHILD_CODE int child_entry(void *arg)
{
    auto *block = static_cast<hand_over *>(arg);
    answer_sharing_probe(block);
    block->part(block);
    return 0; // not reached: the part never returns
}

} // namespace

child_creation::child_creation(char *command) noexcept
    : in_frame_{nullptr, command, {}, 0, 0, 0, 0, 0, nullptr}
{
}

bool child_creation::start(child_part part) noexcept
{
    block_->part = part;
    if (!place_block())
        return false;
    int cancel_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    sigset_t caller_mask;
    bool started = false;
    if (block_all_signals(&caller_mask)) {
        memcpy(&block_->caller_mask, &caller_mask, sizeof caller_mask);
        started = create();
        const int saved = errno;
        // Refused in both forms, the thread keeps every signal blocked:
        // there is no third way to change a mask, and no warning for it.
        (void)restore_signal_mask(&caller_mask);
        errno = saved;
    }
    const int saved = errno;
    (void)pthread_setcancelstate(cancel_state, nullptr);
    errno = saved;
    return started;
}

void child_creation::finish() noexcept
{
    if (block_->private_marker != nullptr &&
        __atomic_load_n(&block_->started, __ATOMIC_RELAXED) != 0)
        __atomic_store_n(&sharing_state, private_marker_ != 0 ? sharing_real : sharing_copied,
                         __ATOMIC_RELAXED);
    // else: not probing, or the child died before it could tell
    page_.release();
}

// In the caller's frame once memory is known to be shared, in a shared
// page otherwise. False with errno set if no page can be had.
bool child_creation::place_block() noexcept
{
    const int sharing = __atomic_load_n(&sharing_state, __ATOMIC_RELAXED);
    if (sharing == sharing_real)
        return true;
    if (!move_block_to_page())
        return false;
    if (sharing == sharing_unknown) {
        private_marker_ = 0;
        block_->private_marker = &private_marker_;
    }
    return true;
}

bool child_creation::move_block_to_page() noexcept
{
    if (page_.get() != nullptr)
        return true;
    if (!page_.map())
        return false;
    auto *moved = static_cast<hand_over *>(page_.get());
    *moved = *block_;
    block_ = moved;
    return true;
}

// Each way in turn, from the fastest this process has not seen refused.
// Returns false with errno set if no child could be made.
bool child_creation::create() noexcept
{
    {
        const child_stack stack;
        if (!stack.valid())
            return false;
        if (__atomic_load_n(&clone3_refused, __ATOMIC_RELAXED) == 0) {
            child_.pid = by_clone3(stack.low());
            if (child_.pid != -1)
                return true;
            if (!refused(errno))
                return false;
            __atomic_store_n(&clone3_refused, 1, __ATOMIC_RELAXED);
        }
        child_.pid = by_clone(stack.low());
        if (child_.pid != -1)
            return true;
        if (!refused(errno))
            return false;
    } // the stack goes back: a copy runs on one of its own
    return by_copy();
}

// The kernel resets the caller's handlers in the child, and returns a pid
// descriptor unless none can be had (the descriptor limit is reached).
pid_t child_creation::by_clone3(void *stack_low) noexcept
{
    block_->handlers_cleared = 1;
    pid_t pid = clone3_sharing_memory(child_entry, block_, stack_low, child_stack::usable_bytes,
                                      &child_.pidfd);
    if (pid == -1 && (errno == EMFILE || errno == ENFILE))
        pid = clone3_sharing_memory(child_entry, block_, stack_low, child_stack::usable_bytes,
                                    nullptr);
    return pid;
}

// The child resets the caller's handlers itself.
pid_t child_creation::by_clone(void *stack_low) noexcept
{
    block_->handlers_cleared = 0;
    return clone_sharing_memory(child_entry, block_, stack_low, child_stack::usable_bytes);
}

// A copy has memory of its own: the block must be in the shared page, and
// there is nothing to learn about sharing from it. Its handlers are the
// caller's until it resets them.
bool child_creation::by_copy() noexcept
{
    if (!move_block_to_page())
        return false;
    block_->private_marker = nullptr;
    block_->handlers_cleared = 0;
    child_.pid = copy_process();
    if (child_.pid == 0)
        block_->part(block_);
    return child_.pid != -1;
}

} // namespace zolt::detail
