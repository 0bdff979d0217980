/* SPDX-License-Identifier: MIT */
/*
 * Cost of running "/bin/sh -c COMMAND" and waiting for it: shell_cmd and
 * zolt_run against posix_spawn (same descriptor set-up), system(3), popen,
 * fork + exec + waitpid, the libraries users pick instead where they are
 * built in (peers.h), and the floor: a hand-written vfork child with the
 * same set-up, SIGHUP ignored, execve and waitpid, and no signal-handler
 * work at all.
 *
 * Written in C so that one source measures the library against the peers
 * of every C library it is built for, glibc's and musl's alike.
 *
 * Single calls of every peer are interleaved in random order, round after
 * round, and each is timed by the wall clock; the report takes medians. A
 * slow phase of the machine then hits every peer alike, which a block of
 * seconds per peer would not.
 *
 *   shell_cmd_bench per-call [--rounds=R] [--peers=a,b] [--label=L] [--seed=N]
 *                            [--markers] [caller options]
 *       prints "peer label nanoseconds" for every call. --markers brackets
 *       every call with two failing fchdir(2)s whose negative descriptor
 *       names the peer, for a tracer to cut the calls out of its trace
 *       (bench/run.sh does that with perf)
 *   shell_cmd_bench threads [--threads=1,2,4] [--reps=R] [--seconds=S] [--slices=K]
 *                           [--peers=a,b] [--seed=N]
 *       prints "peer threads rep calls_per_second"; in each repetition every
 *       thread count runs K blocks of S/K seconds of every peer, the peers
 *       in a new random order for each of the K
 *   shell_cmd_bench overshoot [--rounds=R] [--timeout-ms=T] [--grace-ms=G] [--by-id]
 *                             [--seed=N]
 *       zolt_run with a time limit on a command that outlives it, one that
 *       dies of SIGTERM and one that ignores it; prints "case limit_ms
 *       grace_ms nanoseconds" for every call. --by-id refuses clone3 and
 *       pidfd_open first (seccomp), so that the call has no pid descriptor
 *   shell_cmd_bench peers
 *       prints "index name core|other" for every peer built in
 * --seed picks the random order; the same seed, the same order. --peers
 * takes "core" (the library, posix_spawn, system, the floor) and "all".
 *   shell_cmd_bench once PEER
 *       one call of PEER between two markers, after a first call, for strace
 *       to count its system calls (bench/count_syscalls.sh)
 *   shell_cmd_bench smoke
 *       a few calls of each peer in every mode, for CI
 *
 * Caller options shape the calling process before the first call:
 *   --caller-gib=N      touch N GiB of private memory
 *   --fds=N|max         hold N open descriptors (max: the hard limit, less a
 *                       few the peers need), inherited by every child
 *   --idle-threads=N    N more threads, blocked in pause(2)
 *   --mappings=N        N more mappings, one touched page each
 *   --command-bytes=N   a command line of N bytes (": xxx...")
 *   --env-bytes=N       N more bytes of environment, in 100-byte variables
 */
#define _GNU_SOURCE
#include "peers/peers.h"
#include "zolt.h"

#include <errno.h>
#include <fcntl.h>
/* The kernel's headers, which a musl toolchain may lack (bench/CMakeLists.txt
   looks for them): without them there is no overshoot --by-id. */
#ifdef BENCH_HAVE_SECCOMP
#include <linux/filter.h>
#include <linux/seccomp.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char sh_path[] = "/bin/sh";
static char arg0[] = "sh";
static char arg1[] = "-c";
static char default_command[] = "true";
static char *sh_argv[] = {arg0, arg1, default_command, NULL};

/* The command line every peer runs; --command-bytes replaces it. */
static char *command = default_command;

static posix_spawn_file_actions_t spawn_actions;

static _Noreturn void die(const char *what)
{
    perror(what);
    exit(1);
}

static void reap(pid_t pid)
{
    while (waitpid(pid, NULL, 0) == -1)
        if (errno != EINTR)
            die("waitpid");
}

static void run_shell_cmd(void)
{
    shell_cmd(command);
}

static void run_posix_spawn(void)
{
    pid_t pid = 0;
    const int error = posix_spawn(&pid, sh_path, &spawn_actions, NULL, sh_argv, environ);
    if (error != 0) {
        errno = error;
        die("posix_spawn");
    }
    reap(pid);
}

