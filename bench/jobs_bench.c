/* SPDX-License-Identifier: MIT */
/*
 * zolt_job from one thread's epoll loop, against the other libraries' ways
 * of keeping many commands running from an event loop (peers/jobs_peers.h)
 * and the floor: a hand-written loop of vfork children with the harness's
 * floor set-up (SIGHUP ignored, descriptors 0 to 2 on /dev/null, execve of
 * /bin/sh), each watched through pidfd_open in an epoll set and reaped with
 * waitid(P_PIDFD), its output on a pipe in the same set.
 *
 *   jobs_bench cost --baseline=LIB --current=LIB [--rounds=R] [--seed=N]
 *       zolt_run("true", NULL) of two builds of the library, each loaded
 *       with dlopen from its own path (RTLD_DEEPBIND, so that each calls
 *       its own code), called in random order round after round; prints
 *       "baseline|current true nanoseconds" for every call
 *   jobs_bench in-flight --jobs=N [--command=C] [--rounds=R]
 *       R calls of zolt_run("true") first, then N jobs of C ("exec sleep
 *       1") started one after the other, each added to one epoll set, and
 *       only then the loop that serves them until every one is finished.
 *       Prints "N run_ns start_ns total_ns malloc_bytes rss_bytes fds
 *       own_cpu_ns children_cpu_ns": the median zolt_run, the time to
 *       start all, from the first start to the last finish, what the
 *       process holds with all N in flight beyond what it held before the
 *       first start (malloc's bytes in use, resident bytes, descriptors),
 *       the caller's processor time while it started them and its
 *       children's from the first start to the last finish
 *   jobs_bench rate [--widths=1,10,100] [--jobs=M] [--batches=K] [--peers=a,b]
 *                   [--workloads=true,capture] [--max-fds=F] [--seed=N]
 *       M jobs, and at least K times W (default 2), at each width W (at
 *       most W in flight, the next started as soon as one is reaped), each
 *       peer in random order per width;
 *       "true" runs `true` quietly, "capture" runs `echo x` with its
 *       output read. Prints "peer workload width jobs nanoseconds". A width
 *       whose descriptors would pass F (default: the hard limit, less 64)
 *       is left out of that workload, with a message
 *   jobs_bench peers
 *       prints the rate peers built in, one a line
 *   jobs_bench smoke
 *       a few jobs of each mode, for CI
 * The modes that start many jobs raise RLIMIT_NOFILE's soft limit to the
 * hard one first, as a program that holds many descriptors does.
 */
#define _GNU_SOURCE
#include "peers/jobs_peers.h"
#include "zolt.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

static char quiet_command[] = "true";
static char capture_command[] = "echo x";
static const char expected_output[] = "x\n";

static _Noreturn void die(const char *what)
{
    perror(what);
    exit(1);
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

static const char *option(int argc, char **argv, const char *name, const char *fallback)
{
    const size_t length = strlen(name);
    for (int i = 2; i < argc; ++i)
        if (strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    return fallback;
}

static uint64_t seed_option(int argc, char **argv)
{
    const unsigned long long seed = strtoull(option(argc, argv, "--seed", "1"), NULL, 10);
    return seed != 0 ? seed * 0x9e3779b97f4a7c15ULL : 1;
}

static int compare_ll(const void *a, const void *b)
{
    const long long x = *(const long long *)a, y = *(const long long *)b;
    return (x > y) - (x < y);
}

static rlim_t raise_descriptor_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        die("getrlimit");
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        die("setrlimit");
    return limit.rlim_cur;
}

static long open_descriptors(void)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL)
        die("/proc/self/fd");
    long n = 0;
    while (readdir(dir) != NULL)
        ++n;
    (void)closedir(dir);
    return n - 3; /* ".", ".." and the directory's own */
}

static long long resident_bytes(void)
{
    long long size = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == NULL || fscanf(statm, "%lld %lld", &size, &resident) != 2)
        die("/proc/self/statm");
    (void)fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

