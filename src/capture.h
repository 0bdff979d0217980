/* SPDX-License-Identifier: MIT */
// One captured stream: the bytes a command writes, kept in the caller's
// buffer, bounded, as its first half and its last half.
#ifndef ZOLT_CAPTURE_H
#define ZOLT_CAPTURE_H

#include "zolt.h"

#include <stddef.h>

namespace zolt::internal {

// The buffer fills in order until it is full. From then on its first
// capacity / 2 bytes stay, and the rest is a ring that holds the latest
// bytes; finish_capture turns the ring back into order. Nothing is
// allocated: a read goes straight into the buffer where the free span is
// large, and through a small scratch block of the caller's stack where
// it is not.
struct capture {
    zolt_run_output *to; // null: this stream is not captured
    size_t head;         // bytes kept from the start once cut
};

// Sets length and written to 0 and starts the count.
capture start_capture(zolt_run_output *to);

// Reads once from fd into the capture. Returns what read(2) returned:
// the bytes taken, 0 at end-of-file, -1 with errno; *filled says whether
// the read took all it asked for, so that the pipe may hold more. Not a
// cancellation point.
long read_into(capture *c, int fd, bool *filled);

// Puts the buffer in order and sets length. Idempotent.
void finish_capture(capture *c);

} // namespace zolt::internal

#endif
