/* SPDX-License-Identifier: MIT */
/* Warns once through the library's own reporter, with its first argument
 * as the text: the tests start it with whatever argv[0] they need, which
 * is where the C library takes the program's short name from. */
#include <zolt.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    zolt_warn("%s", argv[1]);
    return 0;
}
