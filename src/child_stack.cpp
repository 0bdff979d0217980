// SPDX-License-Identifier: MIT
#include "child_stack.h"

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#ifndef MAP_STACK
#define MAP_STACK 0
#endif
#ifndef MAP_NORESERVE
#define MAP_NORESERVE 0
#endif

namespace zolt::detail {

namespace {

constexpr size_t mapping_bytes = child_stack::guard_bytes + child_stack::usable_bytes;

// Where the stack starts in its mapping: above the gap, or below it on
// hppa, whose stacks grow upwards, so that an overrun always runs into
// the gap.
#if defined(__hppa__)
constexpr size_t stack_offset = 0;
#else
constexpr size_t stack_offset = child_stack::guard_bytes;
#endif

// Unmaps without touching errno: unmapping a mapping we made cannot fail
// in a way the caller could act on.
void unmap_stack(void *low)
{
    const int saved = errno;
    (void)munmap(static_cast<char *>(low) - stack_offset, mapping_bytes);
    errno = saved;
}

#if defined(PR_SET_VMA) && defined(PR_SET_VMA_ANON_NAME)
// Kernels without named anonymous mappings (before 5.17, or built
// without them) refuse the name with EINVAL every time: learn that once.
int naming_refused = 0; // accessed atomically

// Shown in /proc/PID/maps, for whoever wonders what the mapping is.
void name_stack(void *low)
{
    if (__atomic_load_n(&naming_refused, __ATOMIC_RELAXED) != 0)
        return;
    const int saved = errno;
    if (prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, low, child_stack::usable_bytes,
              "zolt child stack") != 0 &&
        errno == EINVAL)
        __atomic_store_n(&naming_refused, 1, __ATOMIC_RELAXED);
    errno = saved;
}
#else
void name_stack(void *) {}
#endif

// The gap and the stack in one mapping: reserved inaccessible as a whole,
// then the stack part opened. Returns the stack's low end, or nullptr
// with errno set.
void *map_stack()
{
    void *base = mmap(nullptr, mapping_bytes, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
        return nullptr; // ENOMEM: no address space left, or the map count
    char *low = static_cast<char *>(base) + stack_offset;
    if (mprotect(low, child_stack::usable_bytes, PROT_READ | PROT_WRITE) != 0) {
        const int saved = errno; // ENOMEM: over the map count or commit limit
        (void)munmap(base, mapping_bytes);
        errno = saved;
        return nullptr;
    }
    name_stack(low);
    return low;
}

// The cache: each slot holds a free stack or nothing. A stack is taken by
// exchanging its slot for nothing and given back by a compare-and-swap of
// an empty slot, so a slot's owner is whoever the exchange handed it to:
// there is no lock, and since no exchange ever expects a particular stack,
// no stack can be handed out twice (no ABA). As many slots as calls are
// likely to run at once; beyond that a call maps and unmaps its own. Each
// slot has a cache line to itself, so that calls in different threads do
// not contend.
constexpr unsigned slot_count = 32;
struct alignas(64) slot {
    void *stack;
};
slot cache[slot_count];

// Where a thread starts to look, so that concurrent callers spread over
// the slots and a thread tends to get back the stack it had.
unsigned first_slot(const void *near)
{
    auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(near) >> 16);
    bits *= 0x9e3779b1U; // spreads neighbouring thread stacks apart
    return bits >> 27;   // 0 to 31
}
static_assert(slot_count == 32, "first_slot() yields five bits");

void *take_cached(unsigned start)
{
    for (unsigned i = 0; i < slot_count; ++i) {
        slot &s = cache[(start + i) % slot_count];
        if (__atomic_load_n(&s.stack, __ATOMIC_RELAXED) == nullptr)
            continue; // a read is cheaper than an exchange on a shared line
        void *stack = __atomic_exchange_n(&s.stack, nullptr, __ATOMIC_ACQUIRE);
        if (stack != nullptr)
            return stack;
    }
    return nullptr;
}

bool give_back(void *stack, unsigned start)
{
    for (unsigned i = 0; i < slot_count; ++i) {
        slot &s = cache[(start + i) % slot_count];
        void *empty = nullptr;
        if (__atomic_load_n(&s.stack, __ATOMIC_RELAXED) == nullptr &&
            __atomic_compare_exchange_n(&s.stack, &empty, stack, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// Runs when the library's code is unloaded (dlclose of a plugin that links
// it) and at exit. A stack in use by a call that is still running is not
// in the cache and stays mapped.
__attribute__((destructor)) void unmap_cached_stacks()
{
    for (slot &s : cache) {
        void *stack = __atomic_exchange_n(&s.stack, nullptr, __ATOMIC_ACQUIRE);
        if (stack != nullptr)
            unmap_stack(stack);
    }
}

} // namespace

child_stack::child_stack() noexcept
{
    const int local = 0;
    low_ = take_cached(first_slot(&local));
    if (low_ == nullptr)
        low_ = map_stack();
}

child_stack::~child_stack()
{
    const int local = 0;
    if (low_ != nullptr && !give_back(low_, first_slot(&local)))
        unmap_stack(low_);
}

} // namespace zolt::detail
