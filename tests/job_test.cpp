// SPDX-License-Identifier: MIT
// zolt_job on each way of making and watching the child: clone3, clone and
// copy with a pid descriptor, and clone and copy by the shell's id (no pid
// descriptor, the job's timer ticking). Thousands of jobs on one loop, the
// result the same as zolt_run's, time limits kept by a loop that polls the
// job's descriptor alone, signals after the reap, threads, cancellation,
// and the start's failures.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ms = std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using zt::creation_path;

// How late a time limit may fire on a loaded machine: a correctness
// bound, as for zolt_run.
constexpr auto late = ms(150);

struct way {
    creation_path path;
    bool by_id; // pidfd_open refused too: no pid descriptor at all
};

const way every_way[] = {{creation_path::clone3, false},
                         {creation_path::clone, false},
                         {creation_path::copy, false},
                         {creation_path::clone, true},
                         {creation_path::copy, true}};

std::string way_name(const way &w)
{
    return std::string(zt::path_name(w.path)) + (w.by_id ? "_by_id" : "");
}

void PrintTo(const way &w, std::ostream *os)
{
    *os << way_name(w);
}

// Makes the rest of this isolated process take `w`.
void take_way(const way &w)
{
    zt::take_path(w.path);
    if (w.by_id && !zt::refuse_call(__NR_pidfd_open, ENOSYS))
        ZT_SKIP(zt::why_no_seccomp());
}

zolt_run_options options(unsigned flags = 0, unsigned timeout_ms = 0, unsigned grace_ms = 0)
{
    zolt_run_options o{};
    o.size = sizeof o;
    o.flags = flags;
    o.timeout_ms = timeout_ms;
    o.grace_ms = grace_ms;
    return o;
}

// The shells' signals reach them as the default would have them, whatever
// this process inherited.
void default_signals()
{
    for (const int sig : {SIGTERM, SIGINT, SIGPIPE})
        (void)signal(sig, SIG_DFL);
    zt::unblock({SIGTERM, SIGINT, SIGPIPE});
}

// The loop of one job: poll its descriptor alone, with no timeout but the
// case's bound (the descriptor must wake the loop), then a round, until the
// round says the shell is reaped. Returns the rounds that found nothing to
// finish, -1 if the bound passed.
int drive(zolt_job *job, ms bound, int *rounds_out = nullptr)
{
    const auto give_up = steady::now() + bound;
    int rounds = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<ms>(give_up - steady::now()).count();
        if (left <= 0)
            return -1;
        struct pollfd p = {zolt_job_fd(job), POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR)
            return -1;
        if (zolt_job_continue(job) == 1)
            break;
        ++rounds;
    }
    if (rounds_out != nullptr)
        *rounds_out = rounds;
    return rounds;
}

struct outcome {
    int status;
    int error; // 0 where status is not -1
    std::string out, err;
    size_t out_length, err_length;
    unsigned long long out_written, err_written;
    bool operator==(const outcome &) const = default;
};

void PrintTo(const outcome &o, std::ostream *os)
{
    *os << "{status " << o.status << ", errno " << o.error << ", out \"" << o.out << "\" ("
        << o.out_length << "/" << o.out_written << "), err \"" << o.err << "\" (" << o.err_length
        << "/" << o.err_written << ")}";
}

std::string way_param_name(const ::testing::TestParamInfo<way> &param)
{
    return way_name(param.param);
}

class JobOnEachWay : public ::testing::TestWithParam<way> {
protected:
    way the_way() const { return GetParam(); }
    zt::scratch_dir dir;
};

INSTANTIATE_TEST_SUITE_P(Ways, JobOnEachWay, ::testing::ValuesIn(every_way), way_param_name);

// ---- many jobs on one loop ------------------------------------------------

// The kinds of job the loop runs, in a cycle of ten.
enum class kind { exit_code, signal, timeout, capture };
kind kind_of(unsigned i)
{
    const unsigned k = i % 10;
    return k < 4 ? kind::exit_code : k < 6 ? kind::signal : k < 7 ? kind::timeout : kind::capture;
}

// Descriptors a job holds while it runs (see zolt_job_fd), and for a
// moment during its start: the pipe's two ends, before the shell's closes.
unsigned descriptors_of(kind k, bool by_id)
{
    switch (k) {
    case kind::exit_code:
    case kind::signal:
        return by_id ? 2 : 1; // the set and its ticking timer, or the pid descriptor
    case kind::timeout:
        return by_id ? 2 : 3; // the set and the timer, and the pid descriptor
    case kind::capture:
        return 3; // the set, the pipe's end, and the pid descriptor or the timer
    }
    return 4;
}

