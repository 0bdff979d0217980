/* SPDX-License-Identifier: MIT */
/* libuv: uv_spawn with an exit callback, the output on a uv_pipe_t made by
   UV_CREATE_PIPE and read with uv_read_start. A lane is free again once
   libuv has closed every handle it had. */
#include "jobs_peers.h"

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

/* Keeps up to width shell commands running on a private libuv loop, each lane starting its next
   job once its handles are closed. libuv_jobs fills the lanes and uv_run drives the rest: the exit
   and read callbacks only request closes, and on_closed counts them, checks the output and calls
   start again. The loop runs dry when no lane restarts, which happens once total jobs have started
   or one has failed. */
struct batch;

struct lane {
    uv_process_t process;
    uv_pipe_t output;
    struct batch *batch;
    int open_handles;
    size_t got;
    char buffer[64];
};

struct batch {
    uv_loop_t loop;
    char *command; /* a copy: the argument vectors take char * */
    const char *expected;
    int total;
    int started;
    bool failed;
};

static void start(struct lane *lane);

/* The lane's handles are embedded in it and still belong to libuv until this callback, so start
   may initialise them again only when the count reaches 0. A captured job counts down from 2, a
   quiet one from 1. */
static void on_closed(uv_handle_t *handle)
{
    struct lane *lane = handle->data;
    if (--lane->open_handles > 0)
        return;
    struct batch *batch = lane->batch;
    if (batch->expected != NULL && (lane->got != strlen(batch->expected) ||
                                    memcmp(lane->buffer, batch->expected, lane->got) != 0))
        batch->failed = true;
    if (batch->started < batch->total && !batch->failed)
        start(lane);
}

static void on_process_exit(uv_process_t *process, int64_t exit_status, int term_signal)
{
    struct lane *lane = process->data;
    if (exit_status != 0 || term_signal != 0)
        lane->batch->failed = true;
    uv_close((uv_handle_t *)process, on_closed);
}

static void on_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf)
{
    (void)suggested;
    struct lane *lane = handle->data;
    *buf = uv_buf_init(lane->buffer + lane->got, (unsigned int)(sizeof lane->buffer - lane->got));
}

static void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    (void)buf;
    struct lane *lane = stream->data;
    /* Falls through once the 64 bytes are full, since on_alloc would then have no room to offer.
       nread is positive there, not UV_EOF, so such a job is marked failed. */
    if (nread > 0) {
        lane->got += (size_t)nread;
        if (lane->got < sizeof lane->buffer)
            return;
    }
    /* Zero means nothing to read for now, not the end of output, so the pipe stays open. */
    if (nread == 0)
        return;
    if (nread != UV_EOF)
        lane->batch->failed = true;
    uv_close((uv_handle_t *)stream, on_closed);
}

static void start(struct lane *lane)
{
    struct batch *batch = lane->batch;
    char *args[] = {"/bin/sh", "-c", batch->command, NULL};
    uv_stdio_container_t stdio[3] = {
        {.flags = UV_IGNORE}, {.flags = UV_IGNORE}, {.flags = UV_IGNORE}};
    lane->got = 0;
    lane->open_handles = 1;
    if (batch->expected != NULL) {
        if (uv_pipe_init(&batch->loop, &lane->output, 0) != 0)
            abort();
        lane->output.data = lane;
        /* The flags are seen from the child's side: it writes to the pipe and this process reads. */
        stdio[1].flags = UV_CREATE_PIPE | UV_WRITABLE_PIPE;
        stdio[1].data.stream = (uv_stream_t *)&lane->output;
        lane->open_handles = 2;
    }
    uv_process_options_t options = {.file = args[0],
                                    .args = args,
                                    .exit_cb = on_process_exit,
                                    .stdio = stdio,
                                    .stdio_count = 3};
    lane->process.data = lane;
    ++batch->started;
    if (uv_spawn(&batch->loop, &lane->process, &options) != 0) {
        batch->failed = true;
        /* A failed uv_spawn has still initialised the process handle, so it is closed like any
           other. Both closes are needed for open_handles to reach 0. */
        uv_close((uv_handle_t *)&lane->process, on_closed);
        if (batch->expected != NULL)
            uv_close((uv_handle_t *)&lane->output, on_closed);
        return;
    }
    if (batch->expected != NULL &&
        uv_read_start((uv_stream_t *)&lane->output, on_alloc, on_read) != 0) {
        batch->failed = true;
        /* Only the pipe is closed here; the child is running, and on_process_exit closes its
           handle later. */
        uv_close((uv_handle_t *)&lane->output, on_closed);
    }
}

int libuv_jobs(const char *command, const char *expected, int total, int width)
{
    struct batch batch = {.command = strdup(command), .expected = expected, .total = total};
    struct lane *lanes = calloc((size_t)width, sizeof *lanes);
    if (lanes == NULL || batch.command == NULL || uv_loop_init(&batch.loop) != 0)
        abort();
    for (int i = 0; i < width && i < total; ++i) {
        lanes[i].batch = &batch;
        start(&lanes[i]);
    }
    (void)uv_run(&batch.loop, UV_RUN_DEFAULT);
    /* Gives an error if a handle is still open, which turns the batch into a failure. It comes
       before the lanes are freed because they hold the handles' memory. */
    const int closed = uv_loop_close(&batch.loop);
    free(lanes);
    free(batch.command);
    return batch.failed || closed != 0 ? -1 : 0;
}