static void run_system(void)
{
    if (system(command) != 0)
        die("system");
}

/* What the child of every hand-written peer does. */
static _Noreturn void child_setup_and_exec(void)
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGHUP, &ignore, NULL);
    for (int fd = 0; fd < 3; ++fd)
        (void)close(fd);
    if (open("/dev/null", O_RDWR) != 0 || dup(0) != 1 || dup(0) != 2)
        _exit(127);
    execve(sh_path, sh_argv, environ);
    _exit(127);
}

/* vfork on purpose: the floor is the cheapest child there is. */
static void run_floor(void)
{
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
    const pid_t pid = vfork();
    if (pid == 0)
        child_setup_and_exec(); // NOLINT(clang-analyzer-unix.Vfork): async-signal-safe calls only
    if (pid == -1)
        die("vfork");
    reap(pid);
}

static void run_fork_exec(void)
{
    const pid_t pid = fork();
    if (pid == 0)
        child_setup_and_exec();
    if (pid == -1)
        die("fork");
    reap(pid);
}

static void run_popen(void)
{
    FILE *pipe = popen(command, "r");
    if (pipe == NULL)
        die("popen");
    if (pclose(pipe) != 0)
        die("pclose");
}

static void run_zolt_run(void)
{
    if (zolt_run(command, NULL) != 0)
        die("zolt_run");
}

/* A time limit far beyond the call: the timed wait, never the kill. */
static void run_zolt_run_limit(void)
{
    const struct zolt_run_options options = {.size = sizeof options, .timeout_ms = 60000};
    if (zolt_run(command, &options) != 0)
        die("zolt_run with a time limit");
}

/* The other libraries' calls, which return a status; anything but 0 is a
   broken peer, not a figure. */
#define CHECKED_PEER(name, call)                                                                   \
    static void run_##name(void)                                                                   \
    {                                                                                              \
        if (call(command) != 0)                                                                    \
            die(#call);                                                                            \
    }
#ifdef BENCH_HAVE_GLIB
CHECKED_PEER(glib, glib_spawn_sync)
CHECKED_PEER(glib_leave_fds, glib_spawn_sync_leave_fds)
#endif
#ifdef BENCH_HAVE_LIBUV
CHECKED_PEER(libuv, libuv_spawn)
#endif
#ifdef BENCH_HAVE_BOOST
CHECKED_PEER(boost, boost_system)
CHECKED_PEER(boost_vfork, boost_system_vfork)
#endif
#ifdef BENCH_HAVE_QT
CHECKED_PEER(qt, qt_execute)
#endif
#ifdef BENCH_HAVE_PYTHON
CHECKED_PEER(python, python_subprocess_run)
#endif

struct peer {
    const char *name;
    void (*run)(void);
    /* Calls per run at most once the caller has been shaped (0: no cap):
       a copy of a large caller takes a good part of a second. */
    int cap_when_shaped;
    /* One of the library, posix_spawn, system and the floor, which every
       measurement has; the others are measured where their mode asks. */
    bool core;
};

/* The order is the markers' numbering (mark()): new peers go at the end. */
static const struct peer peers[] = {
    {"shell_cmd", run_shell_cmd, 0, true},
    {"posix_spawn", run_posix_spawn, 0, true},
    {"floor", run_floor, 0, true},
    {"system", run_system, 0, true},
    {"fork_exec", run_fork_exec, 10, false},
    {"popen", run_popen, 30, false},
    {"zolt_run", run_zolt_run, 0, true},
    {"zolt_run_limit", run_zolt_run_limit, 0, true},
#ifdef BENCH_HAVE_GLIB
    {"glib", run_glib, 30, false},
    {"glib_leave_fds", run_glib_leave_fds, 30, false},
#endif
#ifdef BENCH_HAVE_LIBUV
    {"libuv", run_libuv, 30, false},
#endif
#ifdef BENCH_HAVE_BOOST
    {"boost", run_boost, 30, false},
    {"boost_vfork", run_boost_vfork, 30, false},
#endif
#ifdef BENCH_HAVE_QT
    {"qt", run_qt, 30, false},
#endif
#ifdef BENCH_HAVE_PYTHON
    {"python", run_python, 30, false},
#endif
};
enum { peer_count = sizeof peers / sizeof peers[0] };

/* The same child set-up as shell_cmd's: 0 on /dev/null, duplicated to 1, 2. */
static void init_spawn_actions(void)
{
    if (posix_spawn_file_actions_init(&spawn_actions) != 0 ||
        posix_spawn_file_actions_addopen(&spawn_actions, 0, "/dev/null", O_RDWR, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&spawn_actions, 0, 1) != 0 ||
        posix_spawn_file_actions_adddup2(&spawn_actions, 0, 2) != 0)
        die("posix_spawn_file_actions");
}

static long long now_ns(void)
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0)
        die("clock_gettime");
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* xorshift: the order of peers, reproducible from its seed. */
static uint64_t next_random(uint64_t *state)
{
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return x;
}

