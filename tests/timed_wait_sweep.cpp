// SPDX-License-Identifier: MIT
// The timed-wait sweep: each waitid, ppoll, pidfd_open, pidfd_send_signal
// and kill that the caller makes in a timed call of zolt_run, failed once
// and failed always with EPERM (strace -e inject), on each way of making
// and waiting for the shell: clone3, clone and copy with a pid descriptor,
// and by the shell's id.
//
//   timed_wait_sweep PROBE [--jobs N] [--only TEXT] [--verbose] [--job]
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
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string probe_path;
std::string work_dir;
std::string strace_path;

const char *const ways[] = {"clone3", "clone", "copy", "by_id"};
const char *const run_calls[] = {"waitid", "ppoll", "pidfd_open", "pidfd_send_signal", "kill"};
const char *const job_calls[] = {"waitid",         "ppoll",          "pidfd_open",
                                 "pidfd_send_signal", "kill",        "epoll_create1",
                                 "timerfd_create", "epoll_ctl",      "timerfd_settime",
                                 "read",           "write"};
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
    const bool ends_the_job =
        job_call && !at_start && k.syscall != "epoll_ctl"; // a timer setting, a read, a write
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
    if (ends_the_job) {
        // The SIGKILL may come before the shell recorded itself.
        expect("result", "-1");
        if (!(f["errno"] == std::to_string(EPERM) ||
              (outlives && f["errno"] == std::to_string(ETIMEDOUT))))
            problems += "\n    errno: expected EPERM" + std::string(outlives ? " or ETIMEDOUT" : "") +
                        ", got " + f["errno"];
        if (f["shell"] != "0")
            expect("left", "0");
        expect("unreaped", "0");
        if (took >= bound)
            problems += "\n    took " + std::to_string(took) + " ms, the bound is " +
                        std::to_string(bound) + " ms";
        return problems;
    }
    if (std::atol(f["shell"].c_str()) <= 0)
        problems += "\n    the shell never recorded its pid";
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: timed_wait_sweep PROBE [--jobs N] [--only TEXT] [--verbose]\n");
        return 2;
    }
    probe_path = argv[1];
    int jobs = 2;
    std::string only;
    bool verbose = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--jobs" && i + 1 < argc)
            jobs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--verbose")
            verbose = true;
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

    std::vector<sweep_case> cases;
    std::vector<std::string> problems;
    for (const char *way : ways)
        for (const char *command : {"outlives", "in_time"}) {
            const std::string log = work_dir + "/clean.log";
            const run_result clean = run_probe(
                way, command,
                {"-o", log, "-e", traced});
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
