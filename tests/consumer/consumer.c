/* SPDX-License-Identifier: MIT */
/* A C program built against the installed package: runs a command line
 * made of COPIES copies of LINE (one by default), so that a line over the
 * kernel's limit on one argument can be asked for without passing one. */
#include <stdlib.h>
#include <string.h>
#include <zolt.h>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const size_t copies = argc == 3 ? strtoul(argv[2], NULL, 10) : 1;
    const size_t length = strlen(argv[1]);
    char *line = malloc(length * copies + 1);
    if (line == NULL)
        return 2;
    for (size_t i = 0; i < copies; i++)
        memcpy(line + i * length, argv[1], length);
    line[length * copies] = '\0';
    shell_cmd(line);
    free(line);
    return 0;
}
