/* SPDX-License-Identifier: MIT */
/* run_with_limit: runs a shell command line with a time limit and says
 * how it ended.
 *
 *   run_with_limit 5 'make -C /srv/app'
 *   run_with_limit 0.5 'sleep 10 | sleep 10'
 *
 * The limit is in seconds. When it expires, the command's whole process
 * group gets SIGTERM, then SIGKILL a second later, and the program says so.
 * The command gets no descriptor of ours above 2. Exits as a shell would:
 * the command's exit status, 128 + the signal that ended it, 124 when the
 * limit expired, 127 when no shell ran. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <zolt.h>

int main(int argc, char **argv)
{
    char *end = NULL;
    const double seconds = argc == 3 ? strtod(argv[1], &end) : 0;
    if (argc != 3 || end == argv[1] || *end != '\0' || !(seconds > 0) || seconds > 4e6) {
        (void)fputs("usage: run_with_limit SECONDS COMMAND\n", stderr);
        return 2;
    }
    struct zolt_run_options options = {0};
    options.size = sizeof options;
    options.flags = ZOLT_RUN_CLOSE_FDS;
    options.timeout_ms = (unsigned int)(seconds * 1000 + 0.5);
    options.grace_ms = 1000;
    if (options.timeout_ms == 0)
        options.timeout_ms = 1;

    const int status = zolt_run(argv[2], &options);
    if (status == -1 && errno == ETIMEDOUT) {
        printf("timed out after %g s: the command's process group was ended\n", seconds);
        return 124;
    }
    if (status == -1) {
        printf("not run: %s\n", strerror(errno)); // NOLINT(concurrency-mt-unsafe): one thread
        return 127;
    }
    if (WIFSIGNALED(status)) {
        printf("killed by signal %d\n", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    printf("exited with %d\n", WEXITSTATUS(status));
    return WEXITSTATUS(status);
}
