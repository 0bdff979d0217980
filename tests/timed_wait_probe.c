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
 *   timed_wait_probe WAY captured_VARIANT REPORT BURN_SYSCALL MAIN_BURN CALLER_BURN
 *
 * The captured call (captured_call below): zolt_run with input and its
 * output captured, for strace to attach to and break one call of.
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
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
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

int captured_call(int argc, char **argv);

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
    if (argc == 7 && strncmp(argv[2], "captured_", 9) == 0)
        return captured_call(argc, argv);
    const int as_job = argc == 5 && strcmp(argv[4], "job") == 0;
    if (as_job)
        --argc;
    if (argc != 4 || (strcmp(argv[2], "outlives") != 0 && strcmp(argv[2], "in_time") != 0)) {
        dprintf(2,
                "usage: timed_wait_probe clone3|clone|copy|by_id outlives|in_time REPORT [job]\n");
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
    const int length = snprintf(line, sizeof line,
                                "result=%d errno=%d took_ms=%ld shell=%ld left=%d unreaped=%d\n",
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

/* ---- the captured call ------------------------------------------------
 *
 * VARIANT "in_time": input, standard output and standard error captured;
 * the shell reads a line, echoes it to both, closes its input while the
 * call still has most of the input to write (EAGAIN, then EPIPE) and exits
 * 3. "outlives": the same start, then a job that ignores SIGTERM holds
 * both pipes past a 300 ms limit. "low": in_time with descriptor 0 closed
 * beforehand (the input pipe's read end is 0) and standard error on the
 * null device. "blocked": in_time in a thread that blocks SIGPIPE and has
 * one pending for itself.
 *
 * The probe prints "ready" on descriptor 3 and waits until strace traces
 * it (its getcpu gives 42). strace counts each call per task from then on:
 * the main thread first makes MAIN_BURN calls of BURN_SYSCALL that nothing
 * depends on, then starts the thread that makes the call, which first
 * makes CALLER_BURN of them; each marks the end of its burn with
 * write(-1, "burn-end"), and the call runs between "sweep-begin" and
 * "sweep-end". The shell's first act is to create REPORT.ran. REPORT gets
 * one line: the result and errno, how long the call took, each capture's
 * length, count and bytes (hex), whether the caller's mask and descriptors
 * came back, whether SIGPIPE is pending for the caller's thread, and the
 * probe's children once the call is over: live (after up to 1 s) and the
 * ended ones left unreaped, by pid. SIGPIPE is at its default: one of the
 * call's that reached the probe would end it without a report. */

#define KERNEL_SIGSET_BYTES 8

static void marker(const char *text)
{
    (void)syscall(SYS_write, -1, text, strlen(text)); /* EBADF: only a marker */
}

/* Calls of one system call whose result nothing depends on, whether it
 * fails or not. */
static void burn(const char *name, int count)
{
    for (int i = 0; i < count; ++i) {
        unsigned long set[2] = {0, 0};
        const struct timespec zero = {0, 0};
        if (strcmp(name, "pipe2") == 0)
            (void)syscall(SYS_pipe2, NULL, -1); /* EINVAL: no such flags */
        else if (strcmp(name, "fcntl") == 0)
            (void)syscall(SYS_fcntl, -1, F_GETFD);
        else if (strcmp(name, "ppoll") == 0)
            (void)syscall(SYS_ppoll, NULL, 0, &zero, NULL, KERNEL_SIGSET_BYTES);
        else if (strcmp(name, "read") == 0)
            (void)syscall(SYS_read, -1, set, 1);
        else if (strcmp(name, "write") == 0)
            (void)syscall(SYS_write, -1, "", 0);
        else if (strcmp(name, "ioctl") == 0)
            (void)syscall(SYS_ioctl, -1, FIONREAD, set);
        else if (strcmp(name, "rt_sigprocmask") == 0)
            (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, NULL, set, KERNEL_SIGSET_BYTES);
        else if (strcmp(name, "rt_sigpending") == 0)
            (void)syscall(SYS_rt_sigpending, set, KERNEL_SIGSET_BYTES);
        else if (strcmp(name, "rt_sigtimedwait") == 0)
            (void)syscall(SYS_rt_sigtimedwait, set, NULL, &zero, KERNEL_SIGSET_BYTES);
        else if (strcmp(name, "close") == 0)
            (void)syscall(SYS_close, -1);
        else if (strcmp(name, "openat") == 0)
            (void)syscall(SYS_openat, AT_FDCWD, "/nonexistent/sweep", O_RDONLY);
        else if (strcmp(name, "dup2") == 0)
            (void)syscall(SYS_dup2, -1, 1000);
        else if (strcmp(name, "execve") == 0) {
            char *args[] = {"x", NULL};
            (void)syscall(SYS_execve, "/nonexistent/sweep", args, args + 1);
        } else if (strcmp(name, "none") != 0) {
            dprintf(2, "timed_wait_probe: cannot burn %s\n", name);
            exit(2);
        }
    }
}

static void wait_until_traced(void)
{
    for (int i = 0; i < 10000; ++i) {
        unsigned cpu = 0;
        if (syscall(SYS_getcpu, &cpu, NULL, NULL) == 42)
            return;
        nap_ms(1);
    }
    errno = ETIMEDOUT;
    die("never traced");
}

static void list_fds(char *buf, size_t size)
{
    size_t used = 0;
    buf[0] = '\0';
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL)
        return;
    const struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir))
            continue;
        const int n = snprintf(buf + used, size - used, "%s ", entry->d_name);
        if (n > 0 && (size_t)n < size - used)
            used += (size_t)n;
    }
    closedir(dir);
}

