#include "signal_state.h"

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

void block_all_signals(sigset_t *saved)
{
    // Every bit set by hand: sigfillset leaves out the C library's internal
    // signals, and the kernel takes the set as it is.
    sigset_t all;
    memset(&all, 0xff, sizeof all);
    // Cannot fail with valid pointers and size: SIGKILL and SIGSTOP are
    // dropped by the kernel silently.
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, saved, kernel_sigset_bytes);
}

ZOLT_CHILD_CODE void restore_signal_mask(const sigset_t *mask)
{
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, nullptr, kernel_sigset_bytes);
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
void block_all_signals(sigset_t *saved)
{
    sigset_t all;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, saved);
}

ZOLT_CHILD_CODE void restore_signal_mask(const sigset_t *mask)
{
    (void)pthread_sigmask(SIG_SETMASK, mask, nullptr);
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
