/* SPDX-License-Identifier: MIT */
/* run_each: runs each argument as a shell command line, one after another.
 *
 *   run_each 'date > now.txt' 'sleep 1'
 *
 * Output and exit statuses are discarded; warnings go to standard error.
 * run_with_limit.c shows the call that gives the status. */
#include <zolt.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        shell_cmd(argv[i]);
    return 0;
}
