// SPDX-License-Identifier: MIT
// shell_cmd against a real /bin/sh: what the shell is given, what it
// inherits, how the call waits, and how each failure is reported.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::string_literals;
using zt::file_exists;
using zt::read_file;

class ShellCmd : public ::testing::Test {
protected:
    void SetUp() override { zt::clear_warnings(); }
    zt::scratch_dir dir;
};

// The signal cases run on each way of making the child: the kernel or the
// child itself resets the caller's handlers, or the child is a copy.
class ShellCmdOnEachPath : public ShellCmd,
                           public ::testing::WithParamInterface<zt::creation_path> {
protected:
    zt::creation_path path() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, ShellCmdOnEachPath,
                         ::testing::Values(zt::creation_path::clone3, zt::creation_path::clone,
                                           zt::creation_path::fork),
                         [](const auto &p) { return std::string(zt::path_name(p.param)); });

// ---- what the shell is given ---------------------------------------------

TEST_F(ShellCmd, ShellGetsShMinusCAndTheLineUnchanged)
{
    std::string line = "cat /proc/$$/cmdline > \"$ZT/argv\"";
    shell_cmd(line.data());
    EXPECT_EQ(read_file(dir.file("argv")), "sh\0-c\0"s + line + '\0');
    EXPECT_TRUE(zt::warnings().empty());
}

TEST_F(ShellCmd, ShellAloneInterpretsQuotingPipesRedirectionsAndSeparators)
{
    struct Case {
        const char *line;
        const char *expected;
    };
    const Case cases[] = {
        {"printf '%s\\n' \"a  b\" 'c;d' > \"$ZT/out\"", "a  b\nc;d\n"},
        {"echo one | tr o 0 > \"$ZT/out\"", "0ne\n"},
        {"echo a > \"$ZT/out\"; echo b >> \"$ZT/out\"", "a\nb\n"},
        {"false || echo alt > \"$ZT/out\" && echo and >> \"$ZT/out\"", "alt\nand\n"},
        {"x='$(echo not run)'; echo \"$x\" > \"$ZT/out\"", "$(echo not run)\n"},
        {"echo \"$0\" > \"$ZT/out\"", "sh\n"},
    };
    for (const Case &c : cases) {
        shell_cmd(c.line);
        EXPECT_EQ(read_file(dir.file("out")), c.expected) << c.line;
    }
    EXPECT_TRUE(zt::warnings().empty());
}

