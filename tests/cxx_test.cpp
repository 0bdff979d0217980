// SPDX-License-Identifier: MIT
// The C++ layer, built as C++17: which overload each kind of string takes,
// that a std::string_view is copied with its own length, how a result
// reads for each way a call ends, the options' conversions, and the
// input, environment and captured streams, whose memory the result owns.
#include "support.h"

#include "zolt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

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
static_assert(!std::is_copy_constructible_v<zolt::job>);
static_assert(std::is_nothrow_move_constructible_v<zolt::job>);
static_assert(std::is_nothrow_move_assignable_v<zolt::job>);

// GoogleTest builds a new fixture for each test, so a marker file left by one test cannot satisfy
// another's check.
class Cxx : public ::testing::Test {
protected:
    // Recorded warnings outlive a single test; without this, the checks for an empty list could
    // see an earlier test's.
    void SetUp() override { zt::clear_warnings(); }
    zt::scratch_dir dir;
};

TEST_F(Cxx, ShellCmdTakesEveryKindOfStringWithoutAmbiguity)
{
    char array[] = "touch \"$ZT/array\"";
    const std::string text = "touch \"$ZT/string\"";
    zolt::shell_cmd("touch \"$ZT/literal\"");
    zolt::shell_cmd(array);
    // The cast drops the array type, so overload resolution sees a plain pointer, as from a C
    // caller.
    zolt::shell_cmd(static_cast<char *>(array));
    zolt::shell_cmd(text);
    zolt::shell_cmd(std::string_view("touch \"$ZT/view\""));
    // A null pointer could convert to more than one string type; the call has to compile, run
    // nothing and, as checked below, warn about nothing.
    zolt::shell_cmd(nullptr);
    {
        using namespace zolt; // the C header's overloads are the same functions
        shell_cmd("touch \"$ZT/unqualified\"");
        shell_cmd(text + "2");
    }
    // "string2" comes from the 2 appended after the closing quote: the shell joins the quoted and
    // unquoted parts into one word.
    for (const char *name : {"literal", "array", "string", "view", "unqualified", "string2"})
        EXPECT_TRUE(file_exists(dir.file(name))) << name;
    EXPECT_TRUE(zt::warnings().empty());
}

TEST_F(Cxx, AStringViewIsCopiedWithItsOwnLength)
{
    // Views that end before the text they point into does: a call that
    // read past the view's end would run the second command too.
    const std::string both = "touch \"$ZT/first\"; touch \"$ZT/second\"";
    // The view covers 17 characters, up to the semicolon, and no NUL follows them in the text.
    const std::string_view first = std::string_view(both).substr(0, both.find(';'));
    zolt::shell_cmd(first);
    EXPECT_TRUE(file_exists(dir.file("first")));
    EXPECT_FALSE(file_exists(dir.file("second")));
    // Longer than the copy's buffer on the stack.
    const std::string long_both =
        "touch \"$ZT/long\" #" + std::string(5000, 'x') + "; touch \"$ZT/past\"";
    // The x's sit behind a #, so these 5018 characters still amount to one touch command.
    const std::string_view long_first = std::string_view(long_both).substr(0, long_both.find(';'));
    EXPECT_TRUE(zolt::run(long_first).succeeded());
    EXPECT_TRUE(file_exists(dir.file("long")));
    EXPECT_FALSE(file_exists(dir.file("past")));
    // A default view has a null data pointer as well as length 0.
    EXPECT_TRUE(zolt::run(std::string_view()).succeeded()); // an empty line
    EXPECT_TRUE(zt::warnings().empty());
}

