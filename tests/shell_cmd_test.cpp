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

// The cancellation runs on each way of making the child: the kernel or the
// child itself resets the caller's handlers, or the child is a copy.
class ShellCmdOnEachPath : public ShellCmd,
                           public ::testing::WithParamInterface<zt::creation_path> {
protected:
    zt::creation_path path() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, ShellCmdOnEachPath, zt::every_path(), zt::path_param_name);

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

// ---- the child's descriptors -------------------------------------------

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

// In a page shared with every child.
std::atomic<int> *atfork_runs = nullptr;
void count_atfork()
{
    atfork_runs->fetch_add(1);
}

TEST_F(ShellCmd, TheCopyPathRunsNoAtforkHandlers)
{
    // The caller's atfork handlers take its locks and may allocate; a call
    // made where those are held, or from a signal-heavy program, must not
    // run them, and the copy only ever execs.
    if (zt::under_tsan)
        GTEST_SKIP() << "under TSan every child is made by fork(), handlers and all";
    ZT_ISOLATED([this] {
        zt::take_path(zt::creation_path::copy);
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
// (clone3) or by id: on the clone and copy paths, and on the clone3 path
// with the descriptor table full, where the child is made without one.
enum class wait_kind { pidfd, clone3_without_pidfd, clone, copy };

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
        case wait_kind::copy:
            zt::take_path(zt::creation_path::copy);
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

const char *wait_kind_name(wait_kind kind)
{
    const char *const names[] = {"clone3", "clone3_without_pidfd", "clone", "copy"};
    return names[static_cast<int>(kind)];
}

void PrintTo(wait_kind kind, std::ostream *os)
{
    *os << wait_kind_name(kind);
}

INSTANTIATE_TEST_SUITE_P(Paths, ShellCmdWait,
                         ::testing::Values(wait_kind::pidfd, wait_kind::clone3_without_pidfd,
                                           wait_kind::clone, wait_kind::copy),
                         [](const auto &p) { return std::string(wait_kind_name(p.param)); });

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
        zt::unblock({SIGALRM});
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
        zt::unblock({SIGCHLD}); // in the reaper thread, which inherits this mask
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
                // SIGTERM ignored: only SIGKILL ends it.
                shell_cmd(
                    "trap '' TERM; echo $$ > \"$ZT/pid.tmp\"; mv \"$ZT/pid.tmp\" \"$ZT/pid\"; "
                    "exec sleep 30");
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
