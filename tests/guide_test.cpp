// SPDX-License-Identifier: MIT
// The recipes of shell_cmd(3) for what shell_cmd leaves to the command
// line, and its advice on putting untrusted data into one, each tried for
// real.
#include "support.h"

#include "shell_quote.h"
#include "zolt.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using zt::read_file;

// Runs command lines through shell_cmd and judges them by the files they leave in a scratch
// directory, which the lines reach as $ZT and the tests through dir. Cases that change signals,
// the process group or the environment do so inside ZT_ISOLATED and use ZT_CHECK there.
// hostile_strings feeds the two ways of passing data, as a quoted word and as an environment
// variable. The ShellQuote case calls shell_quote directly and needs no shell.
class Recipes : public ::testing::Test {
protected:
    zt::scratch_dir dir;
};

TEST_F(Recipes, ATimeLimitEndsACommandThatRunsOn)
{
    shell_cmd("timeout 0.2 sleep 30; echo $? > \"$ZT/status\"");
    EXPECT_EQ(read_file(dir.file("status")), "124\n"); // timeout's "timed out"
}

TEST_F(Recipes, CdRunsTheRestOfTheLineElsewhere)
{
    ASSERT_EQ(mkdir(dir.file("srv").c_str(), 0700), 0);
    // pwd -P prints the path with symbolic links resolved, so the expected value has to go through
    // realpath too.
    shell_cmd("cd \"$ZT/srv\" && pwd -P > \"$ZT/where\"");
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.file("srv").c_str(), real), nullptr);
    EXPECT_EQ(read_file(dir.file("where")), std::string(real) + "\n");
}

TEST_F(Recipes, EnvAddsVariablesForTheCommandOnly)
{
    // The single quotes keep the outer shell from expanding $ZOLT_RECIPE, which is set only for
    // the inner sh.
    shell_cmd("env ZOLT_RECIPE='a b' sh -c 'echo \"$ZOLT_RECIPE\"' > \"$ZT/out\"");
    EXPECT_EQ(read_file(dir.file("out")), "a b\n");
    EXPECT_EQ(std::getenv("ZOLT_RECIPE"), nullptr);
}

TEST_F(Recipes, TheLineCanRecordWhetherTheCommandFailed)
{
    struct Case {
        const char *command;
        const char *status;
        bool failed;
    };
    const Case cases[] = {{"true", "0\n", false},
                          {"false", "1\n", true},
                          {"sh -c 'exit 7'", "7\n", true},
                          {"no-such-command-zolt", "127\n", true}};
    for (const Case &c : cases) {
        // A marker left by an earlier failing command would make a later case pass without its own
        // touch.
        std::remove(dir.file("failed").c_str());
        shell_cmd((std::string(c.command) + "; echo $? > \"$ZT/status\"").c_str());
        EXPECT_EQ(read_file(dir.file("status")), c.status) << c.command;
        shell_cmd((std::string(c.command) + " || touch \"$ZT/failed\"").c_str());
        EXPECT_EQ(zt::file_exists(dir.file("failed")), c.failed) << c.command;
    }
}

TEST_F(Recipes, RedirectionKeepsOutputAndErrors)
{
    // The second pass shows that >> appends. 2>&1 comes after it so that errors follow output into
    // the file.
    for (int i = 0; i < 2; ++i)
        shell_cmd("{ echo out; echo err >&2; } >> \"$ZT/app.log\" 2>&1");
    EXPECT_EQ(read_file(dir.file("app.log")), "out\nerr\nout\nerr\n");
}

// Fields 5 and 6 of /proc/PID/stat: process group and session.
std::pair<long, long> group_and_session(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name before the last ')' may itself hold spaces or parentheses. From "42 (sh) S
    // 1 42 42" this leaves "S 1 42 42".
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long parent = 0;
    long group = 0;
    long session = 0;
    rest >> state >> parent >> group >> session;
    return {group, session};
}

