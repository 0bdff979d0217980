/* SPDX-License-Identifier: MIT */
/* One call for the fault sweep (fault_sweep.cpp) to break under strace.
 *
 *   fault_probe PATH MODE REPORT BURN_SYSCALL MAIN_BURN CALLER_BURN CLOSED_FD API
 *
 * PATH is clone3, clone or copy: seccomp filters refuse the faster ways.
 * MODE "first" makes the call the process's first, in a thread of its own
 * that exits afterwards; "again" makes it in the main thread after a first
 * call has set up what the process keeps; "cancel" is "first" with the
 * thread cancelled while its shell runs. CLOSED_FD (0 to 2, or -1) is
 * closed beforehand. API "shell_cmd" makes the calls so; "zolt_run" makes
 * them with zolt_run, the shell's working directory set to "/".
 *
 * The probe prints "ready" on descriptor 3 and waits until strace traces its system calls
 * (strace turns its getcpu into 42). strace counts each call per task from
 * then on, so a task that is not the target must pass the count strace
 * aims at in harmless calls of its own: each task first makes MAIN_BURN or
 * CALLER_BURN calls of BURN_SYSCALL that nothing depends on.
 *
 * The call runs between two marker writes, write(-1, "sweep-begin"), and
 * REPORT then gets one line: the warnings, errno, zolt_run's result and
 * errno, the signal mask,
 * descriptors, mappings, threads and children left, whether an ended child
 * of the probe's own kept its status, whether the command ran, and where
 * the caller's handlers ran. */
#define _GNU_SOURCE
#include <zolt.h>

#include "seccomp.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The kernel's signal set, as the library saves and restores it. */
#define KERNEL_SIGSET_BYTES 8

/* The reporter replaces the library's: it records, and makes no system call
 * that could shift strace's counts. */
static int warning_count;
static char first_warning[256];
static int first_errno;

void zolt_warn(const char *format, ...)
{
    if (warning_count++ != 0)
        return;
    first_errno = errno;
    va_list args;
    va_start(args, format);
    /* NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start just set it */
    (void)vsnprintf(first_warning, sizeof first_warning, format, args);
    va_end(args);
}

/* Where the caller's handlers ran, in memory that every child shares. */
struct handler_runs {
    pid_t probe;
    int in_probe;
    int elsewhere;
};
static struct handler_runs *runs;

static void count_run(int sig)
{
    (void)sig;
    const int saved = errno;
    if ((pid_t)syscall(SYS_getpid) == runs->probe)
        __atomic_add_fetch(&runs->in_probe, 1, __ATOMIC_RELAXED);
    else
        __atomic_add_fetch(&runs->elsewhere, 1, __ATOMIC_RELAXED);
    errno = saved;
}

static void die(const char *what)
{
    dprintf(2, "fault_probe: %s: %s\n", what, strerror(errno));
    exit(2);
}

/* The faster creation paths refused, as a kernel or sandbox without them
 * would: clone3 missing, and for "copy" a clone that shares memory too. */
static void take_path(const char *path)
{
    int installed = 1;
    if (strcmp(path, "clone") == 0)
        installed = zt_refuse_clone3();
    else if (strcmp(path, "copy") == 0)
        installed = zt_refuse_shared_memory_clone(ENOSYS);
    else if (strcmp(path, "clone3") != 0) {
        errno = EINVAL;
        die(path);
    }
    if (!installed) {
        dprintf(2, "fault_probe: %s\n", zt_seccomp_failure());
        exit(2);
    }
}

/* Calls of one system call whose result nothing depends on, whether it
 * fails, succeeds or is interrupted. */
