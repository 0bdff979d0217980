/* SPDX-License-Identifier: MIT */
/* Runs calls for strace to look at.
 *
 *   syscall_probe          one call between two markers, after a first
 *                          call that has made the thread's child stack and
 *                          learned what this process supports
 *   syscall_probe cancel   a thread cancelled while its shell runs */
#include "zolt.h"

#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void *call_and_block(void *unused)
{
    (void)unused;
    shell_cmd("exec sleep 30");
    return NULL;
}

static int cancel_a_call(void)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, call_and_block, NULL) != 0)
        return 1;
    const struct timespec pause = {0, 300000000L}; /* 0.3 s: the shell runs by then */
    nanosleep(&pause, NULL);
    void *result = NULL;
    if (pthread_cancel(thread) != 0 || pthread_join(thread, &result) != 0)
        return 1;
    return result == PTHREAD_CANCELED ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "cancel") == 0)
        return cancel_a_call();
    shell_cmd("exit 0");
    /* Markers in the trace, no output: a write to -1 fails with EBADF. */
    if (write(-1, "zolt-begin", 10) != -1)
        return 1;
    shell_cmd("exit 0");
    if (write(-1, "zolt-end", 8) != -1)
        return 1;
    return 0;
}
