/* SPDX-License-Identifier: MIT */
#ifndef ZOLT_PARENT_HELPER_H
#define ZOLT_PARENT_HELPER_H
/* Hands the string to shell_cmd as a command; returns no status. */
void touch(char *path_command);
#endif