TEST_F(Cxx, AStringThatHoldsANulByteIsNotRun)
{
    // The s suffix keeps the bytes after the NUL; a plain literal would end there. Cut at the NUL,
    // the line would still be a valid touch, which the last check rules out.
    const std::string with_nul = "touch \"$ZT/cut\"\0; rm -rf \"$ZT\""s;
    zolt::shell_cmd(with_nul);
    zolt::shell_cmd(std::string_view(with_nul));
    EXPECT_EQ(zt::warnings(), std::vector<std::string>(2, "command holds a NUL byte: not run"));
    EXPECT_EQ(zolt::run(with_nul).error(), std::errc::invalid_argument);
    EXPECT_EQ(zolt::run(std::string_view(with_nul)).error(), std::errc::invalid_argument);
    zolt::run_options in_nul;
    // Cut at its NUL this would be "/", a directory that exists, and the command would run.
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
    // The raw wait status holds the exit code in its second byte: 7 << 8 is 1792.
    EXPECT_EQ(seven.status(), 7 << 8);

    EXPECT_TRUE(zolt::run(std::string("exit 0")).succeeded());

    // $$ is the shell's own process id, so the shell itself dies of the signal, not a command it
    // started.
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

// Which streams a call captures, and where each one's bytes land. Each
// stream alternates three times with the other: in one pipe (2>&1) the
// bytes are in the order written, which two pipes could not keep.
struct stream_case {
    const char *name;
    bool capture_output;
    bool capture_error;
    bool merge_error;
    const char *output;
    const char *error_output;
};

const stream_case stream_cases[] = {
    {"none", false, false, false, "", ""},
    {"output", true, false, false, "o1\no2\no3\n", ""},
    {"error", false, true, false, "", "e1\ne2\ne3\n"},
    {"both", true, true, false, "o1\no2\no3\n", "e1\ne2\ne3\n"},
    {"merged", true, false, true, "o1\ne1\no2\ne2\no3\ne3\n", ""},
    // 2>&1 captures the output stream by itself, and error_output() stays
    // empty whatever capture_error says.
    {"merged_alone", false, false, true, "o1\ne1\no2\ne2\no3\ne3\n", ""},
    {"merged_and_error", false, true, true, "o1\ne1\no2\ne2\no3\ne3\n", ""},
};

TEST_F(Cxx, EachCapturedStreamHoldsWhatTheCommandWroteThere)
{
    for (const stream_case &c : stream_cases) {
        zolt::run_options o;
        o.capture_output = c.capture_output;
        o.capture_error = c.capture_error;
        o.merge_error = c.merge_error;
        const zolt::run_result r =
            zolt::run("for i in 1 2 3; do echo o$i; echo e$i >&2; done; exit 3", o);
        EXPECT_EQ(r.exit_code(), 3) << c.name;
        EXPECT_EQ(r.output(), c.output) << c.name;
        EXPECT_EQ(r.error_output(), c.error_output) << c.name;
        // Counted only where captured: an uncaptured stream is /dev/null.
        EXPECT_EQ(r.output_written(), std::strlen(c.output)) << c.name;
        EXPECT_EQ(r.error_output_written(), std::strlen(c.error_output)) << c.name;
        EXPECT_FALSE(r.output_cut()) << c.name;
        EXPECT_FALSE(r.error_output_cut()) << c.name;
    }
}

// One stream written past a limit, and what is left of it.
struct cut_case {
    const char *name;
    std::size_t limit;
    const char *output; // of "0123456789abcdefghij" on each stream
    bool cut;
};

const cut_case cut_cases[] = {
    {"head_and_tail", 10, "01234fghij", true},
    {"odd_limit", 7, "012ghij", true},
    {"exactly_the_limit", 20, "0123456789abcdefghij", false},
    {"count_only", 0, "", true},
};

TEST_F(Cxx, AStreamOverTheLimitKeepsItsHeadAndItsTail)
{
    for (const cut_case &c : cut_cases) {
        // Both streams, so that the error stream's room follows a full one.
        zolt::run_options o;
        o.capture_output = true;
        o.capture_error = true;
        o.output_limit = c.limit;
        const zolt::run_result r =
            zolt::run("printf 0123456789abcdefghij; printf 0123456789abcdefghij >&2", o);
        EXPECT_TRUE(r.succeeded()) << c.name;
        EXPECT_EQ(r.output(), c.output) << c.name;
        EXPECT_EQ(r.error_output(), c.output) << c.name;
        EXPECT_EQ(r.output_written(), 20u) << c.name;
        EXPECT_EQ(r.error_output_written(), 20u) << c.name;
        EXPECT_EQ(r.output_cut(), c.cut) << c.name;
        EXPECT_EQ(r.error_output_cut(), c.cut) << c.name;
    }
    // Many times a pipe's capacity, in many writes: the head is the first
    // lines, the tail the last ones, whatever the reads' sizes were.
    std::string lines;
    for (int i = 1; i <= 100000; ++i)
        lines += std::to_string(i) + "\n";
    zolt::run_options o;
    o.merge_error = true;
    o.output_limit = 1001;
    const zolt::run_result r = zolt::run("seq 100000 >&2", o);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output_written(), lines.size());
    EXPECT_TRUE(r.output_cut());
    EXPECT_EQ(r.output(), lines.substr(0, 500) + lines.substr(lines.size() - 501));
}

