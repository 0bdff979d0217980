// SPDX-License-Identifier: MIT
// zolt_run's environment, input and captured output, on each way of making
// the child: the bytes that go in and come back, the peers that hold the
// pipes, SIGPIPE kept from the caller, the options' size, and the pipes'
// system calls failed by real mechanisms.
#include "run_support.h"
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ms = std::chrono::milliseconds;
using zt::file_exists;
using zt::Run;
using zt::run_options;
using zt::RunOnEachPath;

// How late a timed call may return after its limit and grace period on a
// loaded machine, and how soon an untimed one must return once its shell
// has exited while something else still holds the pipes.
constexpr auto late = ms(250);
constexpr auto prompt = ms(1500);

// The files a case's commands leave in the scratch directory, gone before
// the next case of a loop.
void forget_files(const zt::scratch_dir &dir)
{
    for (const char *name : {"pid", "escaped", "late", "ran"})
        (void)unlink(dir.file(name).c_str());
}

// The pid a peer wrote to `path`, once the whole line is there: the file
// shows before the shell's echo has written into it.
pid_t peer_pid(const std::string &path)
{
    for (int i = 0; i < 2500; ++i) {
        const std::string text = zt::read_file(path);
        if (!text.empty() && text.back() == '\n')
            return std::stoi(text);
        std::this_thread::sleep_for(ms(2));
    }
    ::zt::isolated_fail(__FILE__, __LINE__, "no pid from the peer within 5 s");
    return 0;
}

// One stream's destination: a buffer of `capacity` (none for 0) and the
// structure the call fills in, preset so that a field left alone shows.
class capture {
public:
    explicit capture(std::size_t capacity, bool with_buffer = true)
        : bytes_(capacity + 1, '\xa5'), out_{with_buffer ? bytes_.data() : nullptr, capacity,
                                             0xdead, 0xdeadULL}
    {
    }
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;
    zolt_run_output *get() { return &out_; }
    const zolt_run_output &out() const { return out_; }
    std::string text() const { return {bytes_.data(), out_.length}; }
    // The byte after the buffer is never written.
    bool guard_intact() const { return bytes_[out_.capacity] == '\xa5'; }

private:
    std::vector<char> bytes_;
    zolt_run_output out_;
};

template <typename F>
auto timed(F f, std::chrono::steady_clock::duration *took)
{
    const auto start = std::chrono::steady_clock::now();
    auto result = f();
    *took = std::chrono::steady_clock::now() - start;
    return result;
}

std::string errno_text(int error)
{
    return std::strerror(error);
}

// A counter, sixteen bytes a line, cut to n bytes: every stretch of it
// tells where it came from. And a command line that writes the same.
std::string counter(std::size_t n)
{
    std::string text;
    text.reserve(n + 16);
    char line[32];
    for (unsigned long i = 0; text.size() < n; ++i) {
        std::snprintf(line, sizeof line, "%015lu\n", i);
        text += line;
    }
    text.resize(n);
    return text;
}

std::string counter_command(std::size_t n)
{
    return "awk -v n=" + std::to_string(n) +
           " 'BEGIN { for (i = 0; i * 16 < n; i++) printf \"%015d\\n\", i }' | head -c " +
           std::to_string(n);
}

// Bytes of every value, NULs and newlines among them, in no short period.
std::string binary_input(std::size_t n)
{
    std::string bytes(n, '\0');
    unsigned x = 12345;
    for (char &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 23);
    }
    return bytes;
}

// ---- what comes back ----------------------------------------------------

struct capacity_case {
    const char *name;
    std::size_t written;
    std::size_t capacity;
    bool with_buffer;
};

// The first capacity / 2 bytes and the last capacity - capacity / 2.
std::string head_and_tail(const std::string &all, std::size_t capacity)
{
    if (all.size() <= capacity)
        return all;
    const std::size_t head = capacity / 2;
    return all.substr(0, head) + all.substr(all.size() - (capacity - head));
}

TEST_P(RunOnEachPath, KeepsTheHeadAndTheTailOfWhatTheCommandWrites)
{
    const capacity_case cases[] = {
        {"10 MiB into 4 KiB", 10u << 20, 4096, true}, {"10 MiB counted only", 10u << 20, 0, false},
        {"odd capacity", 100000, 4097, true},         {"capacity 1", 1000, 1, true},
        {"fits exactly", 4096, 4096, true},           {"one byte over", 4097, 4096, true},
        {"one byte short", 4095, 4096, true},         {"nothing written", 0, 4096, true},
        {"capacity 0 with a buffer", 5000, 0, true},
    };
    ZT_ISOLATED([&] {
        zt::take_path(path());
        for (const capacity_case &c : cases) {
            capture out(c.capacity, c.with_buffer);
            zolt_run_options o = run_options();
            o.standard_output = out.get();
            const std::string line = counter_command(c.written) + "; exit 4";
            ZT_CHECK_EQ(std::string(c.name) + ": " + std::to_string(zolt_run(line.c_str(), &o)),
                        std::string(c.name) + ": " + std::to_string(4 << 8));
            ZT_CHECK_EQ(std::string(c.name) + ": " + std::to_string(out.out().written),
                        std::string(c.name) + ": " + std::to_string(c.written));
            ZT_CHECK_EQ(out.out().length, std::min(c.written, c.capacity));
            ZT_CHECK(out.guard_intact());
            const std::string expected = head_and_tail(counter(c.written), c.capacity);
            if (out.text() != expected)
                ZT_CHECK_EQ(std::string(c.name) + ": " + out.text().substr(0, 64) + " ... " +
                                out.text().substr(out.text().size() -
                                                  std::min<std::size_t>(64, out.text().size())),
                            std::string(c.name) + ": " + expected.substr(0, 64) + " ... " +
                                expected.substr(expected.size() -
                                                std::min<std::size_t>(64, expected.size())));
        }
        ZT_CHECK(zt::no_children_left());
    });
}

