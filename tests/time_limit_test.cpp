// SPDX-License-Identifier: MIT
// zolt_run's time limit and cancellation, on each way of making the child:
// the whole process group ended, the shell reaped, in time, whoever else
// waits for children in the caller.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zt::creation_path;
using zt::file_exists;
using zt::read_file;

zolt_run_options options(unsigned flags = 0, unsigned timeout_ms = 0, unsigned grace_ms = 0,
                         const char *directory = nullptr)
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
    void SetUp() override { zt::clear_warnings(); }
    zt::scratch_dir dir;
};

class RunOnEachPath : public Run, public ::testing::WithParamInterface<creation_path> {
protected:
    creation_path path() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, RunOnEachPath, zt::every_path(), zt::path_param_name);

// Somebody else reaped the child first: the kernel itself, for a caller
// that ignores SIGCHLD. The shell ran; its status is gone.
TEST_F(Run, AChildReapedElsewhereGivesEchild)
{
    ZT_ISOLATED([this] {
        ZT_CHECK(signal(SIGCHLD, SIG_IGN) != SIG_ERR);
        for (const unsigned timeout_ms : {0u, 60000u}) {
            const zolt_run_options o = options(0, timeout_ms);
            errno = 0;
            ZT_CHECK_EQ(zolt_run("touch \"$ZT/ran\"; exit 3", &o), -1);
            ZT_CHECK_EQ(errno, ECHILD);
            ZT_CHECK(file_exists(dir.file("ran")));
            ZT_CHECK(unlink(dir.file("ran").c_str()) == 0);
        }
        ZT_CHECK(zt::warnings().empty());
    });
}

// ---- the time limit and cancellation -------------------------------------

// Writes the shell's pid to $ZT/pid, whole or not at all, before the rest.
const std::string record_shell_pid =
    "echo $$ > \"$ZT/pid.tmp\" && mv \"$ZT/pid.tmp\" \"$ZT/pid\"; ";

struct process {
    pid_t pid;
    char state;
    pid_t ppid;
    pid_t pgrp;
};

// Every process /proc shows, but the dead ones (zombies).
std::vector<process> live_processes()
{
    std::vector<process> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
        // "pid (comm) state ppid pgrp ...": the name may hold anything.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue; // gone meanwhile
        std::istringstream rest(stat.substr(close + 1));
        process p{static_cast<pid_t>(pid), '?', 0, 0};
        if (rest >> p.state >> p.ppid >> p.pgrp && p.state != 'Z' && p.state != 'X')
            found.push_back(p);
    }
    closedir(proc);
    return found;
}

// The processes still alive of the shell's group, and, this process being
// a subreaper, of what it started in any group: once the shell is gone,
// its orphans are this process's children. Waits up to `seconds` for a
// killed one to finish dying, reaping those that became ours.
std::vector<process> survivors(pid_t group, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const std::vector<process> live = live_processes();
        std::vector<process> left;
        std::copy_if(live.begin(), live.end(), std::back_inserter(left),
                     [&](const process &p) { return p.pgrp == group || p.ppid == getpid(); });
        if (left.empty() || std::chrono::steady_clock::now() > deadline)
            return left;
        std::this_thread::sleep_for(10ms);
    }
}