TEST_F(Cxx, ATimedOutCallKeepsWhatWasWrittenBeforeTheKill)
{
    zolt::run_options o;
    o.timeout = 200ms;
    o.capture_output = true;
    const zolt::run_result r = zolt::run("echo before; sleep 30; echo after", o);
    EXPECT_TRUE(r.timed_out());
    EXPECT_EQ(r.output(), "before\n");
}

TEST_F(Cxx, InputReachesTheCommandByteForByte)
{
    // NUL bytes and every other value, several times a pipe's capacity, so
    // that the call feeds it while cat writes it back.
    std::string bytes;
    for (int i = 0; i < 300000; ++i)
        bytes += static_cast<char>(i * 7 % 256);
    zolt::run_options o;
    o.input = bytes;
    o.capture_output = true;
    const zolt::run_result r = zolt::run("cat", o);
    EXPECT_TRUE(r.succeeded());
    EXPECT_FALSE(r.output_cut());
    EXPECT_TRUE(r.output() == bytes) << r.output().size() << " bytes back of " << bytes.size();
}

TEST_F(Cxx, AnEmptyInputIsAPipeAtItsEndAndNoInputIsDevNull)
{
    const std::string empty;
    const std::pair<std::optional<std::string_view>, const char *> cases[] = {
        {std::nullopt, "/dev/null"},                  // the default
        {std::string_view(), "/dev/null"},            // data() null
        {std::string_view(""), "pipe:"},              // empty, not null
        {std::string_view(empty), "pipe:"},           // an empty std::string too
        {std::string_view("abc").substr(3), "pipe:"}, // at the end of its text
    };
    for (const auto &[input, seen] : cases) {
        zolt::run_options o;
        if (input)
            o.input = *input;
        o.capture_output = true;
        const zolt::run_result r = zolt::run("readlink /proc/$$/fd/0; cat", o);
        EXPECT_TRUE(r.succeeded()) << seen;
        EXPECT_EQ(r.output().substr(0, std::strlen(seen)), seen) << r.output();
        // Nothing to read either way: cat ends at once and writes nothing.
        EXPECT_EQ(r.output().find('\n'), r.output().size() - 1) << r.output();
    }
}

// The environment the shell was started with, as the kernel has it: every
// string with its NUL, in order.
std::string shell_environment(const zolt::run_options &given)
{
    zolt::run_options o = given;
    o.capture_output = true;
    const zolt::run_result r = zolt::run("cat /proc/$$/environ", o);
    EXPECT_TRUE(r.succeeded()) << r.status() << " " << r.error().message();
    return std::string(r.output());
}

