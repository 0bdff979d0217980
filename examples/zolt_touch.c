/* SPDX-License-Identifier: MIT */
/* zolt_touch: creates each file named on its command line through the
 * shell, whatever bytes the names hold.
 *
 *   zolt_touch 'a b' "it's" '$(reboot)' '`id`'
 *
 * Each name is quoted into one shell word, so the shell creates exactly
 * that file and runs nothing the name spells. */
#include "shell_quote.h"

#include <stdlib.h>
#include <string.h>
#include <zolt.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        static const char verb[] = "touch -- ";
        const size_t quoted = shell_quote(NULL, 0, argv[i]);
        char *line = malloc(sizeof verb + quoted);
        if (line == NULL)
            return 1;
        memcpy(line, verb, sizeof verb - 1);
        shell_quote(line + sizeof verb - 1, quoted + 1, argv[i]);
        shell_cmd(line);
        free(line);
    }
    return 0;
}
