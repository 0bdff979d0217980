/* SPDX-License-Identifier: MIT */
#ifndef ZOLT_TESTS_COUNT_MALLOC_H
#define ZOLT_TESTS_COUNT_MALLOC_H

#include <atomic>

namespace zt {
// Loads and adds are relaxed, so neither variable orders other memory between threads.
extern std::atomic<bool> counting;
extern std::atomic<long> allocations;
} // namespace zt

#endif
