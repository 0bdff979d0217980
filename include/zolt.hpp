// SPDX-License-Identifier: MIT
// zolt for C++17 and later: the C calls of <zolt.h> with C++ types.
//
//   zolt::shell_cmd(command)
//       shell_cmd() for a const char *, a std::string or a
//       std::string_view.
//
//   zolt::run(command, options) -> zolt::run_result
//       zolt_run() with std::chrono durations, C++ strings for the input
//       and the environment, and a result that says how the shell ended,
//       or why there is no status (a std::error_code), and holds what the
//       command wrote when asked to.
//
//   zolt::start_job(command, options) -> zolt::job
//       zolt_job_start(): the same command as a job for an event loop,
//       with fd(), advance(), signal() and finish() -> zolt::run_result;
//       a job dropped unfinished kills its command and reaps the shell.
//
// Everything here is inline and calls the library's C entry points only:
// libzolt.so needs no C++ runtime, and a program built with or without
// exceptions, RTTI or any C++ library uses it alike. Nothing here throws;
// a command that cannot be copied (no memory) or that holds a NUL byte is
// refused, not cut short; so is an environment string with a NUL byte, and
// a call whose capture buffers find no memory runs nothing. See
// zolt_run(3) and zolt_job(3).
//
// Everything is declared in the inline namespace zolt::v1 and named as
// zolt::...: the namespace is part of every mangled name, so objects built
// against headers whose types differ in layout fail to link together
// instead of sharing one definition of an inline function.
#ifndef ZOLT_HPP
#define ZOLT_HPP

#include "zolt.h"

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "<zolt.hpp> needs C++17 or later; C and older C++ use <zolt.h>"
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <system_error>
#include <utility>
#include <vector>

