// SPDX-License-Identifier: MIT
// The signals around a call: what the shell starts with, what the child
// has blocked while it sets itself up, and that no handler of the caller
// runs in the child, on each way of making it. Each case reads the state
// the test was started with (make, for one, starts its children with two
// real-time signals ignored) instead of assuming a clean one.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using zt::read_file;

// The kernel, or the child itself, resets the caller's handlers, or the
// child is a copy.
class Signals : public ::testing::TestWithParam<zt::creation_path> {
protected:
    void SetUp() override { zt::clear_warnings(); }
    zt::creation_path path() const { return GetParam(); }
    zt::scratch_dir dir;
};

INSTANTIATE_TEST_SUITE_P(Paths, Signals, zt::every_path(), zt::path_param_name);

void ignore_handler(int) {}

TEST_P(Signals, SighupIsIgnoredInTheShellAndItsJobsAndTheCallerIsUntouched)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        // The caller: SIGUSR1 ignored, SIGUSR2 and SIGTERM handled,
        // SIGWINCH blocked in this thread.
        signal(SIGUSR1, SIG_IGN);
        struct sigaction handled = {};
        handled.sa_handler = ignore_handler;
        sigaction(SIGUSR2, &handled, nullptr);
        sigaction(SIGTERM, &handled, nullptr);
        sigset_t winch;
        sigemptyset(&winch);
        sigaddset(&winch, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &winch, nullptr);

        const std::string kernel_before = zt::read_file("/proc/thread-self/status");
        sigset_t mask_before;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
        struct sigaction before[NSIG];
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, nullptr, &before[sig]);

        shell_cmd("cat /proc/$$/status > \"$ZT/shell\";"
                  "sleep 30 & cat /proc/$!/status > \"$ZT/job\"; kill -9 $!");

        // The exact set the shell starts with is checked with the fake
        // shell, where namespaces allow; here a real shell and a
        // job it starts, which can only have inherited what they show.
        for (const char *name : {"shell", "job"}) {
            const auto ign = zt::proc_sigset(read_file(dir.file(name)), "SigIgn");
            ZT_CHECK(ign & zt::sigbit(SIGHUP));
            ZT_CHECK(ign & zt::sigbit(SIGUSR1));
            ZT_CHECK(!(ign & (zt::sigbit(SIGUSR2) | zt::sigbit(SIGTERM))));
        }

        // The caller's own state is exactly as before.
        sigset_t mask_after;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
        for (int sig = 1; sig < NSIG; ++sig) {
            ZT_CHECK_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig));
            struct sigaction now;
            if (sigaction(sig, nullptr, &now) == 0)
                ZT_CHECK(now.sa_handler == before[sig].sa_handler);
        }
        // The C library's own signals too, as the kernel has them.
        const std::string kernel_after = zt::read_file("/proc/thread-self/status");
        for (const char *field : {"SigBlk", "SigIgn", "SigCgt"})
            ZT_CHECK_EQ(zt::proc_sigset(kernel_after, field),
                        zt::proc_sigset(kernel_before, field));
    });
}

TEST_P(Signals, TheShellStartsWithTheCallersMaskAndIgnoredSignalsPlusSighup)
{
    ZT_ISOLATED([this] {
        zt::use_fake_shell(); // it records the sets it starts with
        zt::take_path(path());
        signal(SIGUSR1, SIG_IGN);
        signal(SIGTERM, ignore_handler);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGWINCH);
        sigaddset(&blocked, SIGRTMIN + 3);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // The caller's sets as the kernel has them: this case's changes on
        // top of whatever the test was started with.
        const auto caller_blocked = zt::thread_sigset("SigBlk");
        const auto caller_ignored = zt::thread_sigset("SigIgn");
        ZT_CHECK(caller_blocked & zt::sigbit(SIGWINCH));
        ZT_CHECK(caller_ignored & zt::sigbit(SIGUSR1));
        ZT_CHECK(!(caller_ignored & zt::sigbit(SIGTERM)));
        shell_cmd("x");
        const std::string status = read_file(dir.file("status"));
        ZT_CHECK_EQ(zt::proc_sigset(status, "SigBlk"), caller_blocked);
        ZT_CHECK_EQ(zt::proc_sigset(status, "SigIgn"), caller_ignored | zt::sigbit(SIGHUP));
    });
}

// Where the child stands as it makes SIGHUP ignored, a call of its signal
// set-up that the caller never makes: a seccomp filter hands it to a thread
// of the caller, which reads the child's mask before letting the call go
// on. Returns the mask at the first such call, once `done` is set.
unsigned long long blocked_at_sighup_set_up(int listener, const std::atomic<bool> &done)
{
    unsigned long long first = 0;
    bool seen = false;
    while (!done.load()) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 10) != 1)
            continue;
        seccomp_notif call;
        std::memset(&call, 0, sizeof call);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
            continue; // ENOENT: the child died meanwhile
        const std::string task = std::to_string(call.pid);
        std::string status = "/proc/" + task;
        status += "/task/" + task + "/status";
        const auto mask = zt::proc_sigset(read_file(status), "SigBlk");
        if (!seen)
            first = mask;
        seen = true;
        seccomp_notif_resp go_on;
        std::memset(&go_on, 0, sizeof go_on);
        go_on.id = call.id;
        go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on);
    }
    return first;
}

