/* SPDX-License-Identifier: MIT */
#ifndef ZOLT_CHILD_CODE_H
#define ZOLT_CHILD_CODE_H

// Code that runs in the child while it may share the caller's memory. It
// stays out of ASan's and TSan's instrumentation: both keep per-thread
// state (a stack description, a shadow call stack) that the child would
// change behind the back of the suspended thread it borrows it from.
#if defined(__GNUC__) || defined(__clang__)
#define ZOLT_CHILD_CODE __attribute__((no_sanitize("address", "thread")))
#else
#define ZOLT_CHILD_CODE
#endif

#endif
