#include "signal_state.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace zolt::detail {

#ifdef __linux__
// The C library hides the signals it uses internally (thread cancellation,
// set*id broadcast) from sigprocmask and sigaction. A child that shares
// memory must not run their handlers either, so talk to the kernel
// directly. The kernel's signal set is (_NSIG - 1) bits, not glibc's
// 1024-bit sigset_t.
constexpr unsigned long kernel_sigset_bytes = (_NSIG - 1) / 8;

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

ZOLT_CHILD_CODE void reset_caught_signals()
{
    // The kernel's struct sigaction begins with the handler on every
    // architecture; the rest differs (restorer, mask size), so read into a
    // buffer that is large enough for all of them and look only at the
    // first word. An all-zero structure means SIG_DFL, no flags, no mask.
    unsigned long old_action[8];
    const unsigned long default_action[8] = {};
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        if (syscall(SYS_rt_sigaction, sig, nullptr, old_action, kernel_sigset_bytes) != 0)
            continue; // EINVAL: not a signal on this kernel
        const auto handler = old_action[0];
        if (handler == reinterpret_cast<unsigned long>(SIG_DFL) ||
            handler == reinterpret_cast<unsigned long>(SIG_IGN))
            continue;
        (void)syscall(SYS_rt_sigaction, sig, default_action, nullptr, kernel_sigset_bytes);
    }
}
#else
bool block_all_signals(sigset_t *saved)
{
    sigset_t all;
    (void)sigfillset(&all);
    const int error = pthread_sigmask(SIG_SETMASK, &all, saved);
    if (error == 0)
        return true;
    errno = error;
    return false;
}

ZOLT_CHILD_CODE bool restore_signal_mask(const sigset_t *mask)
{
    if (pthread_sigmask(SIG_SETMASK, mask, nullptr) == 0)
        return true;
    sigset_t replaced;
    return pthread_sigmask(SIG_SETMASK, mask, &replaced) == 0;
}

ZOLT_CHILD_CODE void reset_caught_signals()
{
    struct sigaction old_action;
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        if (sigaction(sig, nullptr, &old_action) != 0)
            continue;
        if (old_action.sa_handler == SIG_DFL || old_action.sa_handler == SIG_IGN)
            continue;
        (void)sigaction(sig, &default_action, nullptr);
    }
}
#endif

} // namespace zolt::detail
