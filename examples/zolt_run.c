/* SPDX-License-Identifier: MIT */
/* zolt_run: runs each argument as a shell command line, one after another.
 *
 *   zolt_run 'date > now.txt' 'sleep 1'
 *
 * Output and exit statuses are discarded; warnings go to standard error. */
#include <zolt.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        shell_cmd(argv[i]);
    return 0;
}
