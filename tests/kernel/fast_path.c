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

#include "../seccomp.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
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

/* Filters for this process and its children: clone, fork and vfork with
 * EPERM, or clone3 with ENOSYS and a clone that shares memory with EPERM,
 * or clone3 alone with ENOSYS, as asked. */
static int install_filters(int refusals)
{
    if (refusals & refuse_clone) {
        if (!zt_refuse_call(__NR_clone, EPERM, zt_any_arg, 0))
            return 0;
#ifdef __NR_fork
        if (!zt_refuse_call(__NR_fork, EPERM, zt_any_arg, 0) ||
            !zt_refuse_call(__NR_vfork, EPERM, zt_any_arg, 0))
            return 0;
#endif
    }
    if (refusals & refuse_shared_clone)
        return zt_refuse_shared_memory_clone(EPERM);
    if (refusals & refuse_clone3)
        return zt_refuse_clone3();
    return 1;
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
    if (!install_filters(refusals)) {
        printf("  %s\n", zt_seccomp_failure());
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
