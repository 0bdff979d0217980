/* SPDX-License-Identifier: MIT */
/*
 * The other libraries' ways of keeping many commands running from one
 * thread's event loop, each built only where its development package is
 * installed (bench/CMakeLists.txt defines BENCH_HAVE_<NAME>). Each runs
 * `total` jobs of "/bin/sh -c command", at most `width` of them at once,
 * starting the next one as soon as one has been reaped, and returns once
 * every one has been reaped: 0, or -1 if one could not start or did not
 * exit with 0. Standard input and error are on /dev/null; standard output
 * too, or, with `expected`, on a pipe read to its end, which must have
 * given exactly `expected`.
 */
#ifndef BENCH_JOBS_PEERS_H
#define BENCH_JOBS_PEERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* uv_spawn, an exit callback per uv_process_t, uv_read_start on a uv_pipe_t. */
int libuv_jobs(const char *command, const char *expected, int total, int width);
/* g_spawn_async(_with_pipes) with G_SPAWN_DO_NOT_REAP_CHILD, g_child_watch_add,
   g_unix_fd_add on the output, in the default main context. */
int glib_jobs(const char *command, const char *expected, int total, int width);
/* asyncio.create_subprocess_shell, `width` tasks awaiting one process after
   another, in an interpreter embedded once; asyncio.run per call. */
int python_jobs(const char *command, const char *expected, int total, int width);

#ifdef __cplusplus
}
#endif

#endif
