/* SPDX-License-Identifier: MIT */
/* libuv's uv_spawn, as a program with an event loop per thread uses it:
   the loop is made on a thread's first call and kept. UV_IGNORE puts
   descriptors 0 to 2 on /dev/null. */
#include "peers.h"

#include <stdlib.h>
#include <uv.h>

struct outcome {
    int status;
};

static void on_process_exit(uv_process_t *process, int64_t exit_status, int term_signal)
{
    struct outcome *outcome = process->data;
    outcome->status = term_signal != 0 ? 128 + term_signal : (int)exit_status;
    uv_close((uv_handle_t *)process, NULL);
}

static uv_loop_t *thread_loop(void)
{
    static _Thread_local uv_loop_t *loop;
    if (loop == NULL) {
        loop = malloc(sizeof *loop);
        if (loop == NULL || uv_loop_init(loop) != 0)
            abort();
    }
    return loop;
}

int libuv_spawn(char *command)
{
    char *args[] = {"/bin/sh", "-c", command, NULL};
    uv_stdio_container_t stdio[3] = {
        {.flags = UV_IGNORE}, {.flags = UV_IGNORE}, {.flags = UV_IGNORE}};
    uv_process_options_t options = {.file = args[0],
                                    .args = args,
                                    .exit_cb = on_process_exit,
                                    .stdio = stdio,
                                    .stdio_count = 3};
    struct outcome outcome = {.status = -1};
    uv_process_t process = {.data = &outcome};
    uv_loop_t *loop = thread_loop();
    if (uv_spawn(loop, &process, &options) != 0) {
        uv_close((uv_handle_t *)&process, NULL);
        (void)uv_run(loop, UV_RUN_DEFAULT);
        return -1;
    }
    (void)uv_run(loop, UV_RUN_DEFAULT);
    return outcome.status;
}