/* The probe's children, by the kernel's list: live ones counted, ended
 * ones (zombies: the shell unreaped, or a job the limit killed, which came
 * to this subreaper) listed. */
static int live_children(char *ended, size_t size)
{
    int live = 0;
    size_t used = 0;
    ended[0] = '\0';
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == NULL)
        return -1;
    const struct dirent *task;
    while ((task = readdir(tasks)) != NULL) {
        if (task->d_name[0] == '.')
            continue;
        char path[300];
        snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
        FILE *list = fopen(path, "r");
        if (list == NULL)
            continue;
        long pid;
        while (fscanf(list, "%ld", &pid) == 1) {
            char stat_path[64], stat[512];
            snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", pid);
            FILE *f = fopen(stat_path, "r");
            const size_t n = f != NULL ? fread(stat, 1, sizeof stat - 1, f) : 0;
            if (f != NULL)
                fclose(f);
            stat[n] = '\0';
            const char *close = strrchr(stat, ')');
            char state = '?';
            if (close != NULL && sscanf(close + 1, " %c", &state) == 1 && state == 'Z') {
                const int w = snprintf(ended + used, size - used, "%ld,", pid);
                if (w > 0 && (size_t)w < size - used)
                    used += (size_t)w;
            } else if (close != NULL) {
                ++live;
            }
        }
        fclose(list);
    }
    closedir(tasks);
    return live;
}

static void hex(char *out, const char *bytes, size_t n)
{
    out[0] = '-'; /* empty */
    out[1] = '\0';
    for (size_t i = 0; i < n; ++i)
        sprintf(out + 2 * i, "%02x", (unsigned char)bytes[i]);
}

enum { input_bytes = 200000, capture_bytes = 256 };

struct captured_run {
    const char *variant;
    const char *burn_name;
    int caller_burn;
    char command[13000];
    int result, run_errno;
    long took_ms;
    char out[capture_bytes], err[capture_bytes];
    struct zolt_run_output output, error;
    int mask_kept, sigpipe_pending;
};

static char input[input_bytes];

static unsigned long thread_mask(void)
{
    unsigned long mask = 0;
    if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, NULL, &mask, KERNEL_SIGSET_BYTES) != 0)
        return ~0UL;
    return mask;
}

static void *make_the_call(void *arg)
{
    struct captured_run *run = arg;
    const int blocked = strcmp(run->variant, "captured_blocked") == 0;
    if (blocked) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        if ((errno = pthread_sigmask(SIG_BLOCK, &pipe_only, NULL)) != 0 ||
            syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGPIPE) != 0)
            die("a SIGPIPE pending for the caller");
    }
    const int outlives = strcmp(run->variant, "captured_outlives") == 0;
    const int low = strcmp(run->variant, "captured_low") == 0;
    run->output = (struct zolt_run_output){run->out, sizeof run->out, 0, 0};
    run->error = (struct zolt_run_output){run->err, sizeof run->err, 0, 0};
    const struct zolt_run_options options = {.size = sizeof options,
                                             .timeout_ms = outlives ? 300 : 1500,
                                             .grace_ms = outlives ? 300 : 100,
                                             .input = input,
                                             .input_size = sizeof input,
                                             .standard_output = &run->output,
                                             .standard_error = low ? NULL : &run->error};
    burn(run->burn_name, run->caller_burn);
    marker("burn-end");
    const unsigned long mask = thread_mask();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    marker("sweep-begin");
    errno = 0;
    run->result = zolt_run(run->command, &options);
    run->run_errno = errno;
    marker("sweep-end");
    run->took_ms = ms_since(&start);
    run->mask_kept = thread_mask() == mask;
    unsigned long pending = 0;
    run->sigpipe_pending = syscall(SYS_rt_sigpending, &pending, KERNEL_SIGSET_BYTES) == 0
                               ? (int)(pending >> (SIGPIPE - 1) & 1)
                               : -1;
    return NULL;
}

