/* SPDX-License-Identifier: MIT */
// The stack a child runs on while it borrows the caller's memory.
#ifndef ZOLT_CHILD_STACK_H
#define ZOLT_CHILD_STACK_H

#include <stddef.h>

namespace zolt::detail {

// A call takes a stack from a small cache the whole process shares and
// gives it back when its child no longer needs it, so that a call, a
// thread's first included, maps nothing: a per-call mmap/munmap costs
// more than the rest of the set-up and serialises concurrent callers on
// the address-space lock. A call that finds the cache empty maps a stack;
// one that finds it full unmaps the stack it gives back. Nothing runs at
// thread exit, and the cached stacks are unmapped when the library's code
// is (a plugin that links the library and is unloaded), so the library
// can be linked in any way and unloaded at any time.
//
// Below each stack (above it where stacks grow upwards) lies a wide
// inaccessible gap, so that a child which overruns it (an interposed libc
// function with a large frame, say) dies of SIGSEGV instead of writing
// into whatever the caller has mapped there.
class child_stack {
public:
    // On failure valid() is false and errno says why (ENOMEM, EAGAIN).
    child_stack() noexcept;
    ~child_stack();
    child_stack(const child_stack &) = delete;
    child_stack &operator=(const child_stack &) = delete;

    bool valid() const noexcept { return low_ != nullptr; }
    // The usable stack: `usable_bytes` from low(); it grows down from its
    // end (up from low() on hppa), and both ends are aligned for any call.
    void *low() const noexcept { return low_; }

    // The child's deepest use is a few KiB (see the README); the rest is
    // margin for interposers and for a lazily bound symbol in one, whose
    // resolver saves the whole extended register state on the stack.
    static constexpr size_t usable_bytes = size_t{64} * 1024;
    // As wide as the kernel's own gap below a main thread's stack.
    static constexpr size_t guard_bytes = size_t{1024} * 1024;

private:
    void *low_ = nullptr;
};

} // namespace zolt::detail

#endif
