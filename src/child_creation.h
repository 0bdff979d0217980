/* SPDX-License-Identifier: MIT */
// Making the child of one call, in the fastest way this process allows:
// clone3, then clone, both sharing the caller's memory until the child
// execs, then a plain copy of the process. What one call learns about the
// process (clone3 refused, memory not really shared) every later call
// knows.
#ifndef ZOLT_CHILD_CREATION_H
#define ZOLT_CHILD_CREATION_H

#include "child_wait.h"
#include "shared_page.h"

#include <signal.h>

namespace zolt::detail {

struct hand_over;

// The child's whole part. It runs in the new child with every signal
// blocked, on a stack of its own while it may still share the caller's
// memory, and never returns.
using child_part = void (*)(hand_over *block);

// What the child is handed and what it hands back. It lives in the
// caller's frame while the child shares our memory, and in a shared page
// when the child may be a copy of the process.
struct hand_over {
    child_part part;
    char *command;
    sigset_t caller_mask; // the calling thread's mask, for the child to restore
    int handlers_cleared; // nonzero: the kernel has reset the caller's handlers
    int step;             // how far the child got; written by it, atomically
    int failed;           // nonzero: `step` failed with `error`
    int error;
    int started; // the sharing probe (see child_creation.cpp)
    int *private_marker;
};

class child_creation {
public:
    explicit child_creation(char *command) noexcept;
    child_creation(const child_creation &) = delete;
    child_creation &operator=(const child_creation &) = delete;

    // Makes the child and runs `part` in it. False with errno set if no
    // child could be made. The thread's signal mask and cancellation state
    // are what they were either way: signals stay blocked and cancellation
    // disabled only while the child may share this thread's memory and
    // descriptor, and if the mask cannot be saved no child is made.
    bool start(child_part part) noexcept;

    const child_handle &handle() const noexcept { return child_; }

    // The block as the child left it. Read it only once the child has been
    // reaped: a child made by copy may write it until then.
    const hand_over &block() const noexcept { return *block_; }

    // Once the child has been reaped: learns what its start showed about
    // this process, and unmaps the shared page if there was one.
    void finish() noexcept;

private:
    bool place_block() noexcept;
    bool move_block_to_page() noexcept;
    bool create() noexcept;
    pid_t by_clone3(void *stack_low) noexcept;
    pid_t by_clone(void *stack_low) noexcept;
    bool by_copy() noexcept;

    hand_over in_frame_;
    hand_over *block_ = &in_frame_;
    shared_page page_;
    int private_marker_ = 0;
    child_handle child_{-1, -1};
};

} // namespace zolt::detail

#endif
