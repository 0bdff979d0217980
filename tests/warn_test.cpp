// SPDX-License-Identifier: MIT
// The library's own reporter: the line it writes, errno, atomic lines from
// many writers, and a standard error that is closed or failing.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Points standard error at a new pipe and returns its read end.
int stderr_to_pipe()
{
    int fds[2];
    // Closing the original write end leaves descriptor 2 as this process's only one, so a later
    // close of standard error is enough to give the reader its end of file.
    ZT_CHECK(pipe(fds) == 0);
    ZT_CHECK(dup2(fds[1], STDERR_FILENO) == STDERR_FILENO);
    close(fds[1]);
    return fds[0];
}

// Takes what the pipe holds now. Standard error still has the write end open, so a blocking read
// of the emptied pipe would wait forever; O_NONBLOCK makes it fail with EAGAIN instead. Call it
// only once the writer has returned.
std::string read_available(int fd)
{
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    return zt::read_to_end(fd);
}

TEST(ZoltWarn, WritesProgramNameTextAndNewlineWithErrnoKept)
{
    ZT_ISOLATED([] {
        const int in = stderr_to_pipe();
        errno = ENOENT;
        zolt_warn("open %s: %m (%d)", "x", 7);
        ZT_CHECK_EQ(errno, ENOENT);
        ZT_CHECK_EQ(read_available(in), std::string(program_invocation_short_name) +
                                            ": open x: No such file or directory (7)\n");
    });
}

TEST(ZoltWarn, CutsALongLineButEndsItWithANewline)
{
    ZT_ISOLATED([] {
        const int in = stderr_to_pipe();
        const std::string text(5000, 'y');
        zolt_warn("%s", text.c_str());
        // 1023 bytes in all: the name, the text cut to fit, a newline.
        const std::string prefix = std::string(program_invocation_short_name) + ": ";
        // A 10-byte prefix leaves 1022 - 10 = 1012 letters, and 10 + 1012 + 1 makes 1023.
        ZT_CHECK_EQ(read_available(in), prefix + std::string(1022 - prefix.size(), 'y') + "\n");
    });
}

TEST(ZoltWarn, LinesFromManyThreadsAndProcessesNeverInterleave)
{
    ZT_ISOLATED([] {
        const int in = stderr_to_pipe();
        constexpr int writers = 8;
        constexpr int lines = 200;
        // 900 bytes keep a line below the 1023-byte cut and within PIPE_BUF, up to which a pipe
        // write is atomic.
        const std::string filler(900, 'z');
        // Fork before any thread exists, so the other writer is an
        // ordinary single-threaded process.
        const pid_t other = fork();
        ZT_CHECK(other != -1);
        if (other == 0)
            close(in);
        std::string seen;
        // Reading has to go on while the writers run: 3200 lines of over 900 bytes are far more
        // than a pipe holds by default, so the writers would block. In the child this thread
        // returns at once.
        std::thread reader([&] {
            if (other == 0)
                return;
            seen = zt::read_to_end(in);
        });
        std::vector<std::thread> threads;
        threads.reserve(writers);
        // The first number is 1 in the child and 0 in the parent; with the writer and the line
        // index it makes each line unique.
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&, w] {
                for (int i = 0; i < lines; ++i)
                    zolt_warn("%d %d %d %s", other == 0, w, i, filler.c_str());
            });
        for (auto &t : threads)
            t.join();
        if (other == 0) {
            reader.join();
            _exit(0);
        }
        // End of file needs both write ends gone: the child's goes with its exit, this process's
        // with the close below. Joining the reader before that would hang.
        ZT_CHECK(waitpid(other, nullptr, 0) == other);
        close(STDERR_FILENO);
        reader.join();

        const std::string prefix = std::string(program_invocation_short_name) + ": ";
        std::set<std::string> distinct;
        std::size_t start = 0;
        int count = 0;
        while (start < seen.size()) {
            const std::size_t end = seen.find('\n', start);
            ZT_CHECK(end != std::string::npos);
            const std::string line = seen.substr(start, end - start);
            // Mixed writes would show up as a line that lacks the prefix at its start or the whole
            // filler at its end.
            ZT_CHECK(line.compare(0, prefix.size(), prefix) == 0);
            ZT_CHECK(line.size() > filler.size() &&
                     line.compare(line.size() - filler.size(), filler.size(), filler) == 0);
            distinct.insert(line);
            ++count;
            start = end + 1;
        }
        ZT_CHECK_EQ(count, 2 * writers * lines);
        // Together with the count of 2 * 8 * 200 = 3200, this rules out one line lost and another
        // written twice.
        ZT_CHECK_EQ(distinct.size(), static_cast<std::size_t>(count));
    });
}

// The line the helper program writes when started with `name` as its
// argv[0] and asked to warn `text`.
std::string line_of_program_named(const std::string &name, const std::string &text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        if (dup2(fds[1], STDERR_FILENO) == STDERR_FILENO) {
            char *const argv[] = {const_cast<char *>(name.c_str()),
                                  const_cast<char *>(text.c_str()), nullptr};
            execve(ZT_WARN_NAMED, argv, environ);
        }
        _exit(127);
    }
    close(fds[1]);
    std::string line = child == -1 ? "fork failed" : zt::read_to_end(fds[0]);
    close(fds[0]);
    int status = 0;
    if (child != -1 && (waitpid(child, &status, 0) != child || status != 0))
        line += "[exit status " + std::to_string(status) + "]";
    return line;
}

