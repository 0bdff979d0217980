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
 *   shell_cmd_bench stream [--bytes=N] [--rounds=R] [--seed=N]
 *       N bytes of "head -c N /dev/zero" read into a 64 KiB buffer by
 *       zolt_run and by the floor's read loop, against the shell's own
 *       "head -c N /dev/zero | cat >/dev/null", in random order; prints
 *       "peer bytes nanoseconds maxrss_kib_at_start maxrss_kib_now"
 *   shell_cmd_bench peers
 *       prints "index name core|other|output|stream" for every peer built in
 * --seed picks the random order; the same seed, the same order. --peers
 * takes "core" (the library, posix_spawn, system, the floor), "all" (every
 * peer that runs the command quietly) and "output": the peers that take
 * 1 KiB of the command's output, each into what its library gives, against
 * the floor's read loop, with the floor, shell_cmd and zolt_run's options
 * that take nothing (the caller's directory, close_fds, an environment)
 * running "true" beside them. zolt_run's capture and environment are left out, with a message,
 * where the library does not capture (before 0.4.0).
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
#include <sys/ioctl.h>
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

/* What the capturing peers run, the bytes it writes and the buffer they
   read it into: 1 KiB into 4 KiB per call, or `stream`'s own. printf is
   the shell's builtin, and writes no NUL byte (g_spawn_sync's output is a
   C string). */
static char output_command_1k[] = "printf '%1024s' ''";
static char *output_command = output_command_1k;
static char *output_argv[] = {arg0, arg1, output_command_1k, NULL};
static unsigned long long output_expected = 1024;
enum { output_buffer_room = 64 * 1024 };
static char output_buffer[output_buffer_room];
static size_t output_capacity = 4096;

/* stream's reference: the shell's own pipe of the same bytes into cat. */
static char pipeline_command_1k[] = "head -c 1024 /dev/zero | cat >/dev/null";
static char *pipeline_command = pipeline_command_1k;

/* Whether this library captures output: one without 0.4.0's options
   refuses their structure or sends the command's output to /dev/null. */
static bool library_captures;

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

/* The floor's capture: a pipe on the shell's standard output, the other
   two on /dev/null, read until end-of-file; reads past the buffer's end
   start at its beginning again. */
static _Noreturn void child_capture_and_exec(int output)
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGHUP, &ignore, NULL);
    /* dup2 leaves close-on-exec off the copy, on the pipe's end itself. */
    if (dup2(output, 1) != 1)
        _exit(127);
    (void)close(0);
    (void)close(2);
    if (open("/dev/null", O_RDWR) != 0 || dup2(0, 2) != 2)
        _exit(127);
    execve(sh_path, output_argv, environ);
    _exit(127);
}

static unsigned long long read_to_end(int fd)
{
    unsigned long long total = 0;
    for (;;) {
        const ssize_t got = read(fd, output_buffer, output_capacity);
        if (got > 0)
            total += (unsigned long long)got;
        else if (got == 0)
            return total;
        else if (errno != EINTR)
            die("read");
    }
}

static void check_output(unsigned long long bytes, const char *who)
{
    if (bytes != output_expected) {
        fprintf(stderr, "%s: %llu bytes of output, not %llu\n", who, bytes, output_expected);
        exit(1);
    }
}

static void run_floor_capture(void)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        die("pipe2");
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
    const pid_t pid = vfork();
    if (pid == 0)
        child_capture_and_exec(pipe_ends[1]); // NOLINT(clang-analyzer-unix.Vfork)
    if (pid == -1)
        die("vfork");
    (void)close(pipe_ends[1]);
    check_output(read_to_end(pipe_ends[0]), "floor_capture");
    (void)close(pipe_ends[0]);
    reap(pid);
}

static void run_posix_spawn_capture(void)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        die("pipe2");
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, 0, 2) != 0)
        die("posix_spawn_file_actions");
    pid_t pid = 0;
    const int error = posix_spawn(&pid, sh_path, &actions, NULL, output_argv, environ);
    (void)posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        die("posix_spawn");
    }
    (void)close(pipe_ends[1]);
    check_output(read_to_end(pipe_ends[0]), "posix_spawn_capture");
    (void)close(pipe_ends[0]);
    reap(pid);
}

static void run_zolt_run_capture(void)
{
    struct zolt_run_output output = {.buffer = output_buffer, .capacity = output_capacity};
    const struct zolt_run_options options = {.size = sizeof options, .standard_output = &output};
    if (zolt_run(output_command, &options) != 0)
        die("zolt_run with standard_output");
    check_output(output.written, "zolt_run_capture");
    if (output.length != (output_expected < output_capacity ? output_expected : output_capacity))
        die("zolt_run_capture: length");
}

/* The caller's own working directory: a shell started elsewhere than its
   PWD says does more at its start, which is no cost of the option's. */
