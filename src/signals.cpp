// SPDX-License-Identifier: MIT
#include "signals.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace zolt::internal {

// The C library hides the signals it uses internally (thread cancellation,
// set*id broadcast) from sigprocmask and sigaction. A child that shares
// memory must not run their handlers either, so talk to the kernel
// directly. The kernel's signal set is whole unsigned longs holding one
// bit per signal: 64 signals on most architectures, 128 on MIPS, where
// the C library's _NSIG stops at 128 (signal 128 cannot be reported in a
// wait status) and (_NSIG - 1) bits would be one byte short. Its size is
// not glibc's 1024-bit sigset_t either.
static_assert(kernel_sigset_bytes <= sizeof(sigset_t));

bool block_all_signals(sigset_t *saved)
{
    // Every bit set by hand: sigfillset leaves out the C library's internal
    // signals, and the kernel takes the set as it is (SIGKILL and SIGSTOP
    // are dropped silently). With valid pointers and size only a seccomp
    // filter or a tracer can make it fail, and then nothing has changed.
    sigset_t all;
    memset(&all, 0xff, sizeof all);
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, saved, kernel_sigset_bytes) == 0;
}

ZOLT_CHILD_CODE bool restore_signal_mask(const sigset_t *mask)
{
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, nullptr, kernel_sigset_bytes) == 0)
        return true;
    sigset_t replaced;
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, &replaced, kernel_sigset_bytes) == 0;
}

namespace {

// rt_sigaction's structure as the kernel reads and writes it, where that
// is known and tested: the handler first, then the flags, on some a
// restorer, then the mask; on MIPS the flags come before the handler.
// Only the handler is read, and an all-zero structure is written (SIG_DFL,
// no flags, an empty mask), so the tail is left opaque, larger than any
// of these layouts needs. Elsewhere the layout or the call differs (SPARC
// passes the restorer as an extra argument, Alpha after the set's size),
// and the C library's sigaction does the reset.
#if (defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || defined(__aarch64__) ||   \
    defined(__arm__) || (defined(__riscv) && __riscv_xlen == 64) || defined(__powerpc__) ||        \
    defined(__s390__) || defined(__mips__)
#define ZOLT_RAW_SIGACTION 1
struct kernel_sigaction {
#if defined(__mips__)
    unsigned int flags;
#endif
    void (*handler)(int);
    // Written by the kernel on a query, and zeroes when we set SIG_DFL.
    // cppcheck-suppress unusedStructMember
    unsigned long tail[8];
};

// The caller's disposition of sig as the kernel has it; false if the
// kernel refuses the query.
ZOLT_CHILD_CODE bool query_handler(int sig, void (**handler)(int))
{
    kernel_sigaction old_action;
    if (syscall(SYS_rt_sigaction, sig, nullptr, &old_action, kernel_sigset_bytes) != 0)
        return false;
    *handler = old_action.handler;
    return true;
}

ZOLT_CHILD_CODE void set_default_raw(int sig)
{
    const kernel_sigaction default_action = {};
    // Cannot fail for a signal the query accepted: SIG_DFL is allowed for
    // every signal but SIGKILL and SIGSTOP, which are never passed here.
    (void)syscall(SYS_rt_sigaction, sig, &default_action, nullptr, kernel_sigset_bytes);
}
#endif

// Through the C library: right on every architecture, but blind to the
// signals it keeps for itself, whose handlers it then leaves in place.
ZOLT_CHILD_CODE void reset_with_libc(int sig)
{
    struct sigaction old_action;
    if (sigaction(sig, nullptr, &old_action) != 0)
        return; // EINVAL: one of the C library's own, or not a signal here
    if (old_action.sa_handler == SIG_DFL || old_action.sa_handler == SIG_IGN)
        return;
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    (void)sigaction(sig, &default_action, nullptr);
}

} // namespace

ZOLT_CHILD_CODE void reset_caught_signals()
{
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
#if defined(ZOLT_RAW_SIGACTION)
        void (*handler)(int) = SIG_DFL;
        if (query_handler(sig, &handler)) {
            if (handler != SIG_DFL && handler != SIG_IGN)
                set_default_raw(sig);
            continue;
        }
        // Refused (an emulator with a smaller signal range, say): the
        // C library's call is still right, and nothing is skipped unseen.
#endif
        reset_with_libc(sig);
    }
}

} // namespace zolt::internal
