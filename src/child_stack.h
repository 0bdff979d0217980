// The stack a child runs on while it borrows the caller's memory.
#ifndef ZOLT_CHILD_STACK_H
#define ZOLT_CHILD_STACK_H

#include <stddef.h>

namespace zolt::detail {

// Each thread keeps one stack and reuses it for all its calls, so that a
// call maps nothing: a per-call mmap/munmap costs more than the rest of
// the set-up and serialises concurrent callers on the address-space lock.
// The mapping is freed when the thread exits. Below the stack lies a wide
// inaccessible gap, so that a child which overruns it (an interposed libc
// function with a large frame, say) dies of SIGSEGV instead of writing
// into whatever the caller has mapped there.
//
// Where the thread cannot keep one (no key left), the stack is mapped for
// the call and unmapped by the destructor.
class child_stack {
public:
    // On failure valid() is false and errno says why (ENOMEM, EAGAIN).
    child_stack() noexcept;
    ~child_stack();
    child_stack(const child_stack &) = delete;
    child_stack &operator=(const child_stack &) = delete;

    bool valid() const noexcept { return low_ != nullptr; }
    // The usable stack: `usable_bytes` from low(); it grows down from its
    // end, which is aligned for any call.
    void *low() const noexcept { return low_; }

    // The child's deepest use is a few KiB (see the README); the rest is
    // margin for interposers and for a lazily bound symbol in one, whose
    // resolver saves the whole extended register state on the stack.
    static constexpr size_t usable_bytes = size_t{64} * 1024;
    // As wide as the kernel's own gap below a main thread's stack.
    static constexpr size_t guard_bytes = size_t{1024} * 1024;

private:
    void *low_ = nullptr;
    bool cached_ = false;
};

} // namespace zolt::detail

#endif
