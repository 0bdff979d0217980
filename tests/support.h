/* SPDX-License-Identifier: MIT */
// Shared helpers for the tests: an isolated child process per state-
// changing case, captured warnings, a scratch directory, small file and
// /proc readers (the process tree too), and fault injectors built from
// real kernel mechanisms.
#ifndef ZOLT_TESTS_SUPPORT_H
#define ZOLT_TESTS_SUPPORT_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "../src/sanitizers.h"
#include "seccomp.h"

namespace zt {

#if defined(ZOLT_UNDER_TSAN)
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif
#if defined(ZOLT_UNDER_ASAN)
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif
// The sanitizers' allocators map memory of their own as the test runs.
constexpr bool under_sanitizer = under_tsan || under_asan;

// Outcome of an isolated run. Exit code `skip_code` means the body could
// not set up the mechanism it needs; `message` then says why.
constexpr int skip_code = 77;

struct isolated_result {
    int exit_code = -1; // -1 when it did not exit normally
    int signal = 0;     // the signal that ended it, if any
    bool timed_out = false;
    std::string message; // what the body wrote to its report pipe
};

// Runs body in a forked child with its own copy of every process-wide
// state, killed after `seconds`. Inside, use ZT_CHECK / ZT_SKIP.
isolated_result run_isolated(const std::function<void()> &body, int seconds = 30);

// Used by the macros below; writes to the report pipe and exits.
[[noreturn]] void isolated_fail(const char *file, int line, const std::string &what);
[[noreturn]] void isolated_skip(const std::string &why);

// The warnings this process received through zolt_warn, one per call.
std::vector<std::string> warnings();
void clear_warnings();

// A fresh directory, removed (with what is in it) by the destructor. Its
// path is exported as $ZT for the commands under test.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
// Reads until end of file, or until an error other than EINTR (EAGAIN on a
// non-blocking descriptor with nothing left).
std::string read_to_end(int fd);
bool file_exists(const std::string &path);
// Polls for a file for up to `seconds`.
bool wait_for_file(const std::string &path, double seconds);

// A signal-set line ("SigIgn", "SigBlk", ...) of /proc/PID/status.
unsigned long long proc_sigset(const std::string &status_text, const char *field);
constexpr unsigned long long sigbit(int sig)
{
    return 1ULL << (sig - 1);
}
// The same line for the calling thread, as the kernel has it: the C
// library's own signals and whatever the process inherited included.
unsigned long long thread_sigset(const char *field);

// Unblocks `signals` in the calling thread: a case that sends itself a
// signal must not assume it was started with an empty mask.
void unblock(std::initializer_list<int> signals);

// The calling thread's mask, with SIGWINCH blocked first, so that a mask
// that was replaced or emptied shows; and the check that it is unchanged.
sigset_t block_sigwinch_and_get_mask();
void check_mask_is(const sigset_t &expected);

// Sets the descriptor limit, soft and hard, to n.
void limit_descriptors(rlim_t n);

// True when this process has no child left, not even a zombie.
bool no_children_left();

// Descriptors open in this process, from /proc/self/fd.
std::vector<int> open_descriptors();

// The process tree as /proc shows it: every live process (zombies left
// out) with its parent and group.
struct process {
    pid_t pid;
    char state;
    pid_t ppid;
    pid_t pgrp;
};
std::vector<process> live_processes();

// Makes this process the reaper of its descendants' orphans, so that what
// a shell started stays within reach once the shell is gone.
void become_subreaper();

// The processes still alive of `group`, and, this process being a
// subreaper, of what it started in any group. Waits up to `seconds` for a
// killed one to finish dying, reaping those that became this process's.
std::vector<process> survivors(pid_t group, double seconds);

// Fails the case if anything of `group` or of this subreaper lives on
// within 3 s, and kills it.
void check_nothing_survives(pid_t group);

// The start of a command line that writes the shell's pid to $ZT/pid,
// whole or not at all; and the pid read back from the scratch directory.
// Inline, so that it is made before any table of cases that uses it.
inline const std::string record_shell_pid =
    "echo $$ > \"$ZT/pid.tmp\" && mv \"$ZT/pid.tmp\" \"$ZT/pid\"; ";
pid_t recorded_shell_pid(const scratch_dir &dir);

// The lines of /proc/self/maps but the heap and stack ones, whose bounds
// move with the test's own allocations and calls.
std::multiset<std::string> mappings();

// The filters of seccomp.h, for C++; each returns false with the reason
// in why_no_seccomp(). Refuse every way of creating a process...
inline bool deny_process_creation(int error)
{
    return zt_refuse_process_creation(error) != 0;
}
// ...or clone3 with ENOSYS and a memory-sharing clone with `clone_error`...
inline bool deny_shared_memory_clone(int clone_error = ENOSYS)
{
    return zt_refuse_shared_memory_clone(clone_error) != 0;
}
// ...or clone3 alone with ENOSYS...
inline bool deny_clone3()
{
    return zt_refuse_clone3() != 0;
}
// ...or one system call with `error`, whatever its argument `arg` is, or
// only where it is (or is not) a null pointer.
enum class when_arg { any = zt_any_arg, null = zt_null_arg, not_null = zt_non_null_arg };
inline bool refuse_call(long nr, int error, when_arg when = when_arg::any, unsigned arg = 0)
{
    return zt_refuse_call(nr, error, static_cast<zt_when_arg>(when), arg) != 0;
}
inline std::string why_no_seccomp()
{
    return zt_seccomp_failure();
}

// The ways the library can make a child, fastest first: clone3 (the
// kernel resets the caller's handlers), clone (the child resets them
// itself), and a plain copy of the process.
enum class creation_path { clone3, clone, copy };
const char *path_name(creation_path path);
inline void PrintTo(creation_path path, std::ostream *os)
{
    *os << path_name(path);
}
// For INSTANTIATE_TEST_SUITE_P: every path, and each case named by it.
inline auto every_path()
{
    return ::testing::Values(creation_path::clone3, creation_path::clone, creation_path::copy);
}
inline std::string path_param_name(const ::testing::TestParamInfo<creation_path> &info)
{
    return path_name(info.param);
}
// Makes the rest of this isolated process take `path`, by refusing the
// faster ways with seccomp filters; ZT_SKIPs where filters cannot be
// installed.
void take_path(creation_path path);

// Kills the process (as by SIGSYS, without a core) at its first call of
// `nr`, or of `nr` with `arg0` as its first argument when that is not -1.
// Only a child that makes the call dies.
inline bool kill_on_syscall(long nr, long arg0 = -1)
{
    return zt_kill_on_call(nr, arg0) != 0;
}

// Moves this isolated process into a mount namespace of its own whose
// mounts propagate nowhere; ZT_SKIPs with the reason where that cannot be
// had: no namespaces (neither root nor user namespaces), or "/" not a
// mount point (a plain chroot), where the mount holding it cannot be made
// private and a mount below it could show in the parent namespace.
void private_mount_namespace();

// Puts the test's fake shell in place of /bin/sh in a private mount
// namespace of this process; ZT_SKIPs where that cannot be had.
void use_fake_shell();

// A zeroed page that this process and its children, copies included,
// share: what a child writes there, the parent reads.
void *shared_page();

} // namespace zt

