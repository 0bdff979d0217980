// SPDX-License-Identifier: MIT
// Runs its first argument, then a line over the kernel's argument limit,
// and prints the warnings it received through its own zolt_warn.
#include <zolt.h>

#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" void zolt_warn(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::printf("routed: ");
    std::vprintf(format, args);
    std::printf("\n");
    va_end(args);
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    shell_cmd(argv[1]); // const char *: no cast needed
    const std::string too_long(200000, ':');
    shell_cmd(too_long.c_str());
    return 0;
}
