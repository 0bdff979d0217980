// SPDX-License-Identifier: MIT
#include "child_stack.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string.h>
#include <sys/prctl.h>

namespace zolt::internal {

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
// no stack can be handed out twice (no ABA).
//
// The slots fill up to the most stacks ever in use at once (see the
// header). The array is sized for the cap, not for the need: its pages in
// .bss stay untouched, and cost nothing, until that many are cached. At
// the cap the cached stacks take an eighth of the address space that the
// threads which made the peak hold for their own stacks (8 MiB each by
// default), and 2048 of the kernel's default 65530 map entries.
constexpr unsigned slot_count = sizeof(void *) >= 8 ? 1024 : 128;
constexpr unsigned slots_per_line = 64 / sizeof(void *);
constexpr unsigned line_count = slot_count / slots_per_line;
static_assert(slot_count % slots_per_line == 0, "the slots fill whole cache lines");
alignas(64) void *slots[slot_count];

// Where a thread's searches start: the first slot of a cache line picked
// by the thread, its home. A thread gives its stack back there and, on its
// next call, finds it there again, unless the cache holds fewer stacks
// than there are callers; so calls in different threads touch different
// lines, but for two threads whose homes collide. (The line of the CPU a
// call runs on would be shared less at many more threads than CPUs, but a
// thread that sleeps in a call often wakes on another CPU and then has to
// search for the stack it gave back: in two to three calls in five at one
// to four callers.)
unsigned first_slot()
{
    // An integer or a pointer to the thread's descriptor, which lie at
    // least a page apart.
    // Copied, not cast: glibc's pthread_t is an integer, musl's a pointer.
    static_assert(sizeof(pthread_t) == sizeof(uintptr_t));
    const pthread_t self = pthread_self();
    uintptr_t bits = 0;
    memcpy(&bits, &self, sizeof bits);
    const auto id = static_cast<uint32_t>(bits >> 12);
    const uint64_t mixed = uint32_t{id * 0x9e3779b1U}; // spreads neighbours apart
    return static_cast<unsigned>(mixed * line_count >> 32) * slots_per_line;
}

void *take_cached(unsigned start)
{
    for (unsigned i = 0; i < slot_count; ++i) {
        void *&slot = slots[(start + i) % slot_count];
        if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == nullptr)
            continue; // a read leaves the line shared where an exchange would take it
        void *taken = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQUIRE);
        if (taken != nullptr)
            return taken;
    }
    return nullptr;
}

bool give_back(void *stack, unsigned start)
{
    for (unsigned i = 0; i < slot_count; ++i) {
        void *&slot = slots[(start + i) % slot_count];
        void *empty = nullptr;
        if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == nullptr &&
            __atomic_compare_exchange_n(&slot, &empty, stack, false, __ATOMIC_RELEASE,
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
    for (void *&slot : slots) {
        void *stack = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQUIRE);
        if (stack != nullptr)
            unmap_stack(stack);
    }
}

} // namespace

child_stack::child_stack() noexcept
{
    low_ = take_cached(first_slot());
    if (low_ == nullptr)
        low_ = map_stack();
}

child_stack::~child_stack()
{
    if (low_ != nullptr && !give_back(low_, first_slot()))
        unmap_stack(low_);
}

} // namespace zolt::internal
