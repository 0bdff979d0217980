/* SPDX-License-Identifier: MIT */
// The call's side of the shell's standard streams when it captures them
// or feeds the input: the pipes, and the reads and writes the wait does
// while the command runs.
#ifndef ZOLT_CHILD_IO_H
#define ZOLT_CHILD_IO_H

#include "capture.h"
#include "zolt.h"

#include <poll.h>
#include <stddef.h>

namespace zolt::internal {

struct child_io {
    // The library's ends, non-blocking and close-on-exec; -1 once closed
    // or where the stream is not a pipe.
    int input_fd = -1;
    int output_fd = -1; // standard output, or both streams as one
    int error_fd = -1;
    // The shell's ends, blocking, for its descriptors 0, 1 and 2; -1 where
    // the shell gets the null device.
    int shell_ends[3] = {-1, -1, -1};
    const char *input = nullptr; // what is left to write
    size_t input_left = 0;
    capture output{nullptr, 0};
    capture error{nullptr, 0};
    int failure = 0; // errno of the read or write that ended the call, or 0
};

// Whether these options ask for any pipe.
bool wants_io(const zolt_run_options &options);

// Makes the pipes the options ask for and starts the captures. False with
// errno set (EMFILE, ENFILE) and nothing left open. Keeps errno otherwise.
bool open_child_io(child_io *io, const zolt_run_options &options);

// Once the child is made (or could not be): only the shell keeps its ends.
void close_shell_ends(child_io *io);

// The library's ends to poll, in set[0..2]: input, output, error; an end
// no longer open is -1, which poll skips.
void fill_poll_set(const child_io &io, struct pollfd set[3]);

// After a poll: a read from each output that is ready, a write of input
// where the pipe takes it. Without a poll (it was refused), every end is
// tried, which costs nothing more than EAGAIN on the non-blocking ends.
// False once a read or write failed: io->failure and errno then say why.
bool serve(child_io *io, const struct pollfd set[3]);
bool serve_without_poll(child_io *io);

// Once the shell is reaped: what the output pipes hold at this moment,
// and no more, so that a process that escaped with the pipe and writes
// without end cannot hold the call. False as serve.
bool drain(child_io *io);

// Closes every end the library holds and puts the captures in order.
// Keeps errno.
void close_child_io(child_io *io);

} // namespace zolt::internal

#endif