// Fails the case if anything the shell started lives on, and kills it.
void check_nothing_survives(pid_t group)
{
    const std::vector<process> left = survivors(group, 3);
    std::string pids;
    for (const process &p : left) {
        kill(p.pid, SIGKILL);
        pids += ' ';
        pids += std::to_string(p.pid);
    }
    ZT_CHECK_EQ(pids, std::string());
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void become_subreaper()
{
    ZT_CHECK(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0);
}

pid_t recorded_shell_pid(const zt::scratch_dir &dir)
{
    const std::string text = read_file(dir.file("pid"));
    ZT_CHECK(!text.empty()); // the shell started before the limit
    return std::stoi(text);
}

struct time_limit_case {
    const char *name;
    const char *line; // after the pid is recorded
    unsigned grace_ms;
    bool needs_kill; // TERM is ignored: SIGKILL comes after the grace period
};

void PrintTo(const time_limit_case &c, std::ostream *os)
{
    *os << c.name;
}

// A long grace period where SIGTERM ends the shell: the call must not wait
// it out once the shell has ended.
const time_limit_case time_limit_cases[] = {
    {"pipeline", "sleep 100 | sleep 100", 60000, false},
    {"shell_ignores_term", "trap '' TERM; sleep 100", 300, true},
    {"grandchildren", "sleep 100 & sleep 100 & wait", 60000, false},
    {"grandchild_ignores_term", "(trap '' TERM; exec sleep 100) & sleep 100 & wait", 60000, false},
};

// How the timed call waits: on a pid descriptor (clone3's, or one from
// pidfd_open on the other paths), or by the child's id where a filter
// refuses pidfd_open, looking and napping.
enum class waiting { on_descriptor, by_id };
void PrintTo(waiting w, std::ostream *os)
{
    *os << (w == waiting::by_id ? "by_id" : "on_descriptor");
}

class RunTimeLimit
    : public ::testing::TestWithParam<std::tuple<creation_path, time_limit_case, waiting>> {
protected:
    zt::scratch_dir dir;
};

TEST_P(RunTimeLimit, EndsTheWholeGroupAndReapsTheShellInTime)
{
    const creation_path path = std::get<0>(GetParam());
    const time_limit_case c = std::get<1>(GetParam());
    const waiting how = std::get<2>(GetParam());
    // Long enough for the shell to record its pid on a loaded machine.
    constexpr unsigned timeout_ms = 1000;
    // A correctness bound, not a speed test: generous for slow machines.
    constexpr auto slack = 10s;
    ZT_ISOLATED([&] {
        zt::take_path(path);
        if (how == waiting::by_id) {
            if (!zt::refuse_call(__NR_pidfd_open, ENOSYS))
                ZT_SKIP(zt::why_no_seccomp());
            // A limit that does not fire gives the status, by id too.
            const zolt_run_options long_limit = options(0, 60000);
            ZT_CHECK_EQ(zolt_run("sleep 0.05; exit 7", &long_limit), 7 << 8);
        }
        become_subreaper();
        const std::string line = record_shell_pid + c.line;
        const zolt_run_options o = options(0, timeout_ms, c.grace_ms);
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        const int result = zolt_run(line.c_str(), &o);
        const int error = errno;
        const auto took = std::chrono::steady_clock::now() - start;
        const pid_t shell = recorded_shell_pid(dir);
        // Reaped before the call returned: not even a zombie is left.
        const bool shell_gone = kill(shell, 0) == -1 && errno == ESRCH;
        check_nothing_survives(shell);
        ZT_CHECK_EQ(result, -1);
        ZT_CHECK_EQ(std::string(std::strerror(error)), std::string(std::strerror(ETIMEDOUT)));
        ZT_CHECK(shell_gone);
        const auto limit = std::chrono::milliseconds(timeout_ms);
        const auto grace = std::chrono::milliseconds(c.grace_ms);
        ZT_CHECK(took >= (c.needs_kill ? limit + grace : limit));
        ZT_CHECK(took < (c.needs_kill ? limit + grace : limit) + slack);
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK(zt::no_children_left());
    });
}

std::string time_limit_case_name(const ::testing::TestParamInfo<RunTimeLimit::ParamType> &info)
{
    return std::string(zt::path_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, RunTimeLimit,
                         ::testing::Combine(zt::every_path(), ::testing::ValuesIn(time_limit_cases),
                                            ::testing::Values(waiting::on_descriptor)),
                         time_limit_case_name);
// clone3 gives its descriptor at creation, whatever pidfd_open does.
INSTANTIATE_TEST_SUITE_P(
    ById, RunTimeLimit,
    ::testing::Combine(::testing::Values(creation_path::clone, creation_path::copy),
                       ::testing::ValuesIn(time_limit_cases), ::testing::Values(waiting::by_id)),
    time_limit_case_name);

TEST_P(RunOnEachPath, TheDefaultGracePeriodIsTheDocumentedOne)
{
    ZT_ISOLATED(
        [this] {
            zt::take_path(path());
            const std::string line = record_shell_pid + "trap '' TERM; sleep 100";
            const zolt_run_options o = options(0, 100);
            const auto start = std::chrono::steady_clock::now();
            ZT_CHECK_EQ(zolt_run(line.c_str(), &o), -1);
            const auto took = std::chrono::steady_clock::now() - start;
            ZT_CHECK(took >= 100ms + std::chrono::milliseconds(ZOLT_RUN_DEFAULT_GRACE_MS));
            ZT_CHECK(took < 100ms + std::chrono::milliseconds(ZOLT_RUN_DEFAULT_GRACE_MS) + 10s);
            ZT_CHECK(zt::no_children_left());
        },
        30);
}

struct cancelled_call {
    const char *name;
    unsigned flags;
    unsigned timeout_ms;
};

void PrintTo(const cancelled_call &c, std::ostream *os)
{
    *os << c.name;
}

const cancelled_call cancelled_calls[] = {
    {"timed", 0, 60000},
    {"new_group", ZOLT_RUN_NEW_GROUP, 0},
};

class RunCancelled : public ::testing::TestWithParam<std::tuple<creation_path, cancelled_call>> {
protected:
    zt::scratch_dir dir;
};

struct call_to_cancel {
    std::string line;
    zolt_run_options options;
};

TEST_P(RunCancelled, KillsAndReapsTheWholeGroup)
{
    const creation_path path = std::get<0>(GetParam());
    const cancelled_call c = std::get<1>(GetParam());
    ZT_ISOLATED(
        [&] {
            zt::take_path(path);
            become_subreaper();
            call_to_cancel call{record_shell_pid + "sleep 100 & sleep 100 | sleep 100",
                                options(c.flags, c.timeout_ms)};
            pthread_t thread;
            auto body = [](void *arg) -> void * {
                const auto *to_make = static_cast<const call_to_cancel *>(arg);
                (void)zolt_run(to_make->line.c_str(), &to_make->options);
                return nullptr;
            };
            ZT_CHECK(pthread_create(&thread, nullptr, body, &call) == 0);
            ZT_CHECK(zt::wait_for_file(dir.file("pid"), 10));
            const pid_t shell = recorded_shell_pid(dir);
            // Let the shell start its jobs: they are what must not escape.
            std::this_thread::sleep_for(100ms);
            ZT_CHECK(pthread_cancel(thread) == 0);
            void *result = nullptr;
            ZT_CHECK(pthread_join(thread, &result) == 0);
            const bool shell_gone = kill(shell, 0) == -1 && errno == ESRCH;
            check_nothing_survives(shell);
            ZT_CHECK(result == PTHREAD_CANCELED);
            ZT_CHECK(shell_gone);
            ZT_CHECK(zt::no_children_left());
        },
        20);
}

INSTANTIATE_TEST_SUITE_P(Calls, RunCancelled,
                         ::testing::Combine(zt::every_path(), ::testing::ValuesIn(cancelled_calls)),
                         [](const auto &p) {
                             return std::string(zt::path_name(std::get<0>(p.param))) + "_" +
                                    std::get<1>(p.param).name;
                         });

} // namespace
