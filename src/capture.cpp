// SPDX-License-Identifier: MIT
#include "capture.h"

#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zolt::internal {

namespace {

// Below this many free contiguous bytes in the ring, a read goes through
// the scratch block: one system call then takes up to this much, not
// the ring's small remainder.
constexpr size_t scratch_bytes = 4096;

// By hand: the library needs no C++ library, not even its headers (a
// build against musl has none).
size_t smaller(size_t a, size_t b)
{
    return a < b ? a : b;
}

void reverse(char *first, char *last)
{
    while (first < last) {
        --last;
        const char byte = *first;
        *first = *last;
        *last = byte;
        ++first;
    }
}

// [first, last) turned so that `middle` comes first, in place.
void rotate(char *first, char *middle, char *last)
{
    reverse(first, middle);
    reverse(middle, last);
    reverse(first, last);
}

// The raw call: read(2) is a cancellation point in the C library, and
// nothing after the wait may be one.
long raw_read(int fd, void *into, size_t n)
{
    return syscall(SYS_read, fd, into, n);
}

size_t tail_of(const zolt_run_output &out, size_t head)
{
    return out.capacity - head;
}

// Where the next byte goes, and how many may follow it without wrapping.
char *free_span(const capture &c, size_t *n)
{
    zolt_run_output &out = *c.to;
    if (out.written < out.capacity) {
        *n = out.capacity - static_cast<size_t>(out.written);
        return out.buffer + out.written;
    }
    const size_t tail = tail_of(out, c.head);
    if (tail == 0) {
        *n = 0;
        return nullptr;
    }
    const size_t at = static_cast<size_t>((out.written - c.head) % tail);
    *n = tail - at;
    return out.buffer + c.head + at;
}

// Bytes read into the scratch block: only their last tail bytes can
// survive, and those go into the ring at the place their number gives.
void keep_latest(capture *c, const char *bytes, size_t n)
{
    zolt_run_output &out = *c->to;
    const size_t tail = tail_of(out, c->head);
    if (tail != 0 && out.buffer != nullptr) { // a buffer with room is never null
        size_t skip = n > tail ? n - tail : 0;
        unsigned long long number = out.written + skip;
        while (skip < n) {
            const size_t at = static_cast<size_t>((number - c->head) % tail);
            const size_t run = smaller(n - skip, tail - at);
            memcpy(out.buffer + c->head + at, bytes + skip, run);
            skip += run;
            number += run;
        }
    }
    out.written += n;
}

} // namespace

capture start_capture(zolt_run_output *to)
{
    if (to != nullptr) {
        to->length = 0;
        to->written = 0;
    }
    return {to, to != nullptr ? to->capacity / 2 : 0};
}

long read_into(capture *c, int fd, bool *filled)
{
    size_t n = 0;
    char *into = free_span(*c, &n);
    if (n >= scratch_bytes || (into != nullptr && c->to->written < c->to->capacity)) {
        const long got = raw_read(fd, into, n);
        if (got > 0)
            c->to->written += static_cast<unsigned long long>(got);
        *filled = got > 0 && static_cast<size_t>(got) == n;
        return got;
    }
    char scratch[scratch_bytes];
    const long got = raw_read(fd, scratch, sizeof scratch);
    if (got > 0)
        keep_latest(c, scratch, static_cast<size_t>(got));
    *filled = got == static_cast<long>(sizeof scratch);
    return got;
}

void finish_capture(capture *c)
{
    if (c->to == nullptr)
        return;
    zolt_run_output &out = *c->to;
    if (out.written <= out.capacity) {
        out.length = static_cast<size_t>(out.written);
        return;
    }
    if (out.length == out.capacity)
        return; // already in order
    // The ring's oldest byte is the one the next write would have taken.
    const size_t tail = tail_of(out, c->head);
    const size_t oldest = static_cast<size_t>((out.written - c->head) % tail);
    char *ring = out.buffer + c->head;
    rotate(ring, ring + oldest, ring + tail);
    out.length = out.capacity;
}

} // namespace zolt::internal
