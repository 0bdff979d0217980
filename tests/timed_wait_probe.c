/* SPDX-License-Identifier: MIT */
/* One timed call of zolt_run for the timed-wait sweep (timed_wait_sweep.cpp)
 * to break under strace.
 *
 *   timed_wait_probe WAY COMMAND REPORT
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
 * group has, and whether the shell was left unreaped. */
#define _GNU_SOURCE
#include <zolt.h>

#include "seccomp.h"

#include <dirent.h>
#include <errno.h>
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
        FILE *f = fopen(pid_path, "r");
        long pid = 0;
        if (f != NULL) {
            const int read = fscanf(f, "%ld", &pid);
            fclose(f);
            if (read == 1 && pid > 0)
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
        FILE *f = fopen(path, "r");
        if (f == NULL)
            continue; /* gone meanwhile */
        const size_t n = fread(stat, 1, sizeof stat - 1, f);
        fclose(f);
        stat[n] = '\0';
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

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[2], "outlives") != 0 && strcmp(argv[2], "in_time") != 0)) {
        dprintf(2, "usage: timed_wait_probe clone3|clone|copy|by_id outlives|in_time REPORT\n");
        return 2;
    }
    const int outlives = strcmp(argv[2], "outlives") == 0;
    const char *report_path = argv[3];
    char pid_path[4200], command[13000];
    snprintf(pid_path, sizeof pid_path, "%s.pid", report_path);
    snprintf(command, sizeof command, "echo $$ > '%s.tmp' && mv '%s.tmp' '%s'; %s", pid_path,
             pid_path, pid_path,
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
    const int result = zolt_run(command, &options);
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
    FILE *report = fopen(report_path, "w");
    if (report == NULL)
        die(report_path);
    fprintf(report, "result=%d errno=%d took_ms=%ld shell=%ld left=%d unreaped=%d\n", result,
            run_errno, took_ms, (long)shell, left, unreaped);
    return fclose(report) == 0 ? 0 : 2;
}