TEST_F(Recipes, SetsidDetachesAJobFromTheCallersSessionAndSignals)
{
    ZT_ISOLATED([this] {
        // With a group of its own, the kill(0, ...) below cannot reach the test runner.
        ZT_CHECK(setpgid(0, 0) == 0);
        // The rename makes the job file appear with the pid already in it, and exec keeps that pid
        // for sleep.
        shell_cmd("setsid -f sh -c 'echo $$ > \"$ZT/job.tmp\"; mv \"$ZT/job.tmp\" \"$ZT/job\"; "
                  "exec sleep 30'");
        ZT_CHECK(zt::wait_for_file(dir.file("job"), 10));
        const pid_t job = std::stoi(read_file(dir.file("job")));
        const auto [group, session] = group_and_session(job);
        ZT_CHECK_EQ(session, static_cast<long>(job)); // a session of its own
        ZT_CHECK(group != static_cast<long>(getpgrp()));
        // A hang-up or interrupt for the caller's process group misses it.
        ZT_CHECK(signal(SIGHUP, SIG_IGN) != SIG_ERR && signal(SIGINT, SIG_IGN) != SIG_ERR);
        // The signals are ignored only after the job has started, as an ignored signal stays
        // ignored across exec and the job would survive for that reason alone.
        ZT_CHECK(kill(0, SIGHUP) == 0 && kill(0, SIGINT) == 0);
        ZT_CHECK(kill(job, 0) == 0);
        kill(job, SIGKILL);
    });
}

// ---- untrusted data in a command line ----------------------------------

std::vector<std::string> hostile_strings()
{
    std::string every_byte;
    // Starts at 1 because a zero byte would end the C string.
    for (int b = 1; b < 256; ++b)
        every_byte += static_cast<char>(b);
    return {every_byte,
            "",
            "'",
            "it's",
            "''\\''",
            "a  b",
            " lead",
            "$(touch \"$ZT/pwned\")",
            "`touch \"$ZT/pwned\"`",
            "${HOME}",
            "\n",
            "a\nb\n",
            "-n",
            "\\",
            "\"'\"",
            "*",
            "; rm -rf ~"};
}

std::string quoted(const std::string &arg)
{
    // The first call only measures. For abcdef it returns 8, and the second gets 9 bytes, the last
    // being the string's own terminator.
    std::string out(shell_quote(nullptr, 0, arg.c_str()), '\0');
    shell_quote(out.data(), out.size() + 1, arg.c_str());
    return out;
}

TEST_F(Recipes, QuotedWordsReachTheShellUnchanged)
{
    for (const std::string &arg : hostile_strings()) {
        // As an argument to %s the data is not read as a format, and no newline is added.
        shell_cmd(("printf '%s' " + quoted(arg) + " > \"$ZT/out\"").c_str());
        EXPECT_EQ(read_file(dir.file("out")), arg) << testing::PrintToString(arg);
    }
    EXPECT_FALSE(zt::file_exists(dir.file("pwned")));
}

TEST(ShellQuote, ReportsTheLengthItNeedsAndCutsToTheBuffer)
{
    EXPECT_EQ(shell_quote(nullptr, 0, "it's"), std::string("'it'\\''s'").size());
    char small[5];
    // Six letters and two quotes make 8, while five bytes hold four characters and the terminator.
    EXPECT_EQ(shell_quote(small, sizeof small, "abcdef"), 8U);
    EXPECT_STREQ(small, "'abc");
}

TEST_F(Recipes, AVariableCarriesDataTheLineNeverHolds)
{
    ZT_ISOLATED([this] {
        for (const std::string &arg : hostile_strings()) {
            ZT_CHECK(setenv("ZOLT_ARG", arg.c_str(), 1) == 0);
            // The shell does not parse an expanded value as commands again, and the double quotes
            // prevent splitting and globbing.
            shell_cmd("printf '%s' \"$ZOLT_ARG\" > \"$ZT/out\"");
            ZT_CHECK_EQ(read_file(dir.file("out")), arg);
        }
        ZT_CHECK(!zt::file_exists(dir.file("pwned")));
    });
}

} // namespace