TEST_P(RunOnEachPath, OneStreamForBothKeepsTheOrderAndTwoKeepThemApart)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        const char *line = "i=0; while [ $i -lt 200 ]; do echo out$i; echo err$i >&2; "
                           "i=$((i + 1)); done";
        std::string out_lines, err_lines, both;
        for (int i = 0; i < 200; ++i) {
            out_lines += "out" + std::to_string(i) + "\n";
            err_lines += "err" + std::to_string(i) + "\n";
            both += "out" + std::to_string(i) + "\nerr" + std::to_string(i) + "\n";
        }
        {
            capture one(1 << 16);
            zolt_run_options o = run_options();
            o.standard_output = o.standard_error = one.get();
            ZT_CHECK_EQ(zolt_run(line, &o), 0);
            ZT_CHECK_EQ(one.text(), both);
            ZT_CHECK_EQ(one.out().written, both.size());
        }
        {
            capture out(1 << 16), err(1 << 16);
            zolt_run_options o = run_options();
            o.standard_output = out.get();
            o.standard_error = err.get();
            ZT_CHECK_EQ(zolt_run(line, &o), 0);
            ZT_CHECK_EQ(out.text(), out_lines);
            ZT_CHECK_EQ(err.text(), err_lines);
        }
        {
            // One captured, the other on /dev/null.
            capture err(1 << 16);
            zolt_run_options o = run_options();
            o.standard_error = err.get();
            ZT_CHECK_EQ(zolt_run(line, &o), 0);
            ZT_CHECK_EQ(err.text(), err_lines);
        }
        ZT_CHECK(zt::no_children_left());
    });
}

// More than a pipe holds both ways: a call that wrote all the input before
// it read would never return.
TEST_P(RunOnEachPath, FeedsTheInputWhileItReadsTheOutput)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        const std::string input = binary_input(1u << 20);
        capture out(input.size());
        zolt_run_options o = run_options();
        o.input = input.data();
        o.input_size = input.size();
        o.standard_output = out.get();
        ZT_CHECK_EQ(zolt_run("cat", &o), 0);
        ZT_CHECK_EQ(out.out().written, input.size());
        ZT_CHECK(out.text() == input);
        ZT_CHECK(zt::no_children_left());
    });
}

TEST_P(RunOnEachPath, EmptyInputIsAPipeAtEndOfFile)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        capture out(4096);
        zolt_run_options o = run_options(0, 10000);
        o.input = "";
        o.input_size = 0;
        o.standard_output = out.get();
        std::chrono::steady_clock::duration took{};
        const char *line = "test -p /dev/stdin && echo pipe; cat; echo \"[$?]\"";
        ZT_CHECK_EQ(timed([&] { return zolt_run(line, &o); }, &took), 0);
        ZT_CHECK(took < prompt);
        ZT_CHECK_EQ(out.text(), std::string("pipe\n[0]\n"));
        // No input: /dev/null, not a pipe.
        o.input = nullptr;
        ZT_CHECK_EQ(zolt_run("test -c /dev/stdin && echo device; cat; echo \"[$?]\"", &o), 0);
        ZT_CHECK_EQ(out.text(), std::string("device\n[0]\n"));
        ZT_CHECK(zt::no_children_left());
    });
}

TEST_P(RunOnEachPath, ATimedOutCommandsOutputUpToTheKillIsKept)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        zt::become_subreaper();
        capture out(4096), err(4096);
        zolt_run_options o = run_options(0, 200, 100);
        o.standard_output = out.get();
        o.standard_error = err.get();
        const std::string line = zt::record_shell_pid + "echo before; echo also >&2; sleep 30";
        std::chrono::steady_clock::duration took{};
        errno = 0;
        ZT_CHECK_EQ(timed([&] { return zolt_run(line.c_str(), &o); }, &took), -1);
        ZT_CHECK_EQ(errno_text(errno), errno_text(ETIMEDOUT));
        ZT_CHECK(took < ms(200 + 100) + late);
        ZT_CHECK_EQ(out.text(), std::string("before\n"));
        ZT_CHECK_EQ(out.out().written, 7u);
        ZT_CHECK_EQ(err.text(), std::string("also\n"));
        zt::check_nothing_survives(zt::recorded_shell_pid(dir));
    });
}

// ---- what holds the pipes after the shell -------------------------------

struct peer_case {
    const char *name;
    const char *line; // after the shell's pid is recorded; "$ZT/escaped" gets the peer's pid
    unsigned timeout_ms;
};