static long long cpu_ns(int who)
{
    struct rusage usage;
    if (getrusage(who, &usage) != 0)
        die("getrusage");
    return ((long long)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
           ((long long)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
}

static long long heap_bytes(void)
{
#ifdef __GLIBC__
    return (long long)mallinfo2().uordblks;
#else
    return -1;
#endif
}

/* ---- zolt_run of two builds ---- */

typedef int run_call(const char *, const struct zolt_run_options *);

static run_call *load_run(const char *path)
{
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (library == NULL) {
        fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
        exit(1);
    }
    run_call *call = (run_call *)dlsym(library, "zolt_run");
    if (call == NULL) {
        fprintf(stderr, "%s: no zolt_run\n", path);
        exit(1);
    }
    return call;
}

static void cost(const char *baseline, const char *current, int rounds, uint64_t seed)
{
    run_call *const calls[2] = {load_run(baseline), load_run(current)};
    if (calls[0] == calls[1]) {
        fprintf(stderr, "%s and %s are the same library\n", baseline, current);
        exit(1);
    }
    static const char *const names[2] = {"baseline", "current"};
    for (int k = 0; k < 2; ++k)
        if (calls[k]("true", NULL) != 0)
            die(names[k]);
    uint64_t state = seed;
    for (int round = 0; round < rounds; ++round) {
        const int first = (int)(next_random(&state) % 2);
        for (int k = 0; k < 2; ++k) {
            const int which = (first + k) % 2;
            const long long start = now_ns();
            const int status = calls[which]("true", NULL);
            const long long elapsed = now_ns() - start;
            if (status != 0)
                die(names[which]);
            printf("%s true %lld\n", names[which], elapsed);
        }
    }
}

/* ---- zolt_job's loop ---- */

struct zolt_lane {
    struct zolt_job *job;
    struct zolt_run_output output;
    char buffer[16];
};

static void add_to_loop(int loop, int fd, uint64_t data)
{
    struct epoll_event event = {.events = EPOLLIN, .data.u64 = data};
    if (epoll_ctl(loop, EPOLL_CTL_ADD, fd, &event) != 0)
        die("epoll_ctl ADD");
}

static void remove_from_loop(int loop, int fd)
{
    if (epoll_ctl(loop, EPOLL_CTL_DEL, fd, NULL) != 0)
        die("epoll_ctl DEL");
}

static void start_zolt_lane(int loop, struct zolt_lane *lanes, uint32_t index, const char *command,
                            bool capture)
{
    struct zolt_lane *lane = &lanes[index];
    lane->output =
        (struct zolt_run_output){.buffer = lane->buffer, .capacity = sizeof lane->buffer};
    const struct zolt_run_options options = {.size = sizeof options,
                                             .standard_output = &lane->output};
    if (zolt_job_start(&lane->job, command, capture ? &options : NULL) != 0)
        die("zolt_job_start");
    add_to_loop(loop, zolt_job_fd(lane->job), index);
}

static void finish_zolt_lane(int loop, struct zolt_lane *lane, bool capture)
{
    remove_from_loop(loop, zolt_job_fd(lane->job));
    if (zolt_job_finish(lane->job) != 0)
        die("zolt_job_finish");
    lane->job = NULL;
    if (capture && (lane->output.length != sizeof expected_output - 1 ||
                    memcmp(lane->buffer, expected_output, lane->output.length) != 0)) {
        fprintf(stderr, "zolt_job: output %zu bytes\n", lane->output.length);
        exit(1);
    }
}

/* Serves the loop until `*done` reaches `total`; starts the next job in a
   freed lane while `*started` is below it. */
static void serve_zolt(int loop, struct zolt_lane *lanes, const char *command, bool capture,
                       int total, int *started, int *done)
{
    struct epoll_event events[256];
    while (*done < total) {
        const int ready = epoll_wait(loop, events, 256, -1);
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            die("epoll_wait");
        }
        for (int i = 0; i < ready; ++i) {
            const uint32_t index = (uint32_t)events[i].data.u64;
            if (zolt_job_continue(lanes[index].job) != 1)
                continue;
            finish_zolt_lane(loop, &lanes[index], capture);
            ++*done;
            if (*started < total) {
                start_zolt_lane(loop, lanes, index, command, capture);
                ++*started;
            }
        }
    }
}

static int zolt_jobs(const char *command, const char *expected, int total, int width)
{
    const bool capture = expected != NULL;
    struct zolt_lane *lanes = calloc((size_t)width, sizeof *lanes);
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    if (lanes == NULL || loop == -1)
        die("zolt_jobs");
    int started = 0, done = 0;
    for (; started < width && started < total; ++started)
        start_zolt_lane(loop, lanes, (uint32_t)started, command, capture);
    serve_zolt(loop, lanes, command, capture, total, &started, &done);
    (void)close(loop);
    free(lanes);
    return 0;
}

/* ---- the floor's loop ---- */

struct floor_lane {
    pid_t pid;
    int pidfd;
    int output;
    int pending; /* the exit, and the output's end where there is one */
    size_t got;
    char buffer[16];
};

static char sh_path[] = "/bin/sh";

static _Noreturn void floor_child(char *command, int output)
{
    char arg0[] = "sh", arg1[] = "-c";
    char *argv[] = {arg0, arg1, command, NULL};
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGHUP, &ignore, NULL);
    for (int fd = 0; fd < 3; ++fd)
        if (fd != 1 || output < 0)
            (void)close(fd);
    if (open("/dev/null", O_RDWR) != 0)
        _exit(127);
    if (output >= 0 ? dup2(output, 1) != 1 || dup2(0, 2) != 2 : dup(0) != 1 || dup(0) != 2)
        _exit(127);
    execve(sh_path, argv, environ);
    _exit(127);
}

