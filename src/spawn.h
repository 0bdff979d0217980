// Creating a child process that borrows the caller's memory until it
// execs, with a plain process copy as the fallback.
#ifndef ZOLT_SPAWN_H
#define ZOLT_SPAWN_H

#include <cstddef>
#include <sys/types.h>

// Code that runs in the child while it may share the caller's memory. It
// stays out of ASan's and TSan's instrumentation: both keep per-thread
// state (a stack description, a shadow call stack) that the child would
// change behind the back of the suspended thread it borrows it from.
#if defined(__GNUC__) || defined(__clang__)
#define ZOLT_CHILD_CODE __attribute__((no_sanitize("address", "thread")))
#else
#define ZOLT_CHILD_CODE
#endif

namespace zolt::detail {

// A private stack for the child plus a small block of memory that the
// child and the parent both see, whichever way the child was created.
// The mapping is MAP_SHARED so that a child made by the fork fallback
// still writes into the parent's copy.
class child_region {
public:
    // On failure valid() is false and errno says why.
    child_region() noexcept;
    ~child_region();
    child_region(const child_region &) = delete;
    child_region &operator=(const child_region &) = delete;

    bool valid() const noexcept { return base_ != nullptr; }
    // The shared block: `shared_bytes` bytes at the top of the mapping.
    void *shared() const noexcept;
    // Highest usable stack address, aligned for any call, below shared().
    void *stack_top() const noexcept;

    static constexpr std::size_t shared_bytes = 256;

private:
    void *base_ = nullptr;
    std::size_t length_ = 0;
};

// Starts a child that runs entry(arg) and never returns from it. The child
// shares the caller's memory and runs on stack_top; the calling thread is
// suspended until the child has called execve or _exit. If the kernel or a
// filter refuses that (ENOSYS, EPERM, EINVAL) the child is made by a plain
// copy of the process instead and runs entry on its copy of the caller's
// stack. Returns the child's id, or -1 with errno set.
//
// The caller must block all signals and disable thread cancellation first:
// the child shares the thread's signal mask and its thread descriptor.
pid_t spawn_child(int (*entry)(void *), void *arg, void *stack_top);

} // namespace zolt::detail

#endif
