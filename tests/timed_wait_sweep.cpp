// SPDX-License-Identifier: MIT
// The timed-wait sweep: each waitid, ppoll, pidfd_open, pidfd_send_signal
// and kill that the caller makes in a timed call of zolt_run, failed once
// and failed always with EPERM (strace -e inject), on each way of making
// and waiting for the shell: clone3, clone and copy with a pid descriptor,
// and by the shell's id.
//
//   timed_wait_sweep PROBE [--io] [--jobs N] [--only TEXT] [--verbose] [--job]
//
// A clean run of timed_wait_probe on each way, for a shell that outlives
// its limit and for one that ends in time, counts the caller's calls of
// each system call; each case then fails one of them (strace's count is
// per task, and the probe's main thread makes none of them outside the
// call) or all of them. A case passes when the call returned within its
// limit and grace period and a small bound, with nothing of the shell's
// group left running and the shell reaped, and with the result the
// failure allows:
//
// - a shell that outlives the limit: -1 ETIMEDOUT;
// - one that ends in time: its status, but where waitid is refused always:
//   with a pid descriptor the end is seen and the call gives EPERM, the
//   shell left unreaped; by id nothing shows the end before the limit
//   passes: ETIMEDOUT.
//
// kill refused always cannot reach the shell's job: then only the bound,
// the result and the reaped shell are checked on a descriptor, and only
// the bound by id, where nothing can be signalled at all.
//
// With --job the call is a zolt_job on the probe's loop, with input and
// output, and the job's own calls are swept too: epoll_create1,
// timerfd_create, epoll_ctl, timerfd_settime, read and write (the
// loader's reads of the program's libraries left out). A failure while the
// job starts (the set, the timer, a descriptor added to the set, the
// timer's first setting) gives -1 EPERM from zolt_job_start with nothing
// left running; a descriptor taken out of the set that cannot be changes
// nothing; a later timer setting, or a read or write of the pipes, ends
// the job with SIGKILL and -1 EPERM (ETIMEDOUT once the limit has passed).
//
// clock_gettime is not swept: the C library reads CLOCK_MONOTONIC through
// the vDSO, with no system call for strace or a filter to fail.
//
// With --io, the captured call's sweep instead (io_sweep below).
//
// Exits 0 when every case holds, 1 otherwise, 77 where strace is missing
// or cannot trace.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "strace_log.h"