static void start_floor_lane(int loop, struct floor_lane *lanes, uint32_t index, char *command,
                             bool capture)
{
    struct floor_lane *lane = &lanes[index];
    int ends[2] = {-1, -1};
    if (capture && pipe2(ends, O_CLOEXEC) != 0)
        die("pipe2");
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
    const pid_t pid = vfork();
    if (pid == 0)
        floor_child(command, ends[1]); // NOLINT(clang-analyzer-unix.Vfork)
    if (pid == -1)
        die("vfork");
    lane->pid = pid;
    lane->pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (lane->pidfd == -1)
        die("pidfd_open");
    add_to_loop(loop, lane->pidfd, (uint64_t)index << 1);
    lane->pending = 1;
    lane->got = 0;
    lane->output = -1;
    if (capture) {
        (void)close(ends[1]);
        lane->output = ends[0];
        add_to_loop(loop, lane->output, (uint64_t)index << 1 | 1);
        lane->pending = 2;
    }
}

/* One event of a lane's; true once the lane is done. */
static bool serve_floor_lane(int loop, struct floor_lane *lane, bool output_event)
{
    if (output_event) {
        const ssize_t got =
            read(lane->output, lane->buffer + lane->got, sizeof lane->buffer - lane->got);
        if (got > 0) {
            lane->got += (size_t)got;
            return false;
        }
        if (got == -1 && errno == EINTR)
            return false;
        if (got == -1)
            die("read");
        remove_from_loop(loop, lane->output);
        (void)close(lane->output);
        if (lane->got != sizeof expected_output - 1 ||
            memcmp(lane->buffer, expected_output, lane->got) != 0) {
            fprintf(stderr, "floor: output %zu bytes\n", lane->got);
            exit(1);
        }
    } else {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid((idtype_t)P_PIDFD, (id_t)lane->pidfd, &info, WEXITED) != 0)
            die("waitid");
        if (info.si_code != CLD_EXITED || info.si_status != 0)
            die("floor: status");
        remove_from_loop(loop, lane->pidfd);
        (void)close(lane->pidfd);
    }
    return --lane->pending == 0;
}

static int floor_jobs(const char *command, const char *expected, int total, int width)
{
    const bool capture = expected != NULL;
    char *text = strdup(command);
    struct floor_lane *lanes = calloc((size_t)width, sizeof *lanes);
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    if (text == NULL || lanes == NULL || loop == -1)
        die("floor_jobs");
    int started = 0, done = 0;
    for (; started < width && started < total; ++started)
        start_floor_lane(loop, lanes, (uint32_t)started, text, capture);
    struct epoll_event events[256];
    while (done < total) {
        const int ready = epoll_wait(loop, events, 256, -1);
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            die("epoll_wait");
        }
        for (int i = 0; i < ready; ++i) {
            const uint32_t index = (uint32_t)(events[i].data.u64 >> 1);
            if (!serve_floor_lane(loop, &lanes[index], events[i].data.u64 & 1))
                continue;
            ++done;
            if (started < total) {
                start_floor_lane(loop, lanes, index, text, capture);
                ++started;
            }
        }
    }
    (void)close(loop);
    free(lanes);
    free(text);
    return 0;
}

