// The stack a memory-sharing child runs on: made once per thread, freed
// when the thread exits, used only in part, and guarded, so that a child
// that overruns it dies instead of writing into the caller's memory.
//
// This program defines open() itself. The library's call in the child
// binds to it, as to any interposer (LD_PRELOAD, an audit module), and it
// uses as much stack as `open_stack_bytes` asks before it opens.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

volatile std::size_t open_stack_bytes = 0;

#if defined(__GNUC__) || defined(__clang__)
#define ZT_PLAIN_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))
#else
#define ZT_PLAIN_CODE
#endif

// Touches `bytes` of stack from the top down, as a function with a large
// frame does as it fills it.
ZT_PLAIN_CODE void use_stack(std::size_t bytes)
{
    auto *frame = static_cast<volatile char *>(__builtin_alloca(bytes));
    for (std::size_t i = bytes; i > 0; i -= 64)
        frame[i - 1] = 1;
}

} // namespace

extern "C" ZT_PLAIN_CODE int open(const char *path, int flags, ...)
{
    unsigned mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, unsigned);
        va_end(args);
    }
    const std::size_t bytes = open_stack_bytes;
    if (bytes != 0 && std::strcmp(path, "/dev/null") == 0)
        use_stack(bytes);
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

struct span {
    std::uintptr_t low = 0, high = 0;
    std::size_t size() const { return high - low; }
};

// The mappings of /proc/self/maps as address ranges with their rights.
std::vector<std::pair<span, std::string>> mappings()
{
    std::vector<std::pair<span, std::string>> list;
    std::istringstream in(zt::read_file("/proc/self/maps"));
    for (std::string line; std::getline(in, line);) {
        span s;
        char rights[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &s.low, &s.high, rights) == 3)
            list.emplace_back(s, rights);
    }
    return list;
}

bool contains(const std::vector<std::pair<span, std::string>> &list, const span &s)
{
    for (const auto &[m, rights] : list)
        if (m.low <= s.low && s.high <= m.high)
            return true;
    return false;
}

struct child_stack_layout {
    span guard; // inaccessible
    span stack; // the 64 KiB the child runs on
};

constexpr std::size_t stack_bytes = std::size_t{64} * 1024;
constexpr std::size_t guard_bytes = std::size_t{1024} * 1024;

// Makes the calling thread's child stack with a first call, and finds it
// as what that call mapped: an inaccessible gap with the stack on top.
child_stack_layout first_call_in_this_thread()
{
    const auto before = mappings();
    shell_cmd("true");
    const auto after = mappings();
    for (const auto &[m, rights] : after) {
        if (rights != "---p" || m.size() != guard_bytes || contains(before, m))
            continue;
        const span stack{m.high, m.high + stack_bytes};
        for (const auto &[n, n_rights] : after)
            if (n_rights == "rw-p" && n.low <= stack.low && stack.high <= n.high)
                return {m, stack};
    }
    zt::isolated_fail(__FILE__, __LINE__, "the first call mapped no guarded stack");
}

// How deep the child went: the stack starts zeroed and the child writes
// it from the top down.
std::size_t deepest_use(const span &stack)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address read from /proc/self/maps
    const auto *bytes = reinterpret_cast<const unsigned char *>(stack.low);
    std::size_t i = 0;
    while (i < stack.size() && bytes[i] == 0)
        ++i;
    return stack.size() - i;
}

void skip_unless_memory_is_shared()
{
    if (zt::under_tsan)
        ZT_SKIP("under TSan every child is a fork on a stack of its own");
}

TEST(ChildStack, IsMadeOnceForEachThreadAndFreedWhenItExits)
{
    ZT_ISOLATED([] {
        skip_unless_memory_is_shared();
        child_stack_layout layout;
        std::vector<std::pair<span, std::string>> after_more_calls;
        auto body = [&] {
            layout = first_call_in_this_thread();
            for (int i = 0; i < 10; ++i)
                shell_cmd("true");
            after_more_calls = mappings();
        };
        pthread_t thread;
        auto run = [](void *arg) -> void * {
            (*static_cast<decltype(body) *>(arg))();
            return nullptr;
        };
        ZT_CHECK(pthread_create(&thread, nullptr, run, &body) == 0);
        ZT_CHECK(pthread_join(thread, nullptr) == 0);
        ZT_CHECK(contains(after_more_calls, layout.guard) &&
                 contains(after_more_calls, layout.stack));
        const auto after_exit = mappings();
        ZT_CHECK(!contains(after_exit, layout.guard));
        ZT_CHECK(!contains(after_exit, layout.stack));
    });
}

