/* SPDX-License-Identifier: MIT */
/* Which way of making the child a call takes, on the kernel it runs on:
 * each case refuses some system calls with a seccomp filter, in a process
 * of its own, and checks what a call then does.
 *
 *   - clone (and fork, where the kernel has it) refused: the call still
 *     runs its command and warns nothing, so clone3 made the child. (The
 *     process copy is made with clone too, so no other way is left.)
 *   - clone3 refused as missing (ENOSYS, as qemu in user mode does, or a
 *     kernel before 5.3): clone makes the child, no warning.
 *   - that, and clone refused where it would share memory: a plain copy
 *     of the process makes the child, no warning.
 *   - both refused: nothing can make the child, one warning.
 *
 * In each case zolt_run is called too: its status, E2BIG and a time limit
 * where a child can be made, EPERM where none can.
 *
 * Prints one line per case and a closing "N passed, N failed" line; exits
 * non-zero if a case failed. Linux only. */
#define _GNU_SOURCE
#include <zolt.h>

#include <errno.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int warnings;
static char warned[128];

void zolt_warn(const char *format, ...)
{
    if (warnings++ == 0)
        snprintf(warned, sizeof warned, "%s %s", format, strerror(errno));
}

enum refusal { refuse_clone = 1, refuse_clone3 = 2, refuse_shared_clone = 4 };

#define LOAD_NR BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))
#define REFUSE(nr, error)                                                                          \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1),                                               \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error))
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

/* The low half of clone's first argument, its flags on every architecture. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define FLAGS_LOW offsetof(struct seccomp_data, args[0])
#else
#define FLAGS_LOW (offsetof(struct seccomp_data, args[0]) + 4)
#endif

/* A filter for this process and its children: clone, fork and vfork with
 * EPERM, or only a clone with CLONE_VM, and clone3 with ENOSYS, as asked. */
static int install_filter(int refusals)
{
    struct sock_filter program[24];
    unsigned n = 0;
    program[n++] = (struct sock_filter)LOAD_NR;
    if (refusals & refuse_clone) {
        struct sock_filter clone_refused[] = {REFUSE(__NR_clone, EPERM)};
        memcpy(&program[n], clone_refused, sizeof clone_refused);
        n += 2;
#ifdef __NR_fork
        struct sock_filter fork_refused[] = {REFUSE(__NR_fork, EPERM), REFUSE(__NR_vfork, EPERM)};
        memcpy(&program[n], fork_refused, sizeof fork_refused);
        n += 4;
#endif
    }
    if (refusals & refuse_shared_clone) {
        struct sock_filter shared_clone_refused[] = {
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FLAGS_LOW),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            LOAD_NR,
        };
        memcpy(&program[n], shared_clone_refused, sizeof shared_clone_refused);
        n += 5;
    }
    if (refusals & refuse_clone3) {
        struct sock_filter clone3_refused[] = {REFUSE(__NR_clone3, ENOSYS)};
        memcpy(&program[n], clone3_refused, sizeof clone3_refused);
        n += 2;
    }
    program[n++] = (struct sock_filter)ALLOW;
    struct sock_fprog filter = {(unsigned short)n, program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

/* The filter really refuses clone: a plain fork through it fails. */
static int clone_is_refused(void)
{
    /* Flags alone: the same fork on every architecture, whatever order
     * the kernel takes the other arguments in. */
    const long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        _exit(0);
    if (pid > 0)
        waitpid((pid_t)pid, NULL, 0);
    return pid == -1 && errno == EPERM;
}

/* zolt_run the same way: the status, the exec step's errno, and a time
 * limit, with no warning. */
static int run_works(void)
{
    static char too_long[300000];
    memset(too_long, ':', sizeof too_long - 1);
    struct zolt_run_options limited;
    memset(&limited, 0, sizeof limited);
    limited.size = sizeof limited;
    limited.timeout_ms = 200;
    limited.grace_ms = 200;
    const int status = zolt_run("exit 7", NULL);
    errno = 0;
    const int e2big = zolt_run(too_long, NULL) == -1 && errno == E2BIG;
    errno = 0;
    /* The filter holds for the shell too: a command that forked would
     * fail at once where clone is refused. */
    const int timed_out = zolt_run("exec sleep 30", &limited) == -1 && errno == ETIMEDOUT;
    const int ok =
        WIFEXITED(status) && WEXITSTATUS(status) == 7 && e2big && timed_out && warnings == 0;
    if (!ok)
        printf("  zolt_run: exit 7 gave %#x, E2BIG %s, time limit %s, %d warnings\n", status,
               e2big ? "ok" : "not returned", timed_out ? "ok" : "not kept", warnings);
    return ok;
}

static int run_case(int refusals, const char *expected_warning)
{
    if (!install_filter(refusals)) {
        printf("  cannot install the seccomp filter: %s\n", strerror(errno));
        return 1;
    }
    if ((refusals & refuse_clone) && !clone_is_refused()) {
        printf("  the filter does not refuse clone\n");
        return 1;
    }
    const char *mark = "/tmp/zolt-fast-path";
    (void)unlink(mark);
    shell_cmd("echo ran > /tmp/zolt-fast-path");
    struct stat st;
    const int ran = stat(mark, &st) == 0;
    (void)unlink(mark);
    if (expected_warning == NULL) {
        if (warnings != 0)
            printf("  warning: %s\n", warned);
        return ran && warnings == 0 && run_works() ? 0 : 1;
    }
    if (warnings != 1 || strcmp(warned, expected_warning) != 0)
        printf("  %d warnings, first: %s\n", warnings, warnings > 0 ? warned : "none");
    errno = 0;
    const int refused = zolt_run("exit 7", NULL) == -1 && errno == EPERM;
    if (!refused)
        printf("  zolt_run did not return -1 with EPERM\n");
    return !ran && warnings == 1 && strcmp(warned, expected_warning) == 0 && refused ? 0 : 1;
}

int main(void)
{
    static const struct {
        const char *name;
        int refusals;
        const char *warning;
    } cases[] = {
        {"clone refused: clone3 makes the child", refuse_clone, NULL},
        {"clone3 missing: clone makes the child", refuse_clone3, NULL},
        {"clone3 missing, a sharing clone refused: a copy makes the child",
         refuse_clone3 | refuse_shared_clone, NULL},
        {"both refused: one warning", refuse_clone | refuse_clone3,
         "cannot fork: %m Operation not permitted"},
    };
    int passed = 0;
    int failed = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == -1)
            return 1;
        if (pid == 0) {
            alarm(60);
            _exit(run_case(cases[i].refusals, cases[i].warning));
        }
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        const int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        printf("%s: %s\n", ok ? "ok" : "FAILED", cases[i].name);
        ok ? ++passed : ++failed;
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
