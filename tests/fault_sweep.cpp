// SPDX-License-Identifier: MIT
// The fault sweep: every system call of one call, in the caller and in the
// child, failed in turn with each error it can really return, and hit in
// turn by a signal, on each creation path, under strace.
//
//   fault_sweep PROBE [--jobs N] [--only TEXT] [--verbose] [--keep]
//
// For each path (clone3, clone, copy) and each mode of fault_probe (the
// process's first call, in a thread that then exits; a later call in the
// main thread; a first call whose thread is cancelled while its shell
// runs), a clean run lists the calls of the caller between the probe's
// markers and of the child up to its execve. Each case then attaches
// strace to a fresh probe and injects at exactly one of them. A case
// passes when the probe's report matches what the code must do, and the
// trace proves that the fault landed where it was aimed: strace counts per
// task, so every other task that reached the same count must have reached
// it in the probe's harmless calls before its "burn-end" marker.
//
// Each fault that stops the child before its shell runs, or kills it, is
// then made again in a first call of zolt_run with a working directory:
// no warning, and -1 with the errno of the step that failed (creation,
// /dev/null, dup, chdir, exec), or the wait status of the signal. Those
// cases' names start with "zolt_run".
//
// --only runs the cases whose names contain TEXT; --verbose prints every
// case and a failing one's report and trace; --keep leaves a failing
// case's trace where its "strace:" line says.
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
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "strace_log.h"