namespace zolt {
inline namespace v1 {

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
//   o.capture_output = true;
//
// Durations are milliseconds, the C call's unit: seconds and minutes
// convert implicitly, finer ones need a std::chrono::ceil or
// duration_cast, so that nothing is rounded without the caller seeing it.
//
// `input` and `environment` are read during the call only; `input` is a
// view, so the bytes it names must outlive the call (not a temporary
// std::string assigned to it).
struct run_options {
    std::chrono::milliseconds timeout{0}; // 0: no time limit; implies new_group
    std::chrono::milliseconds grace{0};   // SIGTERM to SIGKILL; 0: ZOLT_RUN_DEFAULT_GRACE_MS
    bool new_group = false;               // the shell leads a process group of its own
    bool clear_mask = false;              // the shell starts with no signal blocked
    bool close_fds = false;               // no descriptor above 2 reaches the shell
    std::string directory;                // the shell's working directory; empty: the caller's
    // The shell's standard input. A default-constructed view (data() is
    // null): /dev/null. Any other view, even an empty one such as "" or an
    // empty std::string: a pipe that carries these bytes and then ends.
    std::string_view input;
    // The shell's whole environment, "NAME=value" strings as execve(2)
    // takes them. Unset: the caller's environ. An empty vector: no variable
    // at all, which an empty vector meaning "the caller's" could not say.
    std::optional<std::vector<std::string>> environment;
    bool capture_output = false; // standard output into output(); false: /dev/null
    bool capture_error = false;  // standard error into error_output(); false: /dev/null
    // Standard error into output() with standard output, in the order
    // written, as 2>&1: output() is captured whether or not capture_output
    // is, and error_output() stays empty.
    bool merge_error = false;
    // The bytes kept of each captured stream. Past it the first half and
    // the last half are kept, and the result says the stream was cut; 0
    // keeps nothing and counts the bytes only. Allocated before the call;
    // what the bytes leave unused is given back when that is most of it.
    std::size_t output_limit = std::size_t{1} << 20;
};

class run_result;

namespace detail {

// Bytes that every copy of one result shares, with an atomic count of
// owners: copying a result then allocates nothing and cannot fail, where a
// deep copy would need memory in a copy constructor that has no way to say
// it found none. Copies may be released on other threads. A moved-from
// holder keeps its bytes (a move is a copy), so that no result is ever
// left with lengths that outrun its storage. The analyzer cannot follow the
// count and takes every release for the last one.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDelete)
class shared_bytes {
public:
    shared_bytes() noexcept = default;
    // Room for `size` bytes; data() is null when the heap had none, or
    // when `size` is 0.
    explicit shared_bytes(std::size_t size) noexcept
    {
        if (size == 0 || size > SIZE_MAX - sizeof(header))
            return;
        // A char array is storage for the header at its start, aligned for
        // it as every array new of char is for an object of its size.
        char *storage = new (std::nothrow) char[sizeof(header) + size];
        if (storage != nullptr)
            header_ = new (storage) header;
    }
    shared_bytes(const shared_bytes &other) noexcept : header_(other.header_)
    {
        if (header_ != nullptr)
            header_->owners.fetch_add(1, std::memory_order_relaxed);
    }
    shared_bytes &operator=(const shared_bytes &other) noexcept
    {
        shared_bytes held(other); // taken first: assigning a holder to itself keeps the bytes
        std::swap(header_, held.header_);
        return *this;
    }
    ~shared_bytes()
    {
        // The last owner frees: acquire sees every other owner's writes.
        if (header_ != nullptr && header_->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            header_->~header();
            delete[] reinterpret_cast<char *>(header_);
        }
    }

    char *data() const noexcept
    {
        return header_ != nullptr ? reinterpret_cast<char *>(header_) + sizeof(header) : nullptr;
    }

private:
    struct header {
        std::atomic<std::size_t> owners{1};
    };
    header *header_ = nullptr;
};
// NOLINTEND(clang-analyzer-cplusplus.NewDelete)

// What a call captured: output() and error_output() are views into `bytes`.
struct captured_streams {
    shared_bytes bytes;
    std::size_t output_length = 0;
    std::size_t error_offset = 0;
    std::size_t error_length = 0;
    unsigned long long output_written = 0;
    unsigned long long error_written = 0;
};

inline run_result make_result(int returned, int error, const captured_streams &captured) noexcept;

} // namespace detail

// How a call ended. Either the shell ran and was reaped, and status()
// holds its wait status, or there is no status and error() says why: the
// errno of the step that failed when no shell ran (std::errc::
// no_such_file_or_directory for a missing directory, argument_list_too_long
// for a line over the kernel's limit, not_enough_memory when the capture
// buffers or the environment's array found no room, ...), std::errc::
// timed_out when the time limit ended the command, std::errc::
// no_child_process when another wait took the status first. One member for
// every "no status" case, so that `if (r.error())` guards every use of
// exit_code().
//
// The captured streams are held whatever error() says: after a time limit
// they hold what the command wrote up to the kill, and they are empty when
// no shell ran or the stream was not captured. They stay valid as long as
// the result or a copy of it does.
//
// Only zolt::run makes one: a result that no call produced would have
// neither a status nor an error. Copy one (the copies share the captured
// bytes; no copy allocates), or hold a std::optional<run_result> until the
// call is made.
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

    // What the command wrote to its standard output (and, with
    // merge_error, its standard error), at most output_limit bytes: when
    // cut, the stream's first output_limit / 2 bytes and then its last
    // ones, the middle left out.
    std::string_view output() const noexcept
    {
        return {captured_.bytes.data(), captured_.output_length};
    }
    // What it wrote to its standard error, when captured on its own.
    std::string_view error_output() const noexcept
    {
        const char *bytes = captured_.bytes.data();
        return {bytes != nullptr ? bytes + captured_.error_offset : nullptr,
                captured_.error_length};
    }
    // Every byte the command wrote to the stream while the call read it,
    // including those left out.
    unsigned long long output_written() const noexcept { return captured_.output_written; }
    unsigned long long error_output_written() const noexcept { return captured_.error_written; }
    // The stream wrote more than the limit: its middle is missing.
    bool output_cut() const noexcept { return output_written() > captured_.output_length; }
    bool error_output_cut() const noexcept
    {
        return error_output_written() > captured_.error_length;
    }

private:
    friend run_result detail::make_result(int returned, int error,
                                          const detail::captured_streams &captured) noexcept;

    // From zolt_run()'s return value and the errno it set with -1.
    run_result(int returned, int error, const detail::captured_streams &captured) noexcept
        : captured_(captured)
    {
        if (returned == -1)
            error_ = std::error_code(error, std::generic_category());
        else
            status_ = returned;
    }

    int status_ = -1;
    std::error_code error_;
    detail::captured_streams captured_;
};

namespace detail {

inline run_result make_result(int returned, int error,
                              const captured_streams &captured = {}) noexcept
{
    return run_result(returned, error, captured);
}

// errno as the caller had it once more when a call returns: the result
// carries the error, and a failed allocation sets errno too.
class errno_kept {
public:
    errno_kept() noexcept = default;
    errno_kept(const errno_kept &) = delete;
    errno_kept &operator=(const errno_kept &) = delete;
    ~errno_kept() { errno = saved_; }

private:
    int saved_ = errno;
};

// A duration as zolt_run()'s unsigned milliseconds; false if it has none.
inline bool to_c_ms(std::chrono::milliseconds d, unsigned int *ms) noexcept
{
    if (d.count() < 0 || static_cast<unsigned long long>(d.count()) > UINT_MAX)
        return false;
    *ms = static_cast<unsigned int>(d.count());
    return true;
}

// The NULL-terminated array of the environment's strings that execve(2)
// takes, pointing into the caller's strings.
class c_environment {
public:
    // 0, or EINVAL for a string that holds a NUL byte (the shell would see
    // it cut short), or ENOMEM.
    int build(const std::vector<std::string> &strings) noexcept
    {
        array_.reset(new (std::nothrow) char *[strings.size() + 1]);
        if (!array_)
            return ENOMEM;
        std::size_t i = 0;
        for (const std::string &s : strings) {
            const char *whole = whole_c_str(s);
            if (whole == nullptr)
                return EINVAL;
            // execve(2) declares char *const[] and writes to none.
            array_[i++] = const_cast<char *>(whole);
        }
        array_[i] = nullptr;
        return 0;
    }
    char *const *data() const noexcept { return array_.get(); }

private:
    std::unique_ptr<char *[]> array_;
};

// The zolt_run_output structures a call fills, in one block of memory
// allocated before it: the output stream's room first, then the error
// stream's.
class capture {
public:
    explicit capture(const run_options &options) noexcept
        : merged_(options.merge_error), output_on_(options.capture_output || merged_),
          error_on_(options.capture_error && !merged_),
          output_room_(output_on_ ? options.output_limit : 0),
          error_room_(error_on_ ? options.output_limit : 0),
          fits_(output_room_ <= SIZE_MAX - error_room_),
          block_(fits_ ? output_room_ + error_room_ : 0)
    {
        if (!ok())
            return;
        // A null buffer with capacity 0 counts the bytes only.
        output_.buffer = output_room_ > 0 ? block_.data() : nullptr;
        output_.capacity = output_room_;
        error_.buffer = error_room_ > 0 ? block_.data() + output_room_ : nullptr;
        error_.capacity = error_room_;
    }
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;

