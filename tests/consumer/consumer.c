/* SPDX-License-Identifier: MIT */
/* A C program built against the installed package through pkg-config. */
#include <zolt.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    shell_cmd(argv[1]);
    return 0;
}
