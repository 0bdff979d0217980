/* SPDX-License-Identifier: MIT */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "seccomp.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) && !defined(__ILP32__)
#define THIS_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define THIS_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define THIS_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEL__)
#define THIS_ARCH AUDIT_ARCH_ARM
#elif defined(__riscv) && __riscv_xlen == 64
#define THIS_ARCH AUDIT_ARCH_RISCV64
#else
#define THIS_ARCH 0
#endif

/* Where the filter loads the low or the high 32 bits of argument n. */
static unsigned arg_word(unsigned n, int high)
{
    size_t at = offsetof(struct seccomp_data, args) + (size_t)8 * n;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    at += high ? 4 : 0;
#else
    at += high ? 0 : 4;
#endif
    return (unsigned)at;
}
#define ARG_LOW(n) arg_word(n, 0)
#define ARG_HIGH(n) arg_word(n, 1)

#define LD_W (BPF_LD | BPF_W | BPF_ABS)
#define JEQ (BPF_JMP | BPF_JEQ | BPF_K)
#define JSET (BPF_JMP | BPF_JSET | BPF_K)
#define JGE (BPF_JMP | BPF_JGE | BPF_K)
#define RET (BPF_RET | BPF_K)
#define ALLOW BPF_STMT(RET, SECCOMP_RET_ALLOW)

static char failure[160];

const char *zt_seccomp_failure(void)
{
    return failure;
}

enum { max_length = 32 };

struct program {
    struct sock_filter code[max_length];
    unsigned short length;
};

static void add(struct program *p, struct sock_filter instruction)
{
    if (p->length < max_length)
        p->code[p->length] = instruction;
    ++p->length;
}

/* Every filter starts so: other architectures' calls pass untouched, and
 * the call's number is loaded for the tests that follow. */
static struct program start(void)
{
    struct program p;
    memset(&p, 0, sizeof p);
    add(&p, (struct sock_filter)BPF_STMT(LD_W, offsetof(struct seccomp_data, arch)));
    add(&p, (struct sock_filter)BPF_JUMP(JEQ, THIS_ARCH, 1, 0));
    add(&p, (struct sock_filter)ALLOW);
    add(&p, (struct sock_filter)BPF_STMT(LD_W, offsetof(struct seccomp_data, nr)));
    return p;
}

/* The filter in place, with `flags`: the system call's result, or -1. */
static int load(struct program *p, unsigned flags)
{
    if (THIS_ARCH == 0) {
        snprintf(failure, sizeof failure,
                 "the tests' seccomp filters know x86_64, i386, aarch64, armel and riscv64 only");
        return -1;
    }
    if (p->length > max_length) {
        snprintf(failure, sizeof failure, "a test's seccomp filter is too long");
        return -1;
    }
    struct sock_fprog prog = {p->length, p->code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        const long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
        if (result >= 0)
            return (int)result;
    }
    snprintf(failure, sizeof failure, "cannot install a seccomp filter here: %s", strerror(errno));
    return -1;
}

static int install(struct program *p)
{
    return load(p, 0) == 0;
}

static unsigned refusal(int error)
{
    return SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA);
}

int zt_refuse_call(long nr, int error, enum zt_when_arg when, unsigned arg)
{
    struct program p = start();
    if (when == zt_any_arg) {
        add(&p, (struct sock_filter)BPF_JUMP(JEQ, (unsigned)nr, 0, 1));
        add(&p, (struct sock_filter)BPF_STMT(RET, refusal(error)));
        add(&p, (struct sock_filter)ALLOW);
        return install(&p);
    }
    const unsigned if_null = when == zt_null_arg ? refusal(error) : SECCOMP_RET_ALLOW;
    const unsigned if_set = when == zt_null_arg ? SECCOMP_RET_ALLOW : refusal(error);
    add(&p, (struct sock_filter)BPF_JUMP(JEQ, (unsigned)nr, 1, 0));
    add(&p, (struct sock_filter)ALLOW);
    add(&p, (struct sock_filter)BPF_STMT(LD_W, ARG_LOW(arg)));
    add(&p, (struct sock_filter)BPF_JUMP(JEQ, 0, 0, 3)); /* nonzero: not null */
    add(&p, (struct sock_filter)BPF_STMT(LD_W, ARG_HIGH(arg)));
    add(&p, (struct sock_filter)BPF_JUMP(JEQ, 0, 0, 1));
    add(&p, (struct sock_filter)BPF_STMT(RET, if_null));
    add(&p, (struct sock_filter)BPF_STMT(RET, if_set));
    return install(&p);
}

