/* SPDX-License-Identifier: MIT */
// Signal mask and disposition helpers for the window in which a child
// shares the caller's memory. Everything here is async-signal-safe.
#ifndef ZOLT_SIGNALS_H
#define ZOLT_SIGNALS_H

#include "child_code.h"

#include <signal.h>

namespace zolt::internal {

// The size of the kernel's signal set, which the raw system calls take:
// whole unsigned longs holding one bit per signal (see signals.cpp).
constexpr unsigned long kernel_sigset_bytes = (_NSIG - 1 + 8 * sizeof(unsigned long) - 1) /
                                              (8 * sizeof(unsigned long)) * sizeof(unsigned long);

// Blocks every signal in the calling thread, the C library's internal
// ones included, and stores the previous mask in *saved. False with errno
// set if the kernel refused (a seccomp filter, a tracer): then nothing
// changed and *saved holds nothing.
bool block_all_signals(sigset_t *saved);

// Makes *mask the calling thread's signal mask. A refused change is
// tried once more in the other form of the call, the one that also reads
// the mask back (a tracer may fail a single call; a filter may refuse one
// form). False if that fails too: the thread then keeps the mask it had.
ZOLT_CHILD_CODE bool restore_signal_mask(const sigset_t *mask);

// Sets every signal that has a handler back to SIG_DFL; ignored signals
// stay ignored. Meant for a child that still shares the caller's memory,
// where a handler of the caller must never run.
ZOLT_CHILD_CODE void reset_caught_signals();

} // namespace zolt::internal

#endif
