// SPDX-License-Identifier: MIT
#include "options.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

namespace zolt::internal {

namespace {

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

// The first version as 0.3 declared it: its fields keep their offsets on
// every ABI, so that a caller built then keeps working.
struct first_options {
    size_t size;
    unsigned int flags;
    unsigned int timeout_ms;
    unsigned int grace_ms;
    const char *directory;
};
static_assert(offsetof(zolt_run_options, flags) == offsetof(first_options, flags));
static_assert(offsetof(zolt_run_options, timeout_ms) == offsetof(first_options, timeout_ms));
static_assert(offsetof(zolt_run_options, grace_ms) == offsetof(first_options, grace_ms));
static_assert(offsetof(zolt_run_options, directory) == offsetof(first_options, directory));
static_assert(first_options_size == sizeof(first_options));

// The sizes a caller built against some version of the header passes
// are where one of its fields ends.
constexpr size_t field_ends[] = {
    first_options_size,
    offsetof(zolt_run_options, environment) + sizeof(char *const *),
    offsetof(zolt_run_options, input) + sizeof(const void *),
    offsetof(zolt_run_options, input_size) + sizeof(size_t),
    // The pointers' own sizes: the fields are pointers.
    offsetof(zolt_run_options, standard_output) + sizeof(void *),
    offsetof(zolt_run_options, standard_error) + sizeof(void *),
};
static_assert(field_ends[5] == sizeof(zolt_run_options));

bool ends_a_field(size_t size)
{
    for (const size_t end : field_ends)
        if (size == end) // cppcheck-suppress useStlAlgorithm ; no C++ library here
            return true;
    return size > sizeof(zolt_run_options);
}

void clear_output(zolt_run_output *out)
{
    if (out != nullptr) {
        out->length = 0;
        out->written = 0;
    }
}

} // namespace

// The caller's options as this library knows them: a caller built against
// an older header passes a shorter structure, whose missing fields are
// zero; one built against a newer header may pass a longer one, which is
// refused unless the fields this library does not know are all zero.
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
    if (!ends_a_field(given->size)) // also every size below the first version's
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

void clear_outputs(const zolt_run_options *given)

{
    if (given == nullptr || given->size > largest_options_size)
        return;
    const size_t output_end = offsetof(zolt_run_options, standard_output) + sizeof(void *);
    const size_t error_end = offsetof(zolt_run_options, standard_error) + sizeof(void *);
    if (given->size >= output_end)
        clear_output(given->standard_output);
    if (given->size >= error_end)
        clear_output(given->standard_error);
}

} // namespace zolt::internal
