/* SPDX-License-Identifier: MIT */
// What the zolt_run cases share: their options, and the fixtures whose
// cases are spread over the run_*_test files.
#ifndef ZOLT_TESTS_RUN_SUPPORT_H
#define ZOLT_TESTS_RUN_SUPPORT_H

#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

namespace zt {

inline zolt_run_options run_options(unsigned flags = 0, unsigned timeout_ms = 0,
                                    unsigned grace_ms = 0, const char *directory = nullptr)
{
    zolt_run_options o{};
    o.size = sizeof o;
    o.flags = flags;
    o.timeout_ms = timeout_ms;
    o.grace_ms = grace_ms;
    o.directory = directory;
    return o;
}

class Run : public ::testing::Test {
protected:
    void SetUp() override { clear_warnings(); }
    scratch_dir dir;
};

// Instantiated on every path once, in run_options_test.cpp.
class RunOnEachPath : public Run, public ::testing::WithParamInterface<creation_path> {
protected:
    creation_path path() const { return GetParam(); }
};

} // namespace zt

#endif
