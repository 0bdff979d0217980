/* SPDX-License-Identifier: MIT */
/* The core behaviours, checked by a plain C program: it is built against
 * the static library with nothing but a C compiler, for glibc and musl,
 * and run natively and under an emulator for other architectures.
 *
 *   core_test [--no-refused-exec] [--no-cancellation] SCRATCH_DIR
 *
 * The options skip what a runner cannot do, whatever the library does:
 * valgrind ends a process whose exec the kernel refuses (E2BIG), and
 * qemu-x86_64 crashes when a thread blocked in a system call is cancelled.
 *
 * Built with -DZOLT_TEST_WRAP_OPEN and linked with -Wl,--wrap=open against
 * the static library, it can also make the child signal itself in its
 * open step (see __wrap_open); otherwise that check is skipped.
 *
 * The same checks, in short, for zolt_run: its status, its errno, its
 * time limit.
 *
 * Prints one line per check and a closing "N passed, N failed" line; exits
 * non-zero if a check failed. Cases that change process state run in a
 * forked process of their own, each bounded by alarm(); one that cannot
 * set up its fault here (no private mount namespace) is skipped. Every
 * check holds under qemu and valgrind too, which emulate the child's
 * creation by copying the process. */
#define _GNU_SOURCE
#include <zolt.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *dir;
static char warned[4][128];
static char warned_text[4][128]; /* the same, formatted with its arguments */
static int warnings;

/* The program's own reporter replaces the library's. */
void zolt_warn(const char *format, ...)
{
    if (warnings < 4) {
        snprintf(warned[warnings], sizeof warned[0], "%s %s", format, strerror(errno));
        va_list args;
        va_start(args, format);
        vsnprintf(warned_text[warnings], sizeof warned_text[0], format, args);
        va_end(args);
    }
    ++warnings;
}

static char *path(const char *name)
{
    static char buf[4][512];
    static int next;
    char *p = buf[next++ % 4];
    snprintf(p, sizeof buf[0], "%s/%s", dir, name);
    return p;
}

static int exists(const char *name)
{
    struct stat st;
    return stat(path(name), &st) == 0;
}

/* "VERB 'DIR/NAME'" */
static char *command(const char *verb, const char *name)
{
    static char buf[1024];
    snprintf(buf, sizeof buf, "%s '%s'", verb, path(name));
    return buf;
}

/* Each check returns 0 when it holds, or exits non-zero in its process. */
static int runs_the_command(void)
{
    shell_cmd(command("echo ran >", "ran"));
    return exists("ran") && warnings == 0 ? 0 : 1;
}

static int reports_a_line_over_the_limit(void)
{
    static char line[300000];
    memset(line, ':', sizeof line - 1);
    shell_cmd(line);
    return warnings == 1 && strcmp(warned[0], "execl /bin/sh: %m Argument list too long") == 0 ? 0
                                                                                               : 1;
}

/* Lowers the soft limit only, which valgrind also allows. */
static int limit_descriptors(rlim_t n)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    limit.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

static int reports_no_descriptor_for_dev_null(void)
{
    if (!limit_descriptors(0))
        return 1;
    shell_cmd(command("touch", "nofile"));
    return warnings == 1 && strncmp(warned[0], "open /dev/null: %m ", 19) == 0 && !exists("nofile")
               ? 0
               : 1;
}

static int reports_no_descriptor_for_stdout(void)
{
    if (!limit_descriptors(1))
        return 1;
    shell_cmd(command("touch", "nofile"));
    /* EMFILE's text differs between C libraries. */
    return warnings == 1 && strncmp(warned[0], "dup: %m ", 8) == 0 && !exists("nofile") ? 0 : 1;
}

/* The first call of a process learns whether the child really shares its
 * memory (under qemu and valgrind it is a copy); a failure in a later call
 * must reach the caller just the same. */
static int reports_a_failure_after_the_first_call(void)
{
    shell_cmd(command("touch", "first"));
    if (!exists("first") || warnings != 0 || !limit_descriptors(0))
        return 1;
    shell_cmd(command("touch", "nofile"));
    shell_cmd(command("touch", "nofile"));
    return warnings == 2 && strncmp(warned[0], "open /dev/null: %m ", 19) == 0 &&
                   strncmp(warned[1], "open /dev/null: %m ", 19) == 0 && !exists("nofile")
               ? 0
               : 1;
}

enum { skipped = 77 };

/* Mounts an empty file system over `where`, for this process only. */
static int hide(const char *where)
{
    if (unshare(CLONE_NEWNS) != 0)
        return 0;
    return mount("none", "/", "none", MS_REC | MS_PRIVATE, NULL) == 0 &&
           mount("zolt-empty", where, "tmpfs", 0, NULL) == 0;
}

