/* SPDX-License-Identifier: MIT */
// The child of one call: what it is told, and how it is made.
#ifndef ZOLT_CHILD_H
#define ZOLT_CHILD_H

#include "child_process.h"

#include <signal.h>
#include <sys/types.h>

namespace zolt::internal {

// What the child does before it becomes "/bin/sh -c command".
struct child_spec {
    const char *command;                // handed to the shell as it is, null included
    const char *directory;              // the shell's working directory, or null: the caller's
    unsigned int flags;                 // ZOLT_RUN_NEW_GROUP, _CLEAR_MASK, _CLOSE_FDS
    bool end_of_options;                // "--" before the command: a line that starts
                                        // with - or + is then no option of the shell's
    char *const *environment = nullptr; // the shell's whole environment, or null: environ
    // start() returns only once the child has exec'd the shell or ended,
    // also on the copy path, where the parent otherwise runs on at once.
    bool wait_for_exec = false;
    // What becomes the shell's descriptors 0, 1 and 2: a descriptor of
    // ours (a pipe's end), or -1 for the null device.
    int streams[3] = {-1, -1, -1};
};

// The child's set-up, in order. It records each step as it enters it, so
// that the parent can tell where it stopped.
enum child_step : int {
    step_start = 0,
    step_signals,
    step_group,
    step_open_null,
    step_dup,
    step_close_fds,
    step_chdir,
    step_exec
};

// How the set-up went, as the child left it.
struct child_outcome {
    int step;    // the last step it entered
    bool failed; // that step failed, with `error`
    int error;
};

class child {
public:
    explicit child(const child_spec &spec) noexcept;
    ~child() { release(); }
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    // Makes the child, in the fastest way this process allows, and starts
    // its set-up. False with errno set if none could be made. The thread's
    // cancellation state is what it was either way, and so is its signal
    // mask, unless the restore was refused in both forms (see signals.h).
    bool start() noexcept;

    // Before start: what becomes the shell's descriptors 0 to 2 (see
    // child_spec::streams).
    void set_streams(const int streams[3]) noexcept;

    // Once start() has returned true with wait_for_exec: whether the child
    // ended in its set-up, before the shell, with finish() then saying why.
    bool failed_in_set_up() const noexcept;

    child_process &process() noexcept { return process_; }
    const child_process &process() const noexcept { return process_; }

    // Once the child has been reaped, and only then: a child made by copy
    // may write its outcome until it ends. Also settles what this child
    // showed about the process, and releases the shared page. Keeps errno.
    child_outcome finish() noexcept;

private:
    // What the child is handed and what it hands back: in this frame while
    // the child shares our memory, in a shared page while it may be a copy.
    struct hand_over {
        child_spec spec;
        sigset_t mask;      // the mask the shell starts with
        int handlers_reset; // nonzero: the kernel has reset the caller's handlers
        int step;           // child_step; written by the child, atomically,
        int failed;         // as are these two
        int error;
        int probe_answered; // the sharing probe (see child.cpp)
        int *private_marker;
        int exec_watch; // the copy's end of the parent's watch for the exec, or -1
    };

    bool place_hand_over() noexcept;
    bool move_hand_over_to_page() noexcept;
    bool create() noexcept;
    pid_t by_clone3(void *stack_low) noexcept;
    pid_t by_clone(void *stack_low) noexcept;
    bool by_copy() noexcept;
    void release() noexcept;

    [[noreturn]] static void do_child(hand_over *h);
    [[noreturn]] static void fail_child(hand_over *h);
    static void expect_descriptor(hand_over *h, int got, int want);
    static void set_up_quiet_streams(hand_over *h);
    static void set_up_streams(hand_over *h);
    static int child_entry(void *arg);

    hand_over in_frame_;
    hand_over *hand_over_ = &in_frame_;
    void *page_ = nullptr;
    int private_marker_ = 0;
    child_process process_;
};

} // namespace zolt::internal

#endif
