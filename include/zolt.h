/* SPDX-License-Identifier: MIT */
/*
 * zolt: run a shell command line in a quiet child process.
 *
 * The library exports three functions with C linkage:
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
