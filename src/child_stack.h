/* SPDX-License-Identifier: MIT */
// The stack a child runs on while it borrows the caller's memory.
#ifndef ZOLT_CHILD_STACK_H
#define ZOLT_CHILD_STACK_H

#include <stddef.h>

namespace zolt::internal {

// A call takes a stack from a cache the whole process shares and gives it
// back once its child has called execve (or died), so that a call, a
// thread's first included, maps nothing: a per-call mmap/munmap costs more
// than the rest of the set-up and serialises concurrent callers on the
// address-space lock. Taking and giving back use atomics alone, no lock
// and no allocation, as a fork child of a threaded program needs.
//
// The cache grows to the most stacks ever in use at once, up to 1024 (128
// where addresses are 32 bits): a call that finds none free maps one, and
// gives it back like any other. Beyond that cap a call unmaps the stack it
// gives back. What a peak made is kept, since nothing tells when the next
// one comes and a kept stack costs little: 1088 KiB of address space, two
// map entries and the page its children touched. The cached stacks are
// unmapped only when the library's code is (a plugin that links the
// library is unloaded, or the process exits). Nothing runs at thread exit,
// so the library can be linked in any way and unloaded at any time.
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

    // The child's deepest use is under 1 KiB (child_stack_test measures
    // it); the rest is margin for interposers and for a lazily bound
    // symbol in one, whose resolver saves the whole extended register
    // state on the stack.
    static constexpr size_t usable_bytes = size_t{64} * 1024;
    // As wide as the kernel's own gap below a main thread's stack.
    static constexpr size_t guard_bytes = size_t{1024} * 1024;

private:
    void *low_ = nullptr;
};

} // namespace zolt::internal

#endif