// The call returns once the shell is reaped (or at its limit), whoever
// else holds the write ends.
TEST_P(RunOnEachPath, APeerHoldingThePipesDoesNotHoldTheCall)
{
    const peer_case cases[] = {
        {"background job", "sleep 30 & echo $! > \"$ZT/escaped\"; echo started", 0},
        {"setsid escapee", "setsid sh -c 'echo $$ > \"$ZT/escaped\"; exec sleep 30' & echo started",
         0},
        {"background job, limit", "sleep 30 & echo $! > \"$ZT/escaped\"; echo started; wait", 200},
        {"setsid escapee, limit",
         "setsid sh -c 'echo $$ > \"$ZT/escaped\"; exec sleep 30' & echo started; wait", 200},
        // Bytes without end: the call takes what the pipe holds when the
        // shell is reaped, and no more.
        {"setsid escapee writing",
         "setsid sh -c 'echo $$ > \"$ZT/escaped\"; exec yes' & echo started", 0},
        {"setsid escapee writing, limit",
         "setsid sh -c 'echo $$ > \"$ZT/escaped\"; exec yes' & echo started; wait", 200},
    };
    constexpr unsigned grace_ms = 100;
    for (const peer_case &c : cases)
        for (const bool both : {false, true})
            ZT_ISOLATED([&] {
                forget_files(dir);
                zt::take_path(path());
                zt::become_subreaper();
                capture out(4096), err(4096);
                zolt_run_options o = run_options(0, c.timeout_ms, grace_ms);
                o.standard_output = out.get();
                o.standard_error = both ? out.get() : err.get();
                const std::string line = zt::record_shell_pid + c.line;
                std::chrono::steady_clock::duration took{};
                errno = 0;
                const int result = timed([&] { return zolt_run(line.c_str(), &o); }, &took);
                const int error = errno;
                const pid_t shell = zt::recorded_shell_pid(dir);
                ZT_CHECK(zt::wait_for_file(dir.file("escaped"), 5));
                const pid_t escaped = peer_pid(dir.file("escaped"));
                if (c.timeout_ms == 0) {
                    // The escapee lives on; the group's job does only
                    // where there was no limit.
                    ZT_CHECK(kill(escaped, SIGKILL) == 0);
                    ZT_CHECK_EQ(std::string(c.name) + ": " + std::to_string(result),
                                std::string(c.name) + ": 0");
                    ZT_CHECK(took < prompt);
                } else {
                    if (std::string(c.name).starts_with("setsid"))
                        ZT_CHECK(kill(escaped, SIGKILL) == 0);
                    ZT_CHECK_EQ(result, -1);
                    ZT_CHECK_EQ(errno_text(error), errno_text(ETIMEDOUT));
                    ZT_CHECK(took < ms(c.timeout_ms + grace_ms) + late);
                }
                if (std::string(c.name).find("writing") == std::string::npos)
                    ZT_CHECK_EQ(out.text(), std::string("started\n"));
                else
                    ZT_CHECK(out.out().written >= 8);
                zt::check_nothing_survives(shell);
            });
}

// What a peer writes once the call has gone finds no reader: the call's
// end of the pipe went with it, and no copy of it reached the shell.
TEST_P(RunOnEachPath, APeersLaterWriteFindsThePipeClosed)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        zt::become_subreaper();
        capture out(4096);
        zolt_run_options o = run_options();
        o.standard_output = out.get();
        const std::string line =
            zt::record_shell_pid +
            "setsid sh -c 'echo $$ > \"$ZT/escaped\"; trap \"\" PIPE; sleep 0.5; echo late; "
            "echo $? > \"$ZT/late\"; exec sleep 30' & echo started";
        ZT_CHECK_EQ(zolt_run(line.c_str(), &o), 0);
        ZT_CHECK_EQ(out.text(), std::string("started\n"));
        ZT_CHECK(zt::wait_for_file(dir.file("escaped"), 5));
        const bool late_written = zt::wait_for_file(dir.file("late"), 5);
        const pid_t escaped = peer_pid(dir.file("escaped"));
        (void)kill(escaped, SIGKILL);
        ZT_CHECK(late_written);
        ZT_CHECK_EQ(zt::read_file(dir.file("late")), std::string("1\n"));
        zt::check_nothing_survives(zt::recorded_shell_pid(dir));
    });
}

// ---- SIGPIPE ------------------------------------------------------------

// Commands that leave input unread: one that exits at once, and one that
// closes its input and lives on, so that the writes meet a pipe without a
// reader (EPIPE, and the kernel's SIGPIPE to the writing thread).
const char *const input_refusers[] = {"true", "exec <&-; sleep 0.05", "head -c 1 >/dev/null"};

void default_sigpipe()
{
    ZT_CHECK(signal(SIGPIPE, SIG_DFL) != SIG_ERR);
}

bool sigpipe_pending()
{
    sigset_t pending;
    ZT_CHECK(sigpending(&pending) == 0);
    return sigismember(&pending, SIGPIPE) == 1;
}

void feed_the_refusers(int rounds)
{
    const std::string input(1u << 20, 'x');
    for (int i = 0; i < rounds; ++i)
        for (const char *line : input_refusers) {
            zolt_run_options o = run_options();
            o.input = input.data();
            o.input_size = input.size();
            errno = 4321;
            const int status = zolt_run(line, &o);
            ZT_CHECK_EQ(std::string(line) + ": " + std::to_string(status),
                        std::string(line) + ": 0");
            ZT_CHECK_EQ(errno, 4321);
        }
}

TEST_P(RunOnEachPath, InputLeftUnreadRaisesNoSigpipeInTheCaller)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        default_sigpipe();
        zt::unblock({SIGPIPE});
        feed_the_refusers(5);
        ZT_CHECK(!sigpipe_pending());
        // Blocked by the caller, and not pending before: none left pending.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ZT_CHECK(pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0);
        feed_the_refusers(5);
        ZT_CHECK(!sigpipe_pending());
        ZT_CHECK(zt::no_children_left());
    });
}