// On both memory-sharing paths, through every step and failure, the child
// stays well inside its stack: the documented margin is four times.
class ChildStackUse : public ::testing::TestWithParam<zt::creation_path> {};

TEST_P(ChildStackUse, IsAQuarterOfTheStackAtMost)
{
    const zt::creation_path path = GetParam();
    ZT_ISOLATED([path] {
        skip_unless_memory_is_shared();
        zt::take_path(path);
        const child_stack_layout layout = first_call_in_this_thread();
        const std::string too_long(200000, ':');
        shell_cmd(too_long.data());
        rlimit old{};
        ZT_CHECK(getrlimit(RLIMIT_NOFILE, &old) == 0);
        for (const rlim_t n : {rlim_t{0}, rlim_t{1}}) {
            const rlimit low{n, old.rlim_max};
            ZT_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
            shell_cmd("true");
            ZT_CHECK(setrlimit(RLIMIT_NOFILE, &old) == 0);
        }
        const std::size_t used = deepest_use(layout.stack);
        std::printf("the child used %zu bytes of its %zu-byte stack (%s)\n", used, stack_bytes,
                    zt::path_name(path));
        std::fflush(stdout);
        ZT_CHECK(used > 0);
        ZT_CHECK(used <= stack_bytes / 4);
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, ChildStackUse,
                         ::testing::Values(zt::creation_path::clone3, zt::creation_path::clone),
                         [](const auto &p) { return std::string(zt::path_name(p.param)); });

struct overrun_case {
    const char *name;
    std::size_t open_uses;
    bool fits;
};

void PrintTo(const overrun_case &c, std::ostream *os)
{
    *os << c.name;
}

class ChildStackOverrun
    : public ::testing::TestWithParam<std::tuple<zt::creation_path, overrun_case>> {};

TEST_P(ChildStackOverrun, KillsTheChildAndSparesTheCallersMemory)
{
    const zt::creation_path path = std::get<0>(GetParam());
    const overrun_case c = std::get<1>(GetParam());
    zt::scratch_dir dir;
    ZT_ISOLATED([&] {
        skip_unless_memory_is_shared();
        zt::take_path(path);
        // A child sharing our memory would dump all of it.
        ZT_CHECK(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0);
        zt::clear_warnings();
        const child_stack_layout layout = first_call_in_this_thread();
        // A mapping of the caller's right below the gap, filled with a
        // pattern that an overrun would have to write through.
        const std::size_t canary_bytes = std::size_t{256} * 1024;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): an address read from /proc/self/maps
        void *want = reinterpret_cast<void *>(layout.guard.low - canary_bytes);
        void *canary = mmap(want, canary_bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (canary != want)
            ZT_SKIP("the address below the child's stack is taken");
        std::memset(canary, 0xa5, canary_bytes);

        open_stack_bytes = c.open_uses;
        errno = 1234;
        shell_cmd("touch \"$ZT/ran\"");
        ZT_CHECK_EQ(errno, 1234);
        open_stack_bytes = 0;

        const auto *bytes = static_cast<const unsigned char *>(canary);
        for (std::size_t i = 0; i < canary_bytes; ++i)
            ZT_CHECK(bytes[i] == 0xa5);
        ZT_CHECK(zt::no_children_left());
        if (c.fits) {
            ZT_CHECK(zt::warnings().empty());
            ZT_CHECK(zt::file_exists(dir.file("ran")));
        } else {
            ZT_CHECK_EQ(zt::warnings(), std::vector<std::string>{
                                            "child killed by signal 11 during open /dev/null"});
            ZT_CHECK(!zt::file_exists(dir.file("ran")));
        }
        // The thread's stack serves the next call as before.
        shell_cmd("touch \"$ZT/again\"");
        ZT_CHECK(zt::file_exists(dir.file("again")));
    });
}

const overrun_case overruns[] = {
    {"within_the_stack", std::size_t{48} * 1024, true},
    {"past_it_by_16_KiB", std::size_t{80} * 1024, false},
    {"almost_through_the_gap", std::size_t{1000} * 1024, false},
};

INSTANTIATE_TEST_SUITE_P(Sizes, ChildStackOverrun,
                         ::testing::Combine(::testing::Values(zt::creation_path::clone3,
                                                              zt::creation_path::clone),
                                            ::testing::ValuesIn(overruns)),
                         [](const auto &p) {
                             return std::string(zt::path_name(std::get<0>(p.param))) + "_" +
                                    std::get<1>(p.param).name;
                         });

} // namespace