static void burn(const char *name, int count)
{
    static char page_buf[8192] __attribute__((aligned(4096)));
    for (int i = 0; i < count; ++i) {
        unsigned long old[8];
        if (strcmp(name, "close") == 0) {
            (void)syscall(SYS_close, -1);
        } else if (strcmp(name, "openat") == 0) {
            (void)syscall(SYS_openat, AT_FDCWD, "/nonexistent/sweep", O_RDONLY);
        } else if (strcmp(name, "chdir") == 0) {
            (void)syscall(SYS_chdir, "/nonexistent/sweep");
        } else if (strcmp(name, "dup") == 0) {
            (void)syscall(SYS_dup, -1);
        } else if (strcmp(name, "execve") == 0) {
            char *argv[] = {"x", NULL};
            (void)syscall(SYS_execve, "/nonexistent/sweep", argv, argv + 1);
        } else if (strcmp(name, "rt_sigaction") == 0) {
            (void)syscall(SYS_rt_sigaction, SIGUSR2, NULL, old, KERNEL_SIGSET_BYTES);
        } else if (strcmp(name, "rt_sigprocmask") == 0) {
            (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, NULL, old, KERNEL_SIGSET_BYTES);
        } else if (strcmp(name, "set_robust_list") == 0) {
            void *head = NULL;
            size_t length = 0;
            if (syscall(SYS_get_robust_list, 0, &head, &length) == 0)
                (void)syscall(SYS_set_robust_list, head, length);
        } else if (strcmp(name, "mmap") == 0) {
            void *p = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED)
                (void)munmap(p, 4096);
        } else if (strcmp(name, "munmap") == 0) {
            (void)syscall(SYS_munmap, page_buf + 1, 4096); /* EINVAL: not aligned */
        } else if (strcmp(name, "mprotect") == 0) {
            (void)syscall(SYS_mprotect, page_buf + 4096, 4096, PROT_READ | PROT_WRITE);
        } else if (strcmp(name, "prctl") == 0) {
            (void)syscall(SYS_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0);
        } else if (strcmp(name, "clone3") == 0) {
            (void)syscall(SYS_clone3, NULL, 0); /* EINVAL: too small */
        } else if (strcmp(name, "clone") == 0) {
            (void)syscall(SYS_clone, CLONE_SIGHAND, 0, 0, 0, 0); /* EINVAL without CLONE_VM */
        } else if (strcmp(name, "waitid") == 0) {
            siginfo_t info;
            (void)syscall(SYS_waitid, P_PID, 0x7ffffffe, &info, WEXITED | WNOHANG, NULL);
        } else if (strcmp(name, "futex") == 0) {
            static int word;
            (void)syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
        } else if (strcmp(name, "kill") == 0) {
            (void)syscall(SYS_kill, runs->probe, 0);
        } else if (strcmp(name, "pidfd_send_signal") == 0) {
            (void)syscall(SYS_pidfd_send_signal, -1, 0, NULL, 0);
        } else if (strcmp(name, "none") != 0) {
            dprintf(2, "fault_probe: cannot burn %s\n", name);
            exit(2);
        }
    }
}

/* The caller's mask, every bit the kernel keeps. */
static unsigned long current_mask(void)
{
    unsigned long mask = 0;
    if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, NULL, &mask, KERNEL_SIGSET_BYTES) != 0)
        return ~0UL;
    return mask;
}

static void set_caller_mask(void)
{
    const unsigned long mask = 1UL << (SIGUSR2 - 1);
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, NULL, KERNEL_SIGSET_BYTES) != 0)
        die("rt_sigprocmask");
}

static char maps_before[1 << 17];
static char maps_after[1 << 17];
static char fds_before[4096];
static char fds_after[4096];

static void read_maps(char *buf, size_t size)
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    size_t used = 0;
    if (fd >= 0) {
        ssize_t n;
        while (used < size - 1 && (n = read(fd, buf + used, size - 1 - used)) > 0)
            used += (size_t)n;
        close(fd);
    }
    buf[used] = '\0';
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

/* Appends, for each line of `maps` that `other` lacks, SIGN, the size, the
 * permissions and the file (or "anon", whatever name the kernel gave it):
 * what a mapping is, not where ASLR put it. */