namespace {

// ---- running the probe under strace -------------------------------------

std::string probe_path;
std::string work_dir;
std::string strace_path; // found in PATH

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

struct run_result {
    bool ok = false;
    std::string failure; // why the run itself went wrong (a hang, a crash)
    std::string report;  // the probe's report file
    std::string log;     // strace's log
    std::string strace_command;
    std::string log_path;
};

pid_t spawn(const std::vector<std::string> &args, int fd3, const std::string &out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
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

// Waits for pid until the deadline; kills it then. True if it exited 0.
bool wait_bounded(pid_t pid, std::chrono::steady_clock::time_point deadline, bool *timed_out)
{
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done == -1 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() > deadline) {
            *timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct probe_args {
    std::string path, mode;
    std::string burn = "none";
    int main_burn = 0, caller_burn = 0, closed_fd = -1;
    std::string inject;            // strace's -e inject=... for the case, or empty
    std::string api = "shell_cmd"; // or "zolt_run"
};

std::atomic<int> run_counter{0};

run_result run_probe(const probe_args &a)
{
    run_result r;
    const std::string base = work_dir + "/run" + std::to_string(run_counter++);
    const std::string report = base + ".report", log = base + ".log";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        r.failure = "pipe2 failed";
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const pid_t probe =
        spawn({probe_path, a.path, a.mode, report, a.burn, std::to_string(a.main_burn),
               std::to_string(a.caller_burn), std::to_string(a.closed_fd), a.api},
              ready[1], base + ".probe-out");
    close(ready[1]);
    char buf[16] = {};
    pollfd p{ready[0], POLLIN, 0};
    const bool is_ready = probe != -1 && poll(&p, 1, 10000) == 1 && read(ready[0], buf, 6) == 6;
    close(ready[0]);
    if (!is_ready) {
        if (probe != -1) {
            kill(probe, SIGKILL);
            waitpid(probe, nullptr, 0);
        }
        r.failure = "the probe did not get ready: " + slurp(base + ".probe-out");
        return r;
    }
    std::vector<std::string> strace = {
        strace_path, "-q", "-f", "-o", log, "-e", "inject=getcpu:retval=42"};
    if (!a.inject.empty()) {
        strace.push_back("-e");
        strace.push_back("inject=" + a.inject);
    }
    strace.push_back("-p");
    strace.push_back(std::to_string(probe));
    for (const auto &s : strace)
        r.strace_command += (r.strace_command.empty() ? "" : " ") + s;
    const pid_t tracer = spawn(strace, -1, base + ".strace-out");
    bool timed_out = false;
    const bool probe_ok = wait_bounded(probe, deadline, &timed_out);
    if (tracer != -1)
        (void)wait_bounded(tracer, deadline + std::chrono::seconds(5), &timed_out);
    r.report = slurp(report);
    r.log = slurp(log);
    if (timed_out)
        r.failure = "timed out (a hang)";
    else if (!probe_ok)
        r.failure = "the probe failed: " + slurp(base + ".probe-out");
    else if (r.report.empty())
        r.failure = "no report";
    else
        r.ok = true;
    for (const char *suffix : {".report", ".report.ran", ".probe-out", ".strace-out"})
        (void)unlink((base + suffix).c_str());
    r.log_path = log; // kept while the case is looked at
    return r;
}

// ---- what each fault must lead to ----------------------------------------

#define E(x)                                                                                       \
    {                                                                                              \
#x, x                                                                                      \
    }
const std::map<std::string, int> errno_numbers = {
    E(EAGAIN), E(ENOMEM), E(ENOSPC), E(EMFILE),  E(ENFILE),  E(ENOSYS),  E(EPERM),
    E(EINVAL), E(E2BIG),  E(EINTR),  E(ECHILD),  E(EFAULT),  E(EBADF),   E(EIO),
    E(ENOENT), E(EACCES), E(ELOOP),  E(ENOEXEC), E(ENOTDIR), E(ETXTBSY),
};
#undef E

int errno_value(const std::string &name)
{
    const auto it = errno_numbers.find(name);
    return it != errno_numbers.end() ? it->second : 0;
}

// What the report must say.
struct outcome {
    std::string warning; // the one warning's text, or empty for none
    int warning_errno = 0;
    int children = 0; // left for the probe to reap
    bool ran = true;
    bool shell_ignores_hup = true; // as the shell itself reports
    int handlers_in_probe = 0;
    int killed_by = 0; // the signal the child dies of, if it dies
    // A fallback: the caller's next call of this name after the fault must
    // show next_has and not next_lacks.
    std::string next_name, next_has, next_lacks;
    // zolt_run's result and, where it is -1, its errno.
    int run_result = 0;
    int run_errno = 0;
};

outcome fallback(const char *name, const char *has, const char *lacks)
{
    outcome o;
    o.next_name = name;
    o.next_has = has;
    o.next_lacks = lacks;
    return o;
}

outcome no_child(const std::string &format_prefix, int error)
{
    outcome o;
    o.warning = format_prefix + std::strerror(error);
    o.warning_errno = error;
    o.ran = false;
    return o;
}

// One fault for a call: an error (with the outcome the code must give) or
// a signal.
struct fault {
    std::string error; // errno name, or empty for a signal
    outcome expected;
};

// One fault per error name, each with the outcome make(errno) gives.
template <typename Make>
void add_each(std::vector<fault> *f, std::initializer_list<const char *> names, Make make)
{
    std::transform(names.begin(), names.end(), std::back_inserter(*f), [&](const char *e) {
        fault one;
        one.error = e;
        one.expected = make(errno_value(e));
        return one;
    });
}

// The caller's calls and the errors each can really return. A call whose
// failure leaves nothing to act on (closing our own pid descriptor,
// unmapping our own page, waking the threads of a once-only set-up) has none: an injected error
// would skip the call, which no kernel does.
std::optional<std::vector<fault>> caller_faults(const call &c, bool is_block)
{
    const std::string &n = c.name;
    const std::string &t = c.text;
    std::vector<fault> f;
    auto refused = [&](std::initializer_list<const char *> names) {
        add_each(&f, names, [](int e) { return no_child("cannot fork: ", e); });
    };
    auto harmless = [&](std::initializer_list<const char *> names) {
        add_each(&f, names, [](int) { return outcome{}; });
    };
    auto then = [&](std::initializer_list<const char *> names, const outcome &o) {
        add_each(&f, names, [&](int) { return o; });
    };
    if (c.failed && (n == "clone3" || n == "clone"))
        return f; // refused by the probe's filter: that is how the path is chosen
    if (n == "mmap" && t.find("MAP_SHARED") != std::string::npos)
        refused({"ENOMEM", "EAGAIN"}); // the hand-over page
    else if (n == "mmap" || n == "mprotect")
        refused({"ENOMEM"}); // the child's stack
    else if (n == "prctl")
        harmless({"EINVAL", "ENOMEM"}); // naming the stack changes nothing else
    else if (n == "rt_sigprocmask" && is_block)
        refused({"EINVAL", "EFAULT"}); // no child without a saved mask
    else if (n == "rt_sigprocmask")
        harmless({"EINVAL", "EFAULT"}); // the caller's mask must come back all the same
    else if (n == "clone3") {
        refused({"EAGAIN", "ENOMEM", "ENOSPC"});
        then({"EMFILE", "ENFILE"},
             fallback("clone3", "CLONE_VFORK", "CLONE_PIDFD")); // no descriptor
        then({"ENOSYS", "EPERM", "EINVAL", "E2BIG"},
             fallback("clone", "CLONE_VFORK", "CLONE_PIDFD"));
    } else if (n == "clone" && t.find("CLONE_VFORK") != std::string::npos) {
        refused({"EAGAIN", "ENOMEM", "ENOSPC"});
        then({"ENOSYS", "EPERM", "EINVAL"}, fallback("clone", "SIGCHLD", "CLONE_VM")); // a copy
    } else if (n == "clone") {
        refused({"EAGAIN", "ENOMEM", "ENOSPC"}); // the last way
    } else if (n == "waitid") {
        harmless({"EINTR"});
        if (t.find("P_PIDFD") != std::string::npos) // no waitid on descriptors: by id
            then({"EINVAL"}, fallback("waitid", "P_PID,", "P_PIDFD"));
        // "No such child": the call believes it. After a wait that did not
        // reap, it still tries the reap, which finds the child (a tracer
        // may fail one call); the reap by id is the call's last word.
        outcome lost;
        lost.children =
            t.find("P_PID,") != std::string::npos && t.find("WNOWAIT") == std::string::npos ? 1 : 0;
        then({"ECHILD"}, lost);
    } else if (n == "close" || n == "munmap" || n == "futex") {
        return f;
    } else {
        return std::nullopt;
    }
    return f;
}

// A cancelled call's clean-up: it must kill the shell and reap it before
// the thread ends, however its calls fail.
std::optional<std::vector<fault>> cancel_faults(const call &c)
{
    const std::string &n = c.name;
    std::vector<fault> f;
    if (n == "pidfd_send_signal") {
        // Sandboxes refuse it; the child is then killed by id.
        f = {{"ENOSYS", {}}, {"EPERM", {}}};
    } else if (n == "waitid") {
        f.push_back({"EINTR", {}});
        outcome lost; // "no such child": the call believes it and goes
        lost.children = 1;
        f.push_back({"ECHILD", lost});
    } else if (n != "kill" && n != "close" && n != "munmap") {
        return std::nullopt; // the C library's (the cancellation's handler, the thread's end)
    }
    return f;
}

// The child's steps, as the warning names them.
const char *const step_start = "start";
const char *const step_signals = "signal set-up";
const char *const step_open = "open /dev/null";
const char *const step_dup = "dup";
const char *const step_exec = "exec";

std::optional<std::vector<fault>> child_faults(const call &c)
{
    const std::string &n = c.name;
    std::vector<fault> f;
    auto warned = [&](const char *prefix, std::initializer_list<const char *> names) {
        add_each(&f, names, [&](int e) { return no_child(prefix, e); });
    };
    if (n == "rt_sigprocmask")
        f = {{"EINVAL", {}}, {"EFAULT", {}}}; // the shell starts with signals blocked
    else if (n == "rt_sigaction" &&
             c.text.starts_with("rt_sigaction(SIGHUP, {sa_handler=SIG_IGN")) {
        outcome hup_kept; // the result is ignored: the shell then does not ignore SIGHUP
        hup_kept.shell_ignores_hup = false;
        f = {{"EINVAL", hup_kept}};
    } else if (n == "rt_sigaction")
        f = {{"EINVAL", {}}}; // results ignored: the kernel resets at exec
    else if (n == "close")
        // Run with that descriptor closed beforehand: a failed close on
        // Linux leaves the descriptor free, as it is then.
        f = {{"EBADF", {}}, {"EINTR", {}}, {"EIO", {}}};
    else if (n == "openat")
        warned("open /dev/null: ", {"ENOENT", "EACCES", "EMFILE", "ENFILE", "ENOMEM", "EPERM"});
    else if (n == "dup")
        warned("dup: ", {"EMFILE"});
    else if (n == "chdir") // zolt_run's, with a directory
        warned("chdir: ", {"EACCES", "ENOENT", "ENOTDIR", "ELOOP", "ENOMEM", "EIO"});
    else if (n == "execve")
        warned("execl /bin/sh: ", {"E2BIG", "EACCES", "EIO", "ELOOP", "ENOENT", "ENOEXEC", "ENOMEM",
                                   "ENOTDIR", "EPERM", "ETXTBSY"});
    else if (n == "set_robust_list")
        f = {{"EINVAL", {}}, {"ENOSYS", {}}}; // the C library's, in a copy's first steps
    else
        return std::nullopt;
    return f;
}

// The child's step at each of its calls, and whether signals are still
// blocked there (until the call that restores the caller's mask returns).
struct child_position {
    const char *step;
    bool blocked;
};

std::vector<child_position> child_positions(const task_calls &child, size_t end)
{
    std::vector<child_position> out;
    const char *step = step_start;
    bool blocked = true;
    for (size_t i = 0; i < end; ++i) {
        const std::string &n = child.calls[i].name;
        if (n == "rt_sigaction" || n == "rt_sigprocmask")
            step = step_signals;
        else if (n == "close" || n == "openat")
            step = step_open;
        else if (n == "dup")
            step = step_dup;
        else if (n == "execve")
            step = step_exec;
        out.push_back({step, blocked});
        if (n == "rt_sigprocmask")
            blocked = false;
    }
    return out;
}

outcome killed_during(int sig, const char *step)
{
    outcome o;
    o.ran = false;
    o.killed_by = sig;
    if (step != step_exec) // a shell that dies is the command's business
        o.warning = "child killed by signal " + std::to_string(sig) + " during " + step;
    return o;
}

// The same fault through zolt_run, where it stops the child before the
// shell runs or kills it: no warning, and -1 with the failed step's errno,
// or the wait status of the signal (which dumps no core here).
std::optional<outcome> through_run(const outcome &shell_cmd_outcome)
{
    outcome o = shell_cmd_outcome;
    if (o.killed_by != 0) {
        o.run_result = o.killed_by;
    } else if (!o.ran && o.warning_errno != 0) {
        o.run_result = -1;
        o.run_errno = o.warning_errno;
    } else {
        return std::nullopt;
    }
    o.warning.clear();
    o.warning_errno = 0;
    return o;
}

// ---- the cases -----------------------------------------------------------

struct sweep_case {
    std::string name;
    probe_args args;
    bool caller_side = false;
    int target_n = 0;         // strace's count at the target, in its task
    std::string target_shape; // the target call, as the clean run showed it
    std::string target_name;
    size_t child_index = 0; // the target's place among the child's calls
    bool is_error = false;
    outcome expected;
    std::string cached_maps; // what the clean run left mapped
};

struct signal_kind {
    const char *name;
    int value;
};
const signal_kind caught_signals[] = {
    {"SIGUSR1", SIGUSR1},   // kills by default
    {"SIGWINCH", SIGWINCH}, // ignored by default
    {"SIGHUP", SIGHUP},     // the child ignores it
};

// A case for each of `faults` at the base case's target.
void add_errors(std::vector<sweep_case> *cases, const sweep_case &base, const std::string &where,
                const std::vector<fault> &faults)
{
    for (const auto &f : faults) {
        sweep_case k = base;
        k.name = where + " error=" + f.error;
        k.is_error = true;
        k.expected = f.expected;
        k.args.inject =
            base.target_name + ":error=" + f.error + ":when=" + std::to_string(base.target_n);
        cases->push_back(k);
    }
}

// A case for `signal` sent at the base case's target.
void add_signal(std::vector<sweep_case> *cases, const sweep_case &base, const std::string &where,
                const char *signal, const outcome &expected)
{
    sweep_case k = base;
    k.name = where + " signal=" + signal;
    k.expected = expected;
    k.args.inject =
        base.target_name + ":signal=" + signal + ":when=" + std::to_string(base.target_n);
    cases->push_back(k);
}

// The calls a cancelled call makes after the cancellation: its clean-up,
// then the C library's end of the thread. Before it, the set-up and the
// wait that the cancellation interrupts are the first mode's.
std::vector<bool> after_cancellation(const task_calls &caller, const call_map &m)
{
    std::vector<bool> after(caller.calls.size(), false);
    bool created = false, waited = false;
    for (size_t i = m.begin; i < m.end; ++i) {
        const call &c = caller.calls[i];
        const bool interrupted = created && c.name == "waitid" && !waited;
        created = created || ((c.name == "clone3" || c.name == "clone") && c.result > 0);
        waited = waited || interrupted;
        after[i] = waited && !interrupted;
    }
    return after;
}

// The caller's side: each call between the markers. Its task, and in the
// first mode the main thread too, burns enough calls of the target's name
// that no other task reaches strace's count anywhere but in its harmless
// calls.
void add_caller_cases(std::vector<sweep_case> *cases, std::vector<std::string> *problems,
                      const std::string &path, const std::string &mode, const task_calls &caller,
                      const task_calls &child, const call_map &m)
{
    const bool in_thread = mode != "again"; // main then waits while another thread calls
    const bool cancel = mode == "cancel";
    const std::string prefix = path + " " + mode + " ";
    const std::vector<bool> after = cancel ? after_cancellation(caller, m) : std::vector<bool>{};
    bool seen_block = false;
    for (size_t i = m.begin; i < m.end; ++i) {
        const call &c = caller.calls[i];
        const bool is_block = c.name == "rt_sigprocmask" && !seen_block;
        seen_block = seen_block || c.name == "rt_sigprocmask";
        if (cancel && (!after[i] || !cancel_faults(c)))
            continue;
        const int nth = count_calls(caller, c.name, i + 1);
        const auto faults = cancel ? cancel_faults(c) : caller_faults(c, is_block);
        if (!faults) {
            problems->push_back(prefix + "caller calls " + c.name +
                                ", which the sweep has no errors for: " + c.text);
            continue;
        }
        const std::string where = prefix + "caller " + c.name + "#" + std::to_string(nth);
        // The caller burns past everything the child and its shell make.
        // A cancelled call's shell is killed at a moment that depends on
        // the load: in the clean run it may die before the program it
        // execs has started (whose dynamic loader opens and closes files),
        // and in the case itself after, so that side gets a wide margin.
        const int burn = count_calls(child, c.name, child.calls.size()) + (cancel ? 32 : 3);
        sweep_case base;
        base.caller_side = true;
        base.target_name = c.name;
        base.target_shape = shape(c.text);
        base.target_n = nth + burn;
        base.args = {path, mode, c.name, in_thread ? nth + burn : 0, burn, -1, ""};
        add_errors(cases, base, where, *faults);
        outcome handled; // the caller's handler runs, in the caller
        handled.handlers_in_probe = 1;
        for (const auto &sig : caught_signals)
            add_signal(cases, base, where, sig.name, handled);
    }
}

// The child's side: each of its calls up to its execve. Both tasks of the
// caller's side pass strace's count in harmless calls.
void add_child_cases(std::vector<sweep_case> *cases, std::vector<std::string> *problems,
                     const std::string &path, const std::string &mode,
                     const std::map<int, task_calls> &tasks, const call_map &m)
{
    const std::string prefix = path + " " + mode + " ";
    const task_calls &child = tasks.at(m.child);
    const auto positions = child_positions(child, m.child_end);
    for (size_t i = 0; i < m.child_end; ++i) {
        const call &c = child.calls[i];
        const int nth = count_calls(child, c.name, i + 1);
        const auto faults = child_faults(c);
        if (!faults) {
            problems->push_back(prefix + "child calls " + c.name +
                                ", which the sweep has no errors for: " + c.text);
            continue;
        }
        const std::string where = prefix + "child " + c.name + "#" + std::to_string(nth);
        sweep_case base;
        base.target_name = c.name;
        base.target_shape = shape(c.text);
        base.target_n = nth;
        base.child_index = i;
        base.args = {path, mode, c.name, nth, nth, -1, ""};
        if (c.name == "close")
            base.args.closed_fd = std::atoi(c.text.c_str() + 6);
        add_errors(cases, base, where, *faults);
        const child_position at = positions[i];
        for (const auto &sig : caught_signals)
            add_signal(cases, base, where, sig.name,
                       sig.value == SIGUSR1
                           ? killed_during(SIGUSR1, at.blocked ? step_signals : at.step)
                           : outcome{});
        // SIGKILL would end a task of the caller's side that burns the
        // count, so it is sent only where those tasks never reach it.
        const bool aimable = std::none_of(tasks.begin(), tasks.end(), [&](const auto &task) {
            return task.first != m.child &&
                   count_calls(task.second, c.name, task.second.calls.size()) >= nth;
        });
        if (!aimable)
            continue;
        sweep_case unburnt = base;
        unburnt.args.main_burn = unburnt.args.caller_burn = 0;
        add_signal(cases, unburnt, where, "SIGKILL", killed_during(SIGKILL, at.step));
    }
}

void add_cases(std::vector<sweep_case> *cases, std::vector<std::string> *problems,
               const std::string &path, const std::string &mode,
               const std::map<int, task_calls> &tasks, const call_map &m)
{
    static const task_calls no_calls{};
    const bool has_child = m.child != 0 && tasks.count(m.child) != 0;
    add_caller_cases(cases, problems, path, mode, tasks.at(m.caller),
                     has_child ? tasks.at(m.child) : no_calls, m);
    if (mode == "cancel")
        return; // the child's steps are the first mode's
    if (m.child_end == 0) {
        problems->push_back(path + " " + mode + " no child with an execve in the clean run");
        return;
    }
    add_child_cases(cases, problems, path, mode, tasks, m);
}

// ---- checking one case ---------------------------------------------------

std::map<std::string, std::string> parse_report(const std::string &report)
{
    std::map<std::string, std::string> fields;
    const std::string first_line = report.substr(0, report.find('\n'));
    const auto text_at = first_line.find(" text=");
    std::istringstream in(first_line.substr(0, text_at));
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        if (eq != std::string::npos)
            fields[item.substr(0, eq)] = item.substr(eq + 1);
    }
    fields["text"] = text_at == std::string::npos ? "" : first_line.substr(text_at + 6);
    return fields;
}

// Empty if the fault landed on the target and nowhere harmful.
std::string check_aim(const sweep_case &k, const std::map<int, task_calls> &tasks)
{
    std::string why;
    const auto m = locate(tasks, &why);
    if (!m)
        return why;
    const int target = k.caller_side ? m->caller : m->child;
    if (target == 0 || tasks.count(target) == 0)
        return "the target task is not in the trace";
    for (const auto &[tid, t] : tasks) {
        const auto at = nth_call(t, k.target_name, k.target_n);
        if (!at)
            continue;
        const call &c = t.calls[*at];
        if (tid == target) {
            const bool in_place =
                k.caller_side ? *at >= m->begin && *at < m->end : *at == k.child_index;
            if (!in_place || shape(c.text) != k.target_shape)
                return "strace's count hit " + c.text + " instead of the target " + k.target_shape;
            if (k.is_error && c.text.find("(INJECTED)") == std::string::npos)
                return "no injected error at the target: " + c.text;
            continue;
        }
        const auto burnt = marker_index(t, "burn-end");
        if (!burnt || *at >= *burnt)
            return "the fault also hit task " + std::to_string(tid) + ": " + c.text;
    }
    return "";
}

std::string check_case(const sweep_case &k, const run_result &r)
{
    if (!r.ok)
        return r.failure;
    auto f = parse_report(r.report);
    std::string problems;
    auto expect = [&](const char *key, const std::string &want) {
        if (f[key] != want)
            problems += std::string("\n    ") + key + ": expected " + want + ", got " + f[key];
    };
    const outcome &e = k.expected;
    expect("warnings", e.warning.empty() ? "0" : "1");
    if (!e.warning.empty()) {
        expect("text", e.warning);
        if (e.warning_errno != 0)
            expect("errno", std::to_string(e.warning_errno));
    }
    if (k.args.api == "zolt_run") {
        expect("result", std::to_string(e.run_result));
        if (e.run_result == -1)
            expect("run_errno", std::to_string(e.run_errno));
    }
    if (e.run_result != -1)
        expect("errno_kept", "1");
    expect("mask_kept", "1");
    if (f["mask_kept"] != "1")
        problems += " (the caller's mask went " + f["mask"] + ")";
    expect("fds_kept", "1");
    // A first call may leave one stack in the process's cache, as the
    // clean run did.
    if (f["maps_diff"] != "none" && f["maps_diff"] != k.cached_maps)
        problems += "\n    mappings left: " + f["maps_diff"] + " (the clean run left " +
                    k.cached_maps + ")";
    expect("threads", "1");
    expect("children", std::to_string(e.children));
    expect("ran", e.ran ? "1" : "0");
    // The shell starts with the caller's mask (SIGUSR2 alone, 1 << 11) and
    // ignores SIGHUP.
    if (e.ran)
        expect("shell", std::string("2048:") + (e.shell_ignores_hup ? "1" : "0"));
    expect("handlers_in_probe", std::to_string(e.handlers_in_probe));
    expect("handlers_elsewhere", "0");
    expect("bystander_kept", "1");
    if (k.args.mode == "cancel") {
        expect("cancelled", "1");
        // The shell sleeps 6 s: a call that did not kill it took that long.
        if (std::atol(f["join_ms"].c_str()) >= 3000)
            problems +=
                "\n    the cancelled call took " + f["join_ms"] + " ms: its shell was not killed";
    }
    const auto tasks = parse_log(r.log);
    if (!e.next_name.empty()) {
        std::string why;
        const auto m = locate(tasks, &why);
        const call *next = nullptr;
        if (m) {
            const auto &caller = tasks.at(m->caller);
            const auto at = nth_call(caller, k.target_name, k.target_n);
            for (size_t i = at ? *at + 1 : m->end; i < m->end && next == nullptr; ++i)
                if (caller.calls[i].name == e.next_name)
                    next = &caller.calls[i];
        }
        if (next == nullptr)
            problems += "\n    fallback: no " + e.next_name + " after the fault";
        else if (next->text.find(e.next_has) == std::string::npos ||
                 next->text.find(e.next_lacks) != std::string::npos)
            problems += "\n    fallback: expected " + e.next_name + " with " + e.next_has +
                        " and without " + e.next_lacks + ", got " + next->text;
    }
    const std::string aim = check_aim(k, tasks);
    if (!aim.empty())
        problems += "\n    aim: " + aim;
    return problems;
}

// What a first call left mapped, if every entry is private anonymous
// memory (a child stack and its guard); "none" and a problem otherwise.
std::string stack_only(const std::string &diff, const std::string &path,
                       std::vector<std::string> *problems)
{
    std::istringstream in(diff);
    std::string entry;
    while (std::getline(in, entry, ','))
        if (entry != "none" &&
            (entry[0] != '+' || entry.size() < 8 || !entry.ends_with("p:anon"))) {
            std::string what = path;
            what += " first: the first call left ";
            what += diff;
            problems->push_back(what);
            return "none";
        }
    return diff;
}

bool strace_works()
{
    const pid_t pid = spawn({strace_path, "-o", "/dev/null", "/bin/true"}, -1, "/dev/null");
    int status = 0;
    return pid != -1 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

} // namespace

struct options {
    int jobs = 2;
    std::string only;
    bool verbose = false;
    bool keep_logs = false; // a failing case's strace log stays in the work directory
};

options parse_options(int argc, char **argv)
{
    options o;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--jobs" && i + 1 < argc)
            o.jobs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc)
            o.only = argv[++i];
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--keep")
            o.keep_logs = true;
    }
    return o;
}