#define ZT_CHECK(cond)                                                                             \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::zt::isolated_fail(__FILE__, __LINE__, "check failed: " #cond);                       \
    } while (0)

#define ZT_CHECK_EQ(a, b)                                                                          \
    do {                                                                                           \
        const auto &zt_a_ = (a);                                                                   \
        const auto &zt_b_ = (b);                                                                   \
        if (!(zt_a_ == zt_b_))                                                                     \
            ::zt::isolated_fail(__FILE__, __LINE__,                                                \
                                std::string("check failed: " #a " == " #b "\n  left:  ") +         \
                                    ::testing::PrintToString(zt_a_) +                              \
                                    "\n  right: " + ::testing::PrintToString(zt_b_));              \
    } while (0)

#define ZT_SKIP(why) ::zt::isolated_skip(why)

// Runs an isolated body and turns its outcome into a gtest result.
#define ZT_ISOLATED(...)                                                                           \
    do {                                                                                           \
        const ::zt::isolated_result zt_r_ = ::zt::run_isolated(__VA_ARGS__);                       \
        if (zt_r_.exit_code == ::zt::skip_code)                                                    \
            GTEST_SKIP() << zt_r_.message;                                                         \
        ASSERT_FALSE(zt_r_.timed_out) << "isolated case timed out\n" << zt_r_.message;             \
        ASSERT_EQ(zt_r_.signal, 0) << "isolated case killed by signal " << zt_r_.signal << "\n"    \
                                   << zt_r_.message;                                               \
        ASSERT_EQ(zt_r_.exit_code, 0) << zt_r_.message;                                            \
    } while (0)

#endif