static void describe_missing(const char *maps, const char *other, char sign, char *out, size_t size)
{
    const char *line = maps;
    while (*line != '\0') {
        const char *end = strchr(line, '\n');
        const size_t length = end != NULL ? (size_t)(end - line) : strlen(line);
        char text[512];
        snprintf(text, sizeof text, "%.*s\n", (int)length, line);
        if (strstr(other, text) == NULL) {
            unsigned long low = 0, high = 0, inode = 0;
            char perms[8] = "", file[256] = "";
            if (sscanf(text, "%lx-%lx %7s %*s %*s %lu %255s", &low, &high, perms, &inode, file) >=
                4) {
                const size_t used = strlen(out);
                snprintf(out + used, size - used, "%c%lu:%s:%s,", sign, high - low, perms,
                         inode != 0 ? file : "anon");
            }
        }
        line += length + (end != NULL ? 1 : 0);
    }
}

static int count_threads(void)
{
    int threads = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == NULL)
        return -1;
    const struct dirent *entry;
    while ((entry = readdir(dir)) != NULL)
        if (entry->d_name[0] != '.')
            ++threads;
    closedir(dir);
    return threads;
}

/* Reaps what the call left behind, and says how many: each gets two
 * seconds to end by itself (a shell that still runs its command), then
 * SIGKILL. */
static int reap_leftovers(void)
{
    int left = 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/children", (long)syscall(SYS_gettid));
    FILE *list = fopen(path, "r");
    if (list == NULL)
        return -1;
    long pid;
    while (fscanf(list, "%ld", &pid) == 1) {
        ++left;
        const struct timespec pause = {0, 1000000L};
        for (int i = 0; i < 2000 && waitpid((pid_t)pid, NULL, WNOHANG) == 0; ++i)
            nanosleep(&pause, NULL);
        (void)kill((pid_t)pid, SIGKILL);
        (void)waitpid((pid_t)pid, NULL, 0);
    }
    fclose(list);
    return left;
}

static const char *report_path;
static int through_run;
static const struct zolt_run_options run_options = {.size = sizeof run_options, .directory = "/"};
static char command[4200];
static int caller_burn;
static const char *burn_name;

struct call_outcome {
    int result;    /* zolt_run's */
    int run_errno; /* errno after zolt_run */
    int errno_kept;
    int mask_kept;
    unsigned long mask_before, mask_after;
};

static void marker(const char *text)
{
    (void)syscall(SYS_write, -1, text, strlen(text)); /* EBADF: only a marker */
}

static long caller_tid;

static struct call_outcome call_under_test(void)
{
    __atomic_store_n(&caller_tid, syscall(SYS_gettid), __ATOMIC_RELEASE);
    burn(burn_name, caller_burn);
    marker("burn-end");
    set_caller_mask();
    const unsigned long mask = current_mask();
    __atomic_store_n(&runs->in_probe, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&runs->elsewhere, 0, __ATOMIC_RELAXED);
    marker("sweep-begin");
    errno = EDOM;
    int result = 0;
    if (through_run)
        result = zolt_run(command, &run_options);
    else
        shell_cmd(command);
    struct call_outcome outcome = {result, errno, errno == EDOM, 0, mask, 0};
    marker("sweep-end");
    outcome.mask_after = current_mask();
    outcome.mask_kept = outcome.mask_after == mask;
    return outcome;
}

static void *thread_main(void *result)
{
    *(struct call_outcome *)result = call_under_test();
    return NULL;
}

static int waiting_in_waitid(void)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/syscall",
             __atomic_load_n(&caller_tid, __ATOMIC_ACQUIRE));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    char text[32] = {0};
    const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        close(fd);
    return n > 0 && atol(text) == SYS_waitid;
}

__attribute__((noreturn)) static void *sleep_forever(void *unused)
{
    (void)unused;
    for (;;)
        pause();
}

static void wait_until_traced(void)
{
    const struct timespec pause = {0, 1000000L};
    for (int i = 0; i < 10000; ++i) {
        unsigned cpu = 0;
        if (syscall(SYS_getcpu, &cpu, NULL, NULL) == 42)
            return;
        nanosleep(&pause, NULL);
    }
    errno = ETIMEDOUT;
    die("never traced");
}

