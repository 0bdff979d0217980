// SPDX-License-Identifier: MIT
// The C++ layer, built as C++17: which overload each kind of string takes,
// that a std::string_view is copied with its own length, how a result
// reads for each way a call ends, and the options' conversions.
#include "support.h"

#include "zolt.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <type_traits>
#include <unistd.h>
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
static_assert(std::is_same_v<zolt::run_result, zolt::v1::run_result>);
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
    // The documented category: an errc comparison matches in the system
    // one too, but a comparison with an error_code made from errno does not.
    EXPECT_EQ(not_run.error().category(), std::generic_category());
    EXPECT_EQ(not_run.error(), std::error_code(ENOENT, std::generic_category()));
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

// One option set, and what the shell must then get.
struct option_case {
    const char *name;
    void (*set)(zolt::run_options &, const std::string &sub);
    bool own_group;
    bool empty_mask;
    bool descriptor_closed;
    bool in_sub;
};

const option_case option_cases[] = {
    {"none", [](zolt::run_options &, const std::string &) {}, false, false, false, false},
    {"new_group", [](zolt::run_options &o, const std::string &) { o.new_group = true; }, true,
     false, false, false},
    {"clear_mask", [](zolt::run_options &o, const std::string &) { o.clear_mask = true; }, false,
     true, false, false},
    {"close_fds", [](zolt::run_options &o, const std::string &) { o.close_fds = true; }, false,
     false, true, false},
    // Coarser units convert implicitly; a time limit implies the group.
    {"timeout",
     [](zolt::run_options &o, const std::string &) { o.timeout = std::chrono::minutes(1); }, true,
     false, false, false},
    // Without a time limit the grace period changes nothing.
    {"grace", [](zolt::run_options &o, const std::string &) { o.grace = std::chrono::seconds(1); },
     false, false, false, false},
    {"directory", [](zolt::run_options &o, const std::string &sub) { o.directory = sub; }, false,
     false, false, true},
};

TEST_F(Cxx, EachOptionAloneReachesTheShellAsItself)
{
    ZT_ISOLATED([this] {
        // A signal blocked in this thread and a descriptor without
        // close-on-exec, for the shell to get or not.
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        ZT_CHECK(pthread_sigmask(SIG_BLOCK, &usr2, nullptr) == 0);
        constexpr int extra_fd = 47;
        const int null_fd = open("/dev/null", O_RDONLY);
        ZT_CHECK(null_fd != -1 && dup2(null_fd, extra_fd) == extra_fd);
        const std::string sub = dir.file("sub");
        ZT_CHECK(mkdir(sub.c_str(), 0755) == 0);
        char real_sub[PATH_MAX];
        char cwd[PATH_MAX];
        ZT_CHECK(realpath(sub.c_str(), real_sub) != nullptr);
        ZT_CHECK(getcwd(cwd, sizeof cwd) != nullptr);
        // The shell's own /proc files, each taken whole by one cat. The
        // status comes first, through a command substitution: dash empties
        // its own mask once it has run a simple command, and bash blocks a
        // signal or two of its own around a fork, so only the caller's
        // SIGUSR2 is looked at, before either.
        const std::string line = "status=$(cat /proc/$$/status); echo \"$status\" > \"$ZT/status\";"
                                 "set -- $(cat /proc/$$/stat); echo \"$1 $5\" > \"$ZT/ids\";"
                                 "pwd -P > \"$ZT/pwd\";"
                                 "if test -e /proc/$$/fd/" +
                                 std::to_string(extra_fd) +
                                 "; then echo open; else echo closed; fi > \"$ZT/fd\"";
        for (const option_case &c : option_cases) {
            zolt::run_options o;
            c.set(o, sub);
            const zolt::run_result r = zolt::run(line, o);
            if (!r.succeeded())
                zt::isolated_fail(__FILE__, __LINE__,
                                  std::string(c.name) + ": status " + std::to_string(r.status()) +
                                      ", " + r.error().message());
            std::istringstream ids(zt::read_file(dir.file("ids")));
            pid_t shell = 0;
            pid_t group = 0;
            ZT_CHECK(ids >> shell >> group);
            const bool usr2_blocked =
                (zt::proc_sigset(zt::read_file(dir.file("status")), "SigBlk") &
                 zt::sigbit(SIGUSR2)) != 0;
            const std::string pwd = zt::read_file(dir.file("pwd"));
            const std::string seen =
                std::string(c.name) + (group == shell ? " own_group" : "") +
                (usr2_blocked ? "" : " empty_mask") +
                (zt::read_file(dir.file("fd")) == "closed\n" ? " descriptor_closed" : "") +
                (pwd == std::string(real_sub) + "\n" ? " in_sub" : "") +
                (pwd == std::string(cwd) + "\n" ? "" : " not_in_cwd");
            const std::string expected = std::string(c.name) + (c.own_group ? " own_group" : "") +
                                         (c.empty_mask ? " empty_mask" : "") +
                                         (c.descriptor_closed ? " descriptor_closed" : "") +
                                         (c.in_sub ? " in_sub not_in_cwd" : "");
            ZT_CHECK_EQ(seen, expected);
            if (!c.own_group)
                ZT_CHECK_EQ(group, getpgrp());
        }
    });
}

