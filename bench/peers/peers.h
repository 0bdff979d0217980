/* SPDX-License-Identifier: MIT */
/*
 * The peers built from other libraries, each only where its development
 * package is installed (bench/CMakeLists.txt defines BENCH_HAVE_<NAME>).
 * Each runs "/bin/sh -c command" with descriptors 0 to 2 on /dev/null,
 * waits for it and returns its wait status or exit code, -1 if it could
 * not run the shell. The *_capture ones take the command's standard output
 * instead, as each library hands it over, and set *bytes to its length.
 */
#include <stddef.h>

#ifndef BENCH_PEERS_H
#define BENCH_PEERS_H

#ifdef __cplusplus
extern "C" {
#endif

int glib_spawn_sync(char *command);
/* The same with G_SPAWN_LEAVE_DESCRIPTORS_OPEN: no closing of the table. */
int glib_spawn_sync_leave_fds(char *command);
int libuv_spawn(char *command);
int boost_system(char *command);
int boost_system_vfork(char *command);
int qt_execute(char *command);
/* Python's subprocess.run in an embedded interpreter. */
int python_subprocess_run(char *command);

int glib_spawn_sync_capture(char *command, size_t *bytes);
int boost_child_capture(char *command, size_t *bytes);
int boost_child_capture_vfork(char *command, size_t *bytes);
int qt_process_capture(char *command, size_t *bytes);
int python_subprocess_capture(char *command, size_t *bytes);

#ifdef __cplusplus
}
#endif

#endif