static void shuffle(const struct peer **order, size_t n, uint64_t *state)
{
    for (size_t i = n; i > 1; --i) {
        const size_t j = (size_t)(next_random(state) % i);
        const struct peer *swap = order[i - 1];
        order[i - 1] = order[j];
        order[j] = swap;
    }
}

/* Whether `name` is one of the comma-separated words of `list`. */
static bool listed(const char *list, const char *name)
{
    const size_t length = strlen(name);
    for (const char *p = list; p != NULL; p = strchr(p, ','), p = p != NULL ? p + 1 : NULL)
        if (strncmp(p, name, length) == 0 && (p[length] == ',' || p[length] == '\0'))
            return true;
    return false;
}

/* The peers named in `only` ("all" or empty: every one, "core": the core
   ones, and any of these with more names after a comma), in table order. */
static size_t select_peers(const char *only, const struct peer **order)
{
    const bool all = only[0] == '\0' || listed(only, "all");
    size_t n = 0;
    for (size_t i = 0; i < peer_count; ++i)
        if (all || (peers[i].core && listed(only, "core")) || listed(only, peers[i].name))
            order[n++] = &peers[i];
    if (n == 0)
        die("--peers");
    return n;
}

/* ---- shaping the caller ---- */

/* Touches every page of `gib` GiB so the caller is that large in fact. */
static void grow_caller(long gib)
{
    if (gib <= 0)
        return;
    const size_t bytes = (size_t)gib << 30;
    void *p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        die("mmap");
    memset(p, 1, bytes);
}

/* Opens descriptors until `count` are open (0, 1, 2 included); "max" means
   the hard limit less a few for the peers' own /dev/null and pid descriptor. */
static long hold_descriptors(const char *count)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        die("getrlimit");
    long wanted = strcmp(count, "max") == 0 ? (long)limit.rlim_max - 16 : strtol(count, NULL, 10);
    if (wanted <= 3)
        return 3;
    if ((rlim_t)wanted + 16 > limit.rlim_cur) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            die("setrlimit");
    }
    int fd = open("/dev/null", O_RDONLY);
    if (fd == -1)
        die("open");
    while (fd < wanted - 1) {
        fd = dup(fd);
        if (fd == -1)
            die("dup");
    }
    return wanted;
}

static void *idle_thread(void *unused)
{
    (void)unused;
    for (;;)
        pause();
    return NULL;
}

static void start_idle_threads(long count)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, (size_t)64 * 1024) != 0)
        die("pthread_attr");
    for (long i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, idle_thread, NULL) != 0)
            die("pthread_create");
    }
    (void)pthread_attr_destroy(&attr);
}

/* `count` mappings of one touched page each: a block whose every other page
   is made read-only, so that no two neighbours merge. */
