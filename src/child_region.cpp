#include "spawn.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MAP_STACK
#define MAP_STACK 0
#endif

namespace zolt::detail {

namespace {

// The child runs a handful of libc calls, but a lazily bound PLT entry
// saves the whole extended register state on the stack first (over 10 KiB
// with AVX-512 and AMX), so leave ample room.
constexpr size_t child_stack_bytes = size_t{64} * 1024;

size_t page_size() noexcept
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

// Unmaps without touching errno: unmapping a mapping we made cannot fail
// in a way the caller could act on.
void unmap(void *p, size_t length) noexcept
{
    const int saved = errno;
    (void)munmap(p, length);
    errno = saved;
}

} // namespace

child_region::child_region() noexcept
{
    // No guard page: the child's use of its stack is bounded (no recursion,
    // a few libc calls, at worst one lazy symbol binding), a fraction of
    // this region, and an mprotect would add a system call and a split
    // mapping to every call.
    const size_t length = child_stack_bytes; // the block sits at its top
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
        return; // errno from mmap: ENOMEM, EAGAIN
    base_ = base;
    length_ = length;
    block_ = static_cast<char *>(base) + length - shared_bytes;
}

void child_region::release() noexcept
{
    if (base_ != nullptr)
        unmap(base_, length_);
    if (shared_page_ != nullptr)
        unmap(shared_page_, page_size());
    base_ = nullptr;
    shared_page_ = nullptr;
    block_ = nullptr;
}

void *child_region::stack_top() const noexcept
{
    char *top = static_cast<char *>(base_) + length_ - shared_bytes;
    return top - reinterpret_cast<uintptr_t>(top) % 64;
}

int *child_region::private_word() const noexcept
{
    return static_cast<int *>(
        static_cast<void *>(static_cast<char *>(base_) + length_ - shared_bytes));
}

bool child_region::share_block() noexcept
{
    if (shared_page_ != nullptr)
        return true;
    void *page =
        mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return false;
    memcpy(page, block_, shared_bytes);
    shared_page_ = page;
    block_ = page;
    return true;
}

} // namespace zolt::detail
