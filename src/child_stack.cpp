#include "child_stack.h"

#include <errno.h>
#include <pthread.h>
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

// Unmaps without touching errno: unmapping a mapping we made cannot fail
// in a way the caller could act on.
void unmap_stack(void *low)
{
    const int saved = errno;
    (void)munmap(static_cast<char *>(low) - child_stack::guard_bytes, mapping_bytes);
    errno = saved;
}

// The gap and the stack in one mapping: reserved inaccessible as a whole,
// then the stack part opened. Returns the stack's low end, or nullptr
// with errno set.
void *map_stack()
{
    void *base = mmap(nullptr, mapping_bytes, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
        return nullptr; // ENOMEM: no address space left, or the map count
    char *low = static_cast<char *>(base) + child_stack::guard_bytes;
    if (mprotect(low, child_stack::usable_bytes, PROT_READ | PROT_WRITE) != 0) {
        const int saved = errno; // ENOMEM: over the map count or commit limit
        (void)munmap(base, mapping_bytes);
        errno = saved;
        return nullptr;
    }
#if defined(PR_SET_VMA) && defined(PR_SET_VMA_ANON_NAME)
    // Shown in /proc/PID/maps; kernels without the feature refuse, which
    // changes nothing else.
    const int saved = errno;
    (void)prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, low, child_stack::usable_bytes,
                "zolt child stack");
    errno = saved;
#endif
    return low;
}

pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t stack_key;
bool have_key = false; // written once, under key_once

void make_key()
{
    // At thread exit the C library hands each thread's stack to
    // unmap_stack. EAGAIN (no key left) leaves us mapping per call.
    have_key = pthread_key_create(&stack_key, unmap_stack) == 0;
}

} // namespace

child_stack::child_stack() noexcept
{
    const int saved = errno;
    (void)pthread_once(&key_once, make_key);
    errno = saved;
    if (have_key) {
        low_ = pthread_getspecific(stack_key);
        if (low_ != nullptr) {
            cached_ = true;
            return;
        }
    }
    low_ = map_stack();
    if (low_ == nullptr || !have_key)
        return;
    // ENOMEM: the C library could not grow the thread's key table; the
    // stack then lives for this call only.
    cached_ = pthread_setspecific(stack_key, low_) == 0;
    errno = saved;
}

child_stack::~child_stack()
{
    if (low_ != nullptr && !cached_)
        unmap_stack(low_);
}

} // namespace zolt::detail