/* ---- the peers of `rate` ---- */

struct peer {
    const char *name;
    int (*jobs)(const char *command, const char *expected, int total, int width);
    /* Descriptors a job holds in flight in the caller, quiet and captured. */
    int fds_quiet;
    int fds_capture;
};

static const struct peer peers[] = {
    /* The pid descriptor; with a pipe, the job's epoll set, the pid
       descriptor and the pipe's end. */
    {"zolt_job", zolt_jobs, 1, 3},
    {"floor", floor_jobs, 1, 2},
#ifdef BENCH_HAVE_LIBUV
    {"libuv", libuv_jobs, 0, 1},
#endif
#ifdef BENCH_HAVE_GLIB
    {"glib", glib_jobs, 0, 1},
#endif
#ifdef BENCH_HAVE_PYTHON
    /* The pipes asyncio keeps open until the process is awaited. */
    {"python", python_jobs, 1, 2},
#endif
};
enum { peer_count = sizeof peers / sizeof peers[0] };

static bool listed(const char *list, const char *name)
{
    if (list[0] == '\0')
        return true;
    const size_t length = strlen(name);
    for (const char *p = list; p != NULL; p = strchr(p, ',') != NULL ? strchr(p, ',') + 1 : NULL)
        if (strncmp(p, name, length) == 0 && (p[length] == ',' || p[length] == '\0'))
            return true;
    return false;
}

static size_t parse_counts(const char *list, int *counts, size_t room)
{
    size_t n = 0;
    char *end = NULL;
    for (const char *p = list; *p != '\0'; p = *end == ',' ? end + 1 : end) {
        const long count = strtol(p, &end, 10);
        if (end == p || count <= 0 || count > 1000000 || n == room)
            die("a list of counts");
        counts[n++] = (int)count;
    }
    return n;
}

static void rate(const int *widths, size_t n_widths, int jobs, int batches, const char *only,
                 const char *workloads, long max_fds, uint64_t seed)
{
    const struct peer *order[peer_count];
    size_t n = 0;
    for (size_t i = 0; i < peer_count; ++i)
        if (listed(only, peers[i].name))
            order[n++] = &peers[i];
    static const char *const workload_names[2] = {"true", "capture"};
    uint64_t state = seed;
    for (int w = 0; w < 2; ++w) {
        if (!listed(workloads, workload_names[w]))
            continue;
        const bool capture = w == 1;
        char *command = capture ? capture_command : quiet_command;
        const char *expected = capture ? expected_output : NULL;
        for (size_t i = 0; i < n; ++i) /* one untimed batch: a loop's, an interpreter's start */
            if (order[i]->jobs(command, expected, 4, 2) != 0)
                die(order[i]->name);
        for (size_t c = 0; c < n_widths; ++c) {
            const int width = widths[c];
            int most = 0;
            for (size_t i = 0; i < n; ++i) {
                const int fds = capture ? order[i]->fds_capture : order[i]->fds_quiet;
                most = fds > most ? fds : most;
            }
            if ((long)most * width > max_fds) {
                fprintf(stderr,
                        "rate: %s at %d in flight left out: up to %d descriptors a job, "
                        "over %ld\n",
                        workload_names[w], width, most, max_fds);
                continue;
            }
            const int total = jobs > batches * width ? jobs : batches * width;
            for (size_t i = n; i > 1; --i) {
                const size_t j = (size_t)(next_random(&state) % i);
                const struct peer *swap = order[i - 1];
                order[i - 1] = order[j];
                order[j] = swap;
            }
            for (size_t i = 0; i < n; ++i) {
                const long long start = now_ns();
                if (order[i]->jobs(command, expected, total, width) != 0)
                    die(order[i]->name);
                printf("%s %s %d %d %lld\n", order[i]->name, workload_names[w], width, total,
                       now_ns() - start);
                fflush(stdout);
            }
        }
    }
}

