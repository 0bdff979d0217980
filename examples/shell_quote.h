/* SPDX-License-Identifier: MIT */
/* shell_quote: makes one word of shell code out of any string.
 *
 * The result is the string in single quotes, in which the shell gives no
 * byte a meaning; a single quote itself ends the quoting, is written as \'
 * and the quoting starts again: it's -> 'it'\''s'. Writes at most size
 * bytes including the final NUL and returns the length the whole result
 * needs, as snprintf does, so a caller can size the buffer first. */
#ifndef SHELL_QUOTE_H
#define SHELL_QUOTE_H

#include <stddef.h> /* NOLINT(modernize-deprecated-headers): C, included from C++ too */

static size_t shell_quote(char *out, size_t size, const char *arg)
{
    size_t n = 0;
#define SHELL_QUOTE_PUT(c) (void)(n + 1 < size ? (out[n] = (c)) : 0, ++n)
    SHELL_QUOTE_PUT('\'');
    for (; *arg != '\0'; ++arg) {
        if (*arg == '\'') {
            SHELL_QUOTE_PUT('\'');
            SHELL_QUOTE_PUT('\\');
            SHELL_QUOTE_PUT('\'');
        }
        SHELL_QUOTE_PUT(*arg);
    }
    SHELL_QUOTE_PUT('\'');
#undef SHELL_QUOTE_PUT
    if (size > 0)
        out[n < size ? n : size - 1] = '\0';
    return n;
}

#endif