// The call in one thread, SIGPIPE deliverable at its default in another
// the whole time: a SIGPIPE sent to the process, or the disposition
// changed for a moment, would show there.
TEST_P(RunOnEachPath, InputLeftUnreadRaisesNoSigpipeInAnotherThread)
{
    for (const bool caller_blocks : {false, true})
        ZT_ISOLATED([&] {
            zt::take_path(path());
            default_sigpipe();
            zt::unblock({SIGPIPE});
            std::atomic<bool> done{false}, disposition_changed{false};
            std::thread watcher([&] {
                while (!done.load()) {
                    struct sigaction now {};
                    if (sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL)
                        disposition_changed = true;
                    std::this_thread::yield();
                }
            });
            std::thread caller([&] {
                if (caller_blocks) {
                    sigset_t pipe_only;
                    sigemptyset(&pipe_only);
                    sigaddset(&pipe_only, SIGPIPE);
                    ZT_CHECK(pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0);
                }
                feed_the_refusers(5);
                ZT_CHECK(!sigpipe_pending());
            });
            caller.join();
            done = true;
            watcher.join();
            ZT_CHECK(!disposition_changed.load());
            ZT_CHECK(!sigpipe_pending());
        });
}

// A SIGPIPE the caller had pending (to the thread or to the process) is
// still there, and still the caller's, after calls whose writes met EPIPE.
TEST_P(RunOnEachPath, ASigpipePendingBeforeTheCallStaysPending)
{
    for (const bool to_thread : {true, false})
        ZT_ISOLATED([&] {
            zt::take_path(path());
            default_sigpipe();
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            ZT_CHECK(pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0);
            // Queued with a value of the caller's, which the kernel's own
            // SIGPIPE would not carry.
            const sigval value{to_thread ? 4321 : 1234};
            if (to_thread)
                ZT_CHECK(pthread_sigqueue(pthread_self(), SIGPIPE, value) == 0);
            else
                ZT_CHECK(sigqueue(getpid(), SIGPIPE, value) == 0);
            feed_the_refusers(3);
            ZT_CHECK(sigpipe_pending());
            siginfo_t info{};
            const timespec now{0, 0};
            ZT_CHECK_EQ(sigtimedwait(&pipe_only, &info, &now), SIGPIPE);
            ZT_CHECK_EQ(info.si_code, SI_QUEUE);
            ZT_CHECK_EQ(info.si_value.sival_int, value.sival_int);
            ZT_CHECK(!sigpipe_pending());
        });
}

// ---- the environment ----------------------------------------------------

// The environment the shell sees through env(1), in no order; dash adds
// PWD.
std::set<std::string> env_lines(const std::string &text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("PWD="))
            lines.insert(line);
    return lines;
}

TEST_P(RunOnEachPath, TheShellGetsTheEnvironmentGivenOrTheCallers)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        ZT_CHECK(setenv("ZT_IO_MARK", "caller's", 1) == 0);
        capture out(1 << 16);
        zolt_run_options o = run_options();
        o.standard_output = out.get();
        // NULL: the caller's.
        ZT_CHECK_EQ(zolt_run("echo \"$ZT_IO_MARK\"", &o), 0);
        ZT_CHECK_EQ(out.text(), std::string("caller's\n"));
        // Empty: nothing of the caller's.
        char *const empty[] = {nullptr};
        o.environment = empty;
        ZT_CHECK_EQ(zolt_run("env", &o), 0);
        ZT_CHECK(env_lines(out.text()).empty());
        // Given: exactly those strings, in place of the caller's.
        char given_mark[] = "ZT_IO_MARK=given";
        char odd[] = "ZT_ODD=a=b c";
        char *const given[] = {given_mark, odd, nullptr};
        o.environment = given;
        ZT_CHECK_EQ(zolt_run("env", &o), 0);
        ZT_CHECK(env_lines(out.text()) ==
                 std::set<std::string>({"ZT_IO_MARK=given", "ZT_ODD=a=b c"}));
        ZT_CHECK(zt::no_children_left());
    });
}

// The kernel's limit for the total of the arguments and environment, from
// the stack's limit, set here so that it is known.
std::size_t argument_limit()
{
    rlimit stack{};
    ZT_CHECK(getrlimit(RLIMIT_STACK, &stack) == 0);
    const rlim_t want = 8u << 20;
    stack.rlim_cur =
        stack.rlim_max == RLIM_INFINITY || stack.rlim_max >= want ? want : stack.rlim_max;
    ZT_CHECK(setrlimit(RLIMIT_STACK, &stack) == 0);
    return static_cast<std::size_t>(stack.rlim_cur / 4);
}

// "NAME=xxx..." strings of `each` bytes with their NULs, `count` of them.
std::vector<std::string> big_strings(std::size_t count, std::size_t each)
{
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "V%04zu=", i);
        std::string s = name;
        s.resize(each - 1, static_cast<char>('a' + i % 26));
        strings.push_back(s);
    }
    return strings;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    p.reserve(strings.size() + 1);
    for (std::string &s : strings)
        p.push_back(s.data()); // cppcheck-suppress useStlAlgorithm
    p.push_back(nullptr);
    return p;
}