// Until it has reset the caller's handlers, the child runs with every
// signal of the kernel's set blocked, the C library's own two (which its
// sigfillset leaves out) included: a handler of the caller run by a child
// that shares its memory would run on the caller's data.
TEST_P(Signals, TheChildSetsItselfUpWithEveryKernelSignalBlocked)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        const int listener = zt_notify_on_call(__NR_rt_sigaction, SIGHUP);
        if (listener < 0)
            ZT_SKIP(zt::why_no_seccomp());
        unsigned long long blocked = 0;
        std::atomic<bool> done{false};
        std::thread supervisor([&] { blocked = blocked_at_sighup_set_up(listener, done); });
        shell_cmd("true");
        done.store(true);
        supervisor.join();
        // The kernel drops SIGKILL and SIGSTOP from every mask.
        const unsigned long long every = ~0ULL & ~(zt::sigbit(SIGKILL) | zt::sigbit(SIGSTOP));
        ZT_CHECK_EQ(blocked, every);
        ZT_CHECK(zt::warnings().empty());
    });
}

std::atomic<pid_t> main_pid{0};
// In a page shared with every child, so that a handler that ran in a copy
// of the process shows too.
std::atomic<int> *handled_in_child = nullptr;
void note_where_handled(int)
{
    if (getpid() != main_pid.load())
        handled_in_child->store(1);
}

// What a child killed by one of `signals` before it became the shell is
// reported as: any step but the start, in which it has signals blocked.
bool is_kill_by_one_of(const std::string &warning, std::initializer_list<int> signals)
{
    const char *const steps[] = {"signal set-up", "open /dev/null", "dup"};
    return std::any_of(signals.begin(), signals.end(), [&](int sig) {
        return std::any_of(std::begin(steps), std::end(steps), [&](const char *step) {
            return warning == "child killed by signal " + std::to_string(sig) + " during " + step;
        });
    });
}

TEST_P(Signals, NoHandlerOfTheCallerEverRunsInTheChild)
{
    // Signals rain on the whole process group, the children included,
    // while calls are made. A child that still shares our memory must
    // never run our handler: it would run on our data with our locks.
    // One signal at a time: a child that has one pending dies of it
    // before a second one of a higher number could show its handler ran.
    ZT_ISOLATED([this] {
        ZT_CHECK(setpgid(0, 0) == 0); // keep the rain inside this case
        zt::take_path(path());
        main_pid.store(getpid());
        handled_in_child = new (zt::shared_page()) std::atomic<int>(0);
        struct sigaction sa = {};
        sa.sa_handler = note_where_handled;
        sa.sa_flags = SA_RESTART;
        const int rained[] = {SIGUSR1, SIGUSR2, SIGRTMIN + 1, SIGRTMAX};
        for (const int sig : rained)
            sigaction(sig, &sa, nullptr);
        zt::unblock({SIGUSR1, SIGUSR2, SIGRTMIN + 1, SIGRTMAX});
        for (const int sig : rained) {
            std::atomic<bool> stop{false};
            // ThreadSanitizer runs handlers only when a blocking call
            // returns, so an unpaced rain starves the calls: pace it and
            // make fewer.
            std::thread rain([&] {
                while (!stop.load()) {
                    kill(0, sig);
                    if (zt::under_tsan)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            const int calls = zt::under_tsan ? 20 : 100;
            for (int i = 0; i < calls && handled_in_child->load() == 0; ++i)
                shell_cmd("true");
            stop.store(true);
            rain.join();
            ZT_CHECK_EQ(handled_in_child->load(), 0);
            // Children that the rain ended before they became the shell
            // died of the default action the caller's handler was reset to.
            for (const std::string &w : zt::warnings())
                ZT_CHECK(is_kill_by_one_of(w, {sig}));
            zt::clear_warnings();
        }
        ZT_CHECK(zt::no_children_left());
    });
}

TEST_P(Signals, ACaughtSighupRainingOnTheChildNeverEndsIt)
{
    // The child ignores SIGHUP before it lets any signal through: a hang-up
    // sent to the caller's process group while calls are made, which the
    // caller itself catches, must not end a single child or command.
    ZT_ISOLATED([this] {
        ZT_CHECK(setpgid(0, 0) == 0);
        zt::take_path(path());
        struct sigaction sa = {};
        sa.sa_handler = ignore_handler;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGHUP, &sa, nullptr);
        zt::unblock({SIGHUP});
        std::atomic<bool> stop{false};
        std::thread rain([&] {
            while (!stop.load()) {
                kill(0, SIGHUP);
                if (zt::under_tsan)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const int calls = zt::under_tsan ? 40 : 200;
        for (int i = 0; i < calls; ++i)
            shell_cmd("echo >> \"$ZT/ran\"");
        stop.store(true);
        rain.join();
        ZT_CHECK_EQ(zt::warnings(), std::vector<std::string>{});
        const std::string ran = read_file(dir.file("ran"));
        ZT_CHECK_EQ(std::count(ran.begin(), ran.end(), '\n'), std::ptrdiff_t{calls});
        ZT_CHECK(zt::no_children_left());
    });
}

} // namespace
