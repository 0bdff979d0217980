// SPDX-License-Identifier: MIT
// zolt_run against a real /bin/sh, on each way of making the child: the
// wait status it returns, and the options it refuses or accepts.
#include "run_support.h"
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/wait.h>

#include <string>

namespace {

using zt::file_exists;
using zt::Run;
using zt::run_options;
using zt::RunOnEachPath;

// Every path, for the RunOnEachPath cases of every run_*_test file.
INSTANTIATE_TEST_SUITE_P(Paths, RunOnEachPath, zt::every_path(), zt::path_param_name);

// ---- the wait status ---------------------------------------------------

TEST_P(RunOnEachPath, ReturnsTheShellsWaitStatusAndLeavesErrnoAlone)
{
    struct Case {
        const char *line;
        bool exited;
        int code_or_signal;
    };
    const Case cases[] = {
        {"exit 0", true, 0},
        {"exit 1", true, 1},
        {"exit 7", true, 7},
        {"exit 255", true, 255},
        {"false", true, 1},
        {"kill -9 $$", false, SIGKILL},
        {"kill -TERM $$", false, SIGTERM},
        {"sleep 0.05; exit 3", true, 3},
    };
    ZT_ISOLATED([&] {
        zt::take_path(path());
        // Without options, and with a time limit that does not fire: the
        // timed call waits in another way.
        const zolt_run_options timed = run_options(0, 60000);
        for (const zolt_run_options *o : {static_cast<const zolt_run_options *>(nullptr), &timed}) {
            for (const Case &c : cases) {
                errno = 4321;
                const int status = zolt_run(c.line, o);
                ZT_CHECK_EQ(errno, 4321);
                if (c.exited) {
                    ZT_CHECK(WIFEXITED(status));
                    ZT_CHECK_EQ(WEXITSTATUS(status), c.code_or_signal);
                } else {
                    ZT_CHECK(WIFSIGNALED(status));
                    ZT_CHECK_EQ(WTERMSIG(status), c.code_or_signal);
                }
            }
        }
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- the options' checks -----------------------------------------------

// The current structure with a later version's fields after it.
struct grown_options {
    zolt_run_options known;
    // cppcheck-suppress unusedStructMember ; written by the cases below
    unsigned char tail[16];
};

TEST_F(Run, RefusesOptionsItCannotHonourAndRunsNothing)
{
    struct Case {
        const char *name;
        void (*spoil)(grown_options &);
    };
    const Case refused[] = {
        {"size 0", [](grown_options &g) { g.known.size = 0; }},
        {"size one short", [](grown_options &g) { g.known.size = sizeof g.known - 1; }},
        {"size without the last field",
         [](grown_options &g) { g.known.size = offsetof(zolt_run_options, directory); }},
        {"unknown flag 0x8", [](grown_options &g) { g.known.flags = 0x8; }},
        {"unknown flag 0x80000000",
         [](grown_options &g) { g.known.flags = ZOLT_RUN_CLOSE_FDS | 0x80000000u; }},
        {"tail's first byte set",
         [](grown_options &g) {
             g.known.size = sizeof g;
             g.tail[0] = 1;
         }},
        {"tail's last byte set",
         [](grown_options &g) {
             g.known.size = sizeof g;
             g.tail[sizeof g.tail - 1] = 0x80;
         }},
    };
    ZT_ISOLATED([&] {
        for (const Case &c : refused) {
            grown_options g{};
            g.known = run_options();
            c.spoil(g);
            errno = 0;
            const int result = zolt_run("touch \"$ZT/ran\"", &g.known);
            if (result != -1 || errno != EINVAL)
                ZT_CHECK_EQ(std::string(c.name) + " gave " + std::to_string(result) + ", " +
                                std::strerror(errno),
                            std::string(c.name) + " gave -1, " + std::strerror(EINVAL));
            ZT_CHECK(!file_exists(dir.file("ran")));
        }
        ZT_CHECK(zt::no_children_left());
        ZT_CHECK(zt::warnings().empty());
    });
}

TEST_F(Run, AcceptsNullOptionsAndALargerStructureWithAZeroTail)
{
    grown_options g{};
    g.known = run_options();
    g.known.size = sizeof g;
    EXPECT_EQ(zolt_run("exit 5", &g.known), 5 << 8);
    EXPECT_EQ(zolt_run("exit 6", nullptr), 6 << 8);
    // Every known flag at once, and a time limit.
    const zolt_run_options all =
        run_options(ZOLT_RUN_NEW_GROUP | ZOLT_RUN_CLEAR_MASK | ZOLT_RUN_CLOSE_FDS, 60000, 100);
    EXPECT_EQ(zolt_run("exit 4", &all), 4 << 8);
    EXPECT_TRUE(zt::warnings().empty());
}

} // namespace