TEST_F(ShellCmd, EmptyAndNullCommandsReturnQuietly)
{
    ZT_ISOLATED([] {
        errno = 1234;
        shell_cmd("");
        shell_cmd(nullptr);
        shell_cmd(static_cast<char *>(nullptr));
        ZT_CHECK_EQ(errno, 1234);
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- the child's descriptors and signals -------------------------------

// The shell applies a redirection to itself while the redirected command
// runs, so look at its descriptors from a command substitution instead.
const char look_at_shell_descriptors[] =
    "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$links\" > \"$ZT/links\"";

TEST_F(ShellCmd, StandardStreamsAreTheNullDeviceOpenForReadAndWrite)
{
    shell_cmd(look_at_shell_descriptors);
    shell_cmd("flags=$(grep -h '^flags' /proc/$$/fdinfo/0 /proc/$$/fdinfo/1 /proc/$$/fdinfo/2);"
              "echo \"$flags\" > \"$ZT/flags\"; cat > \"$ZT/stdin\"; echo \"$?\" > \"$ZT/status\"");
    EXPECT_EQ(read_file(dir.file("links")), "/dev/null\n/dev/null\n/dev/null\n");
    std::istringstream flags(read_file(dir.file("flags")));
    std::string key, octal;
    int seen = 0;
    while (flags >> key >> octal) {
        EXPECT_EQ(std::stoi(octal, nullptr, 8) & O_ACCMODE, O_RDWR) << key << octal;
        ++seen;
    }
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(read_file(dir.file("stdin")), ""); // end of file at once
    EXPECT_EQ(read_file(dir.file("status")), "0\n");
}

TEST_F(ShellCmd, OutputOfTheCommandNeverReachesTheCaller)
{
    ZT_ISOLATED([] {
        int out[2];
        ZT_CHECK(pipe(out) == 0);
        ZT_CHECK(dup2(out[1], 1) == 1 && dup2(out[1], 2) == 2);
        close(out[1]);
        shell_cmd("echo to-stdout; echo to-stderr >&2; no-such-command-zolt; ls /nonexistent");
        close(1);
        close(2);
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        ZT_CHECK_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), std::string());
    });
}

TEST_F(ShellCmd, DescriptorsAboveTwoAreInheritedUnlessCloseOnExec)
{
    ZT_ISOLATED([this] {
        const int plain = open("/dev/null", O_RDONLY);
        const int cloexec = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ZT_CHECK(dup2(plain, 40) == 40 && dup2(cloexec, 41) == 41);
        ZT_CHECK(fcntl(41, F_SETFD, FD_CLOEXEC) == 0);
        shell_cmd("for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done > \"$ZT/fds\"");
        std::string fds(1, '\n'); // each number on a line of its own, the first too
        fds += read_file(dir.file("fds"));
        ZT_CHECK(fds.find("\n40\n") != std::string::npos);
        ZT_CHECK(fds.find("\n41\n") == std::string::npos);
    });
}

TEST_F(ShellCmd, CallerWithStandardDescriptorsClosedStillWorksAndGetsNoneBack)
{
    ZT_ISOLATED([this] {
        close(0);
        close(1);
        close(2);
        shell_cmd(look_at_shell_descriptors);
        ZT_CHECK_EQ(read_file(dir.file("links")), std::string("/dev/null\n/dev/null\n/dev/null\n"));
        for (int fd = 0; fd < 3; ++fd)
            ZT_CHECK(fcntl(fd, F_GETFD) == -1 && errno == EBADF);
        ZT_CHECK(zt::warnings().empty());
    });
}

void ignore_handler(int) {}

TEST_P(ShellCmdOnEachPath, SighupIsIgnoredInTheShellAndItsJobsAndTheCallerIsUntouched)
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

        sigset_t mask_before;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
        struct sigaction before[NSIG];
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, nullptr, &before[sig]);

        shell_cmd("cat /proc/$$/status > \"$ZT/shell\";"
                  "sleep 30 & cat /proc/$!/status > \"$ZT/job\"; kill -9 $!");

        // The exact set the shell starts with is checked with the fake
        // shell below, where namespaces allow; here a real shell and a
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
    });
}

TEST_F(ShellCmd, TheShellIsStartedWithExactlyTheseArguments)
{
    struct Case {
        const char *line; // null: no command at all
        std::string argv;
    };
    const Case cases[] = {
        {"echo hi", "sh\0-c\0echo hi\0"s},
        {"", "sh\0-c\0\0"s},
        {" 'quoted'  $X ; ", "sh\0-c\0 'quoted'  $X ; \0"s},
        {nullptr, "sh\0-c\0"s},
    };
    ZT_ISOLATED([&] {
        zt::use_fake_shell();
        for (const Case &c : cases) {
            shell_cmd(c.line);
            ZT_CHECK_EQ(read_file(dir.file("argv")), c.argv);
        }
        ZT_CHECK(zt::warnings().empty());
    });
}