static int reports_dev_null_missing(void)
{
    if (!hide("/dev"))
        return skipped;
    shell_cmd(command("touch", "nodev"));
    return warnings == 1 &&
                   strcmp(warned[0], "open /dev/null: %m No such file or directory") == 0 &&
                   !exists("nodev")
               ? 0
               : 1;
}

static int reports_bin_sh_missing(void)
{
    if (!hide("/bin")) /* /bin may be a link to /usr/bin: the mount follows it */
        return skipped;
    shell_cmd("true");
    return warnings == 1 && strcmp(warned[0], "execl /bin/sh: %m No such file or directory") == 0
               ? 0
               : 1;
}

static int works_for_a_1_gib_caller(void)
{
    const size_t size = (size_t)1 << 30;
    char *mem = malloc(size);
    if (mem == NULL)
        return 1;
    static char *volatile keep; /* so the compiler cannot drop the memory */
    keep = mem;
    memset(keep, 1, size); /* touched: every page is really the caller's */
    shell_cmd(command("touch", "big"));
    const int ok = exists("big") && warnings == 0 && keep[size - 1] == 1;
    free(mem);
    return ok ? 0 : 1;
}

/* zolt_run: the status, the exec step's own errno, and a time limit,
 * which waits on a pid descriptor where there is one and on the child's id
 * where there is none (emulators copy the process). None warns. */
static int run_returns_the_status(void)
{
    const int status = zolt_run("exit 7", NULL);
    return WIFEXITED(status) && WEXITSTATUS(status) == 7 && warnings == 0 ? 0 : 1;
}

static int run_returns_e2big_for_a_line_over_the_limit(void)
{
    static char line[300000];
    memset(line, ':', sizeof line - 1);
    errno = 0;
    return zolt_run(line, NULL) == -1 && errno == E2BIG && warnings == 0 ? 0 : 1;
}

static double seconds_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static int run_time_limit_ends_the_command(void)
{
    struct zolt_run_options options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.timeout_ms = 200;
    options.grace_ms = 200;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    errno = 0;
    const int result = zolt_run("sleep 30 | sleep 30", &options);
    const int error = errno;
    const double took = seconds_since(&start);
    /* A correctness bound, generous for an emulator on a loaded machine. */
    if (result != -1 || error != ETIMEDOUT || took < 0.2 || took > 20)
        printf("  returned %d (%s) after %.3f s\n", result, strerror(error), took);
    const int no_child = waitpid(-1, NULL, WNOHANG) == -1 && errno == ECHILD;
    return result == -1 && error == ETIMEDOUT && took >= 0.2 && took <= 20 && no_child &&
                   warnings == 0
               ? 0
               : 1;
}

/* Made before the thread starts: path() is for one thread only. */
static char block_line[1200];

static void *call_and_block(void *unused)
{
    (void)unused;
    shell_cmd(block_line);
    return NULL;
}

static int cancelling_kills_and_reaps_the_shell(void)
{
    const char *pid = path("pid");
    snprintf(block_line, sizeof block_line,
             "echo $$ > '%s.tmp' && mv '%s.tmp' '%s' && exec sleep 10", pid, pid, pid);
    pthread_t thread;
    if (pthread_create(&thread, NULL, call_and_block, NULL) != 0)
        return 1;
    for (int i = 0; i < 1000 && !exists("pid"); ++i) {
        const struct timespec tick = {0, 10L * 1000 * 1000};
        nanosleep(&tick, NULL);
    }
    FILE *f = fopen(path("pid"), "r");
    int shell = 0;
    if (f == NULL || fscanf(f, "%d", &shell) != 1)
        return 1;
    fclose(f);
    void *result = NULL;
    if (pthread_cancel(thread) != 0 || pthread_join(thread, &result) != 0)
        return 1;
    /* Gone, and not a zombie of ours: the call reaped it on the way out. */
    const int gone = kill(shell, 0) == -1 && errno == ESRCH;
    const int no_child = waitpid(-1, NULL, WNOHANG) == -1 && errno == ECHILD;
    return result == PTHREAD_CANCELED && gone && no_child ? 0 : 1;
}

#ifdef ZOLT_TEST_WRAP_OPEN
/* With --wrap=open, the library's open of the null device comes here: in
 * the child, whatever way it was made. When signal_in_open is set, the
 * child sends it to itself (kill, not raise: raise would take the thread
 * id from the thread descriptor the child shares with the caller). */
static int signal_in_open;

int __real_open(const char *file, int flags, ...);
int __wrap_open(const char *file, int flags, ...)
{
    if (signal_in_open != 0 && strcmp(file, "/dev/null") == 0)
        kill(getpid(), signal_in_open);
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    return __real_open(file, flags, mode);
}

