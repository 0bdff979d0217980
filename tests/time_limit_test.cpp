// SPDX-License-Identifier: MIT
// zolt_run's time limit and cancellation, on each way of making the child:
// the whole process group ended, the shell reaped, in time, whoever else
// waits for children in the caller.
#include "run_support.h"
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// No chrono literals: cppcheck cannot parse them in a sum.
using ms = std::chrono::milliseconds;
using zt::creation_path;
using zt::file_exists;
using zt::read_file;

using zt::Run;
using zt::RunOnEachPath;

INSTANTIATE_TEST_SUITE_P(Paths, RunOnEachPath, zt::every_path(), zt::path_param_name);

// Somebody else reaped the child first: the kernel itself, for a caller
// that ignores SIGCHLD. The shell ran; its status is gone.
TEST_F(Run, AChildReapedElsewhereGivesEchild)
{
    ZT_ISOLATED([this] {
        ZT_CHECK(signal(SIGCHLD, SIG_IGN) != SIG_ERR);
        for (const unsigned timeout_ms : {0u, 60000u}) {
            const zolt_run_options o = zt::run_options(0, timeout_ms);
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

// How late a timed call may return after its limit (and grace period) on a
// loaded machine: a correctness bound, not a speed test. It still catches a
// limit that fires a second late, or a wait that naps too long.
constexpr auto late = ms(150);

using zt::become_subreaper;
using zt::check_nothing_survives;
using zt::live_processes;
using zt::process;
using zt::record_shell_pid;
using zt::recorded_shell_pid;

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
    constexpr auto slack = late;
    ZT_ISOLATED([&] {
        zt::take_path(path);
        if (how == waiting::by_id) {
            if (!zt::refuse_call(__NR_pidfd_open, ENOSYS))
                ZT_SKIP(zt::why_no_seccomp());
            // A limit that does not fire gives the status, by id too.
            const zolt_run_options long_limit = zt::run_options(0, 60000);
            ZT_CHECK_EQ(zolt_run("sleep 0.05; exit 7", &long_limit), 7 << 8);
        }
        become_subreaper();
        const std::string line = record_shell_pid + c.line;
        const zolt_run_options o = zt::run_options(0, timeout_ms, c.grace_ms);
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
            // SIGTERM ignored from the start, as the shell inherits it: a
            // trap in the line could come after the 100 ms limit on a
            // loaded machine, and TERM end the shell at once.
            ZT_CHECK(signal(SIGTERM, SIG_IGN) != SIG_ERR);
            const std::string line = record_shell_pid + "sleep 100";
            const zolt_run_options o = zt::run_options(0, 100);
            const auto start = std::chrono::steady_clock::now();
            ZT_CHECK_EQ(zolt_run(line.c_str(), &o), -1);
            const auto took = std::chrono::steady_clock::now() - start;
            ZT_CHECK(took >= ms(100) + std::chrono::milliseconds(ZOLT_RUN_DEFAULT_GRACE_MS));
            ZT_CHECK(took < ms(100) + std::chrono::milliseconds(ZOLT_RUN_DEFAULT_GRACE_MS) + late);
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
                                zt::run_options(c.flags, c.timeout_ms)};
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
            std::this_thread::sleep_for(ms(100));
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

// ---- the limit against whoever else waits for children ------------------

// The live members of a group; a killed one may take a moment to finish
// dying, so it is given up to `seconds` to go.
std::vector<pid_t> live_members(pid_t group, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::vector<pid_t> members;
        for (const process &p : live_processes())
            if (p.pgrp == group)
                members.push_back(p.pid);
        if (members.empty() || std::chrono::steady_clock::now() > deadline)
            return members;
        std::this_thread::sleep_for(ms(10));
    }
}

// The shell of a call that has returned, which may have returned before
// the shell recorded its pid: 0 if it never did.
pid_t shell_of_the_call(const zt::scratch_dir &dir)
{
    if (!zt::wait_for_file(dir.file("pid"), 2))
        return 0;
    return recorded_shell_pid(dir);
}

// What a timed call left: the live members of the shell's group, which are
// then killed, so that a failing check leaves nothing running.
struct after_the_call {
    int result;
    int error;
    std::chrono::steady_clock::duration took;
    pid_t shell;
    std::vector<pid_t> left;
};

after_the_call run_timed(const zt::scratch_dir &dir, const std::string &line,
                         const zolt_run_options &o)
{
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    after_the_call a{zolt_run(line.c_str(), &o), errno, {}, 0, {}};
    a.took = std::chrono::steady_clock::now() - start;
    a.shell = shell_of_the_call(dir);
    if (a.shell > 0) {
        a.left = live_members(a.shell, 1);
        (void)kill(-a.shell, SIGKILL);
    }
    return a;
}

// A call whose limit passed: -1 ETIMEDOUT, in time, the whole group ended.
void check_timed_out(const after_the_call &a, std::chrono::milliseconds bound)
{
    ZT_CHECK_EQ(a.result, -1);
    ZT_CHECK_EQ(std::string(std::strerror(a.error)), std::string(std::strerror(ETIMEDOUT)));
    ZT_CHECK(a.took < bound + late);
    ZT_CHECK(a.shell > 0); // the shell started before the limit
    ZT_CHECK_EQ(a.left, std::vector<pid_t>());
}

// The shell the limit ends, with a job that ignores SIGTERM: only the
// group's SIGKILL ends that one.
const std::string outlives_the_limit =
    record_shell_pid + "(trap '' TERM; exec sleep 30) & sleep 30";

// Who reaps the caller's children besides the library: the kernel, for a
// caller that ignores SIGCHLD or asks for no zombies, or a handler.
enum class reaper { sigchld_ignored, no_child_wait, reaping_handler };

void PrintTo(reaper r, std::ostream *os)
{
    const char *const names[] = {"sigchld_ignored", "no_child_wait", "reaping_handler"};
    *os << names[static_cast<int>(r)];
}

void reap_every_child(int)
{
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// No SA_RESTART for the handler: the library's waits see EINTR too.
void install(reaper r)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = r == reaper::sigchld_ignored ? SIG_IGN : SIG_DFL;
    if (r == reaper::no_child_wait)
        action.sa_flags = SA_NOCLDWAIT;
    if (r == reaper::reaping_handler)
        action.sa_handler = reap_every_child;
    ZT_CHECK(sigaction(SIGCHLD, &action, nullptr) == 0);
    zt::unblock({SIGCHLD});
}

class RunReapedElsewhere : public ::testing::TestWithParam<std::tuple<creation_path, reaper>> {
protected:
    zt::scratch_dir dir;
};

// The shell dies of SIGTERM and is reaped by somebody else: the limit has
// passed all the same, and the group's SIGKILL must still go out.
TEST_P(RunReapedElsewhere, TheLimitStillEndsTheWholeGroup)
{
    const creation_path path = std::get<0>(GetParam());
    const reaper r = std::get<1>(GetParam());
    ZT_ISOLATED(
        [&] {
            zt::take_path(path);
            install(r);
            const after_the_call a =
                run_timed(dir, outlives_the_limit, zt::run_options(0, 200, 300));
            check_timed_out(a, ms(200) + ms(300));
            ZT_CHECK(a.took >= ms(200));
        },
        20);
}

// Before the limit, a shell reaped elsewhere is a shell that ended: its
// status is gone, and what it left running is left, as for any shell that
// ends before the limit.
TEST_P(RunReapedElsewhere, BeforeTheLimitGivesEchildAndLeavesTheJobsRunning)
{
    const creation_path path = std::get<0>(GetParam());
    const reaper r = std::get<1>(GetParam());
    ZT_ISOLATED(
        [&] {
            zt::take_path(path);
            install(r);
            const std::string line = record_shell_pid + "sleep 30 & echo $! > \"$ZT/job\"; exit 3";
            const zolt_run_options o = zt::run_options(0, 60000);
            const auto start = std::chrono::steady_clock::now();
            errno = 0;
            const int result = zolt_run(line.c_str(), &o);
            const int error = errno;
            const auto took = std::chrono::steady_clock::now() - start;
            const pid_t shell = recorded_shell_pid(dir);
            const std::vector<pid_t> left = live_members(shell, 0);
            (void)kill(-shell, SIGKILL);
            ZT_CHECK_EQ(result, -1);
            ZT_CHECK_EQ(std::string(std::strerror(error)), std::string(std::strerror(ECHILD)));
            ZT_CHECK(took < std::chrono::seconds(5));
            ZT_CHECK_EQ(left, std::vector<pid_t>{std::stoi(read_file(dir.file("job")))});
        },
        20);
}

INSTANTIATE_TEST_SUITE_P(Reapers, RunReapedElsewhere,
                         ::testing::Combine(zt::every_path(),
                                            ::testing::Values(reaper::sigchld_ignored,
                                                              reaper::no_child_wait,
                                                              reaper::reaping_handler)),
                         [](const auto &p) {
                             std::ostringstream name;
                             PrintTo(std::get<1>(p.param), &name);
                             return std::string(zt::path_name(std::get<0>(p.param))) + "_" +
                                    name.str();
                         });

// ---- how soon a call returns -------------------------------------------

// Each way of waiting that a path has: clone3 always has its descriptor.
std::vector<std::tuple<creation_path, waiting>> every_wait()
{
    return {{creation_path::clone3, waiting::on_descriptor},
            {creation_path::clone, waiting::on_descriptor},
            {creation_path::copy, waiting::on_descriptor},
            {creation_path::clone, waiting::by_id},
            {creation_path::copy, waiting::by_id}};
}

std::string wait_name(const std::tuple<creation_path, waiting> &w)
{
    std::ostringstream name;
    PrintTo(std::get<1>(w), &name);
    return std::string(zt::path_name(std::get<0>(w))) + "_" + name.str();
}

void take_wait(const std::tuple<creation_path, waiting> &w)
{
    zt::take_path(std::get<0>(w));
    if (std::get<1>(w) == waiting::by_id && !zt::refuse_call(__NR_pidfd_open, ENOSYS))
        ZT_SKIP(zt::why_no_seccomp());
}

class RunReturns
    : public ::testing::TestWithParam<std::tuple<std::tuple<creation_path, waiting>, bool>> {
protected:
    zt::scratch_dir dir;
};

// Soon after the command ends: without a limit the wait blocks; with one
// that does not fire it looks and naps by id, and a nap must stay short.
TEST_P(RunReturns, SoonAfterTheCommandEnds)
{
    const auto how = std::get<0>(GetParam());
    const bool timed = std::get<1>(GetParam());
    ZT_ISOLATED(
        [&] {
            take_wait(how);
            const zolt_run_options o = zt::run_options(0, timed ? 60000 : 0);
            const auto start = std::chrono::steady_clock::now();
            const int status = zolt_run("sleep 0.6; exit 4", &o);
            const auto took = std::chrono::steady_clock::now() - start;
            ZT_CHECK_EQ(status, 4 << 8);
            ZT_CHECK(took >= ms(600));
            ZT_CHECK(took < ms(600) + late);
            ZT_CHECK(zt::no_children_left());
        },
        20);
}

INSTANTIATE_TEST_SUITE_P(Waits, RunReturns,
                         ::testing::Combine(::testing::ValuesIn(every_wait()), ::testing::Bool()),
                         [](const auto &p) {
                             return wait_name(std::get<0>(p.param)) +
                                    (std::get<1>(p.param) ? "_timed" : "_untimed");
                         });

// ---- waits the kernel refuses --------------------------------------------

struct refused_wait {
    const char *name;
    long syscall;
    int error;
};

void PrintTo(const refused_wait &r, std::ostream *os)
{
    *os << r.name;
}

// As a seccomp filter or a tracer refuses them, every time.
const refused_wait refused_waits[] = {
    {"waitid_EPERM", __NR_waitid, EPERM},
    {"waitid_ENOSYS", __NR_waitid, ENOSYS},
    {"ppoll_EPERM", __NR_ppoll, EPERM},
    {"ppoll_EINVAL", __NR_ppoll, EINVAL},
};

class RunWaitRefused : public ::testing::TestWithParam<
                           std::tuple<std::tuple<creation_path, waiting>, refused_wait>> {
protected:
    zt::scratch_dir dir;
};

// The limit holds whatever the waits do: at the limit the group gets
// SIGTERM, then SIGKILL after the grace period.
TEST_P(RunWaitRefused, TheLimitStillEndsTheWholeGroupInTime)
{
    const auto how = std::get<0>(GetParam());
    const refused_wait refused = std::get<1>(GetParam());
    ZT_ISOLATED(
        [&] {
            take_wait(how);
            if (!zt::refuse_call(refused.syscall, refused.error))
                ZT_SKIP(zt::why_no_seccomp());
            const after_the_call a =
                run_timed(dir, outlives_the_limit, zt::run_options(0, 200, 300));
            check_timed_out(a, ms(200) + ms(300));
            ZT_CHECK(a.took >= ms(200));
        },
        20);
}

// A shell that ends before the limit: its status where it can still be
// reaped. With waitid refused, its end is seen on its descriptor and the
// refusal's errno returned, the shell left unreaped; by id nothing shows
// its end, and the limit passes.
TEST_P(RunWaitRefused, AShellThatEndsInTimeGivesItsStatusOrTheRefusal)
{
    const auto how = std::get<0>(GetParam());
    const refused_wait refused = std::get<1>(GetParam());
    ZT_ISOLATED(
        [&] {
            take_wait(how);
            if (!zt::refuse_call(refused.syscall, refused.error))
                ZT_SKIP(zt::why_no_seccomp());
            const bool waitid_refused = refused.syscall == __NR_waitid;
            const bool by_id = std::get<1>(how) == waiting::by_id;
            const after_the_call a = run_timed(dir, record_shell_pid + "sleep 0.1; exit 3",
                                               zt::run_options(0, 1000, 100));
            // wait4: waitid may be refused.
            const bool left_unreaped = a.shell > 0 && waitpid(a.shell, nullptr, WNOHANG) == a.shell;
            if (waitid_refused && by_id) {
                check_timed_out(a, std::chrono::milliseconds(1100));
                ZT_CHECK(a.took >= std::chrono::milliseconds(1000));
                return;
            }
            ZT_CHECK(a.shell > 0);
            ZT_CHECK(a.took < ms(100) + late);
            if (!waitid_refused) {
                ZT_CHECK_EQ(a.result, 3 << 8);
                ZT_CHECK(!left_unreaped);
            } else {
                ZT_CHECK_EQ(a.result, -1);
                ZT_CHECK_EQ(std::string(std::strerror(a.error)),
                            std::string(std::strerror(refused.error)));
                ZT_CHECK(left_unreaped);
            }
        },
        20);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RunWaitRefused,
                         ::testing::Combine(::testing::ValuesIn(every_wait()),
                                            ::testing::ValuesIn(refused_waits)),
                         [](const auto &p) {
                             return wait_name(std::get<0>(p.param)) + "_" +
                                    std::get<1>(p.param).name;
                         });

// ---- cancellation with a wait that fails ---------------------------------

// Fails with EPERM the `nth` waitid that thread `target` makes once `armed`
// is set, and lets every other call go on: a supervisor of a seccomp filter
// that hands it each waitid.
struct waitid_failer {
    int listener = -1;
    std::atomic<pid_t> target{0};
    std::atomic<bool> armed{false};
    std::atomic<int> failed{0};
    int nth = 1;
};

void supervise(waitid_failer *f)
{
    int seen = 0;
    for (;;) {
        seccomp_notif call;
        std::memset(&call, 0, sizeof call);
        if (ioctl(f->listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
            if (errno == EINTR || errno == ENOENT)
                continue;
            return;
        }
        seccomp_notif_resp answer;
        std::memset(&answer, 0, sizeof answer);
        answer.id = call.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        if (f->armed.load() && static_cast<pid_t>(call.pid) == f->target.load() &&
            ++seen == f->nth) {
            answer.flags = 0;
            answer.error = -EPERM;
            f->failed.fetch_add(1);
        }
        (void)ioctl(f->listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
}

struct failing_call {
    std::string line;
    zolt_run_options options;
    waitid_failer *failer;
};

class RunCancelledWaitFails
    : public ::testing::TestWithParam<
          std::tuple<std::tuple<creation_path, waiting>, cancelled_call, int>> {
protected:
    zt::scratch_dir dir;
};

// The first or second waitid after the cancellation fails: the clean-up
// must still kill the group and reap the shell.
TEST_P(RunCancelledWaitFails, StillKillsAndReapsTheWholeGroup)
{
    const auto how = std::get<0>(GetParam());
    const cancelled_call c = std::get<1>(GetParam());
    const int nth = std::get<2>(GetParam());
    ZT_ISOLATED(
        [&] {
            take_wait(how);
            become_subreaper();
            waitid_failer failer;
            failer.nth = nth;
            failing_call call{record_shell_pid + "sleep 100 & sleep 100 | sleep 100",
                              zt::run_options(c.flags, c.timeout_ms), &failer};
            // The filter is the calling thread's own: installed in the call's
            // thread, it leaves this one and the supervisor alone.
            std::atomic<int> listener{-2};
            std::pair<failing_call *, std::atomic<int> *> start{&call, &listener};
            auto body = [](void *arg) -> void * {
                auto *s = static_cast<std::pair<failing_call *, std::atomic<int> *> *>(arg);
                failing_call *to_make = s->first;
                to_make->failer->target.store(static_cast<pid_t>(syscall(SYS_gettid)));
                s->second->store(zt_notify_on_call(__NR_waitid, -1));
                if (s->second->load() < 0)
                    return nullptr;
                (void)zolt_run(to_make->line.c_str(), &to_make->options);
                return nullptr;
            };
            pthread_t thread;
            ZT_CHECK(pthread_create(&thread, nullptr, body, &start) == 0);
            while (listener.load() == -2)
                std::this_thread::sleep_for(ms(1));
            if (listener.load() < 0) {
                ZT_CHECK(pthread_join(thread, nullptr) == 0);
                ZT_SKIP(zt::why_no_seccomp());
            }
            failer.listener = listener.load();
            std::thread supervisor(supervise, &failer);
            supervisor.detach(); // blocked in the kernel until the process ends
            ZT_CHECK(zt::wait_for_file(dir.file("pid"), 10));
            const pid_t shell = recorded_shell_pid(dir);
            std::this_thread::sleep_for(ms(100));
            failer.armed.store(true);
            ZT_CHECK(pthread_cancel(thread) == 0);
            void *result = nullptr;
            ZT_CHECK(pthread_join(thread, &result) == 0);
            const bool shell_gone = kill(shell, 0) == -1 && errno == ESRCH;
            check_nothing_survives(shell);
            ZT_CHECK(result == PTHREAD_CANCELED);
            ZT_CHECK_EQ(failer.failed.load(), 1);
            ZT_CHECK(shell_gone);
            ZT_CHECK(zt::no_children_left());
        },
        20);
}

INSTANTIATE_TEST_SUITE_P(Calls, RunCancelledWaitFails,
                         ::testing::Combine(::testing::ValuesIn(every_wait()),
                                            ::testing::ValuesIn(cancelled_calls),
                                            ::testing::Values(1, 2)),
                         [](const auto &p) {
                             return wait_name(std::get<0>(p.param)) + "_" +
                                    std::get<1>(p.param).name + "_waitid_" +
                                    std::to_string(std::get<2>(p.param)) + "_fails";
                         });

} // namespace
