// SPDX-License-Identifier: MIT
// The stack a memory-sharing child runs on: kept for later calls in any
// thread, never shared by two children at once, used only in part, and
// guarded, so that a child that overruns it dies instead of writing into
// the caller's memory.
//
// This program defines open() (and prctl(), to count calls) itself. The
// library's call in the child binds to it, as to any interposer
// (LD_PRELOAD, an audit module). It records where the child's stack is,
// can hold children there until the test has looked at all their stacks
// at once, and uses as much stack as `open_stack_bytes` asks before it
// opens.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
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
// The last child's stack pointer, as open() saw it.
std::atomic<std::uintptr_t> child_sp{0};
// While `holding` is set, each child records its stack pointer in
// `held_sp` and waits in open() until `released` is set (a futex word),
// for 20 s at most.
std::atomic<bool> holding{false};
std::atomic<int> arrived{0};
std::atomic<int> held{0};
int released = 0; // accessed atomically
constexpr int max_held = 1100;
std::atomic<std::uintptr_t> held_sp[max_held];

#if defined(__GNUC__) || defined(__clang__)
#define ZT_PLAIN_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))
#else
#define ZT_PLAIN_CODE
#endif

// Uses `bytes` of stack as a function with a large frame does that calls
// another: the call writes the frame's lowest end first, then the frame is
// filled from the top down.
ZT_PLAIN_CODE void use_stack(std::size_t bytes)
{
    auto *frame = static_cast<volatile char *>(__builtin_alloca(bytes));
    frame[0] = 1;
    for (std::size_t i = bytes; i > 0; i -= 64)
        frame[i - 1] = 1;
}

ZT_PLAIN_CODE void hold_child(std::uintptr_t sp)
{
    const int me = arrived.fetch_add(1);
    if (me < max_held)
        held_sp[me].store(sp);
    held.fetch_add(1); // after the store, for whoever counts the held
    // Shared memory, so not a private futex: the child is a process.
    timespec second{1, 0};
    for (int waited = 0; __atomic_load_n(&released, __ATOMIC_ACQUIRE) == 0 && waited < 20; ++waited)
        (void)syscall(SYS_futex, &released, FUTEX_WAIT, 0, &second, nullptr, 0);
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
    if (std::strcmp(path, "/dev/null") == 0) {
        const int here = 0;
        const auto sp = reinterpret_cast<std::uintptr_t>(&here);
        child_sp.store(sp);
        if (holding.load())
            hold_child(sp);
        const std::size_t bytes = open_stack_bytes;
        if (bytes != 0)
            use_stack(bytes);
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#endif

namespace {
// Calls that name a mapping, and whether the kernel refused the first.
std::atomic<int> naming_calls{0};
std::atomic<int> first_naming_error{0};
} // namespace

// prctl() too is this program's own, to count the library's calls that
// name a mapping.
extern "C" int prctl(int option, ...)
{
    va_list args;
    va_start(args, option);
    const auto arg2 = va_arg(args, unsigned long);
    const auto arg3 = va_arg(args, unsigned long);
    const auto arg4 = va_arg(args, unsigned long);
    const auto arg5 = va_arg(args, unsigned long);
    va_end(args);
    const long result = syscall(SYS_prctl, option, arg2, arg3, arg4, arg5);
    if (option == PR_SET_VMA && naming_calls.fetch_add(1) == 0)
        first_naming_error = result == 0 ? 0 : errno;
    return static_cast<int>(result);
}

namespace {

struct span {
    std::uintptr_t low = 0, high = 0;
    std::size_t size() const { return high - low; }
    bool has(std::uintptr_t address) const { return low <= address && address < high; }
};

struct mapping {
    span range;
    std::string rights;
    std::string name; // empty for an anonymous mapping the kernel does not name
};

std::vector<mapping> mappings()
{
    std::vector<mapping> list;
    std::istringstream in(zt::read_file("/proc/self/maps"));
    for (std::string line; std::getline(in, line);) {
        mapping m;
        char rights[5] = {};
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &m.range.low, &m.range.high,
                        rights, &name_at) < 3)
            continue;
        m.rights = rights;
        if (name_at > 0)
            m.name = line.substr(static_cast<std::size_t>(name_at));
        list.push_back(m);
    }
    return list;
}

bool contains(const std::vector<mapping> &list, const span &s)
{
    return std::any_of(list.begin(), list.end(), [&](const mapping &m) {
        return m.range.low <= s.low && s.high <= m.range.high;
    });
}

bool operator==(const mapping &a, const mapping &b)
{
    return a.range.low == b.range.low && a.range.high == b.range.high && a.rights == b.rights;
}

// Where the last mapping below `address` ends: the space up to it is free.
std::uintptr_t end_of_mapping_below(std::uintptr_t address)
{
    std::uintptr_t end = 0;
    for (const mapping &m : mappings()) { // in address order
        if (m.range.high > address)
            break;
        end = m.range.high;
    }
    return end;
}

struct child_stack_layout {
    span guard; // inaccessible, right below the stack
    span stack; // what the child ran on
};

constexpr std::size_t stack_bytes = std::size_t{64} * 1024;
// As wide as the kernel's own gap below a main thread's stack: a frame
// that skips less than that still lands in it.
constexpr std::size_t guard_bytes = std::size_t{1024} * 1024;

// The stack a child ran on, found by the address it ran at: a writable
// mapping of its own (named so where the kernel names mappings) with an
// inaccessible gap of at least `guard_bytes` right below it.
child_stack_layout stack_at(const std::vector<mapping> &list, std::uintptr_t sp)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        const mapping &m = list[i];
        if (!m.range.has(sp))
            continue;
        ZT_CHECK_EQ(m.rights, std::string("rw-p"));
        if (!m.name.empty())
            ZT_CHECK_EQ(m.name, std::string("[anon:zolt child stack]"));
        ZT_CHECK(i > 0 && list[i - 1].range.high == m.range.low);
        ZT_CHECK_EQ(list[i - 1].rights, std::string("---p"));
        ZT_CHECK(list[i - 1].range.size() >= guard_bytes);
        return {list[i - 1].range, m.range};
    }
    zt::isolated_fail(__FILE__, __LINE__,
                      "the child ran on no mapping of ours: " + std::to_string(sp));
}

