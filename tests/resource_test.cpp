// SPDX-License-Identifier: MIT
// A call owns nothing after it returns: no heap allocation at all, and no
// descriptor, mapping or child left behind, on success and on every
// failure path, on each way of making the child. (The process keeps the
// stacks its children ran on, for later calls; the warm-up maps them.)
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#if ZT_COUNT_MALLOC
#include "count_malloc.h"
#endif

namespace {

// The failure paths that can be reached from inside one process, applied
// in this order; the last ones cannot be undone.
void run_every_path(const std::string &too_long)
{
    rlimit old{};
    ZT_CHECK(getrlimit(RLIMIT_NOFILE, &old) == 0);
    for (int round = 0; round < 20; ++round) {
        shell_cmd("true");
        shell_cmd(too_long.c_str());                               // execl fails
        for (const rlim_t n : {rlim_t{0}, rlim_t{1}, rlim_t{2}}) { // open, dup, dup fail
            const rlimit low{n, old.rlim_max};
            ZT_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
            shell_cmd("true");
            ZT_CHECK(setrlimit(RLIMIT_NOFILE, &old) == 0);
        }
    }
}

void silence_stderr()
{
    const int null = open("/dev/null", O_WRONLY);
    ZT_CHECK(null != -1 && dup2(null, STDERR_FILENO) == STDERR_FILENO);
    close(null);
}

// No process at all, or the child made one of the three ways.
struct setting {
    const char *name;
    bool no_process;
    zt::creation_path path;
};

void check_leaves_nothing(const setting &s)
{
    silence_stderr();
    const std::string too_long(200000, ':');
    if (s.no_process && !zt::deny_process_creation(EAGAIN))
        ZT_SKIP(zt::why_no_seccomp());
    if (!s.no_process)
        zt::take_path(s.path);
    run_every_path(too_long); // warm up: lazy binding, stdio
    const std::vector<int> fds = zt::open_descriptors();
    const std::multiset<std::string> maps = zt::mappings();
#if ZT_COUNT_MALLOC
    zt::counting.store(true);
#endif
    run_every_path(too_long);
#if ZT_COUNT_MALLOC
    zt::counting.store(false);
    ZT_CHECK_EQ(zt::allocations.load(), 0L);
#endif
    ZT_CHECK_EQ(zt::open_descriptors(), fds);
    if (!zt::under_sanitizer)
        ZT_CHECK_EQ(zt::mappings(), maps);
    ZT_CHECK(zt::no_children_left());
}

void PrintTo(const setting &s, std::ostream *os)
{
    *os << s.name;
}

class Resources : public ::testing::TestWithParam<setting> {};

TEST_P(Resources, NothingIsAllocatedOrLeftBehind)
{
    const setting s = GetParam();
    ZT_ISOLATED([&] { check_leaves_nothing(s); });
}

const setting settings[] = {
    {"clone3", false, zt::creation_path::clone3},
    {"clone", false, zt::creation_path::clone},
    {"copy", false, zt::creation_path::copy},
    {"no_process", true, zt::creation_path::clone3},
};

INSTANTIATE_TEST_SUITE_P(Paths, Resources, ::testing::ValuesIn(settings),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