TEST_P(RunOnEachPath, ALargeEnvironmentPassesAndOnePastTheKernelsLimitRunsNothing)
{
    // cppcheck-suppress useStlAlgorithm
    ZT_ISOLATED([this] {
        zt::take_path(path());
        const std::size_t limit = argument_limit();
        if (limit < (1u << 20) + (256u << 10))
            ZT_SKIP("the stack's hard limit keeps the argument limit under 1.25 MiB");
        const std::string ran = dir.file("ran");
        const std::string marker = "touch '" + ran + "'; ";
        capture out(4096);
        zolt_run_options o = run_options();
        o.standard_output = out.get();
        struct Case {
            const char *name;
            std::vector<std::string> strings;
            int error; // 0: runs
        };
        const std::size_t largest = 128u << 10; // with the NUL, the kernel's MAX_ARG_STRLEN
        std::vector<Case> cases = {
            {"1 MiB in 16 strings", big_strings(16, 64u << 10), 0},
            {"one string of 128 KiB with its NUL", big_strings(1, largest), 0},
            {"one string a byte over", big_strings(1, largest + 1), E2BIG},
            {"the total over the limit", big_strings(limit / (64u << 10) + 2, 64u << 10), E2BIG},
        };
        for (Case &c : cases) {
            std::vector<char *> env = pointers(c.strings);
            o.environment = env.data();
            std::size_t total = 0;
            for (const std::string &s : c.strings)
                total += s.size() + 1;
            const std::string line = marker + "env | grep '^V[0-9]' | wc -lc";
            errno = 0;
            const int result = zolt_run(line.c_str(), &o);
            const int error = errno;
            if (c.error == 0) {
                ZT_CHECK_EQ(std::string(c.name) + ": " + std::to_string(result),
                            std::string(c.name) + ": 0");
                std::istringstream counts(out.text());
                std::size_t lines = 0, bytes = 0;
                counts >> lines >> bytes;
                ZT_CHECK_EQ(lines, c.strings.size());
                ZT_CHECK_EQ(bytes, total);
                ZT_CHECK(file_exists(ran));
                ZT_CHECK(unlink(ran.c_str()) == 0);
            } else {
                ZT_CHECK_EQ(std::string(c.name) + ": " + std::to_string(result) + " " +
                                errno_text(error),
                            std::string(c.name) + ": -1 " + errno_text(c.error));
                ZT_CHECK(!file_exists(ran));
                ZT_CHECK_EQ(out.out().length, 0u);
                ZT_CHECK_EQ(out.out().written, 0ULL);
            }
        }
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- the options' size --------------------------------------------------

// Where each field of the current structure ends.
constexpr std::size_t end_of_directory = offsetof(zolt_run_options, environment);
constexpr std::size_t end_of_environment = offsetof(zolt_run_options, input);
constexpr std::size_t end_of_input = offsetof(zolt_run_options, input_size);
constexpr std::size_t end_of_input_size = offsetof(zolt_run_options, standard_output);
constexpr std::size_t end_of_standard_output = offsetof(zolt_run_options, standard_error);
constexpr std::size_t end_of_standard_error = sizeof(zolt_run_options);

// `size` bytes of `o` at the very end of a readable page, with an
// inaccessible page after it: a read past the size is a crash.
const zolt_run_options *at_the_end_of_a_page(const zolt_run_options &o, std::size_t size)
{
    const long page = sysconf(_SC_PAGESIZE);
    auto *two = static_cast<unsigned char *>(mmap(nullptr, 2 * static_cast<std::size_t>(page),
                                                  PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ZT_CHECK(two != MAP_FAILED);
    ZT_CHECK(mprotect(two + page, static_cast<std::size_t>(page), PROT_NONE) == 0);
    unsigned char *at = two + page - size;
    std::memcpy(at, &o, std::min(size, sizeof o));
    std::memcpy(at, &size, sizeof size);
    return reinterpret_cast<const zolt_run_options *>(at);
}

TEST_P(RunOnEachPath, ReadsNoFurtherThanTheSizeItIsGiven)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        const std::size_t sizes[] = {end_of_directory,       end_of_environment,
                                     end_of_input,           end_of_input_size,
                                     end_of_standard_output, end_of_standard_error};
        char *const env[] = {const_cast<char *>("ZT_SIZED=1"), nullptr};
        for (const unsigned timeout_ms : {0u, 60000u})
            for (const std::size_t size : sizes) {
                capture out(64), err(64);
                zolt_run_options o = run_options(0, timeout_ms);
                o.environment = env;
                o.input = "in";
                o.input_size = 2;
                o.standard_output = out.get();
                o.standard_error = err.get();
                const zolt_run_options *placed = at_the_end_of_a_page(o, size);
                ZT_CHECK_EQ("size " + std::to_string(size) + ": " +
                                std::to_string(zolt_run("exit 3", placed)),
                            "size " + std::to_string(size) + ": " + std::to_string(3 << 8));
                // The fields it was told of are used, the others are not.
                if (size >= end_of_standard_output)
                    ZT_CHECK_EQ(out.out().written, 0ULL);
                else
                    ZT_CHECK_EQ(out.out().written, 0xdeadULL);
            }
        ZT_CHECK(zt::no_children_left());
    });
}

TEST_F(Run, RefusesASizeThatEndsInsideAFieldOrPastAPage)
{
    struct Case {
        std::size_t size;
        int error;
    };
    const Case cases[] = {
        {end_of_directory - 1, EINVAL},
        {end_of_directory + 1, EINVAL},
        {end_of_directory + 4, EINVAL},
        {end_of_environment + 4, EINVAL},
        {end_of_input + 1, EINVAL},
        {end_of_input_size + 7, EINVAL},
        {end_of_standard_output + 2, EINVAL},
        {end_of_standard_error - 1, EINVAL},
        {4097, E2BIG},
        {8192, E2BIG},
        {static_cast<std::size_t>(-1), E2BIG},
    };
    ZT_ISOLATED([&] {
        std::vector<unsigned char> zeros(8192, 0);
        for (const Case &c : cases) {
            zolt_run_options sized = run_options();
            sized.size = c.size;
            std::memcpy(zeros.data(), &sized, sizeof sized);
            errno = 0;
            const int result = zolt_run(("touch '" + dir.file("ran") + "'").c_str(),
                                        reinterpret_cast<const zolt_run_options *>(zeros.data()));
            ZT_CHECK_EQ("size " + std::to_string(c.size) + ": " + std::to_string(result) + " " +
                            errno_text(errno),
                        "size " + std::to_string(c.size) + ": -1 " + errno_text(c.error));
            ZT_CHECK(!file_exists(dir.file("ran")));
        }
        // 4096 with a zero tail is a later version's structure.
        zolt_run_options o = run_options();
        o.size = 4096;
        std::memcpy(zeros.data(), &o, sizeof o);
        const auto *grown = reinterpret_cast<const zolt_run_options *>(zeros.data());
        ZT_CHECK_EQ(zolt_run("exit 2", grown), 2 << 8);
        zeros[4095] = 1;
        errno = 0;
        ZT_CHECK_EQ(zolt_run("exit 2", grown), -1);
        ZT_CHECK_EQ(errno_text(errno), errno_text(EINVAL));
        ZT_CHECK(zt::no_children_left());
    });
}

#if __SIZEOF_POINTER__ == 8
TEST_F(Run, IgnoresThePaddingAfterTheGracePeriod)
{
    constexpr std::size_t padding = offsetof(zolt_run_options, grace_ms) + sizeof(unsigned);
    static_assert(offsetof(zolt_run_options, directory) - padding == 4);
    for (const unsigned timeout_ms : {0u, 60000u}) {
        zolt_run_options o = run_options(0, timeout_ms);
        std::memset(reinterpret_cast<unsigned char *>(&o) + padding, 0xff, 4);
        EXPECT_EQ(zolt_run("exit 6", &o), 6 << 8);
    }
}
#endif

// Pointers that cannot be followed: refused before anything runs, and the
// outputs still told that nothing was written.
TEST_F(Run, RefusesMissingBuffersAndSetsEveryOutput)
{
    struct Case {
        const char *name;
        bool input_missing, out_missing, err_missing, same;
        int error;
        const char *directory; // in the scratch directory
    };
    const Case cases[] = {
        {"input NULL with a size", true, false, false, false, EINVAL, nullptr},
        {"output buffer NULL with a capacity", false, true, false, false, EINVAL, nullptr},
        {"error buffer NULL with a capacity", false, false, true, false, EINVAL, nullptr},
        {"one stream's buffer NULL with a capacity", false, true, false, true, EINVAL, nullptr},
        {"no such directory", false, false, false, false, ENOENT, "missing"},
    };
    ZT_ISOLATED([&] {
        for (const Case &c : cases) {
            capture out(16, !c.out_missing), err(16, !c.err_missing);
            const std::string directory = c.directory != nullptr ? dir.file(c.directory) : "";
            zolt_run_options o =
                run_options(0, 0, 0, c.directory != nullptr ? directory.c_str() : nullptr);
            o.input = c.input_missing ? nullptr : "x";
            o.input_size = 1;
            o.standard_output = out.get();
            o.standard_error = c.same ? out.get() : err.get();
            errno = 0;
            const int result = zolt_run(("touch '" + dir.file("ran") + "'").c_str(), &o);
            ZT_CHECK_EQ(std::string(c.name) + ": " + std::to_string(result) + " " +
                            errno_text(errno),
                        std::string(c.name) + ": -1 " + errno_text(c.error));
            ZT_CHECK(!file_exists(dir.file("ran")));
            ZT_CHECK_EQ(out.out().length, 0u);
            ZT_CHECK_EQ(out.out().written, 0ULL);
            if (!c.same) {
                ZT_CHECK_EQ(err.out().length, 0u);
                ZT_CHECK_EQ(err.out().written, 0ULL);
            }
        }
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- the descriptors ----------------------------------------------------

// The shell's descriptors, each with what it is and its open flags.
struct shell_fd {
    // cppcheck-suppress unusedStructMember ; read through the map
    std::string target;
    // cppcheck-suppress unusedStructMember ; read through the map
    unsigned long flags;
};

std::map<int, shell_fd> shell_fds(const std::string &text)
{
    std::map<int, shell_fd> fds;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        int fd = -1;
        std::string target, label, octal;
        if (words >> fd >> target >> label >> octal && label == "flags:")
            fds[fd] = {target, std::stoul(octal, nullptr, 8)};
    }
    return fds;
}

std::set<int> inheritable_descriptors()
{
    std::set<int> fds;
    for (const int fd : zt::open_descriptors()) {
        const int flags = fcntl(fd, F_GETFD);
        if (fd > 2 && flags != -1 && (flags & FD_CLOEXEC) == 0)
            fds.insert(fd);
    }
    return fds;
}

TEST_P(RunOnEachPath, TheShellGetsBlockingEndsAndNothingElseOfTheCalls)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        // The list is made by ls, a process of its own: a glob or a command
        // substitution in the shell would show the shell's own descriptor
        // for it.
        const char *line = "ls /proc/$$/fd > \"$ZT/fds\"; for n in $(cat \"$ZT/fds\"); do "
                           "echo \"$n $(readlink /proc/$$/fd/$n) "
                           "$(grep '^flags:' /proc/$$/fdinfo/$n)\"; done";
        // And how many descriptors of the caller's, the shell's parent,
        // are on each of the shell's pipes: one, the call's own end.
        const std::string held = std::string(line) +
                                 "; for n in 0 1 2; do t=$(readlink /proc/$$/fd/$n); c=0; "
                                 "for f in /proc/$PPID/fd/*; do "
                                 "[ \"$(readlink $f)\" = \"$t\" ] && c=$((c + 1)); done; "
                                 "echo \"held $n $c\"; done";
        const std::set<int> inherited = inheritable_descriptors();
        const std::string unread(1u << 20, 'x');
        for (const bool same : {false, true}) {
            capture out(1 << 16), err(1 << 16);
            zolt_run_options o = run_options();
            // More input than a pipe holds, which the shell never reads: the
            // call's end stays open while the shell looks.
            o.input = unread.data();
            o.input_size = unread.size();
            o.standard_output = out.get();
            o.standard_error = same ? out.get() : err.get();
            ZT_CHECK_EQ(zolt_run(held.c_str(), &o), 0);
            const std::map<int, shell_fd> fds = shell_fds(out.text());
            const std::string text = out.text();
            ZT_CHECK_EQ(text.substr(text.find("held")),
                        std::string("held 0 1\nheld 1 1\nheld 2 1\n"));
            std::set<int> numbers;
            for (const auto &[fd, what] : fds)
                numbers.insert(fd);
            std::set<int> expected = inherited;
            expected.insert({0, 1, 2});
            ZT_CHECK_EQ(numbers, expected);
            for (const int fd : {0, 1, 2}) {
                ZT_CHECK(fds.at(fd).target.starts_with("pipe:"));
                ZT_CHECK_EQ(fds.at(fd).flags & O_NONBLOCK, 0ul);
            }
            ZT_CHECK_EQ(fds.at(0).flags & O_ACCMODE, static_cast<unsigned long>(O_RDONLY));
            ZT_CHECK_EQ(fds.at(1).flags & O_ACCMODE, static_cast<unsigned long>(O_WRONLY));
            ZT_CHECK(fds.at(0).target != fds.at(1).target);
            ZT_CHECK_EQ(fds.at(1).target == fds.at(2).target, same);
        }
        ZT_CHECK(zt::no_children_left());
    });
}

// ---- the pipes' system calls failed -------------------------------------

// A process group that no process has: pids stay below 2^22.
constexpr pid_t no_group = 0x7fffffff;

// The lowest descriptor free now.
int lowest_free_descriptor()
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ZT_CHECK(fd != -1 && close(fd) == 0);
    return fd;
}

