// Creating a child process that borrows the caller's memory until it
// execs, with a plain process copy as the fallback.
#ifndef ZOLT_SPAWN_H
#define ZOLT_SPAWN_H

#include <stddef.h>
#include <sys/types.h>

#include "child_code.h"

namespace zolt::detail {

// A private stack for the child, with a small block at its top that the
// child and the parent both see while they share memory. If the child has
// to be made by a plain copy instead, share_block() moves the block to a
// page mapped MAP_SHARED, so that the copy still writes into the parent's.
class child_region {
public:
    // On failure valid() is false and errno says why.
    child_region() noexcept;
    ~child_region() { release(); }
    child_region(const child_region &) = delete;
    child_region &operator=(const child_region &) = delete;

    bool valid() const noexcept { return base_ != nullptr; }
    // The block: `shared_bytes` bytes, wherever it is now.
    void *shared() const noexcept { return block_; }
    // A word of the region's own private memory, outside the stack: a child
    // made by copy writes only its copy of it.
    int *private_word() const noexcept;
    // Highest usable stack address, aligned for any call, below the block.
    void *stack_top() const noexcept;
    // Copies the block to memory that survives a fork as shared; does
    // nothing if it is there already. Returns false with errno set if that
    // memory cannot be had.
    bool share_block() noexcept;
    // Unmaps everything; valid() is false afterwards. Keeps errno.
    void release() noexcept;

    static constexpr size_t shared_bytes = 256;

private:
    void *base_ = nullptr;
    size_t length_ = 0;
    void *block_ = nullptr;
    void *shared_page_ = nullptr;
};

// Starts a child that runs entry(arg) on stack_top, never returning from
// it, while sharing the caller's memory; the calling thread is suspended
// until the child has called execve or _exit. Returns the child's id, or
// -1 with errno set (ENOSYS where the platform has no such primitive).
//
// The caller must block all signals and disable thread cancellation first:
// the child shares the thread's signal mask and its thread descriptor.
pid_t clone_sharing_memory(int (*entry)(void *), void *arg, void *stack_top);

// True when the memory-sharing primitive was refused for what it is (no
// such call, a seccomp filter or an emulator rejecting the flags), so that
// a plain copy of the process may still be allowed.
bool refused_primitive(int error) noexcept;

// fork without atfork handlers or library locks: async-signal-safe, and
// it cannot deadlock against another thread of the caller.
pid_t copy_process() noexcept;

} // namespace zolt::detail

#endif
