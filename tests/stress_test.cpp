// SPDX-License-Identifier: MIT
// Load and hostile neighbours, through the library's own reporter: many
// threads calling at once while signals with handlers rain and other
// threads churn malloc and stdio, successes and failures mixed; and a
// thread that keeps the stdio and malloc locks busy while calls fail.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Standard error becomes a pipe drained by a thread, so the reporter's
// lines can be counted; returns the reader thread and what it collects.
struct stderr_collector {
    std::string text;
    std::thread reader;
    int saved = -1;

    stderr_collector()
    {
        int fds[2];
        ZT_CHECK(pipe2(fds, O_CLOEXEC) == 0);
        saved = dup(STDERR_FILENO);
        ZT_CHECK(dup2(fds[1], STDERR_FILENO) == STDERR_FILENO);
        close(fds[1]);
        reader = std::thread([this, in = fds[0]] {
            text = zt::read_to_end(in);
            close(in);
        });
    }
    // Closes the write end and returns the lines written.
    std::vector<std::string> finish()
    {
        ZT_CHECK(dup2(saved, STDERR_FILENO) == STDERR_FILENO);
        close(saved);
        reader.join();
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

std::atomic<long> signals_handled{0};
void on_signal(int)
{
    signals_handled.fetch_add(1, std::memory_order_relaxed);
}

// Keeps the malloc arenas and a stdio stream's lock busy until stopped.
void churn(const std::atomic<bool> &stop, unsigned seed)
{
    std::vector<void *> held(64, nullptr);
    FILE *sink = std::fopen("/dev/null", "we");
    while (!stop.load(std::memory_order_relaxed)) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t slot = seed % held.size();
        std::free(held[slot]);
        held[slot] = std::malloc(16 + (seed >> 8) % 8192);
        if (sink != nullptr)
            std::fprintf(sink, "%u %p\n", seed, held[slot]);
    }
    for (void *p : held)
        std::free(p);
    if (sink != nullptr)
        std::fclose(sink);
}

TEST(Stress, ManyThreadsSignalsAndChurnEveryCommandRunsOnceEveryFailureWarnsOnce)
{
    zt::scratch_dir dir;
    ZT_ISOLATED(
        [&] {
            struct sigaction sa = {};
            sa.sa_handler = on_signal; // no SA_RESTART: waits see EINTR
            sigaction(SIGUSR1, &sa, nullptr);
            sigaction(SIGUSR2, &sa, nullptr);
            zt::unblock({SIGUSR1, SIGUSR2}); // in every thread made below
            const std::vector<int> fds_before = zt::open_descriptors();
            stderr_collector collected;

            constexpr int callers = 8;
            constexpr int calls = 250;
            const std::string too_long(200000, ':');
            std::atomic<bool> stop{false};
            std::vector<std::thread> noise;
            // Aimed at this process only: a shell that is already running
            // would rightly die of them.
            noise.emplace_back([&] {
                while (!stop.load()) {
                    kill(getpid(), SIGUSR1);
                    kill(getpid(), SIGUSR2);
                    usleep(200);
                }
            });
            for (unsigned s = 1; s <= 2; ++s)
                noise.emplace_back([&, s] { churn(stop, s); });

            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            threads.reserve(callers);
            for (int t = 0; t < callers; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < calls; ++i) {
                        if (i % 5 == 4) {
                            shell_cmd(too_long.c_str());
                            failures.fetch_add(1);
                        } else {
                            const std::string line = "echo " + std::to_string(t * calls + i) +
                                                     " >> \"$ZT/ran." + std::to_string(t) + "\"";
                            shell_cmd(line.c_str());
                        }
                    }
                });
            for (auto &t : threads)
                t.join();
            stop.store(true);
            for (auto &t : noise)
                t.join();
            const std::vector<std::string> lines = collected.finish();

            // Every successful command ran exactly once.
            std::map<int, int> runs;
            for (int t = 0; t < callers; ++t) {
                std::istringstream in(zt::read_file(dir.file("ran." + std::to_string(t))));
                for (int id; in >> id;)
                    ++runs[id];
            }
            int expected_runs = 0;
            for (int t = 0; t < callers; ++t)
                for (int i = 0; i < calls; ++i)
                    if (i % 5 != 4) {
                        ++expected_runs;
                        ZT_CHECK_EQ(runs[t * calls + i], 1);
                    }
            ZT_CHECK_EQ(static_cast<int>(runs.size()), expected_runs);

            // Exactly one warning per failure, each whole.
            ZT_CHECK_EQ(static_cast<int>(lines.size()), failures.load());
            const std::string expected = std::string(program_invocation_short_name) +
                                         ": execl /bin/sh: Argument list too long";
            for (const std::string &line : lines)
                ZT_CHECK_EQ(line, expected);

            ZT_CHECK(signals_handled.load() > 0);
            ZT_CHECK(zt::no_children_left());
            ZT_CHECK_EQ(zt::open_descriptors(), fds_before);
        },
        120);
}

TEST(Stress, FailingCallsDoNotDeadlockAgainstAThreadHoldingStdioAndMallocLocks)
{
    ZT_ISOLATED(
        [] {
            stderr_collector collected;
            std::atomic<bool> stop{false};
            std::thread holder([&] {
                while (!stop.load()) {
                    flockfile(stdout);
                    flockfile(stderr);
                    void *p = std::malloc(4096); // inside malloc: the arena lock
                    std::free(p);
                    usleep(50);
                    funlockfile(stderr);
                    funlockfile(stdout);
                }
            });
            std::thread churner([&] { churn(stop, 7); });
            const std::string too_long(200000, ':');
            constexpr int calls = 300;
            for (int i = 0; i < calls; ++i)
                shell_cmd(too_long.c_str());
            stop.store(true);
            holder.join();
            churner.join();
            ZT_CHECK_EQ(static_cast<int>(collected.finish().size()), calls);
            ZT_CHECK(zt::no_children_left());
        },
        60);
}

} // namespace