TEST_F(Cxx, TheGracePeriodIsTheOneAsked)
{
    // The shell and its sleep ignore SIGTERM, so the call returns only
    // after the SIGKILL that follows the grace period: 300 ms after the
    // limit, not the 2 s of the default nor the limit's own 100 ms.
    zolt::run_options o;
    o.timeout = 100ms;
    o.grace = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const zolt::run_result r = zolt::run("trap '' TERM; sleep 10", o);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out());
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(2)) << "the default grace period, not the one asked";
}

TEST_F(Cxx, ALineThatStartsWithADashOrAPlusIsACommandForRunOnly)
{
    ZT_ISOLATED([this] {
        // Programs named as the shell's options, first on PATH.
        const std::string bin = dir.file("bin");
        ZT_CHECK(mkdir(bin.c_str(), 0755) == 0);
        for (const char *name : {"-x", "+x"}) {
            const std::string program = bin + "/" + name;
            FILE *f = std::fopen(program.c_str(), "w");
            ZT_CHECK(f != nullptr);
            std::fputs("#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" >> \"$ZT/ran\"\n", f);
            ZT_CHECK(std::fclose(f) == 0 && chmod(program.c_str(), 0755) == 0);
        }
        const char *const path = std::getenv("PATH");
        ZT_CHECK(setenv("PATH", (bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(),
                        1) == 0);
        const std::string ran = dir.file("ran");
        for (const std::string line : {"-x", "+x"}) {
            const std::string ran_once = line + "\n";
            // zolt_run ends the shell's options with "--": the line is a
            // command, whatever it starts with.
            const zolt::run_result r = zolt::run(line);
            ZT_CHECK_EQ(r.status(), 0);
            ZT_CHECK_EQ(zt::read_file(ran), ran_once);
            ZT_CHECK(unlink(ran.c_str()) == 0);
            ZT_CHECK_EQ(zolt_run(line.c_str(), nullptr), 0);
            ZT_CHECK_EQ(zt::read_file(ran), ran_once);
            ZT_CHECK(unlink(ran.c_str()) == 0);
            // shell_cmd passes "sh", "-c" and the line alone: the shell
            // takes it for more options and runs nothing, unless the line
            // starts with a space or the word is quoted.
            zolt::shell_cmd(line);
            ZT_CHECK(!file_exists(ran));
            zolt::shell_cmd(" " + line);
            zolt::shell_cmd("'" + line + "'");
            ZT_CHECK_EQ(zt::read_file(ran), ran_once + ran_once);
            ZT_CHECK(unlink(ran.c_str()) == 0);
        }
        ZT_CHECK(zt::warnings().empty());
    });
}

TEST_F(Cxx, OptionsMapOntoTheCallsOptions)
{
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