child_stack_layout stack_at(std::uintptr_t sp)
{
    return stack_at(mappings(), sp);
}

// Every mapping that looks like a child stack: `stack_bytes`, writable,
// right above an inaccessible one.
std::vector<span> child_stacks()
{
    const auto list = mappings();
    std::vector<span> stacks;
    for (std::size_t i = 1; i < list.size(); ++i) {
        const mapping &m = list[i];
        if (m.rights == "rw-p" && m.range.size() == stack_bytes &&
            (m.name.empty() || m.name == "[anon:zolt child stack]") &&
            list[i - 1].range.high == m.range.low && list[i - 1].rights == "---p")
            stacks.push_back(m.range);
    }
    return stacks;
}

child_stack_layout stack_of_a_call()
{
    child_sp = 0;
    shell_cmd("true");
    ZT_CHECK(child_sp != 0);
    return stack_at(child_sp);
}

// How deep the child went, on a stack zeroed beforehand: the child writes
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

void zero(const span &stack)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address read from /proc/self/maps
    std::memset(reinterpret_cast<void *>(stack.low), 0, stack.size());
}

template <typename F>
void in_a_thread(F body)
{
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<F *>(arg))();
        return nullptr;
    };
    ZT_CHECK(pthread_create(&thread, nullptr, run, &body) == 0);
    ZT_CHECK(pthread_join(thread, nullptr) == 0);
}

void skip_unless_memory_is_shared()
{
    if (zt::under_tsan)
        ZT_SKIP("under TSan every child is a fork on a stack of its own");
}

// A stack outlives the thread that made it, and serves a later thread's
// first call: no call after the process's first maps anything.
TEST(ChildStack, IsKeptForLaterCallsInAnyThread)
{
    ZT_ISOLATED([] {
        skip_unless_memory_is_shared();
        child_stack_layout first;
        in_a_thread([&] { first = stack_of_a_call(); });
        const auto after_exit = mappings();
        ZT_CHECK(contains(after_exit, first.guard) && contains(after_exit, first.stack));
        in_a_thread([&] {
            const child_stack_layout again = stack_of_a_call();
            ZT_CHECK(again.stack.low == first.stack.low);
        });
        const child_stack_layout in_main = stack_of_a_call();
        ZT_CHECK(in_main.stack.low == first.stack.low);
        // The sanitizers' allocators map memory of their own.
        if (!zt::under_sanitizer)
            ZT_CHECK(mappings() == after_exit);
    });
}