int main(int argc, char **argv)
{
    if (argc != 9 || (strcmp(argv[8], "shell_cmd") != 0 && strcmp(argv[8], "zolt_run") != 0)) {
        dprintf(2, "usage: fault_probe PATH MODE REPORT BURN_SYSCALL MAIN_BURN CALLER_BURN "
                   "CLOSED_FD shell_cmd|zolt_run\n");
        return 2;
    }
    const char *mode = argv[2];
    report_path = argv[3];
    burn_name = argv[4];
    const int main_burn = atoi(argv[5]);
    caller_burn = atoi(argv[6]);
    const int closed_fd = atoi(argv[7]);
    through_run = strcmp(argv[8], "zolt_run") == 0;
    const int cancel = strcmp(mode, "cancel") == 0;
    const int in_thread = cancel || strcmp(mode, "first") == 0;
    /* With 0 to 2 on the null device, the shell writes its own signal mask
     * (the low 31 bits, field 32 of /proc/self/stat, one short line for the
     * shell's byte-wise read) and whether it ignores SIGHUP (field 33) to
     * REPORT.ran. Only built-ins: the shell's task makes no other process. */
    snprintf(command, sizeof command,
             "[ /proc/self/fd/0 -ef /dev/null ] && [ /proc/self/fd/1 -ef /dev/null ] && "
             "[ /proc/self/fd/2 -ef /dev/null ] && read f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 "
             "f13 f14 f15 f16 f17 f18 f19 f20 f21 f22 f23 f24 f25 f26 f27 f28 f29 f30 f31 "
             "blocked ignored rest < /proc/self/stat && "
             "echo \"$blocked:$(( ignored & 1 ))\" > '%s.ran'%s",
             report_path, cancel ? " && exec sleep 6" : "");

    runs = mmap(NULL, sizeof *runs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (runs == MAP_FAILED)
        die("mmap");
    runs->probe = getpid();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count_run; /* no SA_RESTART: calls see EINTR */
    const int caught[] = {SIGUSR1, SIGWINCH, SIGHUP};
    for (size_t i = 0; i < sizeof caught / sizeof caught[0]; ++i)
        if (sigaction(caught[i], &action, NULL) != 0)
            die("sigaction");
    (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0); /* EINVAL without Yama */
    take_path(argv[1]);
    /* A child of the caller's own that has ended: no call may take its
     * status. */
    const pid_t bystander = fork();
    if (bystander == 0)
        _exit(7);
    siginfo_t ended;
    if (bystander == -1 || waitid(P_PID, (id_t)bystander, &ended, WEXITED | WNOWAIT) != 0)
        die("a bystander child");
    if (!in_thread)
        through_run ? (void)zolt_run(":", &run_options) : shell_cmd(":");
    /* The thread's stack is ours, mapped before the first snapshot; the C
     * library keeps stacks it maps for later threads. */
    static char thread_stack[1 << 20] __attribute__((aligned(4096)));
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 ||
        pthread_attr_setstack(&attr, thread_stack, sizeof thread_stack) != 0)
        die("pthread_attr");
    if (cancel) {
        /* The C library loads its unwinder at the first cancellation: let
         * that happen before the snapshots. */
        pthread_t dummy;
        if ((errno = pthread_create(&dummy, NULL, sleep_forever, NULL)) != 0 ||
            (errno = pthread_cancel(dummy)) != 0 || (errno = pthread_join(dummy, NULL)) != 0)
            die("a first cancellation");
    }
    if (closed_fd >= 0)
        close(closed_fd);
    list_fds(fds_before, sizeof fds_before); /* its first use makes the heap */

    /* Descriptor 3 is the driver's pipe: "ready", then end of file. */
    if (write(3, "ready\n", 6) != 6)
        die("telling the driver it is ready");
    (void)close(3);
    wait_until_traced();
    burn(burn_name, main_burn);
    marker("burn-end");
    list_fds(fds_before, sizeof fds_before);
    read_maps(maps_before, sizeof maps_before);

    /* A cancelled call cannot say; its thread is gone. */
    struct call_outcome outcome = {0, 0, 1, 1, 0, 0};
    int cancelled = 0;
    long join_ms = 0;
    if (in_thread) {
        pthread_t thread;
        errno = pthread_create(&thread, &attr, thread_main, &outcome);
        if (errno != 0)
            die("pthread_create");
        void *result = NULL;
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (cancel) {
            char ran_path[4200];
            snprintf(ran_path, sizeof ran_path, "%s.ran", report_path);
            const struct timespec pause = {0, 1000000L};
            struct stat written;
            for (int i = 0; i < 5000 && (stat(ran_path, &written) != 0 || written.st_size == 0);
                 ++i)
                nanosleep(&pause, NULL);
            /* Cancel only once the call waits for its shell, so that the
             * cancellation always acts in the same place. */
            for (int i = 0; i < 5000 && !waiting_in_waitid(); ++i)
                nanosleep(&pause, NULL);
            clock_gettime(CLOCK_MONOTONIC, &start);
            (void)pthread_cancel(thread);
        }
        if ((errno = pthread_join(thread, &result)) != 0)
            die("pthread_join");
        struct timespec end;
        clock_gettime(CLOCK_MONOTONIC, &end);
        cancelled = result == PTHREAD_CANCELED;
        join_ms = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    } else {
        outcome = call_under_test();
    }
    /* A thread has gone once its id is cleared; the join may return just
     * before the kernel has removed it from /proc. */
    int threads = count_threads();
    for (int i = 0; i < 1000 && threads != 1; ++i) {
        const struct timespec pause = {0, 1000000L};
        nanosleep(&pause, NULL);
        threads = count_threads();
    }
    list_fds(fds_after, sizeof fds_after);
    read_maps(maps_after, sizeof maps_after);
    siginfo_t kept;
    memset(&kept, 0, sizeof kept);
    const int bystander_kept = waitid(P_PID, (id_t)bystander, &kept, WEXITED | WNOHANG) == 0 &&
                               kept.si_pid == bystander && kept.si_code == CLD_EXITED &&
                               kept.si_status == 7;
    const int children = reap_leftovers();
    char ran_path[4200];
    snprintf(ran_path, sizeof ran_path, "%s.ran", report_path);
    const int ran = access(ran_path, F_OK) == 0;
    char shell[64] = "none";
    FILE *state = fopen(ran_path, "r");
    if (state != NULL) {
        if (fscanf(state, "%63s", shell) != 1)
            strcpy(shell, "unreadable");
        fclose(state);
    }

    static char maps_diff[4096];
    describe_missing(maps_after, maps_before, '+', maps_diff, sizeof maps_diff);
    describe_missing(maps_before, maps_after, '-', maps_diff, sizeof maps_diff);
    FILE *report = fopen(report_path, "w");
    if (report == NULL)
        die(report_path);
    fprintf(report,
            "warnings=%d errno=%d result=%d run_errno=%d errno_kept=%d mask_kept=%d fds_kept=%d "
            "maps_diff=%s threads=%d "
            "children=%d ran=%d handlers_in_probe=%d handlers_elsewhere=%d cancelled=%d "
            "join_ms=%ld bystander_kept=%d mask=%#lx->%#lx shell=%s text=%s\n",
            warning_count, first_errno, outcome.result, outcome.run_errno, outcome.errno_kept,
            outcome.mask_kept, strcmp(fds_before, fds_after) == 0,
            maps_diff[0] != '\0' ? maps_diff : "none", threads, children, ran, runs->in_probe,
            runs->elsewhere, cancelled, join_ms, bystander_kept, outcome.mask_before,
            outcome.mask_after, shell, first_warning);
    if (strcmp(maps_before, maps_after) != 0)
        fprintf(report, "maps before:\n%smaps after:\n%s", maps_before, maps_after);
    if (strcmp(fds_before, fds_after) != 0)
        fprintf(report, "fds before: %s\nfds after: %s\n", fds_before, fds_after);
    return fclose(report) == 0 ? 0 : 2;
}
