/* SPDX-License-Identifier: MIT */
/* One timed call of zolt_run for the timed-wait sweep (timed_wait_sweep.cpp)
 * to break under strace.
 *
 *   timed_wait_probe WAY COMMAND REPORT [job]
 *
 * WAY is clone3, clone or copy (seccomp filters refuse the faster ways), or
 * by_id: clone with pidfd_open refused, so that the call waits by the
 * shell's id. COMMAND "outlives" runs a shell that outlives its limit, with
 * a job that ignores SIGTERM; "in_time" one that exits 3 well before it.
 *
 * The main thread makes no waitid, ppoll, pidfd_open, pidfd_send_signal or
 * kill of its own before the call, so that strace's count of each (kept
 * per task) is the call's; after it, it uses none of them either: the
 * sweep kills what is left. REPORT gets one line: zolt_run's result and
 * errno, how long it took, the shell's pid, how many live processes its
 * group has, and whether the shell was left unreaped.
 *
 * With "job", the same command runs as a zolt_job, with input to feed and
 * output to read, on a loop that polls the job's descriptor (poll, not
 * ppoll: the loop's own calls are not the library's); zolt_job_start's
 * failure is reported as the result. The main thread then makes no
 * epoll_create1, epoll_ctl, timerfd_create, timerfd_settime, read or write
 * of its own either (pread and pwrite instead). */
#define _GNU_SOURCE
#include <zolt.h>

#include "seccomp.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void die(const char *what)
{
    dprintf(2, "timed_wait_probe: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void take_way(const char *way)
{
    int installed = 1;
    if (strcmp(way, "clone") == 0)
        installed = zt_refuse_clone3();
    else if (strcmp(way, "copy") == 0)
        installed = zt_refuse_shared_memory_clone(ENOSYS);
    else if (strcmp(way, "by_id") == 0)
        installed = zt_refuse_clone3() && zt_refuse_call(SYS_pidfd_open, ENOSYS, zt_any_arg, 0);
    else if (strcmp(way, "clone3") != 0) {
        errno = EINVAL;
        die(way);
    }
    if (!installed) {
        dprintf(2, "timed_wait_probe: %s\n", zt_seccomp_failure());
        exit(2);
    }
}

static long ms_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now); /* the vDSO's: no system call */
    return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

static void nap_ms(long ms)
{
    const struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, NULL);
}

/* The pid the shell wrote first thing, waiting up to 2 s for it: a call
 * that returned early may have returned before the shell got that far. */
static pid_t recorded_shell(const char *pid_path)
{
    for (int i = 0; i < 400; ++i) {
        const int fd = open(pid_path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[32] = {0};
            const ssize_t n = pread(fd, text, sizeof text - 1, 0); /* not read: it is swept */
            close(fd);
            const long pid = n > 0 ? strtol(text, NULL, 10) : 0;
            if (pid > 0)
                return (pid_t)pid;
        }
        nap_ms(5);
    }
    return 0;
}

/* Live (not dead, not zombie) processes whose group is `group`. */
static int live_members(pid_t group)
{
    int live = 0;
    DIR *proc = opendir("/proc");
    if (proc == NULL)
        return -1;
    const struct dirent *entry;
    while ((entry = readdir(proc)) != NULL) {
        char *end = NULL;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[64], stat[512];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue; /* gone meanwhile */
        const ssize_t n = pread(fd, stat, sizeof stat - 1, 0);
        close(fd);
        stat[n > 0 ? n : 0] = '\0';
        /* "pid (comm) state ppid pgrp ...": the name may hold anything. */
        const char *close = strrchr(stat, ')');
        char state = '?';
        long ppid = 0, pgrp = 0;
        if (close != NULL && sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            pgrp == group && state != 'Z' && state != 'X')
            ++live;
    }
    closedir(proc);
    return live;
}

/* The command as a job on a loop of the probe's own. */
static int run_as_job(const char *command, const struct zolt_run_options *options)
{
    static char output[256];
    struct zolt_run_output out = {output, sizeof output, 0, 0};
    struct zolt_run_options o = *options;
    o.input = "input\n";
    o.input_size = 6;
    o.standard_output = &out;
    struct zolt_job *job = NULL;
    if (zolt_job_start(&job, command, &o) != 0)
        return -1;
    for (;;) {
        struct pollfd p = {zolt_job_fd(job), POLLIN, 0};
        (void)poll(&p, 1, 1000);
        if (zolt_job_continue(job) == 1)
            break;
    }
    return zolt_job_finish(job);
}

int main(int argc, char **argv)
{
    const int as_job = argc == 5 && strcmp(argv[4], "job") == 0;
    if (as_job)
        --argc;
    if (argc != 4 || (strcmp(argv[2], "outlives") != 0 && strcmp(argv[2], "in_time") != 0)) {
        dprintf(2, "usage: timed_wait_probe clone3|clone|copy|by_id outlives|in_time REPORT [job]\n");
        return 2;
    }
    const int outlives = strcmp(argv[2], "outlives") == 0;
    const char *report_path = argv[3];
    char pid_path[4200], command[13000];
    snprintf(pid_path, sizeof pid_path, "%s.pid", report_path);
    snprintf(command, sizeof command, "echo $$ > '%s.tmp' && mv '%s.tmp' '%s'; %s%s", pid_path,
             pid_path, pid_path, as_job ? "echo output; " : "",
             outlives ? "(trap '' TERM; exec sleep 30) & sleep 30" : "sleep 0.1; exit 3");
    /* Orphans of the shell come to this process, which can reap them. */
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        die("prctl(PR_SET_CHILD_SUBREAPER)");
    take_way(argv[1]);

    const struct zolt_run_options options = {.size = sizeof options,
                                             .timeout_ms = outlives ? 300 : 1500,
                                             .grace_ms = outlives ? 300 : 100};
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    errno = 0;
    const int result = as_job ? run_as_job(command, &options) : zolt_run(command, &options);
    const int run_errno = errno;
    const long took_ms = ms_since(&start);

    const pid_t shell = recorded_shell(pid_path);
    /* A killed member may take a moment to finish dying: up to 1 s, by the
     * clock, since a look through /proc under strace is slow. */
    struct timespec looking;
    clock_gettime(CLOCK_MONOTONIC, &looking);
    int left = shell > 0 ? live_members(shell) : -1;
    while (left > 0 && ms_since(&looking) < 1000) {
        nap_ms(10);
        left = live_members(shell);
    }
    /* wait4, which the sweep does not fail. */
    const int unreaped = shell > 0 && waitpid(shell, NULL, WNOHANG) == shell;
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    char line[256];
    const int length =
        snprintf(line, sizeof line, "result=%d errno=%d took_ms=%ld shell=%ld left=%d unreaped=%d\n",
                 result, run_errno, took_ms, (long)shell, left, unreaped);
    /* Written whole in one call, and not by write: it is swept. */
    char partial[4200];
    snprintf(partial, sizeof partial, "%s.part", report_path);
    const int fd = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || pwrite(fd, line, (size_t)length, 0) != length || close(fd) != 0 ||
        rename(partial, report_path) != 0)
        die(report_path);
    return 0;
}
