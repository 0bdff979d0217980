// SPDX-License-Identifier: MIT
// The C++ layer, built as C++17: which overload each kind of string takes,
// that a std::string_view is copied with its own length, how a result
// reads for each way a call ends, and the options' conversions.
#include "support.h"

#include "zolt.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using zt::file_exists;

static_assert(__cplusplus == 201703L, "this test is built as C++17");
static_assert(std::is_same_v<decltype(zolt::run("true")), zolt::run_result>);
static_assert(noexcept(zolt::run(std::declval<std::string_view>(),
                                 std::declval<const zolt::run_options &>())));
static_assert(noexcept(zolt::shell_cmd(std::declval<const std::string &>())));
// Versioned, for the linker; written without the version by callers.
static_assert(std::is_same_v<zolt::run_result, zolt::v0::run_result>);
// Every result comes from a call: none has neither a status nor an error.
static_assert(!std::is_default_constructible_v<zolt::run_result>);
static_assert(std::is_nothrow_copy_constructible_v<zolt::run_result>);

class Cxx : public ::testing::Test {
protected:
    void SetUp() override { zt::clear_warnings(); }
    zt::scratch_dir dir;
};

TEST_F(Cxx, ShellCmdTakesEveryKindOfStringWithoutAmbiguity)
{
    char array[] = "touch \"$ZT/array\"";
    const std::string text = "touch \"$ZT/string\"";
    zolt::shell_cmd("touch \"$ZT/literal\"");
    zolt::shell_cmd(array);
    zolt::shell_cmd(static_cast<char *>(array));
    zolt::shell_cmd(text);
    zolt::shell_cmd(std::string_view("touch \"$ZT/view\""));
    zolt::shell_cmd(nullptr);
    {
        using namespace zolt; // the C header's overloads are the same functions
        shell_cmd("touch \"$ZT/unqualified\"");
        shell_cmd(text + "2");
    }
    for (const char *name : {"literal", "array", "string", "view", "unqualified", "string2"})
        EXPECT_TRUE(file_exists(dir.file(name))) << name;
    EXPECT_TRUE(zt::warnings().empty());
}

TEST_F(Cxx, AStringViewIsCopiedWithItsOwnLength)
{
    // Views that end before the text they point into does: a call that
    // read past the view's end would run the second command too.
    const std::string both = "touch \"$ZT/first\"; touch \"$ZT/second\"";
    const std::string_view first = std::string_view(both).substr(0, both.find(';'));
    zolt::shell_cmd(first);
    EXPECT_TRUE(file_exists(dir.file("first")));
    EXPECT_FALSE(file_exists(dir.file("second")));
    // Longer than the copy's buffer on the stack.
    const std::string long_both =
        "touch \"$ZT/long\" #" + std::string(5000, 'x') + "; touch \"$ZT/past\"";
    const std::string_view long_first = std::string_view(long_both).substr(0, long_both.find(';'));
    EXPECT_TRUE(zolt::run(long_first).succeeded());
    EXPECT_TRUE(file_exists(dir.file("long")));
    EXPECT_FALSE(file_exists(dir.file("past")));
    EXPECT_TRUE(zolt::run(std::string_view()).succeeded()); // an empty line
    EXPECT_TRUE(zt::warnings().empty());
}

TEST_F(Cxx, AStringThatHoldsANulByteIsNotRun)
{
    const std::string with_nul = "touch \"$ZT/cut\"\0; rm -rf \"$ZT\""s;
    zolt::shell_cmd(with_nul);
    zolt::shell_cmd(std::string_view(with_nul));
    EXPECT_EQ(zt::warnings(), std::vector<std::string>(2, "command holds a NUL byte: not run"));
    EXPECT_EQ(zolt::run(with_nul).error(), std::errc::invalid_argument);
    EXPECT_EQ(zolt::run(std::string_view(with_nul)).error(), std::errc::invalid_argument);
    zolt::run_options in_nul;
    in_nul.directory = "/\0tmp"s;
    EXPECT_EQ(zolt::run("touch \"$ZT/cut\"", in_nul).error(), std::errc::invalid_argument);
    EXPECT_FALSE(file_exists(dir.file("cut")));
}

TEST_F(Cxx, AResultSaysHowTheShellEnded)
{
    const zolt::run_result seven = zolt::run("exit 7");
    EXPECT_TRUE(seven.exited());
    EXPECT_EQ(seven.exit_code(), 7);
    EXPECT_FALSE(seven.succeeded());
    EXPECT_EQ(seven.signal(), 0);
    EXPECT_FALSE(seven.timed_out());
    EXPECT_FALSE(seven.error());
    EXPECT_EQ(seven.status(), 7 << 8);

    EXPECT_TRUE(zolt::run(std::string("exit 0")).succeeded());

    const zolt::run_result killed = zolt::run("kill -KILL $$");
    EXPECT_FALSE(killed.exited());
    EXPECT_EQ(killed.exit_code(), -1);
    EXPECT_EQ(killed.signal(), SIGKILL);
    EXPECT_FALSE(killed.error());
}

TEST_F(Cxx, AResultWithoutAStatusSaysWhy)
{
    zolt::run_options missing;
    missing.directory = dir.file("missing");
    errno = 4321;
    const zolt::run_result not_run = zolt::run("touch \"$ZT/ran\"", missing);
    EXPECT_EQ(errno, 4321); // the result carries the error
    EXPECT_EQ(not_run.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(not_run.exited());
    EXPECT_EQ(not_run.exit_code(), -1);
    EXPECT_EQ(not_run.signal(), 0);
    EXPECT_FALSE(not_run.timed_out());
    EXPECT_EQ(not_run.status(), -1);
    EXPECT_FALSE(file_exists(dir.file("ran")));

    EXPECT_EQ(zolt::run(std::string(200000, ':')).error(), std::errc::argument_list_too_long);

    zolt::run_options limited;
    limited.timeout = 200ms;
    limited.grace = 1s;
    const zolt::run_result timed_out = zolt::run("sleep 30", limited);
    EXPECT_TRUE(timed_out.timed_out());
    EXPECT_EQ(timed_out.error(), std::errc::timed_out);
    EXPECT_FALSE(timed_out.exited());
    EXPECT_EQ(timed_out.signal(), 0);
    EXPECT_TRUE(zt::warnings().empty());
}

TEST_F(Cxx, OptionsMapOntoTheCallsOptions)
{
    zolt::run_options o;
    o.timeout = std::chrono::minutes(1); // coarser units convert implicitly
    o.new_group = true;
    o.close_fds = true;
    o.clear_mask = true;
    o.directory = dir.path();
    EXPECT_TRUE(zolt::run("test \"$(pwd -P)\" = \"$(cd \"$ZT\" && pwd -P)\"", o).succeeded());

    // Durations the C call cannot hold are refused, and nothing runs.
    for (const std::chrono::milliseconds bad : {-1ms, std::chrono::milliseconds(1LL << 32)}) {
        zolt::run_options timeout;
        timeout.timeout = bad;
        zolt::run_options grace;
        grace.grace = bad;
        EXPECT_EQ(zolt::run("touch \"$ZT/ran\"", timeout).error(), std::errc::invalid_argument);
        EXPECT_EQ(zolt::run("touch \"$ZT/ran\"", grace).error(), std::errc::invalid_argument);
    }
    EXPECT_FALSE(file_exists(dir.file("ran")));
    // The largest one is accepted.
    zolt::run_options longest;
    longest.timeout = std::chrono::milliseconds(0xffffffffLL);
    EXPECT_TRUE(zolt::run("true", longest).succeeded());
}

} // namespace