namespace {

std::string probe_path;
std::string work_dir;
std::string strace_path;

const char *const ways[] = {"clone3", "clone", "copy", "by_id"};
const char *const run_calls[] = {"waitid", "ppoll", "pidfd_open", "pidfd_send_signal", "kill"};
const char *const job_calls[] = {
    "waitid",        "ppoll",          "pidfd_open", "pidfd_send_signal", "kill",
    "epoll_create1", "timerfd_create", "epoll_ctl",  "timerfd_settime",   "read",
    "write"};
bool as_job = false;
std::vector<std::string> swept(std::begin(run_calls), std::end(run_calls));

// The probe's limits: limit and grace period, in ms, for each command.
struct command_limits {
    long limit_ms, grace_ms;
};
const std::map<std::string, command_limits> limits = {{"outlives", {300, 300}},
                                                      {"in_time", {1500, 100}}};
// How late a call under strace -f may return after its bound: a traced
// call is slower than a plain one, and the machine may be loaded.
constexpr long late_ms = 250;
// How soon after its shell ends a call that ends in time must return: the
// shell sleeps 0.1 s.
constexpr long in_time_ms = 100 + late_ms;

std::string find_in_path(const char *name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(),
                   [](const std::string &a) { return const_cast<char *>(a.c_str()); });
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<std::string, std::string> parse_report(const std::string &report)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(report.substr(0, report.find('\n')));
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        if (eq != std::string::npos)
            fields[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return fields;
}

struct run_result {
    std::string failure; // why the run itself went wrong
    std::map<std::string, std::string> report;
    std::string log; // strace's, for a clean run
    std::string command;
};

std::atomic<int> run_counter{0};

// Runs the probe under strace; what the shell left running is killed
// once the probe has reported, so that strace, which follows it, ends.
run_result run_probe(const std::string &way, const std::string &command,
                     const std::vector<std::string> &strace_args)
{
    run_result r;
    const std::string base = work_dir + "/run" + std::to_string(run_counter++);
    const std::string report = base + ".report";
    std::vector<std::string> args = {strace_path, "-f", "-q"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.insert(args.end(), {probe_path, way, command, report});
    if (as_job)
        args.emplace_back("job");
    for (const auto &a : args)
        r.command += (r.command.empty() ? "" : " ") + a;
    const pid_t tracer = spawn(args, base + ".out");
    if (tracer == -1) {
        r.failure = "cannot start strace";
        return r;
    }
    // The longest case takes under 2 s; the shell's job sleeps 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    bool reported = false;
    int status = 0;
    for (;;) {
        if (!reported && !slurp(report).empty()) {
            reported = true;
            r.report = parse_report(slurp(report));
            const pid_t shell = std::atoi(r.report["shell"].c_str());
            if (shell > 0)
                (void)kill(-shell, SIGKILL);
        }
        if (waitpid(tracer, &status, WNOHANG) == tracer)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            r.failure = "timed out (a hang)";
            (void)kill(tracer, SIGKILL);
            (void)waitpid(tracer, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!reported && r.failure.empty()) {
        r.report = parse_report(slurp(report));
        reported = !r.report.empty();
    }
    if (r.failure.empty() && !reported)
        r.failure = "no report: " + slurp(base + ".out");
    // The shell may have recorded itself after the probe gave up on it.
    const std::string pid_text = slurp(report + ".pid");
    if (!pid_text.empty())
        (void)kill(-std::atoi(pid_text.c_str()), SIGKILL);
    r.log = slurp(base + ".log");
    for (const char *suffix : {".report", ".report.pid", ".report.pid.tmp", ".out", ".log"})
        (void)unlink((base + suffix).c_str());
    return r;
}

// The caller's calls of each swept system call in a clean run: the lines
// of strace's log of the probe's own task.
std::map<std::string, std::vector<std::string>> count_calls(const std::string &log, int *pid)
{
    std::map<std::string, std::vector<std::string>> counts;
    std::istringstream in(log);
    *pid = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        int task = 0;
        std::string rest;
        if (!(words >> task >> std::ws) || !std::getline(words, rest))
            continue;
        if (*pid == 0)
            *pid = task; // the probe's own task makes the first call
        if (task != *pid || rest.starts_with("<...") || rest.starts_with("---") ||
            rest.starts_with("+++"))
            continue;
        const std::string name = rest.substr(0, rest.find('('));
        if (std::find(swept.begin(), swept.end(), name) != swept.end())
            counts[name].push_back(rest);
    }
    return counts;
}

struct sweep_case {
    std::string way, command, syscall;
    std::string when;   // strace's: "N" for the N-th call alone, "N+" for every one from it
    std::string call{}; // that call in the clean run, as strace shows it; "" for N+
    std::string name() const { return way + " " + command + " " + syscall + " when=" + when; }
};

// Which calls of one seen `count` times fail once: each, but of the many
// looks of a wait by id only the first few and the last few, where it
// starts and ends (the naps between are alike).
std::vector<int> calls_to_fail(int count)
{
    std::set<int> n;
    for (int i = 1; i <= count; ++i)
        if (count <= 10 || i <= 3 || i > count - 6)
            n.insert(i);
    return {n.begin(), n.end()};
}

std::string check_case(const sweep_case &k, const run_result &r)
{
    if (!r.failure.empty())
        return r.failure;
    auto f = r.report;
    std::string problems;
    auto expect = [&](const char *key, const std::string &want) {
        if (f[key] != want)
            problems += std::string("\n    ") + key + ": expected " + want + ", got " + f[key];
    };
    const bool always = k.when.ends_with('+');
    const bool by_id = k.way == "by_id";
    const bool outlives = k.command == "outlives";
    const command_limits l = limits.at(k.command);
    const long took = std::atol(f["took_ms"].c_str());
    long bound = l.limit_ms + l.grace_ms + late_ms;
    const bool job_call =
        std::find(std::begin(job_calls), std::end(job_calls), k.syscall) != std::end(job_calls) &&
        std::find(std::begin(run_calls), std::end(run_calls), k.syscall) == std::end(run_calls);
    const bool at_start =
        job_call && (k.syscall == "epoll_create1" || k.syscall == "timerfd_create" ||
                     (k.syscall == "epoll_ctl" &&
                      (always || k.call.find("EPOLL_CTL_ADD") != std::string::npos)) ||
                     (k.syscall == "timerfd_settime" && (always || k.when == "1")));
    // On the copy way the start reads one byte from its watch for the exec;
    // a refusal there only lets it return before the shell runs.
    const bool exec_watch =
        k.way == "copy" && k.syscall == "read" && k.call.find(", \"\", 1)") != std::string::npos;
    const bool ends_the_job = job_call && !at_start && !exec_watch &&
                              k.syscall != "epoll_ctl"; // a timer setting, a read, a write
    if (at_start) {
        // zolt_job_start gives the error; the shell may have been made and
        // killed before it recorded itself (then the probe counts nothing).
        expect("result", "-1");
        expect("errno", std::to_string(EPERM));
        if (f["shell"] != "0")
            expect("left", "0");
        expect("unreaped", "0");
        if (took >= in_time_ms)
            problems += "\n    took " + std::to_string(took) + " ms";
        return problems;
    }
    // By id the timer ticks, and how many settings a run makes depends on
    // the clock: the N-th of the clean run may come after the end in this
    // one, and then nothing failed.
    const bool tick_may_miss = by_id && !always && k.syscall == "timerfd_settime";
    if (ends_the_job && tick_may_miss && f["result"] != "-1")
        return problems; // the result is checked where the fault landed
    if (ends_the_job) {
        // The SIGKILL may come before the shell recorded itself.
        expect("result", "-1");
        if (!(f["errno"] == std::to_string(EPERM) ||
              (outlives && f["errno"] == std::to_string(ETIMEDOUT))))
            problems += "\n    errno: expected EPERM" +
                        std::string(outlives ? " or ETIMEDOUT" : "") + ", got " + f["errno"];
        if (f["shell"] != "0")
            expect("left", "0");
        expect("unreaped", "0");
        if (took >= bound)
            problems += "\n    took " + std::to_string(took) + " ms, the bound is " +
                        std::to_string(bound) + " ms";
        return problems;
    }
    // The same count of reads reaches the shell's own programs (mv's
    // loader), which a fault aimed at the watch also fails.
    if (std::atol(f["shell"].c_str()) <= 0) {
        if (!exec_watch) {
            problems += "\n    the shell never recorded its pid";
        } else {
            expect("result", outlives ? "-1" : std::to_string(3 << 8));
            if (outlives)
                expect("errno", std::to_string(ETIMEDOUT));
            return problems; // with no pid, what the group left cannot be counted
        }
    }
    const bool kill_refused = always && k.syscall == "kill";
    const bool waitid_refused = always && k.syscall == "waitid";
    if (kill_refused && by_id) {
        // Nothing can be signalled: only the bound holds.
    } else if (outlives || (waitid_refused && by_id)) {
        expect("result", "-1");
        expect("errno", std::to_string(ETIMEDOUT));
        if (!kill_refused)
            expect("left", "0");
        if (!waitid_refused)
            expect("unreaped", "0");
    } else if (waitid_refused) {
        expect("result", "-1");
        expect("errno", std::to_string(EPERM));
        expect("unreaped", "1");
        bound = in_time_ms;
    } else {
        expect("result", std::to_string(3 << 8));
        expect("left", "0");
        expect("unreaped", "0");
        bound = in_time_ms;
    }
    if (took >= bound)
        problems += "\n    took " + std::to_string(took) + " ms, the bound is " +
                    std::to_string(bound) + " ms";
    return problems;
}

bool strace_works()
{
    const pid_t pid = spawn({strace_path, "-o", "/dev/null", "/bin/true"}, "/dev/null");
    int status = 0;
    return pid != -1 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// ---- the captured call's sweep ------------------------------------------
//
// A call with input and both outputs captured (timed_wait_probe's
// captured_* variants), on each way: each of the caller's calls for its
// pipes (pipe2, the F_SETFL fcntl, ppoll, read, write, the FIONREAD ioctl,
// the signal calls around the input's writes, close) and each of the
// child's steps for its streams (the null device's openat, the
// F_DUPFD_CLOEXEC fcntl, dup2, execve), failed once, and ppoll and
// rt_sigtimedwait failed always. strace attaches to a probe that is
// ready, as the fault sweep's does, and counts per task from then on: the
// probe's other tasks pass the target's count in harmless calls first,
// and strace leaves the shell at its execve (-b execve), so that nothing
// of the shell's is hit. What the case must give follows from the call the
// fault landed on, as the trace shows it:
//
// - pipe2 or F_SETFL, or a step of the child: -1 with that errno (EBADF
//   where dup2 gave the wrong number), nothing ran, no descriptor left;
// - a read, write or FIONREAD on one of the library's ends: -1 with that
//   errno (ETIMEDOUT once the limit has sent SIGKILL), the shell reaped,
//   nothing of it left running, within limit + grace;
// - anything else: the result and the captured bytes of a clean run, and
//   no SIGPIPE of the call's left for the caller (one reaching the probe
//   ends it without a report); a SIGPIPE the caller had pending is still
//   pending.

struct io_variant {
    const char *name; // timed_wait_probe's, without "captured_"
    long limit_ms, grace_ms;
    int status; // the shell's, where it ends in time; -1: it outlives the limit
    bool error_captured;
    bool pipe_pending; // the caller blocks SIGPIPE and has one pending
};
const io_variant io_variants[] = {
    {"in_time", 1500, 100, 3, true, false},
    {"outlives", 300, 300, -1, true, false},
    {"low", 1500, 100, 3, false, false},
    {"blocked", 1500, 100, 3, true, true},
};
// How soon a call whose shell ends in time returns: the shell does not
// sleep, and strace slows the call.
constexpr long io_in_time_ms = late_ms + 150;

struct io_case {
    io_case(const io_variant *v, std::string w, std::string t, bool child = false)
        : variant(v), way(std::move(w)), target(std::move(t)), in_child(child)
    {
    }
    const io_variant *variant;
    std::string way;
    std::string target; // the system call
    bool in_child;
    int nth = 0;        // strace's count at the target, in its task
    std::string inject; // "error=E" or "retval=N"
    int main_burn = 0, caller_burn = 0;
    std::string when;  // strace's: the count, or "1+"
    std::string shape; // the target as the clean run showed it
    std::string name() const
    {
        return std::string("io ") + variant->name + " " + way + " " + (in_child ? "child " : "") +
               target + ":" + inject + ":when=" + when + " (" + shape + ")";
    }
};

struct io_run {
    std::string failure;
    std::map<std::string, std::string> report;
    std::string report_text;
    std::string log;
    std::string command;
};

// Like run_probe, but strace attaches once the probe is ready.
io_run run_attached(const io_case &k)
{
    io_run r;
    const std::string base = work_dir + "/io" + std::to_string(run_counter++);
    const std::string report = base + ".report", log = base + ".log";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        r.failure = "pipe2 failed";
        return r;
    }
    const std::string burn = k.main_burn > 0 ? k.target : "none";
    const std::vector<std::string> probe_args = {probe_path,
                                                 k.way,
                                                 std::string("captured_") + k.variant->name,
                                                 report,
                                                 burn,
                                                 std::to_string(k.main_burn),
                                                 std::to_string(k.caller_burn)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    const std::string out = base + ".out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> argv(probe_args.size() + 1, nullptr);
    std::transform(probe_args.begin(), probe_args.end(), argv.begin(),
                   [](const std::string &a) { return const_cast<char *>(a.c_str()); });
    pid_t probe = -1;
    if (posix_spawn(&probe, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        probe = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    char buf[8] = {};
    pollfd p{ready[0], POLLIN, 0};
    const bool is_ready = probe != -1 && poll(&p, 1, 10000) == 1 && read(ready[0], buf, 6) == 6;
    close(ready[0]);
    std::vector<std::string> strace = {
        strace_path, "-q", "-f", "-o", log, "-e", "inject=getcpu:retval=42"};
    if (k.target != "execve")
        strace.push_back("-b"), strace.push_back("execve"); // the shell is left alone
    if (!k.inject.empty())
        strace.insert(strace.end(),
                      {"-e", "inject=" + k.target + ":" + k.inject + ":when=" + k.when});
    strace.insert(strace.end(), {"-p", std::to_string(probe)});
    for (const auto &a : strace)
        r.command += (r.command.empty() ? "" : " ") + a;
    r.command += " # probe:";
    for (const auto &a : probe_args)
        r.command += " " + a;
    if (!is_ready) {
        if (probe != -1) {
            (void)kill(probe, SIGKILL);
            (void)waitpid(probe, nullptr, 0);
        }
        r.failure = "the probe did not get ready: " + slurp(out);
        return r;
    }
    const pid_t tracer = spawn(strace, base + ".strace-out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool ended = false;
    while (!(ended = (waitpid(probe, &status, WNOHANG) == probe)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!ended) {
        r.failure = "timed out (a hang)";
        (void)kill(probe, SIGKILL);
        (void)waitpid(probe, &status, 0);
    } else if (WIFSIGNALED(status)) {
        r.failure = std::string("the probe was killed by ") + strsignal(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.failure = "the probe failed: " + slurp(out);
    }
    if (tracer != -1)
        (void)waitpid(tracer, &status, 0);
    r.log = slurp(log);
    r.report_text = slurp(report);
    r.report = parse_report(r.report_text);
    // What the shell left (a job that outlives it, where the call failed
    // to end it) goes now.
    std::string why;
    const auto m = locate(parse_log(r.log), &why);
    if (m && m->child > 0)
        (void)kill(-m->child, SIGKILL);
    if (r.failure.empty() && r.report.empty())
        r.failure = "no report";
    for (const char *suffix : {".report", ".report.ran", ".out", ".strace-out", ".log"})
        (void)unlink((base + suffix).c_str());
    return r;
}

// The first argument of a call, a descriptor.
int first_fd(const call &c)
{
    return std::atoi(c.text.c_str() + c.name.size() + 1);
}

// The library's ends: those it made non-blocking.
std::set<int> library_ends(const task_calls &t, size_t begin, size_t end)
{
    std::set<int> ends;
    for (size_t i = begin; i < end && i < t.calls.size(); ++i)
        if (t.calls[i].name == "fcntl" && t.calls[i].text.find("F_SETFL") != std::string::npos)
            ends.insert(first_fd(t.calls[i]));
    return ends;
}

bool on_library_end(const call &c, const std::set<int> &ends)
{
    return (c.name == "read" || c.name == "write" || c.name == "ioctl") &&
           ends.count(first_fd(c)) != 0;
}

// What a fault at `c` of the caller's must give.
enum class io_expect { unchanged, nothing_ran, io_failed, timed_out };

io_expect caller_expectation(const task_calls &t, size_t begin, size_t at)
{
    const call &c = t.calls[at];
    if (c.name == "pipe2" || (c.name == "fcntl" && c.text.find("F_SETFL") != std::string::npos))
        return io_expect::nothing_ran;
    if (!on_library_end(c, library_ends(t, begin, at + 1)))
        return io_expect::unchanged;
    for (size_t i = begin; i < at; ++i)
        if ((t.calls[i].name == "kill" || t.calls[i].name == "pidfd_send_signal") &&
            t.calls[i].text.find("SIGKILL") != std::string::npos)
            return io_expect::timed_out; // the limit's kill came first
    return io_expect::io_failed;
}

const char *const io_caller_calls[] = {
    "pipe2",          "fcntl",         "ppoll",           "read",  "write", "ioctl",
    "rt_sigprocmask", "rt_sigpending", "rt_sigtimedwait", "close", "openat"};
const char *const io_child_calls[] = {"openat", "fcntl", "dup2", "execve"};

// The error each call is failed with: one it can return, and none that
// the library takes for "try again".
std::string io_error_for(const std::string &name)
{
    static const std::map<std::string, std::string> errors = {{"pipe2", "EMFILE"},
                                                              {"fcntl", "EBADF"},
                                                              {"ppoll", "EPERM"},
                                                              {"read", "EIO"},
                                                              {"write", "EIO"},
                                                              {"ioctl", "EIO"},
                                                              {"rt_sigprocmask", "EINVAL"},
                                                              {"rt_sigpending", "EFAULT"},
                                                              {"rt_sigtimedwait", "EINVAL"},
                                                              {"close", "EIO"},
                                                              {"openat", "EMFILE"},
                                                              {"dup2", "EBUSY"},
                                                              {"execve", "ENOENT"}};
    return errors.at(name);
}

// Burnt by the caller's thread ahead of a target of its own, so that the
// child, which makes a few of each, never reaches the count.
constexpr int io_caller_burn = 8;

// The cases of one clean run: every call of interest, but of many alike
// (a wait by id polls often) only the first two and last two.
void add_io_cases(const io_variant &v, const std::string &way,
                  const std::map<int, task_calls> &tasks, const call_map &m,
                  std::vector<io_case> *cases, std::vector<std::string> *problems)
{
    const task_calls &caller = tasks.at(m.caller);
    const auto ends = library_ends(caller, m.begin, m.end);
    std::map<std::string, std::vector<size_t>> alike;
    bool past_pipe_block = false;
    for (size_t i = m.begin; i < m.end; ++i) {
        const call &c = caller.calls[i];
        if (c.text.starts_with("rt_sigprocmask(SIG_BLOCK, [PIPE]"))
            past_pipe_block = true;
        if (std::find(std::begin(io_caller_calls), std::end(io_caller_calls), c.name) ==
                std::end(io_caller_calls) ||
            (c.name == "rt_sigprocmask" && !past_pipe_block))
            continue; // the creation's mask is the fault sweep's
        const std::string kind = c.name + (on_library_end(c, ends) ? " ours" : "");
        alike[kind].push_back(i);
    }
    for (const auto &[kind, at] : alike)
        for (size_t j = 0; j < at.size(); ++j) {
            if (j >= 2 && j + 2 < at.size())
                continue;
            const call &c = caller.calls[at[j]];
            io_case k(&v, way, c.name);
            k.nth = count_calls(caller, c.name, at[j] + 1) + io_caller_burn;
            k.inject = "error=" + io_error_for(c.name);
            k.caller_burn = io_caller_burn;
            k.main_burn = k.nth;
            k.when = std::to_string(k.nth);
            k.shape = shape(c.text);
            cases->push_back(k);
        }
    for (const char *always : {"ppoll", "rt_sigtimedwait"})
        if (alike.count(always) != 0) {
            io_case k(&v, way, always);
            k.inject = "error=" + io_error_for(always);
            k.when = "1+";
            k.shape = "every one";
            cases->push_back(k);
        }

    // The child's steps for its streams, up to its execve.
    if (m.child == 0 || m.child_end == 0) {
        problems->push_back(std::string("io ") + v.name + " " + way +
                            ": no child with an execve in the clean run");
        return;
    }
    const task_calls &child = tasks.at(m.child);
    bool null_opened = false, moved = false;
    for (size_t i = 0; i < m.child_end; ++i) {
        const call &c = child.calls[i];
        if (std::find(std::begin(io_child_calls), std::end(io_child_calls), c.name) ==
            std::end(io_child_calls))
            continue;
        null_opened |= c.name == "openat" &&
                       c.text.find("\"/dev/null\", O_RDWR|O_CLOEXEC") != std::string::npos;
        moved |= c.name == "fcntl" && c.text.find("F_DUPFD_CLOEXEC, 3") != std::string::npos;
        io_case k(&v, way, c.name, true);
        k.nth = count_calls(child, c.name, i + 1);
        k.inject = "error=" + io_error_for(c.name);
        k.main_burn = k.caller_burn = k.nth;
        k.when = std::to_string(k.nth);
        k.shape = shape(c.text);
        cases->push_back(k);
        if (c.name == "dup2" && k.nth == 1) {
            k.inject = "retval=42"; // it succeeds, with the wrong number
            cases->push_back(k);
        }
    }
    // The null device only where a stream has no pipe, a move only where
    // a pipe's end is below 3.
    const bool low = std::string(v.name) == "low";
    if (null_opened != !v.error_captured || moved != low)
        problems->push_back(std::string("io ") + v.name + " " + way + ": the child " +
                            (null_opened ? "opened" : "did not open") + " the null device and " +
                            (moved ? "moved" : "did not move") + " a low pipe end");
}

std::string hex_of(const std::string &bytes)
{
    if (bytes.empty())
        return "-";
    std::string out;
    char two[3];
    for (const char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b));
        out += two;
    }
    return out;
}

const std::map<std::string, int> io_errno_numbers = {
    {"EMFILE", EMFILE}, {"EBADF", EBADF},   {"EPERM", EPERM}, {"EIO", EIO},
    {"EINVAL", EINVAL}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY}, {"ENOENT", ENOENT}};

int errno_value(const std::string &name)
{
    const auto it = io_errno_numbers.find(name);
    return it != io_errno_numbers.end() ? it->second : 0;
}

std::string check_io_case(const io_case &k, const io_run &r)
{
    if (!r.failure.empty())
        return "\n    " + r.failure;
    auto f = r.report;
    std::string problems;
    auto expect = [&](const char *key, const std::string &want) {
        if (f[key] != want)
            problems += std::string("\n    ") + key + ": expected " + want + ", got " + f[key];
    };
    const auto tasks = parse_log(r.log);
    std::string why;
    const auto m = locate(tasks, &why);
    if (!m)
        return "\n    " + why;
    // Where the fault landed: in the target's task, and elsewhere only in
    // a burn.
    const int target = k.in_child ? m->child : m->caller;
    std::optional<size_t> landed;
    for (const auto &[tid, t] : tasks)
        for (size_t i = 0; i < t.calls.size(); ++i) {
            if (t.calls[i].text.find("(INJECTED)") == std::string::npos ||
                t.calls[i].name == "getcpu")
                continue;
            // A child that failed a step has no execve: all of its calls are steps.
            const size_t child_end = m->child_end != 0 ? m->child_end : t.calls.size();
            if (tid == target && (k.in_child ? i < child_end : i >= m->begin && i < m->end)) {
                if (!landed)
                    landed = i;
                continue;
            }
            const auto burnt = marker_index(t, "burn-end");
            if (!burnt || i >= *burnt)
                problems +=
                    "\n    the fault also hit task " + std::to_string(tid) + ": " + t.calls[i].text;
        }
    if (!landed)
        return problems + "\n    the fault did not land in the call (a run with fewer " + k.target +
               " calls)";
    const std::string error_name = k.inject.substr(k.inject.find('=') + 1);
    const int error = k.inject.starts_with("retval") ? EBADF : errno_value(error_name);
    io_expect want = io_expect::unchanged;
    if (k.in_child)
        want = io_expect::nothing_ran;
    else if (k.when != "1+")
        want = caller_expectation(tasks.at(m->caller), m->begin, *landed);
    const io_variant &v = *k.variant;
    const long took = std::atol(f["took_ms"].c_str());
    long bound = v.limit_ms + v.grace_ms + late_ms;
    const std::string out = hex_of("out:hello\n");
    const std::string err = v.error_captured ? hex_of("err:hello\n") : "-";
    const std::string err_bytes = v.error_captured ? "10" : "0";
    switch (want) {
    case io_expect::unchanged:
        if (v.status >= 0) {
            expect("result", std::to_string(v.status << 8));
            expect("errno", "0");
            bound = io_in_time_ms;
        } else {
            expect("result", "-1");
            expect("errno", std::to_string(ETIMEDOUT));
        }
        expect("out", out);
        expect("out_written", "10");
        expect("err", err);
        expect("err_written", err_bytes);
        expect("sigpipe_pending", v.pipe_pending ? "1" : "0");
        break;
    case io_expect::nothing_ran:
        expect("result", "-1");
        expect("errno", std::to_string(error));
        expect("ran", "0");
        expect("out_written", "0");
        expect("err_written", "0");
        expect("ended", "none");
        bound = io_in_time_ms;
        break;
    case io_expect::io_failed:
    case io_expect::timed_out:
        expect("result", "-1");
        expect("errno", std::to_string(want == io_expect::io_failed ? error : ETIMEDOUT));
        // What was captured up to the failure, no more.
        if (!out.starts_with(f["out"] == "-" ? "" : f["out"]))
            problems += "\n    out: " + f["out"] + " is not the start of " + out;
        break;
    }
    expect("live", "0");
    const std::string shell = m->child > 0 ? std::to_string(m->child) : "none";
    if (("," + f["ended"]).find("," + shell + ",") != std::string::npos)
        problems += "\n    the shell " + shell + " was left unreaped";
    if (k.target != "close") // a close strace skipped leaves its descriptor
        expect("fds_kept", "1");
    if (took >= bound)
        problems += "\n    took " + std::to_string(took) + " ms, the bound is " +
                    std::to_string(bound) + " ms";
    if (!problems.empty())
        problems += "\n    landed on: " + tasks.at(target).calls[*landed].text;
    return problems;
}

constexpr int io_clean_runs = 3;

// The ways the child's steps are swept on: by id makes the child as clone does.
bool sweeps_child(const std::string &way)
{
    return way != "by_id";
}

int io_sweep(int jobs, const std::string &only, bool verbose)
{
    std::vector<io_case> cases;
    std::vector<std::string> problems;
    for (const io_variant &v : io_variants)
        for (const char *way : ways) {
            // The pipes' low ends and the caller's pending SIGPIPE change
            // nothing of how the shell is made or waited for: one way each.
            const std::string variant = v.name;
            if ((variant == "low" || variant == "blocked") && std::string(way) != "clone3" &&
                !(variant == "low" && sweeps_child(way)))
                continue;
            // How many rounds a wait takes varies from run to run: of a
            // few clean runs, the counts every one reached.
            std::map<std::string, io_case> fewest;
            std::vector<std::string> order;
            for (int run = 0; run < io_clean_runs; ++run) {
                const io_case clean(&v, way, "none");
                const io_run r = run_attached(clean);
                const auto tasks = parse_log(r.log);
                std::string why;
                const auto m = locate(tasks, &why);
                if (!r.failure.empty() || !m) {
                    problems.push_back(std::string("io ") + v.name + " " + way +
                                       ": the clean run failed: " + r.failure + why + "\n    " +
                                       r.command);
                    break;
                }
                std::vector<io_case> found;
                add_io_cases(v, way, tasks, *m, &found, &problems);
                std::map<std::string, io_case> this_run;
                for (const auto &k : found)
                    this_run.emplace(k.name(), k);
                if (run == 0) {
                    for (const auto &k : found)
                        order.push_back(k.name()); // cppcheck-suppress useStlAlgorithm
                    fewest = this_run;
                }
                std::erase_if(fewest, [&](const auto &e) { return this_run.count(e.first) == 0; });
            }
            for (const auto &name : order) {
                const auto it = fewest.find(name);
                if (it != fewest.end() && (!it->second.in_child || sweeps_child(way)))
                    cases.push_back(it->second);
            }
        }
    if (!only.empty())
        cases.erase(std::remove_if(
                        cases.begin(), cases.end(),
                        [&](const io_case &k) { return k.name().find(only) == std::string::npos; }),
                    cases.end());
    std::mutex lock;
    std::vector<std::string> failures;
    std::map<std::string, int> per_variant, failed_per_variant, unaimed_per_variant;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < cases.size();) {
            const io_case &k = cases[i];
            io_run r = run_attached(k);
            std::string problem = check_io_case(k, r);
            // A clean run's count may be one a faulted run never reaches
            // (fewer rounds of a wait, an end-of-file read the drain made
            // needless): tried again, a few times.
            for (int again = 0; again < 3 && problem.find("did not land") != std::string::npos;
                 ++again) {
                r = run_attached(k);
                problem = check_io_case(k, r);
            }
            const std::string group = std::string(k.variant->name) + " " + k.way;
            const std::lock_guard<std::mutex> hold(lock);
            ++per_variant[group];
            if (problem.find("did not land") != std::string::npos) {
                ++unaimed_per_variant[group]; // no fault of the call's: it made fewer
                if (verbose)
                    std::printf("unaimed %s\n", k.name().c_str());
            } else if (!problem.empty()) {
                ++failed_per_variant[group];
                failures.push_back("FAIL " + k.name() + ":" + problem + "\n    report: " +
                                   r.report_text + "    strace: " + r.command + "\n");
            } else if (verbose) {
                std::printf("ok   %s (%s ms)\n", k.name().c_str(), r.report["took_ms"].c_str());
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(jobs));
    for (int j = 0; j < jobs; ++j)
        pool.emplace_back(worker);
    for (auto &t : pool)
        t.join();
    std::sort(failures.begin(), failures.end());
    for (const auto &f : failures)
        std::printf("%s", f.c_str());
    for (const auto &p : problems)
        std::printf("PROBLEM %s\n", p.c_str());
    for (const auto &[group, n] : per_variant)
        std::printf("io %s: %d cases, %d failed, %d never reached their count\n", group.c_str(), n,
                    failed_per_variant[group], unaimed_per_variant[group]);
    return failures.empty() && problems.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: timed_wait_sweep PROBE [--io] [--jobs N] [--only TEXT] [--verbose]\n");
        return 2;
    }
    probe_path = argv[1];
    int jobs = 2;
    std::string only;
    bool verbose = false;
    bool io = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--jobs" && i + 1 < argc)
            jobs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--verbose")
            verbose = true;
        else if (a == "--io")
            io = true;
        else if (a == "--job")
            as_job = true;
    }
    if (as_job)
        swept.assign(std::begin(job_calls), std::end(job_calls));
    std::string traced;
    for (const std::string &name : swept)
        traced += (traced.empty() ? "trace=" : ",") + name;
    strace_path = find_in_path("strace");
    if (strace_path.empty()) {
        std::printf("skipped: strace is not installed (Debian package strace)\n");
        return 77;
    }
    if (!strace_works()) {
        std::printf("skipped: strace cannot trace here (no ptrace permission)\n");
        return 77;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zolt-timed-sweep.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        std::perror(templ.c_str());
        return 2;
    }
    work_dir = templ;
    if (io) {
        const int status = io_sweep(jobs, only, verbose);
        (void)rmdir(work_dir.c_str());
        return status;
    }

    std::vector<sweep_case> cases;
    std::vector<std::string> problems;
    for (const char *way : ways)
        for (const char *command : {"outlives", "in_time"}) {
            const std::string log = work_dir + "/clean.log";
            const run_result clean = run_probe(way, command, {"-o", log, "-e", traced});
            const std::string trace = slurp(log);
            (void)unlink(log.c_str());
            const sweep_case plain{way, command, "none", "clean run"};
            const std::string problem = check_case(plain, clean);
            if (!problem.empty()) {
                problems.push_back(plain.name() + ":" + problem + "\n    strace: " + clean.command);
                continue;
            }
            int pid = 0;
            const auto counts = count_calls(trace, &pid);
            for (const std::string &name : swept) {
                // By id, pidfd_open is refused already: that is how the way is taken.
                if (std::string(way) == "by_id" && name == "pidfd_open")
                    continue;
                const auto seen = counts.find(name);
                const std::vector<std::string> calls =
                    seen != counts.end() ? seen->second : std::vector<std::string>{};
                // The loader's reads of the libraries come before main: not ours.
                int first = 1;
                while (first <= static_cast<int>(calls.size()) &&
                       calls[static_cast<size_t>(first - 1)].find("\\177ELF") != std::string::npos)
                    ++first;
                for (const int n : calls_to_fail(static_cast<int>(calls.size())))
                    if (n >= first)
                        cases.push_back({way, command, name, std::to_string(n),
                                         calls[static_cast<size_t>(n - 1)]});
                cases.push_back({way, command, name, std::to_string(first) + "+"});
            }
        }
    if (!only.empty())
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const sweep_case &k) {
                                       return k.name().find(only) == std::string::npos;
                                   }),
                    cases.end());

