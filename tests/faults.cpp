// SPDX-License-Identifier: MIT
#include "faults.h"

#include "support.h"

#include "zolt.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace zt {

namespace {

void no_fault() {}

void refuse_creation(int error)
{
    if (!deny_process_creation(error))
        ZT_SKIP(why_no_seccomp());
}

// Mounts an empty file system over `where`, in a namespace of this
// process's own. /bin may be a link to /usr/bin; the mount follows it.
void hide(const char *where)
{
    private_mount_namespace();
    ZT_CHECK(mount("zolt-empty", where, "tmpfs", 0, nullptr) == 0);
}

// The scratch directory of the case, as the fixture exported it.
std::string scratch()
{
    const char *path = std::getenv("ZT");
    ZT_CHECK(path != nullptr);
    return path;
}

void make_file(const std::string &path, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ZT_CHECK(fd != -1 && close(fd) == 0);
}

// A file without any execute bit in place of /bin/sh: even root may not
// run it.
void bin_sh_not_executable()
{
    private_mount_namespace();
    const std::string plain = scratch() + "/plain";
    make_file(plain, 0644);
    ZT_CHECK(mount(plain.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) == 0);
}

// Gives up the capabilities that let root search any directory, so that
// a directory's mode holds for this process too.
void drop_dac_override()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ZT_CHECK(syscall(SYS_capget, &header, data) == 0);
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    ZT_CHECK(syscall(SYS_capset, &header, data) == 0);
}

// The one command line for every fault: it proves it ran with a marker.
const std::vector<fault> every_fault = {
    {"none", no_fault, nullptr, false, "", 0},
    {"process_creation_refused_EAGAIN", [] { refuse_creation(EAGAIN); }, nullptr, false,
     "cannot fork: Resource temporarily unavailable", EAGAIN},
    {"process_creation_refused_ENOMEM", [] { refuse_creation(ENOMEM); }, nullptr, false,
     "cannot fork: Cannot allocate memory", ENOMEM},
    {"no_descriptor_for_dev_null", [] { limit_descriptors(0); }, nullptr, false,
     "open /dev/null: Too many open files", EMFILE},
    {"dev_null_missing", [] { hide("/dev"); }, nullptr, false,
     "open /dev/null: No such file or directory", ENOENT},
    {"no_descriptor_for_stdout", [] { limit_descriptors(1); }, nullptr, false,
     "dup: Too many open files", EMFILE},
    {"no_descriptor_for_stderr", [] { limit_descriptors(2); }, nullptr, false,
     "dup: Too many open files", EMFILE},
    {"directory_missing", no_fault, "missing", false, nullptr, ENOENT},
    {"directory_is_a_file", [] { make_file(scratch() + "/file", 0644); }, "file", false, nullptr,
     ENOTDIR},
    {"directory_not_searchable",
     [] {
         ZT_CHECK(mkdir((scratch() + "/locked").c_str(), 0) == 0);
         drop_dac_override();
     },
     "locked", false, nullptr, EACCES},
    {"line_over_the_argument_limit", no_fault, nullptr, true,
     "execl /bin/sh: Argument list too long", E2BIG},
    {"bin_sh_missing",
     [] {
         hide("/bin");
         ZT_CHECK(access("/bin/sh", F_OK) != 0);
     },
     nullptr, false, "execl /bin/sh: No such file or directory", ENOENT},
    {"bin_sh_not_executable", bin_sh_not_executable, nullptr, false,
     "execl /bin/sh: Permission denied", EACCES},
    // An earlier step's failure is the one reported, whatever would fail
    // later.
    {"no_descriptor_and_a_line_over_the_limit", [] { limit_descriptors(1); }, nullptr, true,
     "dup: Too many open files", EMFILE},
    {"no_descriptor_and_directory_missing", [] { limit_descriptors(1); }, "missing", false, nullptr,
     EMFILE},
    {"directory_missing_and_a_line_over_the_limit", no_fault, "missing", true, nullptr, ENOENT},
};

const std::vector<killed_step> every_killed_step = {
    // The first call of the set-up: SIGHUP made ignored, or on the clone
    // path the reset of the caller's handlers, which starts at SIGHUP too.
    {"signal_set_up", __NR_rt_sigaction, SIGHUP, 0, false, "signal set-up"},
    // setpgid(0, 0): a copy's parent makes the group too, by the child's id.
    {"new_group", __NR_setpgid, 0, ZOLT_RUN_NEW_GROUP, false, nullptr},
    {"open_dev_null", __NR_openat, -1, 0, false, "open /dev/null"},
    {"dup", __NR_dup, -1, 0, false, "dup"},
    {"close_descriptors", __NR_close_range, -1, ZOLT_RUN_CLOSE_FDS, false, nullptr},
    {"chdir", __NR_chdir, -1, 0, true, nullptr},
    {"exec", __NR_execve, -1, 0, false, nullptr},
};

} // namespace

const std::string too_long = " #" + std::string(200000, 'x');

void PrintTo(const fault &f, std::ostream *os)
{
    *os << f.name;
}

const std::vector<fault> &faults()
{
    return every_fault;
}

std::vector<fault> faults_of_shell_cmd()
{
    std::vector<fault> some;
    std::copy_if(every_fault.begin(), every_fault.end(), std::back_inserter(some),
                 [](const fault &f) { return f.warning != nullptr; });
    return some;
}

void PrintTo(const killed_step &k, std::ostream *os)
{
    *os << k.name;
}

const std::vector<killed_step> &killed_steps()
{
    return every_killed_step;
}

std::vector<killed_step> killed_steps_of_shell_cmd()
{
    std::vector<killed_step> some;
    std::copy_if(every_killed_step.begin(), every_killed_step.end(), std::back_inserter(some),
                 [](const killed_step &k) { return k.flags == 0 && !k.with_directory; });
    return some;
}

} // namespace zt