/* ---- many jobs in flight at once ---- */

static long long median_run_ns(int rounds)
{
    long long *times = calloc((size_t)rounds, sizeof *times);
    if (times == NULL)
        die("calloc");
    for (int i = 0; i < rounds; ++i) {
        const long long start = now_ns();
        if (zolt_run("true", NULL) != 0)
            die("zolt_run");
        times[i] = now_ns() - start;
    }
    qsort(times, (size_t)rounds, sizeof *times, compare_ll);
    const long long median = times[rounds / 2];
    free(times);
    return median;
}

static void in_flight(int jobs, const char *command, int rounds)
{
    const long long run_ns = median_run_ns(rounds);
    struct zolt_lane *lanes = calloc((size_t)jobs, sizeof *lanes);
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    if (lanes == NULL || loop == -1)
        die("in_flight");
    /* The lanes' pages touched now, so that they are not counted below. */
    memset(lanes, 0, (size_t)jobs * sizeof *lanes);
    const long long heap_before = heap_bytes();
    const long long rss_before = resident_bytes();
    const long fds_before = open_descriptors();
    const long long own_before = cpu_ns(RUSAGE_SELF);
    const long long children_before = cpu_ns(RUSAGE_CHILDREN);
    const long long start = now_ns();
    int started = 0, done = 0;
    for (; started < jobs; ++started)
        start_zolt_lane(loop, lanes, (uint32_t)started, command, false);
    const long long all_started = now_ns();
    const long long own = cpu_ns(RUSAGE_SELF) - own_before;
    const long long heap = heap_bytes() - heap_before;
    const long long rss = resident_bytes() - rss_before;
    const long fds = open_descriptors() - fds_before;
    serve_zolt(loop, lanes, command, false, jobs, &started, &done);
    const long long end = now_ns();
    const long long children = cpu_ns(RUSAGE_CHILDREN) - children_before;
    (void)close(loop);
    free(lanes);
    printf("%d %lld %lld %lld %lld %lld %ld %lld %lld\n", jobs, run_ns, all_started - start,
           end - start, heap, rss, fds, own, children);
}

static void smoke(void)
{
    in_flight(20, "exec sleep 0.1", 3);
    const int widths[] = {1, 4};
    rate(widths, 2, 8, 2, "", "", 1000, 1);
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    const long max_fds = (long)raise_descriptor_limit() - 64;
    if (strcmp(mode, "cost") == 0) {
        cost(option(argc, argv, "--baseline", ""), option(argc, argv, "--current", ""),
             atoi(option(argc, argv, "--rounds", "300")), seed_option(argc, argv));
    } else if (strcmp(mode, "in-flight") == 0) {
        in_flight(atoi(option(argc, argv, "--jobs", "100")),
                  option(argc, argv, "--command", "exec sleep 1"),
                  atoi(option(argc, argv, "--rounds", "100")));
    } else if (strcmp(mode, "rate") == 0) {
        int widths[16];
        const size_t n = parse_counts(option(argc, argv, "--widths", "1,10,100,1000"), widths, 16);
        char fallback[32];
        (void)snprintf(fallback, sizeof fallback, "%ld", max_fds);
        rate(widths, n, atoi(option(argc, argv, "--jobs", "1000")),
             atoi(option(argc, argv, "--batches", "2")), option(argc, argv, "--peers", ""),
             option(argc, argv, "--workloads", ""),
             strtol(option(argc, argv, "--max-fds", fallback), NULL, 10), seed_option(argc, argv));
    } else if (strcmp(mode, "peers") == 0) {
        for (size_t i = 0; i < peer_count; ++i)
            printf("%s\n", peers[i].name);
    } else if (strcmp(mode, "smoke") == 0) {
        smoke();
    } else {
        fprintf(stderr, "usage: %s cost|in-flight|rate|peers|smoke [options]\n", argv[0]);
        return 2;
    }
    return 0;
}
