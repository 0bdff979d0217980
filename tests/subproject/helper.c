/* SPDX-License-Identifier: MIT */
/* The parent project's own library. */
#include "helper.h"

#include <zolt.h>

void touch(char *path_command)
{
    shell_cmd(path_command);
}
