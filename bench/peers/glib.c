/* SPDX-License-Identifier: MIT */
/* GLib's g_spawn_sync: standard input on /dev/null by default, output and
   errors sent there by flags, or the output taken as a string. */
#include "peers.h"

#include <glib.h>
#include <string.h>

static int spawn_sync(char *command, GSpawnFlags extra)
{
    gchar *argv[] = {"/bin/sh", "-c", command, NULL};
    gint status = 0;
    GError *error = NULL;
    const GSpawnFlags flags = G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL | extra;
    if (!g_spawn_sync(NULL, argv, NULL, flags, NULL, NULL, NULL, NULL, &status, &error)) {
        g_error_free(error);
        return -1;
    }
    return status;
}

int glib_spawn_sync(char *command)
{
    return spawn_sync(command, 0);
}

int glib_spawn_sync_leave_fds(char *command)
{
    return spawn_sync(command, G_SPAWN_LEAVE_DESCRIPTORS_OPEN);
}

/* The string g_spawn_sync gives is NUL-terminated, its length not told:
   the command's output must hold no NUL byte. */
int glib_spawn_sync_capture(char *command, size_t *bytes)
{
    gchar *argv[] = {"/bin/sh", "-c", command, NULL};
    gchar *output = NULL;
    gint status = 0;
    GError *error = NULL;
    if (!g_spawn_sync(NULL, argv, NULL, G_SPAWN_STDERR_TO_DEV_NULL, NULL, NULL, &output, NULL,
                      &status, &error)) {
        g_error_free(error);
        return -1;
    }
    *bytes = strlen(output);
    g_free(output);
    return status;
}
