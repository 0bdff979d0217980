// Cost of running "/bin/sh -c true" and waiting for it: shell_cmd against
// posix_spawn (same descriptor set-up), system(3), fork + exec + waitpid,
// and the floor: a hand-written vfork child with the same set-up, SIGHUP
// ignored, execve and waitpid, and no signal-handler work at all.
//
// Single calls of every peer are interleaved in random order, round after
// round, and each is timed by the wall clock; the report takes medians. A
// slow phase of the machine then hits every peer alike, which a block of
// seconds per peer would not.
//
//   shell_cmd_bench per-call [--caller-gib=N] [--rounds=R] [--peers=a,b]
//       prints "peer gib nanoseconds" for every call
//   shell_cmd_bench threads [--threads=1,2,4] [--reps=R] [--seconds=S]
//       prints "peer threads calls_per_second" for every block, the peers'
//       blocks interleaved at random
//   shell_cmd_bench once PEER
//       one call of PEER between two markers, after a first call, for strace
//       to count its system calls (bench/count_syscalls.sh)
//   shell_cmd_bench smoke
//       a few calls of each, for CI
#include "zolt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

char sh_path[] = "/bin/sh";
char arg0[] = "sh";
char arg1[] = "-c";
char arg2[] = "true";
char *const sh_argv[] = {arg0, arg1, arg2, nullptr};

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(1);
}

void reap(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) == -1)
        if (errno != EINTR)
            die("waitpid");
}

void run_shell_cmd()
{
    shell_cmd(arg2);
}

// The same child set-up as shell_cmd's: 0 on /dev/null, duplicated to 1, 2.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    spawn_setup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
    }
    ~spawn_setup() { posix_spawn_file_actions_destroy(&actions); }
};

void run_posix_spawn()
{
    static const spawn_setup setup;
    pid_t pid = 0;
    if (posix_spawn(&pid, sh_path, &setup.actions, nullptr, sh_argv, environ) != 0)
        die("posix_spawn");
    reap(pid);
}

void run_system()
{
    if (std::system(arg2) != 0)
        die("system");
}

// What the child of every hand-written peer does.
[[noreturn]] void child_setup_and_exec()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGHUP, &ignore, nullptr);
    for (int fd = 0; fd < 3; ++fd)
        (void)close(fd);
    if (open("/dev/null", O_RDWR) != 0 || dup(0) != 1 || dup(0) != 2)
        _exit(127);
    execve(sh_path, sh_argv, environ);
    _exit(127);
}

// vfork on purpose: the floor is the cheapest child there is.
void run_floor()
{
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
    const pid_t pid = vfork();
    if (pid == 0)
        child_setup_and_exec(); // NOLINT(clang-analyzer-unix.Vfork): async-signal-safe calls only
    if (pid == -1)
        die("vfork");
    reap(pid);
}

void run_fork_exec()
{
    const pid_t pid = fork();
    if (pid == 0)
        child_setup_and_exec();
    if (pid == -1)
        die("fork");
    reap(pid);
}

struct peer {
    const char *name;
    void (*run)();
    // Calls per run at most once the caller holds memory (0: no cap); a
    // copy of a large caller takes a good part of a second.
    int cap_when_large;
};

const peer peers[] = {
    {"shell_cmd", run_shell_cmd, 0}, {"posix_spawn", run_posix_spawn, 0}, {"floor", run_floor, 0},
    {"system", run_system, 0},       {"fork_exec", run_fork_exec, 20},
};

// The peers compared under threads: the library, its peer, the floor.
const peer *threaded_peers[] = {&peers[0], &peers[1], &peers[2]};