static char caller_directory[4096] = ".";

/* Options that take no output nor input: what 0.3 had, and an environment. */
static void run_zolt_run_directory(void)
{
    const struct zolt_run_options options = {.size = sizeof options, .directory = caller_directory};
    if (zolt_run(command, &options) != 0)
        die("zolt_run with a directory");
}

static void run_zolt_run_close_fds(void)
{
    const struct zolt_run_options options = {.size = sizeof options, .flags = ZOLT_RUN_CLOSE_FDS};
    if (zolt_run(command, &options) != 0)
        die("zolt_run with ZOLT_RUN_CLOSE_FDS");
}

static void run_zolt_run_environment(void)
{
    const struct zolt_run_options options = {.size = sizeof options, .environment = environ};
    if (zolt_run(command, &options) != 0)
        die("zolt_run with an environment");
}

static void run_pipeline(void)
{
    shell_cmd(pipeline_command);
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

/* The same for the capturing calls, which also give the output's length. */
#define CAPTURING_PEER(name, call)                                                                 \
    static void run_##name(void)                                                                   \
    {                                                                                              \
        size_t bytes = 0;                                                                          \
        if (call(output_command, &bytes) != 0)                                                     \
            die(#call);                                                                            \
        check_output(bytes, #name);                                                                \
    }
#ifdef BENCH_HAVE_GLIB
CAPTURING_PEER(glib_capture, glib_spawn_sync_capture)
#endif
#ifdef BENCH_HAVE_BOOST
CAPTURING_PEER(boost_capture, boost_child_capture)
CAPTURING_PEER(boost_vfork_capture, boost_child_capture_vfork)
#endif
#ifdef BENCH_HAVE_QT
CAPTURING_PEER(qt_capture, qt_process_capture)
#endif
#ifdef BENCH_HAVE_PYTHON
CAPTURING_PEER(python_capture, python_subprocess_capture)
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
    /* Which measurements it takes part in (the quiet ones by default). */
    unsigned int kinds;
    /* Needs zolt_run's 0.4.0 options: left out where the library lacks them. */
    bool needs_new_options;
};
/* A peer's kinds: it runs the command quietly ("all", "core"); it is in the
   output set ("output"); it is in stream's. */
enum { kind_quiet = 1, kind_output = 2, kind_stream = 4 };

/* The order is the markers' numbering (mark()): new peers go at the end. */
static const struct peer peers[] = {
    {"shell_cmd", run_shell_cmd, 0, true, kind_quiet | kind_output, false},
    {"posix_spawn", run_posix_spawn, 0, true, kind_quiet, false},
    {"floor", run_floor, 0, true, kind_quiet | kind_output, false},
    {"system", run_system, 0, true, kind_quiet, false},
    {"fork_exec", run_fork_exec, 10, false, kind_quiet, false},
    {"popen", run_popen, 30, false, kind_quiet, false},
    {"zolt_run", run_zolt_run, 0, true, kind_quiet | kind_output, false},
    {"zolt_run_limit", run_zolt_run_limit, 0, true, kind_quiet, false},
#ifdef BENCH_HAVE_GLIB
    {"glib", run_glib, 30, false, kind_quiet, false},
    {"glib_leave_fds", run_glib_leave_fds, 30, false, kind_quiet, false},
#endif
#ifdef BENCH_HAVE_LIBUV
    {"libuv", run_libuv, 30, false, kind_quiet, false},
#endif
#ifdef BENCH_HAVE_BOOST
    {"boost", run_boost, 30, false, kind_quiet, false},
    {"boost_vfork", run_boost_vfork, 30, false, kind_quiet, false},
#endif
#ifdef BENCH_HAVE_QT
    {"qt", run_qt, 30, false, kind_quiet, false},
#endif
#ifdef BENCH_HAVE_PYTHON
    {"python", run_python, 30, false, kind_quiet, false},
#endif
    {"floor_capture", run_floor_capture, 0, false, kind_output | kind_stream, false},
    {"posix_spawn_capture", run_posix_spawn_capture, 0, false, kind_output, false},
    {"zolt_run_capture", run_zolt_run_capture, 0, false, kind_output | kind_stream, true},
    {"zolt_run_directory", run_zolt_run_directory, 0, false, kind_output, true},
    {"zolt_run_close_fds", run_zolt_run_close_fds, 0, false, kind_output, true},
    {"zolt_run_environment", run_zolt_run_environment, 0, false, kind_output, true},
    {"pipeline", run_pipeline, 0, false, kind_stream, false},
#ifdef BENCH_HAVE_GLIB
    {"glib_capture", run_glib_capture, 0, false, kind_output, false},
#endif
#ifdef BENCH_HAVE_BOOST
    {"boost_capture", run_boost_capture, 0, false, kind_output, false},
    {"boost_vfork_capture", run_boost_vfork_capture, 0, false, kind_output, false},
#endif
#ifdef BENCH_HAVE_QT
    {"qt_capture", run_qt_capture, 0, false, kind_output, false},
#endif
#ifdef BENCH_HAVE_PYTHON
    {"python_capture", run_python_capture, 0, false, kind_output, false},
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

static bool available(const struct peer *p)
{
    return !p->needs_new_options || library_captures;
}

/* The peers named in `only` ("all" or empty: every quiet one, "core": the
   core ones, "output": the output set, and any of these with more names
   after a comma), in table order. */
static size_t select_peers(const char *only, const struct peer **order)
{
    const bool all = only[0] == '\0' || listed(only, "all");
    size_t n = 0;
    for (size_t i = 0; i < peer_count; ++i) {
        const struct peer *p = &peers[i];
        const bool wanted = ((p->kinds & kind_quiet) && all) || (p->core && listed(only, "core")) ||
                            ((p->kinds & kind_output) && listed(only, "output")) ||
                            listed(only, p->name);
        if (wanted && available(p))
            order[n++] = p;
    }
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

/* ---- a large output ---- */

static long max_rss_kib(void)
{
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        die("getrusage");
    return usage.ru_maxrss;
}

/* `bytes` of zeros through a pipe, read into a 64 KiB buffer by zolt_run
   and by the floor, and through the shell's own pipe into cat, the three
   in random order in every round. The caller's peak resident size is taken
   before the first call and after each: a bounded capture leaves it flat. */
static void stream_output(unsigned long long bytes, int rounds, uint64_t seed)
{
    static char stream_command[64];
    static char stream_pipeline[96];
    (void)snprintf(stream_command, sizeof stream_command, "head -c %llu /dev/zero", bytes);
    (void)snprintf(stream_pipeline, sizeof stream_pipeline,
                   "head -c %llu /dev/zero | cat >/dev/null", bytes);
    output_command = output_argv[2] = stream_command;
    pipeline_command = stream_pipeline;
    output_expected = bytes;
    output_capacity = output_buffer_room;
    const struct peer *order[peer_count];
    size_t n = 0;
    for (size_t i = 0; i < peer_count; ++i)
        if ((peers[i].kinds & kind_stream) && available(&peers[i]))
            order[n++] = &peers[i];
    const long at_start = max_rss_kib();
    uint64_t state = seed;
    for (int round = 0; round < rounds; ++round) {
        shuffle(order, n, &state);
        for (size_t i = 0; i < n; ++i) {
            const long long start = now_ns();
            order[i]->run();
            const long long elapsed = now_ns() - start;
            printf("%s %llu %lld %ld %ld\n", order[i]->name, bytes, elapsed, at_start,
                   max_rss_kib());
            fflush(stdout);
        }
    }
}

/* One call with the smallest output there is: whether the library takes it. */
static bool probe_capture(void)
{
    char byte = 0;
    struct zolt_run_output output = {.buffer = &byte, .capacity = 1};
    const struct zolt_run_options options = {.size = sizeof options, .standard_output = &output};
    return zolt_run("printf x", &options) == 0 && output.length == 1 && output.written == 1 &&
           byte == 'x';
}

static const char *kind_name(const struct peer *p)
{
    if (p->core)
        return "core";
    if (p->kinds & kind_quiet)
        return "other";
    return (p->kinds & kind_output) ? "output" : "stream";
}

/* "index name core|other|output|stream" in table order: the index is the
   one the markers carry. */
static void list_peers(void)
{
    for (size_t i = 0; i < peer_count; ++i)
        if (available(&peers[i]))
            printf("%zu %s %s\n", i, peers[i].name, kind_name(&peers[i]));
    if (!library_captures)
        fprintf(stderr, "zolt_run captures no output in this build: the peers with its "
                        "0.4.0 options (zolt_run_capture, _directory, _close_fds, "
                        "_environment) left out\n");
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
    per_call("1KiB", 3, "output", false, false, 1);
    stream_output((unsigned long long)1 << 20, 1, 1);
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
    library_captures = probe_capture();
    if (getcwd(caller_directory, sizeof caller_directory) == NULL)
        die("getcwd");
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
    } else if (strcmp(mode, "stream") == 0) {
        stream_output(strtoull(option(argc, argv, "--bytes", "67108864"), NULL, 10),
                      atoi(option(argc, argv, "--rounds", "3")), seed_option(argc, argv));
    } else if (strcmp(mode, "peers") == 0) {
        list_peers();
    } else if (strcmp(mode, "once") == 0 && argc == 3) {
        return once(argv[2]);
    } else if (strcmp(mode, "smoke") == 0) {
        smoke();
    } else {
        fprintf(stderr,
                "usage: %s per-call|threads|overshoot|stream|peers|once PEER|smoke [options]\n",
                argv[0]);
        return 2;
    }
    return 0;
}
