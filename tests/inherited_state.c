/* SPDX-License-Identifier: MIT */
/* Runs a test program with the signal state that a build tool or a sandbox
 * may hand down, in place of the clean one ctest gives its tests: GNU
 * make's two ignored real-time signals (32 and 33, which the C library's
 * sigaction refuses to touch, so they are set through the kernel), more
 * signals ignored, and signals blocked. The cases must read that state
 * instead of assuming a clean one.
 *
 *   inherited_state PROGRAM [ARG...]
 *
 * Exits 2 if the state cannot be set or PROGRAM cannot be run. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int ignore(int sig)
{
    /* rt_sigaction's structure on x86-64 and arm64: the handler (SIG_IGN
     * is 1), the flags, a restorer SIG_IGN does not need, the mask. */
    const unsigned long ignored[4] = {1, 0, 0, 0};
    if (syscall(SYS_rt_sigaction, sig, ignored, NULL, sizeof ignored[3]) == 0)
        return 1;
    fprintf(stderr, "inherited_state: ignoring signal %d: %s\n", sig, strerror(errno));
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: inherited_state PROGRAM [ARG...]\n");
        return 2;
    }
    /* make's two, and what nohup, a shell's background job or a daemon
     * leaves ignored. */
    const int ignored[] = {32, 33, SIGINT, SIGQUIT, SIGPIPE, SIGUSR1, SIGXFSZ, 40};
    for (size_t i = 0; i < sizeof ignored / sizeof ignored[0]; ++i)
        if (!ignore(ignored[i]))
            return 2;
    const int blocked[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGCHLD, SIGALRM, SIGWINCH, 35, 64};
    sigset_t mask;
    sigemptyset(&mask);
    for (size_t i = 0; i < sizeof blocked / sizeof blocked[0]; ++i)
        sigaddset(&mask, blocked[i]);
    if (sigprocmask(SIG_BLOCK, &mask, NULL) != 0) {
        perror("inherited_state: sigprocmask");
        return 2;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "inherited_state: %s: %s\n", argv[1], strerror(errno));
    return 2;
}