    // False: the heap had no room for the buffers.
    bool ok() const noexcept
    {
        return fits_ && (block_.data() != nullptr || output_room_ + error_room_ == 0);
    }
    zolt_run_output *standard_output() noexcept { return output_on_ ? &output_ : nullptr; }
    // The same structure as the output's for 2>&1: the C call's one stream.
    zolt_run_output *standard_error() noexcept
    {
        return merged_ ? &output_ : error_on_ ? &error_ : nullptr;
    }

    // What the call left in the buffers. When they hold less than half
    // their room the bytes move to a block of their own size, so that a
    // result kept for long costs what the command wrote, not the limit; a
    // block that cannot be had leaves them where they are.
    captured_streams take() noexcept
    {
        captured_streams taken;
        taken.output_length = output_.length;
        taken.error_length = error_.length;
        taken.output_written = output_.written;
        taken.error_written = error_.written;
        taken.error_offset = output_.capacity;
        const std::size_t kept = output_.length + error_.length;
        if (kept == 0)
            return taken;
        if (kept <= (output_room_ + error_room_) / 2) {
            shared_bytes fitted(kept);
            if (fitted.data() != nullptr) {
                if (output_.length > 0 && output_.buffer != nullptr)
                    std::memcpy(fitted.data(), output_.buffer, output_.length);
                if (error_.length > 0 && error_.buffer != nullptr)
                    std::memcpy(fitted.data() + output_.length, error_.buffer, error_.length);
                taken.bytes = fitted;
                taken.error_offset = output_.length;
                return taken;
            }
        }
        taken.bytes = block_;
        return taken;
    }

private:
    bool merged_;
    bool output_on_;
    bool error_on_;
    std::size_t output_room_;
    std::size_t error_room_;
    bool fits_; // the two rooms' sum is a size_t
    shared_bytes block_;
    zolt_run_output output_{};
    zolt_run_output error_{};
};

// The C options for a run_options, with what they point to: the
// environment's array and the capture buffers live here, as long as the
// call or the job that uses them. 0, or the errno that keeps it from
// running.
class c_run_options {
public:
    explicit c_run_options(const run_options &options) noexcept : streams_(options)
    {
        o_.size = sizeof o_;
        o_.flags = (options.new_group ? ZOLT_RUN_NEW_GROUP : 0u) |
                   (options.clear_mask ? ZOLT_RUN_CLEAR_MASK : 0u) |
                   (options.close_fds ? ZOLT_RUN_CLOSE_FDS : 0u);
        if (!to_c_ms(options.timeout, &o_.timeout_ms) || !to_c_ms(options.grace, &o_.grace_ms) ||
            detail::whole_c_str(options.directory) == nullptr) {
            error_ = EINVAL;
            return;
        }
        o_.directory = options.directory.empty() ? nullptr : options.directory.c_str();
        if (options.environment) {
            error_ = environment_.build(*options.environment);
            if (error_ != 0)
                return;
            o_.environment = environment_.data();
        }
        o_.input = options.input.data();
        o_.input_size = options.input.size();
        if (!streams_.ok()) {
            error_ = ENOMEM;
            return;
        }
        o_.standard_output = streams_.standard_output();
        o_.standard_error = streams_.standard_error();
    }
    c_run_options(const c_run_options &) = delete;
    c_run_options &operator=(const c_run_options &) = delete;

