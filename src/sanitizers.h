/* SPDX-License-Identifier: MIT */
// Which sanitizer this translation unit is built with, for the few places
// where the library must act differently under one.
#ifndef ZOLT_SANITIZERS_H
#define ZOLT_SANITIZERS_H

#if defined(__SANITIZE_THREAD__)
#define ZOLT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOLT_UNDER_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZOLT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOLT_UNDER_ASAN 1
#endif
#endif

#endif