// Processes this machine lets us add: the user's process limit against
// the tasks of this user, and the pid space against every task, of which
// this case takes half at most (other programs share the machine).
unsigned long processes_available()
{
    unsigned long total_tasks = 0, user_tasks = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    while (const dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::string task_dir = std::string("/proc/") + e->d_name + "/task";
        DIR *tasks = opendir(task_dir.c_str());
        if (tasks == nullptr)
            continue;
        unsigned long n = 0;
        while (const dirent *t = readdir(tasks))
            n += t->d_name[0] != '.' ? 1 : 0;
        closedir(tasks);
        total_tasks += n;
        struct stat st = {};
        if (stat((std::string("/proc/") + e->d_name).c_str(), &st) == 0 && st.st_uid == getuid())
            user_tasks += n;
    }
    closedir(proc);
    unsigned long pid_max = 32768;
    if (FILE *f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%lu", &pid_max) != 1)
            pid_max = 32768;
        std::fclose(f);
    }
    unsigned long available = pid_max > total_tasks ? (pid_max - total_tasks) / 2 : 0;
    struct rlimit nproc = {};
    if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY && getuid() != 0)
        available = std::min<unsigned long>(
            available, nproc.rlim_cur > user_tasks ? (nproc.rlim_cur - user_tasks) / 2 : 0);
    return available;
}

struct slot {
    zolt_job *job = nullptr;
    unsigned index = 0;
    kind what = kind::exit_code;
    zolt_run_output out{};
    char buffer[16] = {};
    int status = 0;
    int error = 0;
    bool done = false;
};

std::string command_of(const slot &s)
{
    switch (s.what) {
    case kind::exit_code:
        return "exit " + std::to_string(s.index % 256);
    case kind::signal:
        return "kill -TERM $$";
    case kind::timeout:
        return "sleep 600"; // ended by the limit alone, however long the starts take
    case kind::capture:
        return "echo " + std::to_string(s.index);
    }
    return "exit 99";
}

std::string check_slot(const slot &s)
{
    const std::string where = "job " + std::to_string(s.index) + " (" + command_of(s) + "): ";
    switch (s.what) {
    case kind::exit_code:
        if (s.status != static_cast<int>(s.index % 256) << 8)
            return where + "status " + std::to_string(s.status);
        break;
    case kind::signal:
        if (s.status == -1 || !WIFSIGNALED(s.status) || WTERMSIG(s.status) != SIGTERM)
            return where + "status " + std::to_string(s.status);
        break;
    case kind::timeout:
        if (s.status != -1 || s.error != ETIMEDOUT)
            return where + "status " + std::to_string(s.status) + " errno " +
                   std::to_string(s.error);
        break;
    case kind::capture: {
        const std::string want = std::to_string(s.index) + "\n";
        const std::string got(s.buffer, s.out.length);
        if (s.status != 0 || got != want || s.out.written != want.size())
            return where + "status " + std::to_string(s.status) + " output \"" + got + "\"";
        break;
    }
    }
    return "";
}