    int error() const noexcept { return error_; }
    const zolt_run_options *get() const noexcept { return &o_; }
    captured_streams take() noexcept { return streams_.take(); }

private:
    zolt_run_options o_{};
    c_environment environment_;
    capture streams_;
    int error_ = 0;
};

inline run_result run_c(const char *command, const run_options &options) noexcept
{
    const errno_kept caller_errno;
    c_run_options o(options);
    if (o.error() != 0)
        return detail::make_result(-1, o.error());
    const int returned = zolt_run(command, o.get());
    const int error = errno;
    return detail::make_result(returned, error, o.take());
}

} // namespace detail

// Runs the command as zolt_run() does. Negative durations, durations past
// the C call's range (about 49 days) and strings that hold a NUL byte give
// std::errc::invalid_argument and run nothing, as bad C options do; a
// std::string_view that cannot be copied, an environment's array or
// capture buffers that find no memory give not_enough_memory and run
// nothing. errno is left as it was.
[[nodiscard]] inline run_result run(std::string_view command,
                                    const run_options &options = {}) noexcept
{
    const detail::errno_kept caller_errno;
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

// A command as a job that an event loop waits on, as zolt_job(3)
// describes: zolt::start_job makes it; the loop polls fd(), calls
// advance() when it is readable, and finish() once advance() said the
// job has ended. Move-only. A job destroyed before finish() kills its
// command (SIGKILL to its group, or the shell) and reaps the shell, so
// that no job outlives its owner. Nothing here throws.
//
// `input` of the options is a view: its bytes must outlive finish().
class job {
public:
    job(job &&other) noexcept
        : job_(other.job_), options_(std::move(other.options_)), error_(other.error_)
    {
        other.job_ = nullptr;
    }
    job &operator=(job &&other) noexcept
    {
        if (this != &other) {
            end();
            job_ = other.job_;
            options_ = std::move(other.options_);
            error_ = other.error_;
            other.job_ = nullptr;
        }
        return *this;
    }
    job(const job &) = delete;
    job &operator=(const job &) = delete;
    ~job() { end(); }

    // Whether the job runs (or ran and is not finished); if not, error()
    // says why it could not start, or it was finished already.
    explicit operator bool() const noexcept { return job_ != nullptr; }
    std::error_code error() const noexcept { return error_; }

    // The descriptor to poll for readability; -1 without a job.
    int fd() const noexcept { return job_ != nullptr ? zolt_job_fd(job_) : -1; }
    // The pending work, without blocking: true once the shell has been
    // reaped and finish() returns at once.
    bool advance() noexcept { return job_ != nullptr && zolt_job_continue(job_) == 1; }
    // sig to the job's group, or its shell; no_such_process once the shell
    // has been reaped.
    std::error_code signal(int sig) noexcept
    {
        if (job_ == nullptr)
            return std::make_error_code(std::errc::no_such_process);
        const detail::errno_kept caller_errno;
        if (zolt_job_signal(job_, sig) == 0)
            return {};
        return std::error_code(errno, std::generic_category());
    }
    // The shell's pid, for a log; -1 without a job.
    pid_t pid() const noexcept { return job_ != nullptr ? zolt_job_pid(job_) : -1; }

    // Waits if the job has not ended, and returns what zolt::run would
    // have: a job that did not start gives its error. Once only; the job
    // is then empty.
    run_result finish() noexcept
    {
        const detail::errno_kept caller_errno;
        if (job_ == nullptr)
            return detail::make_result(-1, error_ ? error_.value() : ECHILD);
        const int returned = zolt_job_finish(job_);
        const int finish_errno = errno;
        job_ = nullptr;
        run_result r = detail::make_result(returned, finish_errno, options_->take());
        options_.reset();
        error_ = std::make_error_code(std::errc::no_child_process);
        return r;
    }

private:
    friend job start_job(const char *command, const run_options &options) noexcept;
    friend job start_job(const std::string &command, const run_options &options) noexcept;
    friend job start_job(std::string_view command, const run_options &options) noexcept;

    explicit job(int error) noexcept : error_(error, std::generic_category()) {}
    job(zolt_job *started, std::unique_ptr<detail::c_run_options> options) noexcept
        : job_(started), options_(std::move(options))
    {
    }

    void end() noexcept
    {
        if (job_ == nullptr)
            return;
        const detail::errno_kept caller_errno;
        (void)zolt_job_signal(job_, SIGKILL);
        (void)zolt_job_finish(job_);
        job_ = nullptr;
    }

    zolt_job *job_ = nullptr;
    std::unique_ptr<detail::c_run_options> options_; // the capture's buffers, at a fixed place
    std::error_code error_;
};

// Starts the command as zolt_job_start() does, with the options of
// zolt::run; a job that could not start holds the error (the same as
// zolt::run would give). errno is left as it was.
[[nodiscard]] inline job start_job(const char *command, const run_options &options = {}) noexcept
{
    const detail::errno_kept caller_errno;
    std::unique_ptr<detail::c_run_options> o(new (std::nothrow) detail::c_run_options(options));
    if (!o)
        return job(ENOMEM);
    if (o->error() != 0)
        return job(o->error());
    zolt_job *started = nullptr;
    if (zolt_job_start(&started, command, o->get()) != 0)
        return job(errno);
    return job(started, std::move(o));
}

[[nodiscard]] inline job start_job(const std::string &command,
                                   const run_options &options = {}) noexcept
{
    const char *whole = detail::whole_c_str(command);
    if (whole == nullptr)
        return job(EINVAL);
    return start_job(whole, options);
}

// A std::string_view is copied first; the copy may go once the job runs.
[[nodiscard]] inline job start_job(std::string_view command,
                                   const run_options &options = {}) noexcept
{
    const detail::c_string copy(command);
    if (copy.data() == nullptr)
        return job(copy.error());
    return start_job(copy.data(), options);
}

} // namespace v1
} // namespace zolt

#endif // ZOLT_HPP