static int handler_pipe[2];

static void write_to_pipe(int sig)
{
    const char byte = (char)sig;
    if (write(handler_pipe[1], &byte, 1) != 1)
        _exit(3);
}

/* The caller's handler for a signal that kills the child in its open step
 * must not run there: the child dies of the signal, with the warning that
 * says so, and the handler's pipe stays empty. The handler does write
 * when the caller itself is signalled, so an empty pipe means something. */
static int callers_handler_never_runs_in_the_child(void)
{
    if (pipe(handler_pipe) != 0 || fcntl(handler_pipe[0], F_SETFL, O_NONBLOCK) != 0)
        return 1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = write_to_pipe;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, NULL) != 0)
        return 1;
    signal_in_open = SIGUSR1;
    shell_cmd(command("touch", "nohandler"));
    signal_in_open = 0;
    char byte = 0;
    const int child_ran_it = read(handler_pipe[0], &byte, 1) != -1 || errno != EAGAIN;
    kill(getpid(), SIGUSR1);
    const int caller_runs_it = read(handler_pipe[0], &byte, 1) == 1 && byte == SIGUSR1;
    char expected[80];
    snprintf(expected, sizeof expected, "child killed by signal %d during open /dev/null", SIGUSR1);
    if (child_ran_it)
        printf("  the caller's handler ran in the child\n");
    return warnings == 1 && strcmp(warned_text[0], expected) == 0 && !child_ran_it &&
                   caller_runs_it && !exists("nohandler")
               ? 0
               : 1;
}
#else
static int callers_handler_never_runs_in_the_child(void)
{
    return 1; /* never run: needs the wrapped open */
}
#endif

/* What the check's process received, for a failure message. */
static void show_warnings(void)
{
    for (int i = 0; i < warnings && i < 4; ++i)
        printf("  warning: %s\n", warned[i]);
    fflush(stdout);
}

static int run_isolated(int (*check)(void))
{
    fflush(stdout); /* or the child would print it again */
    const pid_t pid = fork();
    if (pid == -1)
        return 1;
    if (pid == 0) {
        alarm(60);
        const int result = check();
        if (result != 0 && result != skipped)
            show_warnings();
        _exit(result);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

enum needs { anything, refused_exec, cancellation, wrapped_open };

int main(int argc, char **argv)
{
    int without[4] = {0, 0, 0, 1};
#ifdef ZOLT_TEST_WRAP_OPEN
    without[wrapped_open] = 0;
#endif
    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
        if (strcmp(argv[arg], "--no-refused-exec") == 0)
            without[refused_exec] = 1;
        else if (strcmp(argv[arg], "--no-cancellation") == 0)
            without[cancellation] = 1;
        else
            return 2;
    }
    if (arg + 1 != argc)
        return 2;
    dir = argv[arg];
    static const struct {
        const char *name;
        int (*check)(void);
        enum needs needs;
    } checks[] = {
        {"runs the command", runs_the_command, anything},
        {"reports a line over the limit", reports_a_line_over_the_limit, refused_exec},
        {"reports no descriptor for /dev/null", reports_no_descriptor_for_dev_null, anything},
        {"reports no descriptor for standard output", reports_no_descriptor_for_stdout, anything},
        {"reports a failure after the first call", reports_a_failure_after_the_first_call,
         anything},
        {"reports /dev/null missing", reports_dev_null_missing, anything},
        {"reports /bin/sh missing", reports_bin_sh_missing, anything},
        {"works for a 1 GiB caller", works_for_a_1_gib_caller, anything},
        {"cancelling kills and reaps the shell", cancelling_kills_and_reaps_the_shell,
         cancellation},
        {"zolt_run returns the status", run_returns_the_status, anything},
        {"zolt_run returns E2BIG for a line over the limit",
         run_returns_e2big_for_a_line_over_the_limit, refused_exec},
        {"zolt_run's time limit ends the command", run_time_limit_ends_the_command, anything},
        {"the caller's handler never runs in the child", callers_handler_never_runs_in_the_child,
         wrapped_open},
    };
    int passed = 0;
    int failed = 0;
    for (size_t i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
        if (without[checks[i].needs]) {
            printf("skipped: %s (%s)\n", checks[i].name,
                   checks[i].needs == wrapped_open ? "built without --wrap=open"
                                                   : "the runner cannot do it");
            continue;
        }
        const int result = run_isolated(checks[i].check);
        if (result == skipped) {
            printf("skipped: %s (no private mount namespace: needs root, and \"/\" a mount "
                   "point)\n",
                   checks[i].name);
            continue;
        }
        printf("%s: %s\n", result == 0 ? "ok" : "FAILED", checks[i].name);
        result == 0 ? ++passed : ++failed;
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