void set_soft_descriptor_limit(rlim_t n)
{
    rlimit limit{};
    ZT_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = n;
    ZT_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
}

TEST_P(RunOnEachPath, APipeThatCannotBeMadeRunsNothing)
{
    ZT_ISOLATED([this] {
        zt::take_path(path());
        rlimit saved{};
        ZT_CHECK(getrlimit(RLIMIT_NOFILE, &saved) == 0);
        const std::vector<int> before = zt::open_descriptors();
        const int lowest = lowest_free_descriptor();
        const std::string ran = dir.file("ran");
        const std::string line = "touch '" + ran + "'; exit 3";
        // No descriptor at all, then room for some of the pipes and not
        // all: each call runs whole or not at all, and leaves none open.
        bool refused_at_the_limit = false;
        for (int room = 0; room <= 8; ++room) {
            capture out(64), err(64);
            zolt_run_options o = run_options();
            o.input = "x";
            o.input_size = 1;
            o.standard_output = out.get();
            o.standard_error = err.get();
            set_soft_descriptor_limit(static_cast<rlim_t>(lowest + room));
            errno = 0;
            const int result = zolt_run(line.c_str(), &o);
            const int error = errno;
            set_soft_descriptor_limit(saved.rlim_cur);
            if (result == -1) {
                ZT_CHECK_EQ(errno_text(error), errno_text(EMFILE));
                ZT_CHECK(!file_exists(ran));
                ZT_CHECK_EQ(out.out().written + err.out().written, 0ULL);
                refused_at_the_limit = refused_at_the_limit || room == 0;
            } else {
                ZT_CHECK_EQ(result, 3 << 8);
                ZT_CHECK(file_exists(ran));
                ZT_CHECK(unlink(ran.c_str()) == 0);
            }
            ZT_CHECK(zt::open_descriptors() == before);
        }
        ZT_CHECK(refused_at_the_limit);
        // Output alone, and input alone, at the limit.
        for (const bool input : {false, true}) {
            capture out(64);
            zolt_run_options o = run_options();
            if (input) {
                o.input = "x";
                o.input_size = 1;
            } else {
                o.standard_output = out.get();
            }
            set_soft_descriptor_limit(static_cast<rlim_t>(lowest));
            errno = 0;
            const int result = zolt_run(line.c_str(), &o);
            const int error = errno;
            set_soft_descriptor_limit(saved.rlim_cur);
            ZT_CHECK_EQ(result, -1);
            ZT_CHECK_EQ(errno_text(error), errno_text(EMFILE));
            ZT_CHECK(!file_exists(ran));
        }
        ZT_CHECK(zt::no_children_left());
    });
}

