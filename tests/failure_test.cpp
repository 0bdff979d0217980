// Each failure of process creation, descriptor set-up and shell start,
// caused by a real fault, is reported exactly once with its own text, on
// each way of making the child (the faster ones refused by seccomp).
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace {

using zt::creation_path;

struct fault {
    const char *name;
    // Puts the fault in place inside the isolated process; may ZT_SKIP.
    void (*inject)();
    // Empty when the command must run and nothing be reported.
    const char *warning;
};

void no_fault() {}

void limit_descriptors(rlim_t n)
{
    const rlimit limit{n, n};
    ZT_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
}

void hide_bin_sh()
{
    if (unshare(CLONE_NEWNS) != 0)
        ZT_SKIP("no private mount namespace here (unshare: " + std::string(strerror(errno)) +
                "); needs root or user namespaces");
    ZT_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    // /bin may be a link to /usr/bin; the mount follows it either way.
    ZT_CHECK(mount("zolt-empty", "/bin", "tmpfs", 0, nullptr) == 0);
    ZT_CHECK(access("/bin/sh", F_OK) != 0);
}

void refuse_process_creation()
{
    if (!zt::deny_process_creation(EAGAIN))
        ZT_SKIP(zt::why_no_seccomp());
}

// The one command run for every fault: it proves it ran with a marker.
// The "long" variant is over the kernel's limit for a single argument.
const fault faults[] = {
    {"none", no_fault, ""},
    {"no_descriptor_for_dev_null", [] { limit_descriptors(0); },
     "open /dev/null: Too many open files"},
    {"no_descriptor_for_stdout", [] { limit_descriptors(1); }, "dup: Too many open files"},
    {"no_descriptor_for_stderr", [] { limit_descriptors(2); }, "dup: Too many open files"},
    {"bin_sh_missing", hide_bin_sh, "execl /bin/sh: No such file or directory"},
    {"process_creation_refused", refuse_process_creation,
     "cannot fork: Resource temporarily unavailable"},
};

void PrintTo(const fault &f, std::ostream *os)
{
    *os << f.name;
}

class ShellCmdFailure : public ::testing::TestWithParam<std::tuple<creation_path, fault>> {
protected:
    zt::scratch_dir dir;
};

void run_fault_case(const zt::scratch_dir &dir, creation_path path, const fault &f, bool long_line)
{
    const std::string marker = dir.file("ran");
    f.inject();
    zt::take_path(path);
    std::string line = "touch \"$ZT/ran\"";
    if (long_line)
        line += " #" + std::string(200000, 'x');
    shell_cmd(line.data());

    std::string expected = f.warning;
    if (long_line && expected.empty())
        expected = "execl /bin/sh: Argument list too long";
    if (expected.empty()) {
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK(zt::file_exists(marker));
    } else {
        ZT_CHECK_EQ(zt::warnings(), std::vector<std::string>{expected});
        ZT_CHECK(!zt::file_exists(marker));
    }
    ZT_CHECK(zt::no_children_left());
}

TEST_P(ShellCmdFailure, IsReportedExactlyOnce)
{
    const creation_path path = std::get<0>(GetParam());
    const fault f = std::get<1>(GetParam());
    ZT_ISOLATED([&] { run_fault_case(dir, path, f, false); });
}

TEST_P(ShellCmdFailure, WithALineOverTheArgumentLimit)
{
    const creation_path path = std::get<0>(GetParam());
    const fault f = std::get<1>(GetParam());
    ZT_ISOLATED([&] { run_fault_case(dir, path, f, true); });
}

std::string case_name(const ::testing::TestParamInfo<ShellCmdFailure::ParamType> &info)
{
    const auto &[path, f] = info.param;
    return std::string(zt::path_name(path)) + "_" + f.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, ShellCmdFailure,
                         ::testing::Combine(::testing::Values(creation_path::clone3,
                                                              creation_path::clone,
                                                              creation_path::fork),
                                            ::testing::ValuesIn(faults)),
                         case_name);

} // namespace
