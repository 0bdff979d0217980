/* SPDX-License-Identifier: MIT */
/* What a debugger or profiler sees of the clone3 entry, checked with the
 * compiler's own unwinder (the one C++ exceptions use; it reads the same
 * call-frame information as gdb and perf):
 *   - the entry has call-frame information, so a parent stopped in the
 *     system call (it sleeps there until the child execs) unwinds into
 *     its caller;
 *   - in the child, a walk from its open step up ends at the entry, the
 *     child's outermost frame, as a clean end of stack: it neither stops
 *     short of it nor runs on into whatever lies above the child's stack.
 *
 * Linked statically with -Wl,--wrap=open: the library's open of the null
 * device, in the child, comes to __wrap_open, which takes the walk.
 * Prints one line per check and "N passed, N failed"; exits 77 (skipped)
 * where the child is not made by clone3 (no such entry in this build, or
 * a kernel or emulator that refuses the call). */
#define _GNU_SOURCE
#include <zolt.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

/* Hidden in the library, but within a static link still reachable. */
extern long zolt_clone3_raw(void *args, size_t size, int (*entry)(void *), void *arg);

static int warnings;
void zolt_warn(const char *format, ...)
{
    (void)format;
    ++warnings;
}

enum { max_frames = 64 };

/* Filled in by the child, in memory it shares with us. */
static struct {
    int taken;
    int frames;
    int entry_frame; /* 1-based index of the frame in the entry; 0: none */
    int reason;      /* what _Unwind_Backtrace returned */
    _Unwind_Ptr last_ip;
} walk;

/* By address, not by the entry's own unwind information, which is what is
 * checked: the entry is a few instructions long on every architecture. */
static int in_entry(_Unwind_Ptr ip)
{
    const _Unwind_Ptr entry = (_Unwind_Ptr)zolt_clone3_raw;
    return ip > entry && ip - entry <= 64;
}

static _Unwind_Reason_Code count_frame(struct _Unwind_Context *context, void *unused)
{
    (void)unused;
    if (++walk.frames > max_frames)
        return _URC_NORMAL_STOP; /* a runaway walk: garbage above the stack */
    walk.last_ip = _Unwind_GetIP(context);
    if (in_entry(walk.last_ip))
        walk.entry_frame = walk.frames;
    return _URC_NO_REASON;
}

int __real_open(const char *file, int flags, ...);
int __wrap_open(const char *file, int flags, ...)
{
    if (strcmp(file, "/dev/null") == 0 && !walk.taken) {
        walk.taken = 1;
        walk.reason = (int)_Unwind_Backtrace(count_frame, NULL);
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    return __real_open(file, flags, mode);
}

int main(void)
{
    alarm(60);
    /* The first call learns whether memory is really shared; only then
     * does the walk come back through shared memory. */
    shell_cmd("exit 0");
    memset(&walk, 0, sizeof walk);
    shell_cmd("exit 0");
    if (!walk.taken || walk.entry_frame == 0) {
        /* The walk never ran here, or it did not pass through the entry:
         * the child was made by clone or by a copy. */
        printf("skipped: the child is not made by clone3 here\n");
        return 77;
    }
    int passed = 0;
    int failed = 0;
    const struct {
        const char *name;
        int holds;
    } checks[] = {
        {"the entry has call-frame information",
         _Unwind_FindEnclosingFunction((char *)zolt_clone3_raw + 1) == (void *)zolt_clone3_raw},
        /* The unwinder shows the caller of a frame whose return address is
         * undefined as one more frame at address 0, then stops. */
        {"the child's walk ends at the entry, as the end of the stack",
         walk.reason == _URC_END_OF_STACK &&
             (walk.entry_frame == walk.frames ||
              (walk.entry_frame == walk.frames - 1 && walk.last_ip == 0))},
        {"the calls still work", warnings == 0},
    };
    for (size_t i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
        printf("%s: %s\n", checks[i].holds ? "ok" : "FAILED", checks[i].name);
        checks[i].holds ? ++passed : ++failed;
    }
    if (failed != 0)
        printf("  walk: %d frames, entry at %d, reason %d\n", walk.frames, walk.entry_frame,
               walk.reason);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
