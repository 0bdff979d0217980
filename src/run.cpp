// SPDX-License-Identifier: MIT
// zolt_run: shell_cmd's child for a caller who needs the result. It tells
// the caller everything through its result and errno, and warns of
// nothing.
#include "zolt.h"

#include "child.h"
#include "child_io.h"
#include "reap.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>

namespace {

using zolt::internal::child;
using zolt::internal::wait_result;

// The first version of the structure, which every caller passes at least.
constexpr size_t first_options_size = offsetof(zolt_run_options, directory) + sizeof(const char *);
// The largest size read at all: a size past it is garbage, never a
// structure of a later version, and nothing past it is read.
constexpr size_t largest_options_size = 4096;
constexpr unsigned int known_flags = ZOLT_RUN_NEW_GROUP | ZOLT_RUN_CLEAR_MASK | ZOLT_RUN_CLOSE_FDS;

// Bytes to send with nowhere to read them from, or a buffer with room
// and no memory, are the caller's mistakes.
bool valid_output(const zolt_run_output *out)
{
    return out == nullptr || out->buffer != nullptr || out->capacity == 0;
}

bool valid_streams(const zolt_run_options &o)
{
    return (o.input != nullptr || o.input_size == 0) && valid_output(o.standard_output) &&
           valid_output(o.standard_error);
}

// Where no child is made, the outputs say that nothing was written: each
// one the caller's size reaches.
void clear_outputs(const zolt_run_options *given)
{
    if (given == nullptr || given->size > largest_options_size)
        return;
    const size_t output_end = offsetof(zolt_run_options, standard_output) + sizeof(void *);
    const size_t error_end = offsetof(zolt_run_options, standard_error) + sizeof(void *);
    zolt_run_output *const outs[] = {given->size >= output_end ? given->standard_output : nullptr,
                                     given->size >= error_end ? given->standard_error : nullptr};
    for (zolt_run_output *out : outs)
        if (out != nullptr) {
            out->length = 0;
            out->written = 0;
        }
}

// The sizes a caller built against some version of the header passes
// are where one of its fields ends.
constexpr size_t field_ends[] = {
    first_options_size,
    offsetof(zolt_run_options, environment) + sizeof(char *const *),
    offsetof(zolt_run_options, input) + sizeof(const void *),
    offsetof(zolt_run_options, input_size) + sizeof(size_t),
    offsetof(zolt_run_options, standard_output) + sizeof(zolt_run_output *),
    offsetof(zolt_run_options, standard_error) + sizeof(zolt_run_output *),
};
static_assert(field_ends[5] == sizeof(zolt_run_options));

bool ends_a_field(size_t size)
{
    for (const size_t end : field_ends)
        if (size == end)
            return true;
    return size > sizeof(zolt_run_options);
}

// The caller's options as this library knows them: a caller built against
// an older header passes a shorter structure, whose missing fields are
// zero; one built against a newer header may pass a longer one, which is
// refused unless the fields this library does not know are all zero.
// False with errno set.
bool read_options(const zolt_run_options *given, zolt_run_options *known)
{
    memset(known, 0, sizeof *known);
    if (given == nullptr)
        return true;
    if (given->size > largest_options_size) {
        errno = E2BIG;
        return false;
    }
    errno = EINVAL;
    if (given->size < first_options_size || !ends_a_field(given->size))
        return false;
    // Field by field up to the caller's size: the padding of a 64-bit
    // structure after grace_ms is never read, whatever it holds.
    known->size = given->size;
    known->flags = given->flags;
    known->timeout_ms = given->timeout_ms;
    known->grace_ms = given->grace_ms;
    known->directory = given->directory;
    const size_t common = given->size < sizeof *known ? given->size : sizeof *known;
    const size_t later = offsetof(zolt_run_options, environment);
    if (common > later)
        memcpy(reinterpret_cast<char *>(known) + later,
               reinterpret_cast<const char *>(given) + later, common - later);
    const auto *tail = reinterpret_cast<const unsigned char *>(given);
    for (size_t i = sizeof *known; i < given->size; ++i)
        if (tail[i] != 0)
            return false;
    if ((known->flags & ~known_flags) != 0)
        return false;
    return valid_streams(*known);
}

// The status as waitpid gives it.
int wait_status(const siginfo_t &info)
{
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
        return info.si_status & 0x7f;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return 0; // not reported for an ended child
    }
}

// Once the child has been reaped, or given up on, whether the call returns
// or its thread was cancelled while it waited.
void finish_call(void *arg)
{
    (void)static_cast<child *>(arg)->finish();
}

// The wait, a cancellation point, with the call's clean-up around it.
wait_result wait_for(child *made, siginfo_t *info, zolt::internal::time_limit *limit,
                     zolt::internal::child_io *io)
{
    wait_result waited = wait_result::refused;
    pthread_cleanup_push(finish_call, made);
    waited = zolt::internal::wait_and_reap(&made->process(), info, limit, io);
    pthread_cleanup_pop(0);
    return waited;
}

} // namespace

extern "C" int zolt_run(const char *command, const zolt_run_options *options)
{
    const int caller_errno = errno;
    clear_outputs(options);
    zolt_run_options known;
    if (!read_options(options, &known))
        return -1;
    zolt::internal::time_limit limit{};
    zolt::internal::time_limit *const timed = known.timeout_ms != 0 ? &limit : nullptr;
    if (timed != nullptr) {
        // A time limit that killed the shell alone would leave what it
        // started running; the group takes the command with it.
        known.flags |= ZOLT_RUN_NEW_GROUP;
        limit = zolt::internal::start_time_limit(known.timeout_ms, known.grace_ms);
    }

    zolt::internal::child_io streams;
    zolt::internal::child_io *const io = zolt::internal::wants_io(known) ? &streams : nullptr;
    if (io != nullptr && !zolt::internal::open_child_io(io, known))
        return -1; // errno: EMFILE, ENFILE
    zolt::internal::child_spec spec{command, known.directory, known.flags, true};
    spec.environment = known.environment;
    if (io != nullptr)
        for (int i = 0; i < 3; ++i)
            spec.streams[i] = io->shell_ends[i];
    child made(spec);
    const bool started = made.start();
    if (io != nullptr) {
        const int saved = errno;
        if (started)
            zolt::internal::close_shell_ends(io);
        else
            zolt::internal::close_child_io(io);
        errno = saved;
    }
    if (!started)
        return -1; // errno: why no child could be made
    siginfo_t info;
    info.si_pid = 0; // as the wait leaves it until a child is reaped
    const wait_result waited = wait_for(&made, &info, timed, io);
    const int wait_errno = errno;
    const zolt::internal::child_outcome outcome = made.finish();

    switch (waited) {
    case wait_result::reaped:
        break;
    case wait_result::timed_out:
        errno = ETIMEDOUT;
        return -1;
    case wait_result::reaped_elsewhere:
    case wait_result::refused:
    case wait_result::io_failed:
        errno = wait_errno;
        return -1;
    }
    if (outcome.failed) {
        // A step that succeeded with the wrong descriptor left no error.
        errno = outcome.error != 0 ? outcome.error : EBADF;
        return -1;
    }
    errno = caller_errno;
    return wait_status(info);
}