// What a round of held children leaves: where each was held, and the
// process's mappings while all of them were.
struct held_round {
    std::vector<std::uintptr_t> sps;
    std::vector<mapping> maps;
};

bool wait_until_held(int count)
{
    for (int wait = 0; held.load() < count && wait < 20000; ++wait)
        usleep(1000);
    return held.load() >= count;
}

void release_children()
{
    __atomic_store_n(&released, 1, __ATOMIC_RELEASE);
    (void)syscall(SYS_futex, &released, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// Runs shell_cmd("true") in `callers` threads at once and holds every
// child in open() until all are there, so that that many stacks are in use
// at once. One at a time: each call starts once the child before is held,
// so that it finds the stacks before it in use.
held_round hold_children(int callers, bool one_at_a_time)
{
    ZT_CHECK(callers <= max_held);
    arrived = 0;
    held = 0;
    __atomic_store_n(&released, 0, __ATOMIC_RELEASE);
    holding = true;
    pthread_attr_t attr;
    ZT_CHECK(pthread_attr_init(&attr) == 0);
    ZT_CHECK(pthread_attr_setstacksize(&attr, std::size_t{256} * 1024) == 0);
    auto body = [](void *) -> void * {
        shell_cmd("true");
        return nullptr;
    };
    std::vector<pthread_t> threads;
    int refused = 0;
    for (int i = 0; i < callers && refused == 0; ++i) {
        pthread_t thread;
        refused = pthread_create(&thread, &attr, body, nullptr);
        if (refused == 0)
            threads.push_back(thread);
        if (refused == 0 && one_at_a_time)
            (void)wait_until_held(i + 1);
    }
    (void)pthread_attr_destroy(&attr);
    held_round round;
    if (refused == 0 && wait_until_held(callers)) {
        round.maps = mappings();
        for (int i = 0; i < callers; ++i)
            round.sps.push_back(held_sp[i].load());
    }
    const int were_held = held.load();
    release_children();
    for (pthread_t &t : threads)
        ZT_CHECK(pthread_join(t, nullptr) == 0);
    holding = false;
    if (refused != 0)
        ZT_SKIP("cannot start " + std::to_string(callers) +
                " threads here: " + std::strerror(refused));
    ZT_CHECK_EQ(were_held, callers);
    return round;
}

// The stacks the held children ran on, each guarded and used by one child
// alone: a stack handed out twice would have two children on it at once.
std::vector<std::uintptr_t> distinct_stacks(const held_round &round)
{
    std::vector<std::uintptr_t> stacks(round.sps.size());
    std::transform(round.sps.begin(), round.sps.end(), stacks.begin(),
                   [&](std::uintptr_t sp) { return stack_at(round.maps, sp).stack.low; });
    std::sort(stacks.begin(), stacks.end());
    ZT_CHECK(std::adjacent_find(stacks.begin(), stacks.end()) == stacks.end());
    return stacks;
}

// Children of concurrent calls, all inside open() at once, each run on a
// stack no other child is using; the stacks are kept, so a second round
// maps nothing. A kernel that cannot name a stack is asked once.
TEST(ChildStack, ConcurrentChildrenEachHaveOneOfTheirOwn)
{
    ZT_ISOLATED([] {
        skip_unless_memory_is_shared();
        static constexpr int children = 4;
        const auto first = distinct_stacks(hold_children(children, true));
        // Each new stack is named, unless the kernel refused the first name
        // (no named anonymous mappings): then it is not asked again.
        ZT_CHECK_EQ(naming_calls.load(), first_naming_error == EINVAL ? 1 : children);
        const auto kept = mappings();
        ZT_CHECK(distinct_stacks(hold_children(children, true)) == first);
        if (!zt::under_sanitizer) // their allocators map memory of their own
            ZT_CHECK(mappings() == kept);
    });
}

// How many of the stacks starting at `lows` are still mapped as stacks.
std::size_t still_mapped(const std::vector<std::uintptr_t> &lows)
{
    const auto stacks = child_stacks();
    return static_cast<std::size_t>(
        std::count_if(lows.begin(), lows.end(), [&](std::uintptr_t low) {
            return std::any_of(stacks.begin(), stacks.end(),
                               [low](const span &s) { return s.low == low; });
        }));
}

// The cache grows to the most stacks in use at once, past any small fixed
// number, and keeps them: fewer callers afterwards map nothing.
TEST(ChildStack, GrowsToThePeakAndKeepsItsStacks)
{
    ZT_ISOLATED([] {
        skip_unless_memory_is_shared();
        static constexpr int peak = 48;
        const std::size_t had = child_stacks().size();
        const auto used = distinct_stacks(hold_children(peak, false));
        ZT_CHECK_EQ(still_mapped(used), std::size_t{peak});
        // The sanitizers' allocators map look-alikes of their own.
        const std::size_t kept = had > peak ? had : std::size_t{peak};
        if (!zt::under_sanitizer)
            ZT_CHECK_EQ(child_stacks().size(), kept);
        for (const std::uintptr_t low : distinct_stacks(hold_children(8, false)))
            ZT_CHECK(std::binary_search(used.begin(), used.end(), low));
        ZT_CHECK_EQ(still_mapped(used), std::size_t{peak});
        if (!zt::under_sanitizer)
            ZT_CHECK_EQ(child_stacks().size(), kept);
    });
}

// However many calls ran at once, the cache keeps at most its 1024 stacks
// (128 where addresses are 32 bits): those beyond are unmapped.
TEST(ChildStack, KeepsNoMoreThanItsCapAfterAPeak)
{
    ZT_ISOLATED(
        [] {
            skip_unless_memory_is_shared();
            static constexpr int cap = sizeof(void *) >= 8 ? 1024 : 128;
            static constexpr int callers = cap + 16;
            // Each caller maps a thread stack, a child stack and their gaps.
            const long entries_needed = static_cast<long>(mappings().size()) + 4L * callers + 64;
            const long entries_allowed = std::stol(zt::read_file("/proc/sys/vm/max_map_count"));
            if (entries_allowed < entries_needed)
                ZT_SKIP("vm.max_map_count is below " + std::to_string(entries_needed));
            // A pid descriptor per call, and one to read the mappings with.
            rlimit files{};
            ZT_CHECK(getrlimit(RLIMIT_NOFILE, &files) == 0);
            const rlim_t files_needed = rlim_t{callers} + 64;
            if (files.rlim_cur < files_needed) {
                if (files.rlim_max < files_needed)
                    ZT_SKIP("RLIMIT_NOFILE's hard limit is below " + std::to_string(files_needed));
                files.rlim_cur = files_needed;
                ZT_CHECK(setrlimit(RLIMIT_NOFILE, &files) == 0);
            }
            // A thread and a child per caller, with room for the user's others.
            rlimit tasks{};
            ZT_CHECK(getrlimit(RLIMIT_NPROC, &tasks) == 0);
            if (geteuid() != 0 && tasks.rlim_cur != RLIM_INFINITY &&
                tasks.rlim_cur < rlim_t{2 * callers + 512})
                ZT_SKIP("RLIMIT_NPROC is below " + std::to_string(2 * callers + 512));
            const auto used = distinct_stacks(hold_children(callers, false));
            ZT_CHECK_EQ(still_mapped(used), std::size_t{cap});
            if (!zt::under_sanitizer)
                ZT_CHECK_EQ(child_stacks().size(), std::size_t{cap});
        },
        50);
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
        const child_stack_layout layout = stack_of_a_call();
        zero(layout.stack);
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
        std::printf("the child used %zu bytes of its %zu-byte stack (%s)\n", used,
                    layout.stack.size(), zt::path_name(path));
        std::fflush(stdout);
        ZT_CHECK(used > 0);
        ZT_CHECK(used <= layout.stack.size() / 4);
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
        const child_stack_layout layout = stack_of_a_call();
        // A mapping of the caller's right below the gap, filled with a
        // pattern: an overrun that jumped the gap would land in it. As much
        // of the 1 MiB below as is free.
        const std::uintptr_t free_from = end_of_mapping_below(layout.guard.low);
        const std::size_t canary_bytes =
            std::min<std::size_t>(std::size_t{1024} * 1024, layout.guard.low - free_from);
        if (canary_bytes < std::size_t{64} * 1024)
            ZT_SKIP("the address space below the child's stack is taken");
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