int captured_call(int argc, char **argv)
{
    (void)argc;
    static struct captured_run run;
    run.variant = argv[2];
    const char *report_path = argv[3];
    run.burn_name = argv[4];
    const int main_burn = atoi(argv[5]);
    run.caller_burn = atoi(argv[6]);
    const int outlives = strcmp(run.variant, "captured_outlives") == 0;
    if (!outlives && strcmp(run.variant, "captured_in_time") != 0 &&
        strcmp(run.variant, "captured_low") != 0 && strcmp(run.variant, "captured_blocked") != 0) {
        errno = EINVAL;
        die(run.variant);
    }
    /* Bytes, not a string: no NUL after them. */
    /* NOLINTNEXTLINE(bugprone-not-null-terminated-result) */
    memcpy(input, "hello\n", 6);
    memset(input + 6, 'x', sizeof input - 6);
    snprintf(run.command, sizeof run.command,
             ": > '%s.ran'; read line; echo \"out:$line\"; echo \"err:$line\" >&2; "
             "exec 0<&-; %s",
             report_path, outlives ? "(trap '' TERM; exec sleep 30) & sleep 30" : "exit 3");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        die("prctl(PR_SET_CHILD_SUBREAPER)");
    (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0); /* EINVAL without Yama */
    if (signal(SIGPIPE, SIG_DFL) == SIG_ERR)
        die("SIGPIPE at its default");
    take_way(argv[1]);
    if (strcmp(run.variant, "captured_low") == 0)
        (void)close(0);

    if (write(3, "ready\n", 6) != 6)
        die("telling the driver it is ready");
    (void)close(3);
    wait_until_traced();
    burn(run.burn_name, main_burn);
    marker("burn-end");
    static char fds_before[4096], fds_after[4096];
    list_fds(fds_before, sizeof fds_before);

    pthread_t thread;
    if ((errno = pthread_create(&thread, NULL, make_the_call, &run)) != 0 ||
        (errno = pthread_join(thread, NULL)) != 0)
        die("the caller's thread");
    list_fds(fds_after, sizeof fds_after);
    static char ended[4096];
    struct timespec looking;
    clock_gettime(CLOCK_MONOTONIC, &looking);
    int live = live_children(ended, sizeof ended);
    while (live > 0 && ms_since(&looking) < 1000) {
        nap_ms(10);
        live = live_children(ended, sizeof ended);
    }
    char ran_path[4200];
    snprintf(ran_path, sizeof ran_path, "%s.ran", report_path);
    const int ran = access(ran_path, F_OK) == 0;
    static char out_hex[2 * capture_bytes + 2], err_hex[2 * capture_bytes + 2];
    hex(out_hex, run.out, run.output.length);
    hex(err_hex, run.err, run.error.length);
    FILE *report = fopen(report_path, "w");
    if (report == NULL)
        die(report_path);
    fprintf(report,
            "result=%d errno=%d took_ms=%ld out_length=%zu out_written=%llu out=%s "
            "err_length=%zu err_written=%llu err=%s mask_kept=%d sigpipe_pending=%d "
            "fds_kept=%d ran=%d live=%d ended=%s\n",
            run.result, run.run_errno, run.took_ms, run.output.length, run.output.written, out_hex,
            run.error.length, run.error.written, err_hex, run.mask_kept, run.sigpipe_pending,
            strcmp(fds_before, fds_after) == 0, ran, live, ended[0] != '\0' ? ended : "none");
    if (strcmp(fds_before, fds_after) != 0)
        fprintf(report, "fds before: %s\nfds after: %s\n", fds_before, fds_after);
    return fclose(report) == 0 ? 0 : 2;
}
