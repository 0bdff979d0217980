/* SPDX-License-Identifier: MIT */
/*
 * zolt: run a shell command line in a quiet child process.
 *
 * The library exports four functions with C linkage:
 *
 *   shell_cmd(command)
 *       Runs "/bin/sh -c command" in a child whose standard input, output
 *       and error are "/dev/null" and which ignores SIGHUP, and blocks
 *       until that child has been reaped. The command's output and exit
 *       status are discarded; the function has no result and leaves errno
 *       as it found it. Failures to create the child, to set up its
 *       descriptors and to start the shell are reported once each through
 *       zolt_warn().
 *
 *   zolt_warn(format, ...)
 *       The library's warning reporter. Formats like printf(3), with "%m"
 *       standing for strerror(errno), and writes "prog: text\n" to standard
 *       error in one write(2). A program may define its own zolt_warn() to
 *       receive the library's warnings instead; see zolt_warn(3).
 *
 *   zolt_run(command, options)
 *       Runs the same child for a caller who needs the result: returns the
 *       shell's wait status, or -1 with errno set if no shell ran, the
 *       time limit expired (ETIMEDOUT) or another wait took the shell's
 *       status (ECHILD). Issues no warning. Options: a time
 *       limit that ends the command's whole process group, a new process
 *       group, an empty signal mask, no inherited descriptors above 2, a
 *       working directory, an environment, bytes for its standard input,
 *       and its standard output and error captured into the caller's
 *       buffers, bounded. See zolt_run(3).
 *
 *   zolt_version()
 *       The version of the library the program runs with, as
 *       ZOLT_VERSION_NUMBER gives that of this header: 0xMMmmpp.
 *
 * The header is valid C89, C99 and every C++. C++11 and later callers also
 * get overloads that take a const char * (and nullptr), so string literals
 * need no cast.
 */
#ifndef ZOLT_H
#define ZOLT_H

/* ZOLT_VERSION_MAJOR, _MINOR, _PATCH, _STRING and _NUMBER, written by the
 * build from the project's version. */
#include "zolt_version.h"

#if defined(__GNUC__) || defined(__clang__)
#define ZOLT_EXPORT __attribute__((visibility("default")))
#if defined(__clang__)
#define ZOLT_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
/* gnu_printf knows "%m", so -Wformat accepts it; GCC's -Wpedantic still
 * flags it, as it does in every printf-checked format. */
#define ZOLT_PRINTF_LIKE(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#endif
#else
#define ZOLT_EXPORT
#define ZOLT_PRINTF_LIKE(fmt, args)
#endif

#include <stddef.h> /* size_t, also for C; NOLINT(modernize-deprecated-headers) */

#ifdef __cplusplus
extern "C" {
#endif

ZOLT_EXPORT void zolt_warn(const char *format, ...) ZOLT_PRINTF_LIKE(1, 2);

/*
 * The string is never written to; it is not const only because the
 * historical interface was declared this way. A null pointer is passed on
 * as it is and starts the shell with "-c" and no command.
 */
ZOLT_EXPORT void shell_cmd(char *command);

/* Since 0.2.0 (version node ZOLT_0.2). */
ZOLT_EXPORT unsigned int zolt_version(void);

/* zolt_run's flags. A time limit implies ZOLT_RUN_NEW_GROUP. */
#define ZOLT_RUN_NEW_GROUP 0x1u  /* the shell leads a process group of its own */
#define ZOLT_RUN_CLEAR_MASK 0x2u /* the shell starts with no signal blocked */
#define ZOLT_RUN_CLOSE_FDS 0x4u  /* no descriptor above 2 reaches the shell */

/*
 * Where zolt_run() puts what the command writes to one stream. The caller
 * sets buffer and capacity; the call sets length and written on every
 * return, 0 where no child was made. A command that writes more than
 * capacity bytes keeps its first capacity / 2 and its last
 * capacity - capacity / 2 in buffer: written > length says so, and by how
 * much. buffer may be NULL with capacity 0, to count the bytes only.
 */
/* unsigned long long is C99 and C++11; GCC and clang take it in C89 and
 * C++98 as well, where -pedantic would flag it. */
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlong-long"
#endif
struct zolt_run_output {
    char *buffer;
    size_t capacity;
    size_t length;              /* set by the call: bytes stored in buffer */
    unsigned long long written; /* set by the call: bytes the command wrote */
};
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

/*
 * Options for zolt_run(). Set `size` to sizeof (struct zolt_run_options)
 * and every field you do not use to zero: later versions append fields,
 * and a library told a smaller size treats the missing ones as zero.
 */
struct zolt_run_options {
    size_t size;             /* sizeof (struct zolt_run_options), as the caller was built */
    unsigned int flags;      /* ZOLT_RUN_NEW_GROUP | ZOLT_RUN_CLEAR_MASK | ZOLT_RUN_CLOSE_FDS */
    unsigned int timeout_ms; /* 0: no time limit */
    unsigned int grace_ms;   /* from SIGTERM to SIGKILL; 0: the library's default */
    const char *directory;   /* working directory of the shell, or NULL */
    /* Since 0.4.0. */
    char *const *environment; /* the shell's whole environment; NULL: the caller's */
    const void *input;        /* written to the shell's standard input; NULL: /dev/null */
    size_t input_size;
    struct zolt_run_output *standard_output; /* NULL: /dev/null */
    struct zolt_run_output *standard_error;  /* NULL: /dev/null; the same pointer as
                                                standard_output: one stream, as 2>&1 */
};

/* The grace period zolt_run() uses when grace_ms is 0. */
#define ZOLT_RUN_DEFAULT_GRACE_MS 2000u

/* Since 0.3.0 (version node ZOLT_0.3). `options` may be NULL. */
ZOLT_EXPORT int zolt_run(const char *command, const struct zolt_run_options *options);

#ifdef __cplusplus
} /* extern "C" */
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
/* Const-correct entry points for C++; they call the one exported symbol. */
inline void shell_cmd(const char *command)
{
    shell_cmd(const_cast<char *>(command));
}

/* decltype(nullptr) is std::nullptr_t, without a C++ library header. */
inline void shell_cmd(decltype(nullptr))
{
    shell_cmd(static_cast<char *>(nullptr));
}
#endif

#endif /* ZOLT_H */
