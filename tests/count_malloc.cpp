// SPDX-License-Identifier: MIT
// Counts every heap allocation of this program while `counting` is on, by
// defining malloc and friends over the C library's. Not built under the
// sanitizers, which bring allocators of their own.
#include "count_malloc.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);
}

namespace zt {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
} // namespace zt

namespace {
void note()
{
    if (zt::counting.load(std::memory_order_relaxed))
        zt::allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void *malloc(std::size_t size)
{
    note();
    return __libc_malloc(size);
}
void *calloc(std::size_t n, std::size_t size)
{
    note();
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t size)
{
    note();
    return __libc_realloc(p, size);
}
void *memalign(std::size_t align, std::size_t size)
{
    note();
    return __libc_memalign(align, size);
}
void *aligned_alloc(std::size_t align, std::size_t size)
{
    note();
    return __libc_memalign(align, size);
}
int posix_memalign(void **out, std::size_t align, std::size_t size)
{
    note();
    void *p = __libc_memalign(align, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void free(void *p)
{
    __libc_free(p);
}
}