int zt_refuse_call_on_fds(long nr, int error, unsigned lo, unsigned hi, long arg1)
{
    /* The jumps count the instructions they skip: `rest` is how many
     * follow the descriptor's checks before the ALLOW. */
    const unsigned char rest = arg1 == -1 ? 0 : 2;
    struct program p = start();
    add(&p, (struct sock_filter)BPF_JUMP(JEQ, (unsigned)nr, 0, (unsigned char)(3 + rest)));
    add(&p, (struct sock_filter)BPF_STMT(LD_W, ARG_LOW(0)));
    add(&p, (struct sock_filter)BPF_JUMP(JGE, lo, 0, (unsigned char)(1 + rest)));
    if (arg1 == -1) {
        add(&p, (struct sock_filter)BPF_JUMP(JGE, hi, 0, 1));
    } else {
        add(&p, (struct sock_filter)BPF_JUMP(JGE, hi, 2, 0));
        add(&p, (struct sock_filter)BPF_STMT(LD_W, ARG_LOW(1)));
        add(&p, (struct sock_filter)BPF_JUMP(JEQ, (unsigned)arg1, 1, 0));
    }
    add(&p, (struct sock_filter)ALLOW);
    add(&p, (struct sock_filter)BPF_STMT(RET, refusal(error)));
    return install(&p);
}

int zt_refuse_process_creation(int error)
{
    const unsigned calls[] = {
        __NR_clone,
        __NR_clone3,
#ifdef __NR_fork
        __NR_fork,
#endif
#ifdef __NR_vfork
        __NR_vfork,
#endif
    };
    const unsigned count = sizeof calls / sizeof calls[0];
    struct program p = start();
    /* On a match, jump to the refusal at the end, past the rest. */
    for (unsigned i = 0; i < count; ++i)
        add(&p, (struct sock_filter)BPF_JUMP(JEQ, calls[i], (unsigned char)(count - i), 0));
    add(&p, (struct sock_filter)ALLOW);
    add(&p, (struct sock_filter)BPF_STMT(RET, refusal(error)));
    return install(&p);
}

int zt_refuse_clone3(void)
{
    return zt_refuse_call(__NR_clone3, ENOSYS, zt_any_arg, 0);
}

int zt_refuse_shared_memory_clone(int clone_error)
{
    struct program p = start();
    add(&p, (struct sock_filter)BPF_JUMP(JEQ, __NR_clone3, 5, 0));
    add(&p, (struct sock_filter)BPF_JUMP(JEQ, __NR_clone, 0, 2));
    /* clone's flags, its first argument on every architecture. Threads
     * share memory too, but never with CLONE_VFORK: refusing only that
     * keeps pthread_create working (glibc falls back from clone3 to clone
     * for it). */
    add(&p, (struct sock_filter)BPF_STMT(LD_W, ARG_LOW(0)));
    add(&p, (struct sock_filter)BPF_JUMP(JSET, CLONE_VFORK, 1, 0));
    add(&p, (struct sock_filter)ALLOW);
    add(&p, (struct sock_filter)BPF_STMT(RET, refusal(clone_error)));
    add(&p, (struct sock_filter)BPF_STMT(RET, refusal(ENOSYS)));
    return install(&p);
}

/* `action` for the calls of `nr` (whose first argument's low word is
 * `arg0`, unless that is -1), loaded with `flags`. */
static int act_on_call(long nr, long arg0, unsigned action, unsigned flags)
{
    struct program p = start();
    if (arg0 == -1) {
        add(&p, (struct sock_filter)BPF_JUMP(JEQ, (unsigned)nr, 0, 1));
    } else {
        add(&p, (struct sock_filter)BPF_JUMP(JEQ, (unsigned)nr, 0, 3));
        add(&p, (struct sock_filter)BPF_STMT(LD_W, ARG_LOW(0)));
        add(&p, (struct sock_filter)BPF_JUMP(JEQ, (unsigned)arg0, 0, 1));
    }
    add(&p, (struct sock_filter)BPF_STMT(RET, action));
    add(&p, (struct sock_filter)ALLOW);
    return load(&p, flags);
}

int zt_kill_on_call(long nr, long arg0)
{
    /* KILL_PROCESS would dump a core, and a dump of a child that shares
     * our memory is a dump of all of it. */
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        snprintf(failure, sizeof failure, "prctl(PR_SET_DUMPABLE): %s", strerror(errno));
        return 0;
    }
    return act_on_call(nr, arg0, SECCOMP_RET_KILL_PROCESS, 0) == 0;
}

int zt_notify_on_call(long nr, long arg0)
{
    return act_on_call(nr, arg0, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
}
