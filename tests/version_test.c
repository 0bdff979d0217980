/* SPDX-License-Identifier: MIT */
/* The version is the project's in every form a program sees: the header's
 * macros, the string, and what the library it runs with reports. */
#include <stdio.h>
#include <string.h>
#include <zolt.h>

static int failures;

static void expect(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    char from_parts[32];
    (void)snprintf(from_parts, sizeof from_parts, "%d.%d.%d", ZOLT_VERSION_MAJOR,
                   ZOLT_VERSION_MINOR, ZOLT_VERSION_PATCH);
    expect(strcmp(from_parts, ZT_PROJECT_VERSION) == 0,
           "ZOLT_VERSION_MAJOR, _MINOR, _PATCH give the project's version");
    expect(strcmp(ZOLT_VERSION_STRING, ZT_PROJECT_VERSION) == 0,
           "ZOLT_VERSION_STRING is the project's version");
    expect(zolt_version() == ZOLT_VERSION_NUMBER, "zolt_version() returns ZOLT_VERSION_NUMBER");
    expect(zolt_version() ==
               ((ZOLT_VERSION_MAJOR << 16) | (ZOLT_VERSION_MINOR << 8) | ZOLT_VERSION_PATCH),
           "zolt_version() holds one byte each for major, minor and patch");
    printf("version %s: %s\n", ZT_PROJECT_VERSION, failures == 0 ? "ok" : "wrong");
    return failures == 0 ? 0 : 1;
}