// The library's ends land at the lowest free descriptors: this many are
// taken first, so that the refusals below aim at the call's ends alone.
// The shell, which gets none of those (close-on-exec), opens its own files
// below them.
constexpr int first_of_the_calls = 16;
constexpr int past_the_calls = 32;

std::vector<int> take_descriptors_below(int end)
{
    std::vector<int> taken;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ZT_CHECK(fd != -1);
        if (fd >= end) {
            ZT_CHECK(close(fd) == 0);
            return taken;
        }
        taken.push_back(fd);
    }
}

struct refused_io {
    const char *name;
    long nr;
    long arg1; // -1: any
    const char *line;
    bool input, output;
    unsigned flags;
};

TEST_P(RunOnEachPath, AFailedReadWriteOrFionreadKillsTheCommand)
{
    const refused_io cases[] = {
        {"read", __NR_read, -1, "echo x; exec sleep 30", false, true, 0},
        {"read, a group", __NR_read, -1, "echo x; sleep 30 & sleep 30 & wait", false, true,
         ZOLT_RUN_NEW_GROUP},
        {"write", __NR_write, -1, "exec sleep 30", true, false, 0},
        {"write, a group", __NR_write, -1, "sleep 30 & sleep 30", true, true, ZOLT_RUN_NEW_GROUP},
        // A job that holds the pipe keeps it open when the shell is
        // reaped: what it holds then is asked for.
        {"FIONREAD", __NR_ioctl, FIONREAD, "sleep 30 & echo x", false, true, ZOLT_RUN_NEW_GROUP},
        {"FIONREAD, input too", __NR_ioctl, FIONREAD, "sleep 30 & cat", true, true,
         ZOLT_RUN_NEW_GROUP},
    };
    for (const refused_io &c : cases)
        ZT_ISOLATED([&] {
            forget_files(dir);
            zt::take_path(path());
            zt::become_subreaper();
            ZT_CHECK(lowest_free_descriptor() < first_of_the_calls);
            const std::vector<int> held = take_descriptors_below(first_of_the_calls);
            if (zt_refuse_call_on_fds(c.nr, EIO, first_of_the_calls, past_the_calls, c.arg1) == 0)
                ZT_SKIP(zt::why_no_seccomp());
            const std::string input(1u << 20, 'x');
            capture out(4096);
            zolt_run_options o = run_options(c.flags);
            if (c.input) {
                o.input = input.data();
                o.input_size = input.size();
            }
            if (c.output)
                o.standard_output = out.get();
            const std::string line = zt::record_shell_pid + c.line;
            std::chrono::steady_clock::duration took{};
            errno = 0;
            const int result = timed([&] { return zolt_run(line.c_str(), &o); }, &took);
            const int error = errno;
            // Later descriptors away from the refusals.
            const std::vector<int> more = take_descriptors_below(past_the_calls);
            ZT_CHECK_EQ(std::string(c.name) + ": " + std::to_string(result) + " " +
                            errno_text(error),
                        std::string(c.name) + ": -1 " + errno_text(EIO));
            ZT_CHECK(took < prompt);
            // A refused write comes first thing, before the shell may have
            // recorded its pid; its orphans come to this subreaper all the
            // same.
            const bool recorded = file_exists(dir.file("pid"));
            std::string left;
            for (const zt::process &p :
                 zt::survivors(recorded ? zt::recorded_shell_pid(dir) : no_group, 3)) {
                (void)kill(p.pid, SIGKILL);
                // Appended piece by piece: GCC 12 at -O3 takes "..." + a
                // temporary string for an overlapping copy (-Wrestrict).
                std::string cmdline = "/proc/";
                cmdline += std::to_string(p.pid);
                cmdline += "/cmdline";
                left += ' ';
                left += std::to_string(p.pid);
                left += ' ';
                left += zt::read_file(cmdline);
            }
            ZT_CHECK_EQ(std::string(c.name) + " left" + left, std::string(c.name) + " left");
            zt::check_nothing_survives(no_group);
            ZT_CHECK(zt::no_children_left());
            (void)held;
            (void)more;
        });
}