TEST_P(JobOnEachWay, ThousandsOfJobsOnOneLoopEachGiveTheirOwnResult)
{
    const way w = the_way();
    ZT_ISOLATED(
        [&] {
            take_way(w);
            default_signals();
            // Raise the soft descriptor limit to the hard one, as a user would.
            struct rlimit nofile = {};
            ZT_CHECK(getrlimit(RLIMIT_NOFILE, &nofile) == 0);
            nofile.rlim_cur = nofile.rlim_max;
            ZT_CHECK(setrlimit(RLIMIT_NOFILE, &nofile) == 0);
            const std::vector<int> before = zt::open_descriptors();
            // Ten thousand where the child shares our memory. A copy of the
            // process copies its descriptor table, 10,000 entries deep by
            // the end, at every start (and a ThreadSanitizer build makes
            // every child by copy), and by id every job's timer ticks:
            // there two thousand show the same, in a tenth of the time.
            const bool copies = w.path == creation_path::copy || zt::under_tsan;
            const unsigned wanted = copies || w.by_id ? 2000 : 10000;
            // The loop's own set, and room for the start's moment of two more.
            const rlim_t reserve = before.size() + 16;
            const unsigned long budget =
                nofile.rlim_cur > 1000000 // RLIM_INFINITY too
                    ? 1000000
                    : (nofile.rlim_cur > reserve ? nofile.rlim_cur - reserve : 0);
            const unsigned long processes = processes_available();
            unsigned n = 0;
            for (unsigned long used = 0, pids = 0; n < wanted; ++n) {
                const kind k = kind_of(n);
                used += descriptors_of(k, w.by_id);
                pids += k == kind::timeout ? 2 : 1; // the shell, and its sleep
                if (used > budget || pids > processes)
                    break;
            }
            if (n < wanted)
                std::fprintf(stderr,
                             "[ scaled  ] %u jobs, not %u: %lu descriptors (RLIMIT_NOFILE %lld) "
                             "and %lu processes allow no more\n",
                             n, wanted, budget, static_cast<long long>(nofile.rlim_cur), processes);
            if (n < 100)
                ZT_SKIP("the limits leave room for fewer than 100 jobs");

            std::vector<slot> slots(n);
            const int loop = epoll_create1(EPOLL_CLOEXEC);
            ZT_CHECK(loop >= 0);
            // All of them in flight first; the loop finds them ended, or kills them.
            for (unsigned i = 0; i < n; ++i) {
                slot &s = slots[i];
                s.index = i;
                s.what = kind_of(i);
                zolt_run_options o = options(0, s.what == kind::timeout ? 1000 : 0, 200);
                if (s.what == kind::capture) {
                    s.out.buffer = s.buffer;
                    s.out.capacity = sizeof s.buffer;
                    o.standard_output = &s.out;
                }
                const std::string line = command_of(s);
                errno = 0;
                if (zolt_job_start(&s.job, line.c_str(), &o) != 0)
                    zt::isolated_fail(__FILE__, __LINE__,
                                      "start of job " + std::to_string(i) + " of " +
                                          std::to_string(n) + ": " + std::strerror(errno));
                struct epoll_event e = {};
                e.events = EPOLLIN;
                e.data.ptr = &s;
                ZT_CHECK(epoll_ctl(loop, EPOLL_CTL_ADD, zolt_job_fd(s.job), &e) == 0);
            }
            unsigned left = n;
            const auto give_up = steady::now() + std::chrono::seconds(120);
            std::vector<struct epoll_event> ready(256);
            while (left > 0) {
                ZT_CHECK(steady::now() < give_up);
                const int got =
                    epoll_wait(loop, ready.data(), static_cast<int>(ready.size()), 1000);
                ZT_CHECK(got >= 0 || errno == EINTR);
                for (int r = 0; r < got; ++r) {
                    slot &s = *static_cast<slot *>(ready[static_cast<size_t>(r)].data.ptr);
                    if (s.done || zolt_job_continue(s.job) != 1)
                        continue;
                    ZT_CHECK(epoll_ctl(loop, EPOLL_CTL_DEL, zolt_job_fd(s.job), nullptr) == 0);
                    errno = 0;
                    s.status = zolt_job_finish(s.job);
                    s.error = s.status == -1 ? errno : 0;
                    s.job = nullptr;
                    s.done = true;
                    --left;
                }
            }
            ZT_CHECK(close(loop) == 0);
            std::string wrong;
            unsigned wrong_count = 0;
            for (const slot &s : slots) {
                const std::string problem = check_slot(s);
                if (!problem.empty() && wrong_count++ < 10)
                    wrong += problem + "\n";
            }
            ZT_CHECK_EQ(wrong, std::string());
            ZT_CHECK(zt::no_children_left());
            ZT_CHECK_EQ(zt::open_descriptors(), before);
        },
        280);
}

// ---- the same result as zolt_run -------------------------------------------

struct same_case {
    const char *name;
    const char *line;
    unsigned timeout_ms;
    enum { none, separate, together } capture;
    size_t capacity;
};

const same_case same_cases[] = {
    {"exit_3", "exit 3", 0, same_case::none, 0},
    {"killed", "kill -9 $$", 0, same_case::none, 0},
    {"timed_out", "echo before; sleep 10", 200, same_case::separate, 64},
    {"timed_out_plain", "sleep 10", 200, same_case::none, 0},
    {"captured", "echo out; echo err >&2; exit 4", 0, same_case::separate, 64},
    {"together", "echo out; echo err >&2; echo out2", 0, same_case::together, 64},
    {"cut", "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done", 0, same_case::separate,
     100},
    {"captured_limited", "echo fast; exit 6", 60000, same_case::separate, 64},
};