TEST_F(Cxx, TheEnvironmentIsTheCallersOrTheOneGiven)
{
    std::string callers;
    for (char **e = environ; *e != nullptr; ++e)
        callers += *e + "\0"s;
    EXPECT_EQ(shell_environment({}), callers);

    zolt::run_options given;
    given.environment = {"A=1", "B=two words", "A=again", "no_equals_sign"};
    EXPECT_EQ(shell_environment(given), "A=1\0B=two words\0A=again\0no_equals_sign\0"s);

    zolt::run_options none;
    none.environment.emplace();
    EXPECT_EQ(shell_environment(none), "");

    // A NUL would cut the string short for the shell: nothing runs.
    zolt::run_options with_nul;
    with_nul.environment = {"A=1", "B=2\0C=3"s};
    const std::string ran = dir.file("ran");
    EXPECT_EQ(zolt::run("touch '" + ran + "'", with_nul).error(), std::errc::invalid_argument);
    EXPECT_FALSE(file_exists(ran));
}

TEST_F(Cxx, ACopyOfAResultKeepsTheCapturedBytes)
{
    zolt::run_options o;
    o.capture_output = true;
    o.capture_error = true;
    std::optional<zolt::run_result> first = zolt::run("echo out; echo err >&2", o);
    zolt::run_result copy = *first;
    {
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the case
        const zolt::run_result inner = copy; // copied and released again
        EXPECT_EQ(inner.output(), "out\n");
    }
    zolt::run_result assigned = zolt::run("exit 1");
    EXPECT_EQ(assigned.exit_code(), 1);
    assigned = copy;
    const zolt::run_result &itself = assigned;
    assigned = itself;
    first.reset(); // the original owner goes first
    // Bytes freed too early would be taken again for this result's own,
    // of the same size.
    const zolt::run_result later = zolt::run("echo OUT; echo ERR >&2", o);
    EXPECT_EQ(later.output(), "OUT\n");
    for (const zolt::run_result *r : {&copy, &assigned}) {
        EXPECT_EQ(r->output(), "out\n");
        EXPECT_EQ(r->error_output(), "err\n");
        EXPECT_TRUE(r->succeeded());
    }
    // A move is a copy: the moved-from result's views stay good.
    const zolt::run_result moved = std::move(copy);
    EXPECT_EQ(moved.error_output(), "err\n");
    // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(copy.error_output(), "err\n");
    // The last owner, a new result, frees the bytes of the old ones.
    copy = zolt::run("true");
    EXPECT_EQ(copy.output(), "");
    // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(moved.output(), "out\n");
}

TEST_F(Cxx, CopiesOfAResultMayBeReleasedOnOtherThreads)
{
    // Each thread reads the bytes and lets its copies go; whichever goes
    // last frees them, after every other thread's reads.
    zolt::run_options o;
    o.capture_output = true;
    std::optional<zolt::run_result> original = zolt::run("echo shared", o);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = *original, &wrong] {
            for (int i = 0; i < 10000; ++i) {
                // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the case
                const zolt::run_result again = copy;
                if (again.output() != "shared\n")
                    ++wrong;
            }
        });
    original.reset();
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Cxx, CaptureBuffersWithoutMemoryRunNothing)
{
    const std::string ran = dir.file("ran");
    const std::string line = "touch '" + ran + "'";
    // Rooms whose size does not fit a size_t, refused before any allocation.
    for (const bool both : {false, true}) {
        zolt::run_options o;
        o.capture_output = true;
        o.capture_error = both;
        o.output_limit = SIZE_MAX - (both ? 0 : 1);
        errno = 4321;
        EXPECT_EQ(zolt::run(line, o).error(), std::errc::not_enough_memory) << both;
        EXPECT_EQ(errno, 4321);
    }
    EXPECT_FALSE(file_exists(ran));
    if (zt::under_sanitizer)
        GTEST_SKIP() << "an address space limit: the sanitizers' shadow memory is past any";
    ZT_ISOLATED([&] {
        // An address space 64 MiB larger than this process's: room for a
        // shell, none for two 256 MiB buffers.
        std::istringstream status(zt::read_file("/proc/self/status"));
        std::string field;
        unsigned long long vm_kib = 0;
        while (status >> field && field != "VmSize:")
            ;
        ZT_CHECK(status >> vm_kib);
        const rlim_t cap = (vm_kib << 10) + (64ULL << 20);
        const rlimit limited{cap, cap};
        ZT_CHECK(setrlimit(RLIMIT_AS, &limited) == 0);
        zolt::run_options o;
        o.capture_output = true;
        o.capture_error = true;
        o.output_limit = 256u << 20;
        errno = 4321;
        ZT_CHECK(zolt::run(line, o).error() == std::errc::not_enough_memory);
        ZT_CHECK_EQ(errno, 4321);
        ZT_CHECK(!file_exists(ran));
        // The same limit with the default buffers: the call runs.
        o.output_limit = zolt::run_options().output_limit;
        ZT_CHECK(zolt::run(line + "; echo done", o).output() == "done\n");
        ZT_CHECK(file_exists(ran));
    });
}

