/* SPDX-License-Identifier: MIT */
/* Runs its argument through the parent's library, which uses zolt. */
#include "helper.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    touch(argv[1]);
    return 0;
}
