// SPDX-License-Identifier: MIT
// The positive control for the zero-allocation proof in resource_test: the
// same malloc interposer, linked the same way, must see an allocation made
// from inside a shell_cmd call. Here the library's call reaches a reporter
// that allocates; if interposition ever stopped working (a static link, a
// changed C library), this fails instead of the other proof passing
// vacuously.
#include "count_malloc.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <string>

// Volatile, or the compiler drops a malloc whose result nobody uses.
void *volatile reporter_block = nullptr;

extern "C" void zolt_warn(const char *, ...)
{
    reporter_block = std::malloc(64); // NOLINT(cppcoreguidelines-no-malloc)
    std::free(reporter_block);        // NOLINT(cppcoreguidelines-no-malloc)
}

namespace {

long count_during(void (*body)())
{
    zt::allocations.store(0);
    zt::counting.store(true);
    body();
    zt::counting.store(false);
    return zt::allocations.load();
}

TEST(AllocationCount, SeesAnAllocationMadeInsideALibraryCall)
{
    static const std::string too_long(200000, ':');
    shell_cmd(too_long.c_str()); // warm up: lazy binding, first-call set-up
    EXPECT_GE(count_during([] { shell_cmd(too_long.c_str()); }), 1);
}

TEST(AllocationCount, SeesAnAllocationMadeInsideTheCLibrary)
{
    // opendir allocates its buffer inside the C library.
    EXPECT_GE(count_during([] {
                  DIR *dir = opendir("/");
                  if (dir != nullptr)
                      closedir(dir);
              }),
              1);
}

TEST(AllocationCount, SeesNothingWhenNothingIsAllocated)
{
    EXPECT_EQ(count_during([] {}), 0);
}

} // namespace
