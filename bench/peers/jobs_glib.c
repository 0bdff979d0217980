/* SPDX-License-Identifier: MIT */
/* GLib: g_spawn_async (g_spawn_async_with_pipes for the output) with
   G_SPAWN_DO_NOT_REAP_CHILD, a g_child_watch_add per child, and the
   output's descriptor watched with g_unix_fd_add, in the default main
   context. */
#include "jobs_peers.h"

#include <glib-unix.h>
#include <glib.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Runs total shell commands, at most width at once, by having each finished lane start the next
   job from inside its own callback. The first starts come from glib_jobs; after that on_child_exit
   and on_output both report to one_done, which checks the output and refills the lane. The lanes
   share one batch on the caller's stack, so no callback may outlive glib_jobs, and its loop
   iterates the main context until reaped catches up with started. */
struct batch;

struct lane {
    struct batch *batch;
    int pending; /* the child's exit, and the output's end where there is one */
    size_t got;
    char buffer[64];
};

struct batch {
    char *command; /* a copy: the argument vectors take char * */
    const char *expected;
    int total;
    int started;
    int reaped;
    bool failed;
};

static void start(struct lane *lane);

/* The exit and the end of output come in either order, and only the second one frees the lane.
   With "x\n" expected, got must be 2 before the bytes are compared. After a failure nothing new
   starts, but jobs in flight still drain. */
static void one_done(struct lane *lane)
{
    if (--lane->pending > 0)
        return;
    struct batch *batch = lane->batch;
    ++batch->reaped;
    if (batch->expected != NULL && (lane->got != strlen(batch->expected) ||
                                    memcmp(lane->buffer, batch->expected, lane->got) != 0))
        batch->failed = true;
    if (batch->started < batch->total && !batch->failed)
        start(lane);
}

static void on_child_exit(GPid pid, gint status, gpointer data)
{
    struct lane *lane = data;
    if (status != 0)
        lane->batch->failed = true;
    g_spawn_close_pid(pid);
    one_done(lane);
}

static gboolean on_output(gint fd, GIOCondition condition, gpointer data)
{
    (void)condition;
    struct lane *lane = data;
    const ssize_t got = read(fd, lane->buffer + lane->got, sizeof lane->buffer - lane->got);
    if (got > 0) {
        lane->got += (size_t)got;
        /* A full buffer ends the reading: a read of zero bytes would return 0, just like the end
           of output. */
        if (lane->got < sizeof lane->buffer)
            return G_SOURCE_CONTINUE;
    }
    if (got < 0)
        lane->batch->failed = true;
    (void)close(fd);
    one_done(lane);
    return G_SOURCE_REMOVE;
}

static void start(struct lane *lane)
{
    struct batch *batch = lane->batch;
    gchar *argv[] = {"/bin/sh", "-c", batch->command, NULL};
    GPid pid = 0;
    GError *error = NULL;
    gboolean spawned = FALSE;
    gint output = -1;
    ++batch->started;
    lane->got = 0;
    if (batch->expected == NULL)
        spawned = g_spawn_async(NULL, argv, NULL,
                                G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                    G_SPAWN_STDERR_TO_DEV_NULL,
                                NULL, NULL, &pid, &error);
    else
        spawned = g_spawn_async_with_pipes(NULL, argv, NULL,
                                           G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL,
                                           NULL, NULL, &pid, NULL, &output, NULL, &error);
    if (!spawned) {
        g_error_free(error);
        batch->failed = true;
        /* No callback will come for this job, so it is counted as reaped here; otherwise glib_jobs
           would wait forever. */
        ++batch->reaped;
        return;
    }
    /* Callbacks run only when the context is iterated, so pending can still be raised to 2 after
       the watch is added. */
    lane->pending = 1;
    (void)g_child_watch_add(pid, on_child_exit, lane);
    if (output >= 0) {
        lane->pending = 2;
        (void)g_unix_fd_add(output, G_IO_IN | G_IO_HUP | G_IO_ERR, on_output, lane);
    }
}

int glib_jobs(const char *command, const char *expected, int total, int width)
{
    struct batch batch = {.command = strdup(command), .expected = expected, .total = total};
    struct lane *lanes = calloc((size_t)width, sizeof *lanes);
    if (lanes == NULL || batch.command == NULL)
        abort();
    for (int i = 0; i < width && i < total; ++i) {
        lanes[i].batch = &batch;
        start(&lanes[i]);
    }
    while (batch.reaped < batch.started)
        (void)g_main_context_iteration(NULL, TRUE);
    free(lanes);
    free(batch.command);
    return batch.failed ? -1 : 0;
}
