/* SPDX-License-Identifier: MIT */
/* A loadable module with its own copy of the library, as a plugin that
 * links the static library has. Its one entry point runs a command. */
#include "zolt.h"

__attribute__((visibility("default"))) void plugin_shell_cmd(char *command)
{
    shell_cmd(command);
}