// Without ppoll the call looks and reads without waiting: the same bytes,
// the same limit.
TEST_P(RunOnEachPath, ARefusedPpollLeavesTheResultRightAndBounded)
{
    for (const int refusal : {EPERM, ENOSYS, ENOMEM})
        ZT_ISOLATED([&] {
            forget_files(dir);
            zt::take_path(path());
            zt::become_subreaper();
            if (!zt::refuse_call(__NR_ppoll, refusal))
                ZT_SKIP(zt::why_no_seccomp());
            const std::string input = binary_input(1u << 20);
            {
                capture out(input.size());
                zolt_run_options o = run_options();
                o.input = input.data();
                o.input_size = input.size();
                o.standard_output = out.get();
                ZT_CHECK_EQ(zolt_run("cat", &o), 0);
                ZT_CHECK(out.text() == input);
            }
            {
                capture out(4096);
                zolt_run_options o = run_options();
                o.standard_output = out.get();
                ZT_CHECK_EQ(zolt_run(counter_command(2u << 20).c_str(), &o), 0);
                ZT_CHECK_EQ(out.out().written, 2ULL << 20);
                ZT_CHECK(out.text() == head_and_tail(counter(2u << 20), 4096));
            }
            {
                capture out(4096);
                zolt_run_options o = run_options(0, 200, 100);
                o.standard_output = out.get();
                const std::string line = zt::record_shell_pid + "echo before; sleep 30";
                std::chrono::steady_clock::duration took{};
                errno = 0;
                ZT_CHECK_EQ(timed([&] { return zolt_run(line.c_str(), &o); }, &took), -1);
                ZT_CHECK_EQ(errno_text(errno), errno_text(ETIMEDOUT));
                ZT_CHECK(took < ms(200 + 100) + late);
                ZT_CHECK_EQ(out.text(), std::string("before\n"));
                zt::check_nothing_survives(zt::recorded_shell_pid(dir));
            }
            ZT_CHECK(zt::no_children_left());
        });
}

} // namespace