TEST_P(ShellCmdOnEachPath, TheShellStartsWithTheCallersMaskAndIgnoredSignalsPlusSighup)
{
    ZT_ISOLATED([this] {
        zt::use_fake_shell();
        zt::take_path(path());
        signal(SIGUSR1, SIG_IGN);
        signal(SIGTERM, ignore_handler);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGWINCH);
        sigaddset(&blocked, SIGRTMIN + 3);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // What the caller ignores and blocks already: under make, for one,
        // signals 32 and 33 are ignored.
        const std::string own = read_file("/proc/self/status");
        shell_cmd("x");
        const std::string status = read_file(dir.file("status"));
        const auto own_blocked = zt::proc_sigset(own, "SigBlk");
        ZT_CHECK_EQ(zt::proc_sigset(status, "SigBlk"), own_blocked);
        ZT_CHECK_EQ(zt::proc_sigset(status, "SigIgn"),
                    zt::proc_sigset(own, "SigIgn") | zt::sigbit(SIGHUP) | zt::sigbit(SIGUSR1));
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

TEST_P(ShellCmdOnEachPath, NoHandlerOfTheCallerEverRunsInTheChild)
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

TEST_P(ShellCmdOnEachPath, ACaughtSighupRainingOnTheChildNeverEndsIt)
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

// In a page shared with every child.
std::atomic<int> *atfork_runs = nullptr;
void count_atfork()
{
    atfork_runs->fetch_add(1);
}

TEST_F(ShellCmd, TheForkPathRunsNoAtforkHandlers)
{
    // The caller's atfork handlers take its locks and may allocate; a call
    // made where those are held, or from a signal-heavy program, must not
    // run them, and the copy only ever execs.
    if (zt::under_tsan)
        GTEST_SKIP() << "under TSan every child is made by fork(), handlers and all";
    ZT_ISOLATED([this] {
        zt::take_path(zt::creation_path::fork);
        atfork_runs = new (zt::shared_page()) std::atomic<int>(0);
        ZT_CHECK(pthread_atfork(count_atfork, count_atfork, count_atfork) == 0);
        shell_cmd("touch \"$ZT/ran\"");
        ZT_CHECK(file_exists(dir.file("ran")));
        ZT_CHECK_EQ(atfork_runs->load(), 0);
    });
}

// ---- waiting -----------------------------------------------------------

TEST_F(ShellCmd, FailingCommandsLookLikeSuccessAndLeaveErrnoAlone)
{
    for (const char *line : {"exit 3", "kill -9 $$", "no-such-command-zolt", "exec /nonexistent"}) {
        errno = 4321;
        shell_cmd(line);
        EXPECT_EQ(errno, 4321) << line;
    }
    EXPECT_TRUE(zt::warnings().empty());
    EXPECT_TRUE(zt::no_children_left());
}

TEST_F(ShellCmd, BackgroundWorkDoesNotHoldTheCall)
{
    shell_cmd("sleep 30 & echo $! > \"$ZT/job\"");
    const pid_t job = std::stoi(read_file(dir.file("job")));
    // Still running when the call has returned: the call did not wait for it.
    EXPECT_EQ(kill(job, 0), 0);
    kill(job, SIGKILL);
    EXPECT_TRUE(zt::no_children_left()); // the job is the shell's child, not ours
}

// The wait takes our own child only, whether it waits on a pid descriptor
// (clone3) or by id: on the clone and fork paths, and on the clone3 path
// with the descriptor table full, where the child is made without one.
enum class wait_kind { pidfd, clone3_without_pidfd, clone, fork };

class ShellCmdWait : public ShellCmd, public ::testing::WithParamInterface<wait_kind> {
protected:
    // Takes the path, then fills the descriptor table where asked.
    void take_wait_path() const
    {
        take_path_only();
        fill_descriptor_table();
    }

    void take_path_only() const
    {
        switch (GetParam()) {
        case wait_kind::pidfd:
        case wait_kind::clone3_without_pidfd:
            zt::take_path(zt::creation_path::clone3);
            break;
        case wait_kind::clone:
            zt::take_path(zt::creation_path::clone);
            break;
        case wait_kind::fork:
            zt::take_path(zt::creation_path::fork);
            break;
        }
    }

    // Without a pid descriptor, every slot below the descriptor limit is
    // taken, by close-on-exec descriptors: the kernel has none for a pid
    // descriptor, and the child reopens 0 to 2 in slots it frees, while the
    // shell finds the others closed again by the exec.
    void fill_descriptor_table() const
    {
        if (GetParam() == wait_kind::clone3_without_pidfd) {
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ZT_CHECK(null != -1);
            int highest = null;
            while (highest < 15) {
                highest = fcntl(null, F_DUPFD_CLOEXEC, 0); // the lowest free slot
                ZT_CHECK(highest != -1);
            }
            rlimit limit{};
            ZT_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
            saved_limit = limit;
            limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
            ZT_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
            ZT_CHECK(fcntl(null, F_DUPFD, 0) == -1 && errno == EMFILE);
        }
    }

    // UBSan's checks need a descriptor (they probe memory through a pipe).
    void free_descriptor_table() const
    {
        if (GetParam() == wait_kind::clone3_without_pidfd)
            ZT_CHECK(setrlimit(RLIMIT_NOFILE, &saved_limit) == 0);
    }

    mutable rlimit saved_limit{};
};

std::string wait_kind_name(const ::testing::TestParamInfo<wait_kind> &info)
{
    const char *const names[] = {"clone3", "clone3_without_pidfd", "clone", "fork"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Paths, ShellCmdWait,
                         ::testing::Values(wait_kind::pidfd, wait_kind::clone3_without_pidfd,
                                           wait_kind::clone, wait_kind::fork),
                         wait_kind_name);

TEST_P(ShellCmdWait, TheCallersOtherChildrenKeepTheirStatuses)
{
    ZT_ISOLATED([this] {
        take_wait_path();
        const pid_t other = fork();
        ZT_CHECK(other != -1);
        if (other == 0)
            _exit(42);
        // Let it become a zombie before the call starts waiting.
        siginfo_t info{};
        ZT_CHECK(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT) == 0);

        shell_cmd("sleep 0.05; touch \"$ZT/ran\"");
        ZT_CHECK(file_exists(dir.file("ran")));
        ZT_CHECK(zt::warnings().empty());

        int status = 0;
        ZT_CHECK(waitpid(other, &status, 0) == other);
        ZT_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    });
}

TEST_P(ShellCmdWait, ConcurrentCallsEachWaitForTheirOwnChild)
{
    // A short call must not take the long call's child, or the long call
    // would wait until no child is left.
    ZT_ISOLATED([this] {
        // The thread is running before the descriptor table is full: the
        // sanitizers' runtimes need descriptors to start one.
        take_path_only();
        std::atomic<bool> started{false};
        std::atomic<bool> go{false};
        std::thread slow([&] {
            started.store(true);
            while (!go.load())
                std::this_thread::yield();
            shell_cmd("sleep 1; touch \"$ZT/slow\"");
        });
        while (!started.load())
            std::this_thread::yield();
        fill_descriptor_table();
        go.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the slow call first
        for (int i = 0; i < 20; ++i)
            shell_cmd("true");
        shell_cmd("touch \"$ZT/fast\"");
        ZT_CHECK(file_exists(dir.file("fast")));
        ZT_CHECK(!file_exists(dir.file("slow")));
        free_descriptor_table(); // the slow call has its child by now
        slow.join();
        ZT_CHECK(file_exists(dir.file("slow")));
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK(zt::no_children_left());
    });
}

std::atomic<int> alarms{0};
void count_alarm(int)
{
    alarms.fetch_add(1);
}

TEST_F(ShellCmd, AWaitInterruptedBySignalsIsResumed)
{
    ZT_ISOLATED([this] {
        struct sigaction sa = {};
        sa.sa_handler = count_alarm; // no SA_RESTART: waitpid fails with EINTR
        sigaction(SIGALRM, &sa, nullptr);
        itimerval every_10ms{{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &every_10ms, nullptr);
        shell_cmd("sleep 0.3; touch \"$ZT/done\"");
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        // ThreadSanitizer defers handlers of asynchronous signals until the
        // blocking call returns, so there the wait is rarely interrupted.
        if (!zt::under_tsan)
            ZT_CHECK(alarms.load() > 3);
        ZT_CHECK(file_exists(dir.file("done")));
        ZT_CHECK(zt::no_children_left());
    });
}

TEST_F(ShellCmd, IgnoredSigchldEndsTheWaitWhenTheChildIsGone)
{
    ZT_ISOLATED([this] {
        signal(SIGCHLD, SIG_IGN); // the kernel reaps children itself
        shell_cmd("sleep 0.05; touch \"$ZT/done\"");
        ZT_CHECK(file_exists(dir.file("done")));
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK(zt::no_children_left());
    });
}

std::atomic<int> reaped{0};
void reap_all(int)
{
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        reaped.fetch_add(1);
    errno = saved;
}

TEST_F(ShellCmd, AReapingSigchldHandlerDoesNotHangTheCall)
{
    ZT_ISOLATED([this] {
        struct sigaction sa = {};
        sa.sa_handler = reap_all;
        sigaction(SIGCHLD, &sa, nullptr);
        // A second thread takes SIGCHLD, so its handler races our wait; the
        // call returns whichever side reaps the child.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        std::atomic<bool> stop{false};
        std::thread reaper([&] {
            while (!stop.load())
                reap_all(0);
        });
        pthread_sigmask(SIG_BLOCK, &chld, nullptr);
        for (int i = 0; i < 30; ++i)
            shell_cmd("touch \"$ZT/ran\"");
        stop.store(true);
        reaper.join();
        ZT_CHECK(file_exists(dir.file("ran")));
        ZT_CHECK(zt::no_children_left());
    });
}

TEST_P(ShellCmdOnEachPath, CancellingAThreadBlockedInTheCallKillsAndReapsTheShell)
{
    ZT_ISOLATED(
        [this] {
            zt::take_path(path());
            // A first call in a thread that ends: the C library then keeps
            // a thread stack for the next, and the library a child stack.
            std::thread([] { shell_cmd("true"); }).join();
            const std::vector<int> fds = zt::open_descriptors();
            const std::multiset<std::string> maps = zt::mappings();
            pthread_t thread;
            auto body = [](void *) -> void * {
                shell_cmd(
                    "echo $$ > \"$ZT/pid.tmp\"; mv \"$ZT/pid.tmp\" \"$ZT/pid\"; exec sleep 30");
                return nullptr;
            };
            ZT_CHECK(pthread_create(&thread, nullptr, body, nullptr) == 0);
            ZT_CHECK(zt::wait_for_file(dir.file("pid"), 10));
            const pid_t shell = std::stoi(read_file(dir.file("pid")));
            ZT_CHECK(pthread_cancel(thread) == 0);
            void *result = nullptr;
            ZT_CHECK(pthread_join(thread, &result) == 0);
            ZT_CHECK(result == PTHREAD_CANCELED);
            ZT_CHECK(kill(shell, 0) == -1 && errno == ESRCH); // gone, not a zombie
            ZT_CHECK(zt::no_children_left());
            // Neither the pid descriptor nor a shared page is left.
            ZT_CHECK_EQ(zt::open_descriptors(), fds);
            if (!zt::under_sanitizer)
                ZT_CHECK_EQ(zt::mappings(), maps);
        },
        10); // a shell left running would hold the join for 30 s
}

TEST_F(ShellCmd, AWarningTheChildLeftSurvivesACancellation)
{
    // The request is pending before the call starts, so it acts at the
    // call's cancellation point, after the child has failed and ended:
    // with the memory-sharing child, the call resumes only then.
    if (zt::under_tsan)
        GTEST_SKIP() << "under TSan children are made by fork and run on after creation, "
                        "so the pending cancellation kills the child before it fails";
    ZT_ISOLATED([] {
        static const std::string too_long(200000, ':');
        pthread_t thread;
        auto body = [](void *) -> void * {
            pthread_cancel(pthread_self());
            shell_cmd(too_long.c_str());
            return nullptr;
        };
        ZT_CHECK(pthread_create(&thread, nullptr, body, nullptr) == 0);
        void *result = nullptr;
        ZT_CHECK(pthread_join(thread, &result) == 0);
        ZT_CHECK(result == PTHREAD_CANCELED);
        ZT_CHECK_EQ(zt::warnings(),
                    std::vector<std::string>{"execl /bin/sh: Argument list too long"});
        ZT_CHECK(zt::no_children_left());
    });
}

TEST_F(ShellCmd, WorksFromAThreadWithA64KiBStack)
{
    ZT_ISOLATED([this] {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // 64 KiB, or the platform's minimum where that is larger (128 KiB
        // on arm64).
        const std::size_t small =
            std::max(std::size_t{64} * 1024, static_cast<std::size_t>(PTHREAD_STACK_MIN));
        ZT_CHECK(pthread_attr_setstacksize(&attr, small) == 0);
        static std::string too_long(200000, ':');
        pthread_t thread;
        auto body = [](void *) -> void * {
            shell_cmd("touch \"$ZT/ran\"");
            shell_cmd(too_long.c_str());
            return nullptr;
        };
        ZT_CHECK(pthread_create(&thread, &attr, body, nullptr) == 0);
        ZT_CHECK(pthread_join(thread, nullptr) == 0);
        ZT_CHECK(file_exists(dir.file("ran")));
        ZT_CHECK_EQ(zt::warnings(),
                    std::vector<std::string>{"execl /bin/sh: Argument list too long"});
    });
}

} // namespace