TEST(ZoltWarn, AProgramNameThatFillsTheLineStillGivesAWellFormedLine)
{
    // The buffer is 1024 bytes, so the line is at most 1023. A name of
    // 1020 bytes leaves its ": " the line's last bytes before the newline;
    // from 1021 on the name with ": " would fill the buffer, and only the
    // text is written.
    constexpr std::size_t longest = 1023;
    std::vector<std::size_t> lengths = {1, 200, 2000, 5000};
    for (std::size_t n = 1015; n <= 1030; ++n)
        lengths.push_back(n);
    for (const std::string &text : {std::string("lost"), std::string(3000, 'y')}) {
        for (const std::size_t length : lengths) {
            const std::string name(length, 'n');
            const std::string line = line_of_program_named(name, text);
            SCOPED_TRACE("a name of " + std::to_string(length) + " bytes, a text of " +
                         std::to_string(text.size()));
            ASSERT_FALSE(line.empty());
            EXPECT_LE(line.size(), longest);
            EXPECT_EQ(line.find('\0'), std::string::npos);
            EXPECT_EQ(line.find('\n'), line.size() - 1); // one line, ended
            std::string whole = name;
            whole.append(": ").append(text);
            const std::string body = line.substr(0, line.size() - 1);
            if (name.size() + 2 < longest)
                EXPECT_EQ(body, whole.substr(0, longest - 1));
            else
                EXPECT_EQ(body, text.substr(0, longest - 1));
        }
    }
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process.
void interrupt(int) {}

TEST(ZoltWarn, AWriteInterruptedBeforeItStartsIsRepeated)
{
    ZT_ISOLATED([] {
        const int in = stderr_to_pipe();
        // Fill the pipe, so that the warning's write blocks until a reader
        // drains it, and interrupt that write with a handler.
        (void)fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK);
        const std::string block(4096, 'f');
        std::size_t filled = 0;
        // Stops when the full pipe refuses a write. The exact byte count matters, since it is the
        // offset at which the warning is looked for below.
        for (ssize_t n; (n = write(STDERR_FILENO, block.data(), block.size())) > 0;)
            filled += static_cast<std::size_t>(n);
        (void)fcntl(STDERR_FILENO, F_SETFL, 0);
        struct sigaction sa = {};
        sa.sa_handler = interrupt; // no SA_RESTART
        sigaction(SIGALRM, &sa, nullptr);
        std::string seen;
        // The reader starts with SIGALRM blocked, so the alarm can only
        // interrupt the warning's write in this thread.
        sigset_t alrm;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
        std::thread drain([&] {
            usleep(300000);
            seen = zt::read_to_end(in);
        });
        pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
        // The alarm comes after 50 ms and the drain starts after 300 ms, so the signal finds the
        // write still blocked on a full pipe.
        ualarm(50000, 0);
        zolt_warn("after the interruption");
        close(STDERR_FILENO);
        drain.join();
        ZT_CHECK_EQ(seen.substr(filled),
                    std::string(program_invocation_short_name) + ": after the interruption\n");
    });
}

struct broken_stderr {
    const char *name;
    void (*make)();
};

const broken_stderr broken[] = {
    {"closed", [] { close(STDERR_FILENO); }},
    {"pipe_without_reader",
     [] {
         close(stderr_to_pipe()); // a write now raises SIGPIPE and fails with EPIPE
     }},
    {"device_full",
     [] {
         // Opening /dev/full succeeds, but each write to it fails with ENOSPC.
         const int full = open("/dev/full", O_WRONLY);
         ZT_CHECK(full != -1 && dup2(full, STDERR_FILENO) == STDERR_FILENO);
     }},
};

void PrintTo(const broken_stderr &b, std::ostream *os)
{
    *os << b.name;
}

class ZoltWarnBroken : public ::testing::TestWithParam<broken_stderr> {};

TEST_P(ZoltWarnBroken, DoesNothingAndKeepsErrnoAndTheSignalState)
{
    const broken_stderr b = GetParam();
    ZT_ISOLATED([b] {
        b.make();
        signal(SIGPIPE, SIG_DFL); // a stray SIGPIPE would end this process
        sigset_t before;
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        errno = EACCES;
        zolt_warn("lost: %m");
        ZT_CHECK_EQ(errno, EACCES);
        sigset_t after;
        sigset_t pending;
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        // A SIGPIPE raised while blocked and never consumed would not end the process, but would
        // still be pending here.
        sigpending(&pending);
        ZT_CHECK_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
        ZT_CHECK_EQ(sigismember(&pending, SIGPIPE), 0);
    });
}

TEST(ZoltWarn, LeavesASigpipeThatWasPendingBeforeTheCall)
{
    ZT_ISOLATED([] {
        close(stderr_to_pipe());
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        // Blocked first, so that raise() leaves the signal pending instead of ending the process.
        // Standard signals do not queue: one raised by the failed write would merge with this one,
        // and consuming it would take the caller's too.
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        raise(SIGPIPE);
        zolt_warn("lost");
        sigset_t pending;
        sigpending(&pending);
        ZT_CHECK_EQ(sigismember(&pending, SIGPIPE), 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Stderr, ZoltWarnBroken, ::testing::ValuesIn(broken),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