// Touches every page of `gib` GiB so the caller is that large in fact.
void grow_caller(long gib)
{
    if (gib <= 0)
        return;
    const std::size_t bytes = static_cast<std::size_t>(gib) << 30;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        die("mmap");
    std::memset(p, 1, bytes);
}

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether `name` is one of the comma-separated words of `list`.
bool listed(const char *list, const char *name)
{
    const std::size_t length = std::strlen(name);
    for (const char *p = list; p != nullptr;
         p = std::strchr(p, ',') != nullptr ? std::strchr(p, ',') + 1 : nullptr)
        if (std::strncmp(p, name, length) == 0 && (p[length] == ',' || p[length] == '\0'))
            return true;
    return false;
}

void per_call(long gib, int rounds, const std::string &only)
{
    grow_caller(gib);
    std::mt19937 rng(12345); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same order every run
    std::vector<const peer *> order;
    for (const peer &p : peers)
        if (only.empty() || listed(only.c_str(), p.name))
            order.push_back(&p);
    std::vector<int> done(std::size(peers), 0);
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), rng);
        for (const peer *p : order) {
            const auto index = static_cast<std::size_t>(p - peers);
            if (gib > 0 && p->cap_when_large != 0 && done[index] >= p->cap_when_large)
                continue;
            const long long start = now_ns();
            p->run();
            const long long elapsed = now_ns() - start;
            ++done[index];
            std::printf("%s %ld %lld\n", p->name, gib, elapsed);
        }
    }
}

// N threads call the peer as fast as they can until the deadline.
double throughput(const peer &p, int threads, double seconds)
{
    std::atomic<long> calls{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            long mine = 0;
            while (!stop.load()) {
                p.run();
                ++mine;
            }
            calls += mine;
        });
    const long long start = now_ns();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread &t : pool)
        t.join();
    const double elapsed = static_cast<double>(now_ns() - start) / 1e9;
    return static_cast<double>(calls.load()) / elapsed;
}

void threaded(const std::vector<int> &counts, int reps, double seconds)
{
    std::mt19937 rng(54321); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same order every run
    std::vector<const peer *> order(std::begin(threaded_peers), std::end(threaded_peers));
    for (int threads : counts)
        for (int rep = 0; rep < reps; ++rep) {
            std::shuffle(order.begin(), order.end(), rng);
            for (const peer *p : order)
                std::printf("%s %d %.1f\n", p->name, threads, throughput(*p, threads, seconds));
        }
}

// "1,2,4" -> {1, 2, 4}
std::vector<int> parse_counts(const char *list)
{
    std::vector<int> counts;
    char *end = nullptr;
    for (const char *p = list; *p != '\0'; p = *end == ',' ? end + 1 : end) {
        const long n = std::strtol(p, &end, 10);
        if (end == p || n <= 0)
            die("--threads");
        counts.push_back(static_cast<int>(n));
    }
    return counts;
}

const char *option(int argc, char **argv, const char *name, const char *fallback)
{
    const std::size_t length = std::strlen(name);
    for (int i = 2; i < argc; ++i)
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (mode == "per-call") {
        per_call(std::strtol(option(argc, argv, "--caller-gib", "0"), nullptr, 10),
                 std::atoi(option(argc, argv, "--rounds", "500")),
                 option(argc, argv, "--peers", ""));
    } else if (mode == "threads") {
        threaded(parse_counts(option(argc, argv, "--threads", "1,2,4,8")),
                 std::atoi(option(argc, argv, "--reps", "5")),
                 std::strtod(option(argc, argv, "--seconds", "0.4"), nullptr));
    } else if (mode == "once" && argc == 3) {
        for (const peer &p : peers)
            if (std::strcmp(p.name, argv[2]) == 0) {
                p.run();
                (void)write(-1, "zolt-begin", 10); // EBADF: only a marker
                p.run();
                (void)write(-1, "zolt-end", 8);
                return 0;
            }
        return 2;
    } else if (mode == "smoke") {
        per_call(0, 3, "");
        threaded({2}, 1, 0.05);
    } else {
        std::fprintf(stderr, "usage: %s per-call|threads|once PEER|smoke [options]\n", argv[0]);
        return 2;
    }
    return 0;
}