// Polls the job's descriptor and advances it until it has ended; false if
// that takes longer than any of these commands should.
bool drive(zolt::job &j)
{
    for (int rounds = 0; rounds < 1000; ++rounds) {
        if (j.advance())
            return true;
        pollfd ready{j.fd(), POLLIN, 0};
        (void)poll(&ready, 1, 100);
    }
    return false;
}

TEST_F(Cxx, AJobGivesWhatRunGives)
{
    zolt::run_options o;
    o.capture_output = true;
    o.capture_error = true;
    o.timeout = 5s;
    const char *const lines[] = {"echo out; echo err >&2; exit 3", "kill -9 $$", "cat", "true"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        o.input = "fed\n";
        zolt::job j = zolt::start_job(line, o);
        ASSERT_TRUE(j);
        EXPECT_GT(j.pid(), 0);
        ASSERT_TRUE(drive(j));
        const zolt::run_result got = j.finish();
        const zolt::run_result want = zolt::run(line, o);
        EXPECT_EQ(got.status(), want.status());
        EXPECT_EQ(got.error(), want.error());
        EXPECT_EQ(got.output(), want.output());
        EXPECT_EQ(got.error_output(), want.error_output());
        EXPECT_FALSE(j);
        EXPECT_EQ(j.signal(SIGTERM), std::errc::no_such_process);
    }
}

TEST_F(Cxx, AJobThatCannotStartHoldsTheError)
{
    zolt::run_options o;
    o.directory = dir.path() + "/missing";
    // Closing the descriptors comes before the directory: on the copy path
    // (a ThreadSanitizer build) the parent's watch for the exec survives it.
    o.close_fds = true;
    const std::string ran = dir.path() + "/ran";
    zolt::job j = zolt::start_job(std::string_view("touch " + ran), o);
    EXPECT_FALSE(j);
    EXPECT_EQ(j.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(j.finish().error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(zolt::start_job(std::string("a\0b", 3)).error(), std::errc::invalid_argument);
    EXPECT_FALSE(file_exists(ran));
}

// A job its owner drops, moved or not, takes its command with it: the
// group is killed and the shell reaped, with nothing left behind.
TEST_F(Cxx, AJobDroppedUnfinishedKillsItsCommand)
{
    const std::string mark = dir.path() + "/survived";
    zolt::run_options o;
    o.new_group = true;
    zolt::job kept = zolt::start_job("sleep 30 & sleep 30; touch " + mark, o);
    ASSERT_TRUE(kept);
    const pid_t group = kept.pid();
    zolt::job moved = std::move(kept);
    EXPECT_FALSE(kept); // NOLINT(bugprone-use-after-move): a moved-from job is empty
    {
        const zolt::job gone = std::move(moved);
    }
    // The shell is reaped at once; its background sleep, killed with it,
    // is then an orphan until the process that adopts it has reaped it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kill(-group, 0) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    siginfo_t info{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