// Runs one case by `run` (zolt_run or a job) and says what came back.
template <typename Run>
outcome run_case(const same_case &c, Run run)
{
    std::vector<char> out(c.capacity + 1), err(c.capacity + 1);
    zolt_run_output o{out.data(), c.capacity, 99, 99}, e{err.data(), c.capacity, 99, 99};
    zolt_run_options opt = options(0, c.timeout_ms, 100);
    if (c.capture == same_case::separate) {
        opt.standard_output = &o;
        opt.standard_error = &e;
    } else if (c.capture == same_case::together) {
        opt.standard_output = &o;
        opt.standard_error = &o;
    }
    errno = 0;
    const int status = run(c.line, &opt);
    const int error = status == -1 ? errno : 0;
    if (c.capture == same_case::none)
        return {status, error, "", "", 0, 0, 0, 0};
    return {status,
            error,
            std::string(out.data(), std::min(o.length, c.capacity)),
            std::string(err.data(), std::min(e.length, c.capacity)),
            o.length,
            e.length,
            o.written,
            e.written};
}

TEST_P(JobOnEachWay, AJobFinishedWithoutARoundGivesWhatZoltRunGives)
{
    const way w = the_way();
    ZT_ISOLATED([&] {
        take_way(w);
        default_signals();
        for (const same_case &c : same_cases) {
            const outcome by_run = run_case(
                c, [](const char *line, const zolt_run_options *o) { return zolt_run(line, o); });
            const outcome by_job = run_case(c, [](const char *line, const zolt_run_options *o) {
                zolt_job *job = nullptr;
                if (zolt_job_start(&job, line, o) != 0)
                    return -2;
                return zolt_job_finish(job);
            });
            if (!(by_run == by_job))
                zt::isolated_fail(__FILE__, __LINE__,
                                  std::string(c.name) + ": zolt_run " +
                                      ::testing::PrintToString(by_run) + ", job " +
                                      ::testing::PrintToString(by_job));
            // And a job driven by its loop to the end, then finished.
            const outcome by_loop = run_case(c, [](const char *line, const zolt_run_options *o) {
                zolt_job *job = nullptr;
                if (zolt_job_start(&job, line, o) != 0)
                    return -2;
                if (drive(job, ms(5000)) < 0)
                    return -3;
                return zolt_job_finish(job);
            });
            if (!(by_run == by_loop))
                zt::isolated_fail(__FILE__, __LINE__,
                                  std::string(c.name) + ": zolt_run " +
                                      ::testing::PrintToString(by_run) + ", job on a loop " +
                                      ::testing::PrintToString(by_loop));
        }
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- time limits, the loop polling the job's descriptor alone --------------

struct limit_case {
    const char *name;
    const char *line;
    bool needs_kill; // the shell outlives SIGTERM: it ends at the grace period's end
    bool capture;
};

const limit_case limit_cases[] = {
    {"sleeps", "sleep 30", false, false},
    {"ignores_term", "trap '' TERM; sleep 30", true, false},
    // The shell ends at SIGTERM, and SIGKILL follows at once for the group.
    {"group_ignores_term", "(trap '' TERM; exec sleep 30) & sleep 30", false, false},
    {"captured", "echo started; sleep 30", false, true},
    {"captured_ignores_term", "trap '' TERM; echo started; sleep 30", true, true},
    // A pipe that hung up leaves the set: it must not wake the loop again.
    {"closes_output", "echo started; exec >/dev/null; sleep 30", false, true},
};

TEST_P(JobOnEachWay, ATimeLimitFiresInTimeOnALoopThatPollsTheJobAlone)
{
    const way w = the_way();
    ZT_ISOLATED(
        [&] {
            take_way(w);
            default_signals();
            zt::become_subreaper();
            constexpr unsigned limit_ms = 300, grace_ms = 300;
            for (const limit_case &c : limit_cases) {
                char buffer[64];
                zolt_run_output out{buffer, sizeof buffer, 0, 0};
                zolt_run_options o = options(0, limit_ms, grace_ms);
                if (c.capture)
                    o.standard_output = &out;
                zolt_job *job = nullptr;
                const auto start = steady::now();
                ZT_CHECK_EQ(zolt_job_start(&job, c.line, &o), 0);
                const pid_t shell = zolt_job_pid(job);
                // A child of the caller's that holds a copy of every
                // descriptor, the job's pipe end among them: a registration
                // in the job's set outlives the job's close of that end
                // unless the job takes it out first.
                const pid_t holder = c.capture ? fork() : 0;
                if (holder == 0 && c.capture) {
                    pause();
                    _exit(0);
                }
                int rounds = 0;
                ZT_CHECK(drive(job, ms(5000), &rounds) >= 0);
                const auto took = steady::now() - start;
                if (holder > 0) {
                    (void)kill(holder, SIGKILL);
                    (void)waitpid(holder, nullptr, 0);
                }
                errno = 0;
                const int status = zolt_job_finish(job);
                const int error = errno;
                zt::check_nothing_survives(shell);
                const auto bound = ms(c.needs_kill ? limit_ms + grace_ms : limit_ms);
                if (status != -1 || error != ETIMEDOUT || took < bound || took >= bound + late)
                    zt::isolated_fail(
                        __FILE__, __LINE__,
                        std::string(c.name) + ": status " + std::to_string(status) + " errno " +
                            std::to_string(error) + " after " +
                            std::to_string(std::chrono::duration_cast<ms>(took).count()) +
                            " ms, bound " + std::to_string(bound.count()) + " ms");
                if (c.capture)
                    ZT_CHECK_EQ(std::string(buffer, out.length), std::string("started\n"));
                // The descriptor wakes the loop when there is work, not all
                // the time; by id it ticks every few ms.
                const int most = w.by_id ? 2 * (limit_ms + grace_ms) : 20;
                if (rounds > most)
                    zt::isolated_fail(__FILE__, __LINE__,
                                      std::string(c.name) + ": " + std::to_string(rounds) +
                                          " rounds found nothing to do");
            }
            ZT_CHECK(zt::no_children_left());
        },
        60);
}

// A shell that ended before its deadline, looked at only after it.
TEST_P(JobOnEachWay, AShellThatEndedInTimeGivesItsStatusHoweverLateTheLoopLooks)
{
    const way w = the_way();
    ZT_ISOLATED([&] {
        take_way(w);
        for (const bool capture : {false, true})
            for (const bool rounds : {true, false}) {
                char buffer[16];
                zolt_run_output out{buffer, sizeof buffer, 0, 0};
                zolt_run_options o = options(0, 100);
                if (capture)
                    o.standard_output = &out;
                zolt_job *job = nullptr;
                ZT_CHECK_EQ(zolt_job_start(&job, capture ? "echo in time" : "true", &o), 0);
                std::this_thread::sleep_for(ms(300));
                if (rounds)
                    ZT_CHECK_EQ(zolt_job_continue(job), 1);
                errno = 0;
                const int status = zolt_job_finish(job);
                ZT_CHECK_EQ(std::string(status == -1 ? std::strerror(errno) : "a status"),
                            std::string("a status"));
                ZT_CHECK_EQ(status, 0);
                if (capture)
                    ZT_CHECK_EQ(std::string(buffer, out.length), std::string("in time\n"));
            }
        ZT_CHECK(zt::no_children_left());
    });
}

// A round serves what is ready and returns: it never waits for the shell,
// its pipes or its deadline.
TEST_P(JobOnEachWay, ARoundNeverBlocks)
{
    const way w = the_way();
    ZT_ISOLATED([&] {
        take_way(w);
        default_signals();
        for (const unsigned timeout_ms : {0u, 60000u})
            for (const bool capture : {false, true}) {
                char buffer[16];
                zolt_run_output out{buffer, sizeof buffer, 0, 0};
                zolt_run_options o = options(ZOLT_RUN_NEW_GROUP, timeout_ms);
                if (capture)
                    o.standard_output = &out;
                zolt_job *job = nullptr;
                ZT_CHECK_EQ(zolt_job_start(&job, "sleep 30", &o), 0);
                const auto start = steady::now();
                for (int i = 0; i < 50; ++i)
                    ZT_CHECK_EQ(zolt_job_continue(job), 0);
                const auto took = steady::now() - start;
                ZT_CHECK(took < ms(500));
                ZT_CHECK_EQ(zolt_job_signal(job, SIGKILL), 0);
                ZT_CHECK(drive(job, ms(5000)) >= 0);
                const int status = zolt_job_finish(job);
                ZT_CHECK(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            }
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- signals after the reap -------------------------------------------------

// A child of this process with pid `wanted`, in a group of its own, that
// waits to be killed; 0 if the pid did not come round within `bound`.
pid_t child_with_pid(pid_t wanted, ms bound)
{
    const auto give_up = steady::now() + bound;
    // Where this process may set the next pid, one try says it at once.
    const int last_pid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    while (steady::now() < give_up) {
        if (last_pid >= 0) {
            const std::string text = std::to_string(wanted - 1);
            if (pwrite(last_pid, text.data(), text.size(), 0) < 0) {
                // Refused: the cycling below finds the pid all the same.
            }
        }
        const pid_t pid = fork();
        if (pid == 0) {
            if (getpid() != wanted)
                _exit(0);
            (void)setpgid(0, 0);
            for (;;)
                pause();
        }
        if (pid == wanted) {
            (void)setpgid(pid, pid); // either of us, before any signal
            if (last_pid >= 0)
                close(last_pid);
            return pid;
        }
        if (pid > 0)
            (void)waitpid(pid, nullptr, 0);
    }
    if (last_pid >= 0)
        close(last_pid);
    return 0;
}

TEST_P(JobOnEachWay, ASignalAfterTheReapReachesNothingThatTookTheShellsPid)
{
    const way w = the_way();
    ZT_ISOLATED(
        [&] {
            take_way(w);
            default_signals();
            for (const unsigned flags : {0u, unsigned{ZOLT_RUN_NEW_GROUP}}) {
                const zolt_run_options o = options(flags);
                zolt_job *job = nullptr;
                ZT_CHECK_EQ(zolt_job_start(&job, "exit 0", &o), 0);
                const pid_t shell = zolt_job_pid(job);
                ZT_CHECK(drive(job, ms(5000)) >= 0); // reaped; not finished
                const pid_t stranger = child_with_pid(shell, ms(20000));
                if (stranger == 0) {
                    (void)zolt_job_finish(job);
                    ZT_SKIP("pid " + std::to_string(shell) + " did not come round in 20 s");
                }
                for (const int sig : {SIGTERM, SIGKILL}) {
                    errno = 0;
                    ZT_CHECK_EQ(zolt_job_signal(job, sig), -1);
                    ZT_CHECK_EQ(errno, ESRCH);
                }
                std::this_thread::sleep_for(ms(50));
                int status = 0;
                ZT_CHECK_EQ(waitpid(stranger, &status, WNOHANG), 0); // unharmed
                ZT_CHECK(kill(stranger, SIGKILL) == 0);
                ZT_CHECK_EQ(waitpid(stranger, &status, 0), stranger);
                ZT_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
                ZT_CHECK_EQ(zolt_job_finish(job), 0);
            }
            ZT_CHECK(zt::no_children_left());
        },
        90);
}

// While the shell runs, the signal reaches the command.
TEST_P(JobOnEachWay, ASignalWhileTheShellRunsEndsIt)
{
    const way w = the_way();
    ZT_ISOLATED([&] {
        take_way(w);
        default_signals();
        for (const unsigned flags : {0u, unsigned{ZOLT_RUN_NEW_GROUP}}) {
            const zolt_run_options o = options(flags);
            zolt_job *job = nullptr;
            ZT_CHECK_EQ(zolt_job_start(&job, "sleep 30; exit 0", &o), 0);
            ZT_CHECK_EQ(zolt_job_continue(job), 0);
            ZT_CHECK_EQ(zolt_job_signal(job, SIGTERM), 0);
            ZT_CHECK(drive(job, ms(5000)) >= 0);
            const int status = zolt_job_finish(job);
            ZT_CHECK(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        }
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- threads -------------------------------------------------------------------

TEST_P(JobOnEachWay, AJobStartedInOneThreadIsFinishedInAnother)
{
    const way w = the_way();
    ZT_ISOLATED([&] {
        take_way(w);
        for (const unsigned timeout_ms : {0u, 60000u}) {
            const zolt_run_options o = options(0, timeout_ms);
            // Started in a thread that is gone before the job ends...
            zolt_job *job = nullptr;
            std::thread([&] {
                ZT_CHECK_EQ(zolt_job_start(&job, "sleep 0.2; exit 5", &o), 0);
            }).join();
            ZT_CHECK(drive(job, ms(5000)) >= 0);
            ZT_CHECK_EQ(zolt_job_finish(job), 5 << 8);
            // ...and finished in another thread than the one that started it.
            ZT_CHECK_EQ(zolt_job_start(&job, "sleep 0.2; exit 6", &o), 0);
            int status = -2;
            std::thread([&] { status = zolt_job_finish(job); }).join();
            ZT_CHECK_EQ(status, 6 << 8);
        }
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- a cancelled finish ----------------------------------------------------

struct cancel_case {
    // cppcheck-suppress unusedStructMember ; names the case in a failure
    const char *name;
    const char *line;
    unsigned flags, timeout_ms;
    bool capture;
};

// Without a group only the shell is killed: its line leaves nothing else.
const char *const with_background = "echo up; sleep 30 & sleep 30; wait";
const cancel_case cancel_cases[] = {
    {"plain", "exec sleep 30", 0, 0, false},
    {"plain_captured", "echo up; exec sleep 30", 0, 0, true},
    {"group", with_background, ZOLT_RUN_NEW_GROUP, 0, false},
    {"limited", with_background, 0, 60000, false},
    {"captured", with_background, ZOLT_RUN_NEW_GROUP, 0, true},
    {"captured_limited", with_background, 0, 60000, true},
};

TEST_P(JobOnEachWay, ACancelledFinishKillsTheCommandAndReapsTheShell)
{
    const way w = the_way();
    // cppcheck-suppress unusedStructMember ; the thread reads its argument
    ZT_ISOLATED([&] {
        take_way(w);
        for (const cancel_case &c : cancel_cases) {
            const std::vector<int> before = zt::open_descriptors();
            char buffer[32];
            zolt_run_output out{buffer, sizeof buffer, 0, 0};
            zolt_run_options o = options(c.flags, c.timeout_ms);
            if (c.capture)
                o.standard_output = &out;
            zolt_job *job = nullptr;
            ZT_CHECK_EQ(zolt_job_start(&job, c.line, &o), 0);
            const pid_t shell = zolt_job_pid(job);
            std::atomic<bool> returned{false};
            pthread_t waiter;
            struct arg_t {
                zolt_job *job;
                std::atomic<bool> *returned;
            } arg{job, &returned};
            ZT_CHECK(pthread_create(
                         &waiter, nullptr,
                         [](void *p) -> void * {
                             auto *a = static_cast<arg_t *>(p);
                             (void)zolt_job_finish(a->job);
                             a->returned->store(true);
                             return nullptr;
                         },
                         &arg) == 0);
            std::this_thread::sleep_for(ms(200));
            ZT_CHECK(pthread_cancel(waiter) == 0);
            struct timespec until = {};
            ZT_CHECK(clock_gettime(CLOCK_REALTIME, &until) == 0);
            until.tv_sec += 10;
            void *result = nullptr;
            ZT_CHECK_EQ(pthread_timedjoin_np(waiter, &result, &until), 0);
            ZT_CHECK(result == PTHREAD_CANCELED);
            ZT_CHECK(!returned.load());
            // The shell reaped by the clean-up: not even a zombie.
            errno = 0;
            ZT_CHECK(kill(shell, 0) == -1 && errno == ESRCH);
            ZT_CHECK(zt::no_children_left());
            if (c.flags & ZOLT_RUN_NEW_GROUP || c.timeout_ms != 0) {
                // The group's background sleep too, within a moment.
                const auto give_up = steady::now() + ms(3000);
                while (kill(-shell, 0) == 0 && steady::now() < give_up)
                    std::this_thread::sleep_for(ms(10));
                errno = 0;
                ZT_CHECK(kill(-shell, 0) == -1 && errno == ESRCH);
            }
            ZT_CHECK_EQ(zt::open_descriptors(), before);
        }
    });
}

// ---- the start's failures ----------------------------------------------------

TEST(JobStart, BadOptionsAreRefusedWithNothingStarted)
{
    ZT_ISOLATED([] {
        char buffer[8];
        struct bad {
            const char *name;
            zolt_run_options o;
            int error;
        };
        zolt_run_options small = options();
        small.size = 1;
        zolt_run_options big = options();
        big.size = 8192;
        zolt_run_options no_input = options();
        no_input.input_size = 5;
        zolt_run_output null_buffer{nullptr, 8, 0, 0};
        zolt_run_options no_buffer = options();
        no_buffer.standard_output = &null_buffer;
        zolt_run_options inside = options();
        inside.size = offsetof(zolt_run_options, input) + 1;
        (void)buffer;
        const bad cases[] = {{"size_1", small, EINVAL},
                             {"size_inside_a_field", inside, EINVAL},
                             {"size_8192", big, E2BIG},
                             {"input_null_with_size", no_input, EINVAL},
                             {"output_null_with_capacity", no_buffer, EINVAL}};
        const std::vector<int> before = zt::open_descriptors();
        for (const bad &b : cases) {
            auto *job = reinterpret_cast<zolt_job *>(&buffer); // not null before the call
            errno = 0;
            const int r = zolt_job_start(&job, "touch \"$ZT/ran\"", &b.o);
            const int error = errno;
            if (r != -1 || error != b.error || job != nullptr)
                zt::isolated_fail(__FILE__, __LINE__,
                                  std::string(b.name) + ": " + std::to_string(r) + " errno " +
                                      std::strerror(error) + (job != nullptr ? ", job set" : ""));
        }
        ZT_CHECK(zt::no_children_left());
        ZT_CHECK_EQ(zt::open_descriptors(), before);
    });
}

class JobStartAtTheDescriptorLimit : public JobOnEachWay {};
INSTANTIATE_TEST_SUITE_P(Ways, JobStartAtTheDescriptorLimit, ::testing::ValuesIn(every_way),
                         way_param_name);

// With n descriptors free, a job either starts and runs right, or gives
// EMFILE with nothing running and nothing left open; with none free it
// cannot start.
TEST_P(JobStartAtTheDescriptorLimit, GivesEmfileWithNothingRunning)
{
    const way w = the_way();
    ZT_ISOLATED([&] {
        take_way(w);
        struct rlimit nofile = {};
        ZT_CHECK(getrlimit(RLIMIT_NOFILE, &nofile) == 0);
        struct job_kind {
            const char *name;
            unsigned timeout_ms;
            bool capture;
        };
        const job_kind kinds[] = {{"plain", 0, false},
                                  {"limited", 60000, false},
                                  {"captured", 0, true},
                                  {"captured_limited", 60000, true}};
        std::string problems;
        for (const job_kind &k : kinds) {
            bool started_once = false;
            for (unsigned free_fds = 0; free_fds <= 6; ++free_fds) {
                const std::vector<int> before = zt::open_descriptors();
                // Descriptors are taken lowest first: the limit is one past the
                // highest that may be used.
                const int highest = *std::max_element(before.begin(), before.end());
                // The lowest free ones count: fill the holes below the highest.
                std::vector<int> fillers;
                for (int fd = 0; fd < highest; ++fd)
                    if (std::find(before.begin(), before.end(), fd) == before.end()) {
                        const int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
                        if (f >= 0)
                            fillers.push_back(f);
                    }
                struct rlimit low = nofile;
                low.rlim_cur = static_cast<rlim_t>(highest) + 1 + free_fds;
                ZT_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
                char buffer[16];
                zolt_run_output out{buffer, sizeof buffer, 0, 0};
                zolt_run_options o = options(0, k.timeout_ms);
                if (k.capture)
                    o.standard_output = &out;
                auto *job = reinterpret_cast<zolt_job *>(&buffer);
                errno = 0;
                const int r = zolt_job_start(&job, "echo ok", &o);
                const int error = errno;
                int status = -2, finish_error = 0;
                if (r == 0) {
                    errno = 0;
                    status = zolt_job_finish(job);
                    finish_error = errno;
                }
                ZT_CHECK(setrlimit(RLIMIT_NOFILE, &nofile) == 0);
                for (const int f : fillers)
                    close(f);
                const std::string where =
                    std::string(k.name) + " with " + std::to_string(free_fds) + " free: ";
                if (r == 0) {
                    started_once = true;
                    if (status != 0 || (k.capture && std::string(buffer, out.length) != "ok\n"))
                        problems += where + "started, status " + std::to_string(status) +
                                    " errno " + std::strerror(finish_error) + "\n";
                } else if (r != -1 || error != EMFILE || job != nullptr) {
                    problems += where + std::to_string(r) + " " + std::strerror(error) +
                                (job != nullptr ? ", job set" : "") + "\n";
                } else if (free_fds > 5) {
                    problems += where + "still EMFILE" + "\n";
                }
                if (free_fds == 0 && r == 0)
                    problems += where + "started with no descriptor" + "\n";
                if (!zt::no_children_left())
                    problems += where + "a child is left" + "\n";
                if (zt::open_descriptors() != before)
                    problems += where + "descriptors left open" + "\n";
            }
            if (!started_once)
                problems += std::string(k.name) + ": never started\n";
        }
        ZT_CHECK_EQ(problems, std::string());
    });
}

} // namespace
