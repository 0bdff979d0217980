// SPDX-License-Identifier: MIT
// zolt_version(): the version of the library a program runs with, which
// may be newer than the header it was compiled with (ZOLT_VERSION_NUMBER).
#include "zolt.h"

extern "C" unsigned int zolt_version(void)
{
    return ZOLT_VERSION_NUMBER;
}
