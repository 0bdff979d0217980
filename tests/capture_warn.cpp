// SPDX-License-Identifier: MIT
// This test program defines its own zolt_warn, so the library's warnings
// come here instead of to standard error: the same mechanism a program
// uses to route them to its own log.
#include "support.h"

#include "zolt.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex lock;
std::vector<std::string> received;
} // namespace

extern "C" void zolt_warn(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start just set it
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::lock_guard<std::mutex> hold(lock);
    received.emplace_back(text);
}

namespace zt {

std::vector<std::string> warnings()
{
    const std::lock_guard<std::mutex> hold(lock);
    return received;
}

void clear_warnings()
{
    const std::lock_guard<std::mutex> hold(lock);
    received.clear();
}

} // namespace zt