static void add_mappings(long count)
{
    if (count <= 0)
        return;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t pages = (size_t)count;
    char *block =
        mmap(NULL, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        die("mmap");
    for (size_t i = 0; i < pages; ++i)
        block[i * page] = 1;
    for (size_t i = 1; i < pages; i += 2)
        if (mprotect(block + i * page, page, PROT_READ) != 0)
            die("mprotect");
}

/* ": xxx...", `bytes` long: the shell's no-op with one long argument. */
static void long_command(long bytes)
{
    if (bytes < 3)
        return;
    command = malloc((size_t)bytes + 1);
    if (command == NULL)
        die("malloc");
    memset(command, 'x', (size_t)bytes);
    command[0] = ':';
    command[1] = ' ';
    command[bytes] = '\0';
    sh_argv[2] = command;
}

/* `bytes` more bytes of environment, as 100-byte ZOLT_BENCH_nnnnnn=xxx... */
static void grow_environment(long bytes)
{
    const size_t added = (size_t)(bytes / 100);
    if (added == 0)
        return;
    size_t had = 0;
    while (environ[had] != NULL)
        ++had;
    char **grown = calloc(had + added + 1, sizeof *grown);
    if (grown == NULL)
        die("calloc");
    memcpy(grown, environ, had * sizeof *grown);
    for (size_t i = 0; i < added; ++i) {
        char *variable = malloc(100);
        if (variable == NULL)
            die("malloc");
        const int name = snprintf(variable, 100, "ZOLT_BENCH_%06zu=", i);
        memset(variable + name, 'x', (size_t)(99 - name));
        variable[99] = '\0';
        grown[had + i] = variable;
    }
    environ = grown;
}

static const char *option(int argc, char **argv, const char *name, const char *fallback)
{
    const size_t length = strlen(name);
    for (int i = 2; i < argc; ++i)
        if (strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    return fallback;
}

static bool flag(int argc, char **argv, const char *name)
{
    for (int i = 2; i < argc; ++i)
        if (strcmp(argv[i], name) == 0)
            return true;
    return false;
}

/* Whether any caller option is given. */
static bool shaped(int argc, char **argv)
{
    static const char *const options[] = {"--caller-gib", "--fds",           "--idle-threads",
                                          "--mappings",   "--command-bytes", "--env-bytes"};
    for (size_t i = 0; i < sizeof options / sizeof options[0]; ++i)
        if (strcmp(option(argc, argv, options[i], "0"), "0") != 0)
            return true;
    return false;
}

static void shape_caller(int argc, char **argv)
{
    grow_caller(strtol(option(argc, argv, "--caller-gib", "0"), NULL, 10));
    (void)hold_descriptors(option(argc, argv, "--fds", "0"));
    start_idle_threads(strtol(option(argc, argv, "--idle-threads", "0"), NULL, 10));
    add_mappings(strtol(option(argc, argv, "--mappings", "0"), NULL, 10));
    long_command(strtol(option(argc, argv, "--command-bytes", "0"), NULL, 10));
    grow_environment(strtol(option(argc, argv, "--env-bytes", "0"), NULL, 10));
}

/* ---- single calls ---- */

/* fchdir(2) on a negative descriptor fails with EBADF at once: a mark in a
   trace, which little else calls, its descriptor -10 - the peer's index
   where the call begins and -30 - the index where it ends. */
static void mark(size_t peer_index, bool begin)
{
    (void)fchdir(-(int)((begin ? 10 : 30) + peer_index));
}

/* One untimed call of each peer: what a peer does once per process (an
   interpreter's start, a loop's set-up) stays out of the figures. */
static void warm_up(const struct peer *const *order, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        order[i]->run();
}

static void per_call(const char *label, int rounds, const char *only, bool markers,
                     bool shaped_caller, uint64_t seed)
{
    const struct peer *order[peer_count];
    const size_t n = select_peers(only, order);
    warm_up(order, n);
    int done[peer_count] = {0};
    uint64_t state = seed;
    for (int round = 0; round < rounds; ++round) {
        shuffle(order, n, &state);
        for (size_t i = 0; i < n; ++i) {
            const struct peer *p = order[i];
            const size_t index = (size_t)(p - peers);
            if (shaped_caller && p->cap_when_shaped != 0 && done[index] >= p->cap_when_shaped)
                continue;
            if (markers)
                mark(index, true);
            const long long start = now_ns();
            p->run();
            const long long elapsed = now_ns() - start;
            if (markers)
                mark(index, false);
            ++done[index];
            printf("%s %s %lld\n", p->name, label, elapsed);
        }
    }
}

/* ---- throughput with threads ---- */

struct block {
    const struct peer *peer;
    atomic_bool go;
    atomic_bool stop;
    atomic_long calls;
};

/* Calls the peer as fast as it can from the start signal to the stop. */
static void *call_until_stopped(void *arg)
{
    struct block *b = arg;
    while (!atomic_load(&b->go))
        sched_yield();
    long mine = 0;
    while (!atomic_load(&b->stop)) {
        b->peer->run();
        ++mine;
    }
    atomic_fetch_add(&b->calls, mine);
    return NULL;
}

static double throughput(const struct peer *p, int threads, double seconds)
{
    struct block b = {.peer = p};
    atomic_init(&b.go, false);
    atomic_init(&b.stop, false);
    atomic_init(&b.calls, 0);
    pthread_t *pool = calloc((size_t)threads, sizeof *pool);
    if (pool == NULL)
        die("calloc");
    for (int i = 0; i < threads; ++i)
        if (pthread_create(&pool[i], NULL, call_until_stopped, &b) != 0)
            die("pthread_create");
    const long long start = now_ns();
    atomic_store(&b.go, true);
    const long long wait_ns = (long long)(seconds * 1e9);
    struct timespec pause_for = {.tv_sec = (time_t)(wait_ns / 1000000000LL),
                                 .tv_nsec = (long)(wait_ns % 1000000000LL)};
    int slept = 0;
    do
        slept = nanosleep(&pause_for, &pause_for);
    while (slept == -1 && errno == EINTR);
    atomic_store(&b.stop, true);
    for (int i = 0; i < threads; ++i)
        if (pthread_join(pool[i], NULL) != 0)
            die("pthread_join");
    const double elapsed = (double)(now_ns() - start) / 1e9;
    free(pool);
    return (double)atomic_load(&b.calls) / elapsed;
}

/* "1,2,4" -> {1, 2, 4}; returns how many. */
static size_t parse_counts(const char *list, int *counts, size_t room)
{
    size_t n = 0;
    char *end = NULL;
    for (const char *p = list; *p != '\0'; p = *end == ',' ? end + 1 : end) {
        const long count = strtol(p, &end, 10);
        if (end == p || count <= 0 || count > 4096 || n == room)
            die("--threads");
        counts[n++] = (int)count;
    }
    return n;
}

/* Each peer's calls per second at each count, in every repetition: the
   peer's `seconds` are cut into `slices` blocks, and each slice runs a block
   of every peer in a new random order, so that a busy spell of the machine
   falls on every peer alike. */
static void threaded(const int *counts, size_t n_counts, int reps, double seconds, int slices,
                     const char *only, uint64_t seed)
{
    const struct peer *order[peer_count];
    const size_t n = select_peers(only, order);
    warm_up(order, n);
    uint64_t state = seed;
    for (int rep = 0; rep < reps; ++rep)
        for (size_t c = 0; c < n_counts; ++c) {
            double rate[peer_count] = {0};
            for (int slice = 0; slice < slices; ++slice) {
                shuffle(order, n, &state);
                for (size_t i = 0; i < n; ++i)
                    rate[order[i] - peers] += throughput(order[i], counts[c], seconds / slices);
            }
            for (size_t i = 0; i < n; ++i)
                printf("%s %d %d %.1f\n", order[i]->name, counts[c], rep,
                       rate[order[i] - peers] / slices);
        }
}

/* ---- a time limit that fires ---- */

/* For good, in this process: clone3 and pidfd_open fail with ENOSYS, as on
   a kernel before 5.3, so that the library has no pid descriptor and its
   timed wait looks at the child by id. */
static void refuse_pid_descriptors(void)
{
#if defined(BENCH_HAVE_SECCOMP) && defined(__x86_64__) && defined(__NR_clone3) &&                  \
    defined(__NR_pidfd_open)
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    struct sock_fprog program = {.len = sizeof code / sizeof code[0], .filter = code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        die("seccomp");
#else
    errno = ENOSYS;
    die("--by-id (x86-64 with the kernel's headers only)");
#endif
}

/* How long zolt_run takes to return when its limit fires: on a command the
   SIGTERM ends, and on one that ignores it, so that SIGKILL after the grace
   period ends it. The two are interleaved in random order. With `by_id`,
   the library has no pid descriptor to wait on. */
static void overshoot(int rounds, unsigned int timeout_ms, unsigned int grace_ms, bool by_id,
                      uint64_t seed)
{
    static const char *const cases[][2] = {
        {"term", "sleep 10"},
        {"kill", "trap '' TERM; sleep 10"},
    };
    const struct zolt_run_options options = {
        .size = sizeof options, .timeout_ms = timeout_ms, .grace_ms = grace_ms};
    const char *const wait = by_id ? "_by_id" : "";
    if (by_id)
        refuse_pid_descriptors();
    uint64_t state = seed;
    for (int round = 0; round < rounds; ++round) {
        const size_t first = (size_t)(next_random(&state) % 2);
        for (size_t k = 0; k < 2; ++k) {
            const size_t c = (first + k) % 2;
            const long long start = now_ns();
            const int status = zolt_run(cases[c][1], &options);
            const long long elapsed = now_ns() - start;
            if (status != -1 || errno != ETIMEDOUT)
                die("zolt_run did not time out");
            printf("%s%s %u %u %lld\n", cases[c][0], wait, timeout_ms, grace_ms, elapsed);
        }
    }
}

/* "index name core|other" in table order: the index is the one the markers
   carry. */
static void list_peers(void)
{
    for (size_t i = 0; i < peer_count; ++i)
        printf("%zu %s %s\n", i, peers[i].name, peers[i].core ? "core" : "other");
}

static int once(const char *name)
{
    for (size_t i = 0; i < peer_count; ++i)
        if (strcmp(peers[i].name, name) == 0) {
            peers[i].run();
            (void)!write(-1, "zolt-begin", 10); /* EBADF: only a marker */
            peers[i].run();
            (void)!write(-1, "zolt-end", 8);
            return 0;
        }
    return 2;
}

/* Every mode and caller option, a few calls each, in a child process of
   its own since the options change the process for good. */
static void smoke(void)
{
    per_call("0", 3, "", true, false, 1);
    const int two[] = {2};
    threaded(two, 1, 1, 0.05, 2, "all", 1);
    overshoot(1, 20, 20, false, 1);
    fflush(stdout); /* or the child would print it again */
    const pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        (void)hold_descriptors("100");
        start_idle_threads(4);
        add_mappings(100);
        long_command(1000);
        grow_environment(10000);
        per_call("shaped", 2, "", false, false, 1);
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("smoke: shaped caller");
}

/* A seed of 0 would stay 0 for ever. */
static uint64_t seed_option(int argc, char **argv)
{
    const unsigned long long seed = strtoull(option(argc, argv, "--seed", "1"), NULL, 10);
    return seed != 0 ? seed * 0x9e3779b97f4a7c15ULL : 1;
}

static unsigned int unsigned_option(int argc, char **argv, const char *name, const char *fallback)
{
    return (unsigned int)strtoul(option(argc, argv, name, fallback), NULL, 10);
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    init_spawn_actions();
    if (strcmp(mode, "per-call") == 0) {
        shape_caller(argc, argv);
        const char *gib = option(argc, argv, "--caller-gib", "0");
        per_call(option(argc, argv, "--label", gib), atoi(option(argc, argv, "--rounds", "300")),
                 option(argc, argv, "--peers", ""), flag(argc, argv, "--markers"),
                 shaped(argc, argv), seed_option(argc, argv));
    } else if (strcmp(mode, "threads") == 0) {
        int counts[64];
        const size_t n = parse_counts(option(argc, argv, "--threads", "1,2,4,8"), counts, 64);
        const int slices = atoi(option(argc, argv, "--slices", "1"));
        if (slices < 1)
            die("--slices");
        threaded(counts, n, atoi(option(argc, argv, "--reps", "5")),
                 strtod(option(argc, argv, "--seconds", "0.3"), NULL), slices,
                 option(argc, argv, "--peers", "core"), seed_option(argc, argv));
    } else if (strcmp(mode, "overshoot") == 0) {
        overshoot(atoi(option(argc, argv, "--rounds", "30")),
                  unsigned_option(argc, argv, "--timeout-ms", "50"),
                  unsigned_option(argc, argv, "--grace-ms", "20"), flag(argc, argv, "--by-id"),
                  seed_option(argc, argv));
    } else if (strcmp(mode, "peers") == 0) {
        list_peers();
    } else if (strcmp(mode, "once") == 0 && argc == 3) {
        return once(argv[2]);
    } else if (strcmp(mode, "smoke") == 0) {
        smoke();
    } else {
        fprintf(stderr, "usage: %s per-call|threads|overshoot|peers|once PEER|smoke [options]\n",
                argv[0]);
        return 2;
    }
    return 0;
}
