// SPDX-License-Identifier: MIT
// zolt for C++17 and later: the C calls of <zolt.h> with C++ types.
//
//   zolt::shell_cmd(command)
//       shell_cmd() for a const char *, a std::string or a
//       std::string_view.
//
//   zolt::run(command, options) -> zolt::run_result
//       zolt_run() with std::chrono durations and a result that says how
//       the shell ended, or why there is no status (a std::error_code).
//
// Everything here is inline and calls the library's C entry points only:
// libzolt.so needs no C++ runtime, and a program built with or without
// exceptions, RTTI or any C++ library uses it alike. Nothing here throws;
// a command that cannot be copied (no memory) or that holds a NUL byte is
// refused, not cut short. See zolt_run(3).
//
// Everything is declared in the inline namespace zolt::v0 and named as
// zolt::...: the namespace is part of every mangled name, so objects built
// against headers whose types differ in layout fail to link together
// instead of sharing one definition of an inline function.
#ifndef ZOLT_HPP
#define ZOLT_HPP

#include "zolt.h"

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "<zolt.hpp> needs C++17 or later; C and older C++ use <zolt.h>"
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <system_error>

namespace zolt {
inline namespace v0 {

// The header's own helpers; not part of the interface.
namespace detail {

// A NUL-terminated copy of a string_view, on the stack when it is short;
// data() is null when the heap had no room or the text holds a NUL byte,
// and error() then says which. A NUL inside would end the command early
// for the shell and run a different one.
class c_string {
public:
    explicit c_string(std::string_view text) noexcept
    {
        if (text.find('\0') != std::string_view::npos) {
            error_ = EINVAL;
            return;
        }
        char *to = small_;
        if (text.size() >= sizeof small_) {
            heap_.reset(new (std::nothrow) char[text.size() + 1]);
            if (!heap_) {
                error_ = ENOMEM;
                return;
            }
            to = heap_.get();
        }
        if (!text.empty())
            std::memcpy(to, text.data(), text.size());
        to[text.size()] = '\0';
        data_ = to;
    }
    c_string(const c_string &) = delete;
    c_string &operator=(const c_string &) = delete;

    const char *data() const noexcept { return data_; }
    int error() const noexcept { return error_; }

private:
    char small_[256];
    std::unique_ptr<char[]> heap_;
    const char *data_ = nullptr;
    int error_ = 0;
};

// A std::string is handed over as it is unless it holds a NUL byte.
inline const char *whole_c_str(const std::string &text) noexcept
{
    return text.find('\0') == std::string::npos ? text.c_str() : nullptr;
}

// The copy fails only for want of memory.
inline void warn_refused(int error) noexcept
{
    zolt_warn(error == EINVAL ? "command holds a NUL byte: not run"
                              : "copy the command: out of memory: not run");
}

} // namespace detail

// shell_cmd() for C++ strings. The C header's own overloads for char *,
// const char * and nullptr are the same functions here: string literals
// and char arrays match the const char * one exactly, so none is
// ambiguous, with or without `using namespace zolt`. A std::string is
// passed without a copy, a std::string_view (not NUL-terminated) is copied
// first. A string that holds a NUL byte is not run, and a copy that finds
// no memory neither: each is reported once through zolt_warn(), like the
// C call's own failures.
using ::shell_cmd;

inline void shell_cmd(const std::string &command) noexcept
{
    if (const char *whole = detail::whole_c_str(command))
        ::shell_cmd(const_cast<char *>(whole));
    else
        detail::warn_refused(EINVAL);
}

inline void shell_cmd(std::string_view command) noexcept
{
    const detail::c_string copy(command);
    if (copy.data() != nullptr)
        ::shell_cmd(const_cast<char *>(copy.data()));
    else
        detail::warn_refused(copy.error());
}

// zolt_run()'s options. Zero durations mean "none" and "the library's
// default" as in the C structure; the flags are plain members, so that a
// caller names what it asks for:
//
//   zolt::run_options o;
//   o.timeout = std::chrono::seconds(30);
//   o.close_fds = true;
//
// Durations are milliseconds, the C call's unit: seconds and minutes
// convert implicitly, finer ones need a std::chrono::ceil or
// duration_cast, so that nothing is rounded without the caller seeing it.
struct run_options {
    std::chrono::milliseconds timeout{0}; // 0: no time limit; implies new_group
    std::chrono::milliseconds grace{0};   // SIGTERM to SIGKILL; 0: ZOLT_RUN_DEFAULT_GRACE_MS
    bool new_group = false;               // the shell leads a process group of its own
    bool clear_mask = false;              // the shell starts with no signal blocked
    bool close_fds = false;               // no descriptor above 2 reaches the shell
    std::string directory;                // the shell's working directory; empty: the caller's
};

// How a call ended. Either the shell ran and was reaped, and status()
// holds its wait status, or there is no status and error() says why: the
// errno of the step that failed when no shell ran (std::errc::
// no_such_file_or_directory for a missing directory, argument_list_too_long
// for a line over the kernel's limit, ...), std::errc::timed_out when the
// time limit ended the command, std::errc::no_child_process when another
// wait took the status first. One member for every "no status" case, so
// that `if (r.error())` guards every use of exit_code().
class run_result;

namespace detail {
inline run_result make_result(int returned, int error) noexcept;
} // namespace detail

// How a call ended. Either the shell ran and was reaped, and status()
// holds its wait status, or there is no status and error() says why: the
// errno of the step that failed when no shell ran (std::errc::
// no_such_file_or_directory for a missing directory, argument_list_too_long
// for a line over the kernel's limit, ...), std::errc::timed_out when the
// time limit ended the command, std::errc::no_child_process when another
// wait took the status first. One member for every "no status" case, so
// that `if (r.error())` guards every use of exit_code().
//
// Only zolt::run makes one: a result that no call produced would have
// neither a status nor an error. Copy one, or hold a
// std::optional<run_result> until the call is made.
class run_result {
public:
    run_result() = delete;

    // The shell exited, with exit_code() as its status (0 to 255).
    bool exited() const noexcept { return !error_ && WIFEXITED(status_); }
    int exit_code() const noexcept { return exited() ? WEXITSTATUS(status_) : -1; }
    // Exited with 0: the command succeeded.
    bool succeeded() const noexcept { return exited() && exit_code() == 0; }
    // The signal that ended the shell, or 0.
    int signal() const noexcept { return !error_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
    // The time limit expired: the group was killed and the shell reaped.
    bool timed_out() const noexcept { return error_ == std::errc::timed_out; }
    // Why there is no status, in the generic category (errno values);
    // empty when the shell ran and was reaped.
    std::error_code error() const noexcept { return error_; }
    // The wait status as waitpid(2) gives it, or -1 with error() set.
    int status() const noexcept { return error_ ? -1 : status_; }

private:
    friend run_result detail::make_result(int returned, int error) noexcept;

    // From zolt_run()'s return value and the errno it set with -1.
    run_result(int returned, int error) noexcept
    {
        if (returned == -1)
            error_ = std::error_code(error, std::generic_category());
        else
            status_ = returned;
    }

    int status_ = -1;
    std::error_code error_;
};

namespace detail {

inline run_result make_result(int returned, int error) noexcept
{
    return run_result(returned, error);
}

// A duration as zolt_run()'s unsigned milliseconds; false if it has none.
inline bool to_c_ms(std::chrono::milliseconds d, unsigned int *ms) noexcept
{
    if (d.count() < 0 || static_cast<unsigned long long>(d.count()) > UINT_MAX)
        return false;
    *ms = static_cast<unsigned int>(d.count());
    return true;
}

inline run_result run_c(const char *command, const run_options &options) noexcept
{
    zolt_run_options o{};
    o.size = sizeof o;
    o.flags = (options.new_group ? ZOLT_RUN_NEW_GROUP : 0u) |
              (options.clear_mask ? ZOLT_RUN_CLEAR_MASK : 0u) |
              (options.close_fds ? ZOLT_RUN_CLOSE_FDS : 0u);
    if (!to_c_ms(options.timeout, &o.timeout_ms) || !to_c_ms(options.grace, &o.grace_ms) ||
        detail::whole_c_str(options.directory) == nullptr)
        return detail::make_result(-1, EINVAL);
    o.directory = options.directory.empty() ? nullptr : options.directory.c_str();
    // The result carries the error; errno is left as the caller had it.
    const int caller_errno = errno;
    const int returned = zolt_run(command, &o);
    const run_result r = detail::make_result(returned, errno);
    errno = caller_errno;
    return r;
}

} // namespace detail

// Runs the command as zolt_run() does. Negative durations, durations past
// the C call's range (about 49 days) and strings that hold a NUL byte give
// std::errc::invalid_argument and run nothing, as bad C options do; a
// std::string_view that cannot be copied gives not_enough_memory.
[[nodiscard]] inline run_result run(std::string_view command,
                                    const run_options &options = {}) noexcept
{
    const detail::c_string copy(command);
    if (copy.data() == nullptr)
        return detail::make_result(-1, copy.error());
    return detail::run_c(copy.data(), options);
}

// The same without a copy, for a string that is NUL-terminated already.
[[nodiscard]] inline run_result run(const char *command, const run_options &options = {}) noexcept
{
    return detail::run_c(command, options);
}

[[nodiscard]] inline run_result run(const std::string &command,
                                    const run_options &options = {}) noexcept
{
    const char *whole = detail::whole_c_str(command);
    if (whole == nullptr)
        return detail::make_result(-1, EINVAL);
    return detail::run_c(whole, options);
}

} // namespace v0
} // namespace zolt

#endif // ZOLT_HPP