    std::mutex lock;
    std::vector<std::string> failures;
    std::map<std::string, int> per_way, failed_per_way;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < cases.size();) {
            const sweep_case &k = cases[i];
            const run_result r = run_probe(
                k.way, k.command,
                {"-o", "/dev/null", "-e", "inject=" + k.syscall + ":error=EPERM:when=" + k.when});
            const std::string problem = check_case(k, r);
            const std::lock_guard<std::mutex> hold(lock);
            ++per_way[k.way];
            if (!problem.empty()) {
                ++failed_per_way[k.way];
                failures.push_back("FAIL " + k.name() + ":" + problem +
                                   "\n    strace: " + r.command + "\n");
            } else if (verbose) {
                std::printf("ok   %s (%s ms)\n", k.name().c_str(), r.report.at("took_ms").c_str());
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(jobs));
    for (int j = 0; j < jobs; ++j)
        pool.emplace_back(worker);
    for (auto &t : pool)
        t.join();
    (void)rmdir(work_dir.c_str());

    std::sort(failures.begin(), failures.end());
    for (const auto &f : failures)
        std::printf("%s", f.c_str());
    for (const auto &p : problems)
        std::printf("PROBLEM %s\n", p.c_str());
    for (const auto &[way, n] : per_way)
        std::printf("%s: %d cases, %d failed\n", way.c_str(), n, failed_per_way[way]);
    return failures.empty() && problems.empty() ? 0 : 1;
}