// The cases of one API, from a clean run of each path and mode. Through
// zolt_run only the faults that stop or kill the child are run again, in
// the process's first call (which has the most steps: a later one takes
// the cached stack; the cancellation's clean-up is shell_cmd's). Returns
// 77, with the reason printed, where the sweep cannot run here.
int add_api_cases(const std::string &api, std::vector<sweep_case> *cases,
                  std::vector<std::string> *problems)
{
    const bool run = api == "zolt_run";
    std::string first_call_leaves = "none";
    for (const char *path : {"clone3", "clone", "copy"})
        for (const std::string mode : {"first", "again", "cancel"}) {
            if (run && mode != "first")
                continue;
            const std::string where = std::string(path) + " " + mode + (run ? " zolt_run" : "");
            probe_args clean_args{path, mode, "none", 0, 0, -1, "", api};
            const run_result clean = run_probe(clean_args);
            (void)unlink(clean.log_path.c_str()); // read below from clean.log
            if (!clean.ok && clean.failure.find("never traced") != std::string::npos) {
                std::printf("skipped: strace cannot attach to a running process here\n");
                return 77;
            }
            if (clean.ok && parse_report(clean.report)["children"] == "-1") {
                std::printf(
                    "skipped: no /proc/PID/task/TID/children here (CONFIG_PROC_CHILDREN)\n");
                return 77;
            }
            if (!clean.ok) {
                problems->push_back(where + ": the clean run failed: " + clean.failure);
                continue;
            }
            const auto tasks = parse_log(clean.log);
            std::string why;
            const auto m = locate(tasks, &why);
            if (!m) {
                problems->push_back(std::string(where).append(": ").append(why));
                continue;
            }
            std::vector<sweep_case> found;
            add_cases(&found, problems, path, mode, tasks, *m);
            // The process's first call may leave a stack in the cache: what
            // its clean run left, if that is private anonymous memory. A
            // later call takes and gives back the same one, and a cancelled
            // call must leave no more than a returning one.
            if (mode == "first")
                first_call_leaves = stack_only(parse_report(clean.report)["maps_diff"],
                                               std::string(path), problems);
            for (sweep_case &k : found) {
                k.cached_maps = mode == "again" ? "none" : first_call_leaves;
                if (run) {
                    const auto expected = through_run(k.expected);
                    if (!expected)
                        continue;
                    k.expected = *expected;
                    k.args.api = api;
                    k.name = "zolt_run " + k.name;
                }
                cases->push_back(k);
            }
        }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: fault_sweep PROBE [--jobs N] [--only TEXT] [--verbose] [--keep]\n");
        return 2;
    }
    probe_path = argv[1];
    const options opt = parse_options(argc, argv);
    const int jobs = opt.jobs;
    const std::string &only = opt.only;
    const bool verbose = opt.verbose;
    const bool keep_logs = opt.keep_logs;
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
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zolt-sweep.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        std::perror(templ.c_str());
        return 2;
    }
    work_dir = templ;

    std::vector<sweep_case> cases;
    std::vector<std::string> problems;
    if (add_api_cases("shell_cmd", &cases, &problems) == 77 ||
        add_api_cases("zolt_run", &cases, &problems) == 77)
        return 77;
    if (!only.empty())
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const sweep_case &k) {
                                       return k.name.find(only) == std::string::npos;
                                   }),
                    cases.end());

    std::mutex lock;
    std::map<std::string, int> per_path, failed_per_path;
    std::vector<std::string> failures;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < cases.size();) {
            const sweep_case &k = cases[i];
            const run_result r = run_probe(k.args);
            const std::string problem = check_case(k, r);
            if (problem.empty() || !keep_logs)
                (void)unlink(r.log_path.c_str());
            const std::string path = k.args.path + (k.args.api == "zolt_run" ? " zolt_run" : "");
            const std::lock_guard<std::mutex> hold(lock);
            ++per_path[path];
            if (!problem.empty()) {
                ++failed_per_path[path];
                std::string text = "FAIL " + k.name + ":" + problem +
                                   "\n    strace: " + r.strace_command +
                                   "\n    probe: " + k.args.path + " " + k.args.mode + " REPORT " +
                                   k.args.burn + " " + std::to_string(k.args.main_burn) + " " +
                                   std::to_string(k.args.caller_burn) + " " +
                                   std::to_string(k.args.closed_fd) + " " + k.args.api + "\n";
                if (verbose)
                    text += "    report: " + r.report + "    log:\n" + r.log;
                failures.push_back(text);
            } else if (verbose) {
                std::printf("ok   %s\n", k.name.c_str());
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(jobs));
    for (int j = 0; j < jobs; ++j)
        pool.emplace_back(worker);
    for (auto &t : pool)
        t.join();
    if (!keep_logs)
        (void)rmdir(work_dir.c_str());

    std::sort(failures.begin(), failures.end());
    for (const auto &f : failures)
        std::printf("%s", f.c_str());
    for (const auto &p : problems)
        std::printf("PROBLEM %s\n", p.c_str());
    for (const auto &[path, n] : per_path)
        std::printf("%s: %d cases, %d failed\n", path.c_str(), n, failed_per_path[path]);
    return failures.empty() && problems.empty() ? 0 : 1;
}
