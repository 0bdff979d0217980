#include "spawn.h"

#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace zolt::detail {

namespace {

// The child runs a handful of libc calls, but a lazily bound PLT entry
// saves the whole extended register state on the stack first (over 10 KiB
// with AVX-512 and AMX), so leave ample room.
constexpr std::size_t child_stack_bytes = 64 * 1024;

std::size_t page_size() noexcept
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

} // namespace

child_region::child_region() noexcept
{
    const std::size_t guard = page_size();
    const std::size_t length = guard + child_stack_bytes;
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return; // errno from mmap: ENOMEM, EAGAIN
    // The lowest page catches a stack overflow in the child instead of
    // letting it write into whatever the kernel put below.
    if (mprotect(base, guard, PROT_NONE) != 0) {
        const int saved = errno;
        (void)munmap(base, length);
        errno = saved;
        return;
    }
    base_ = base;
    length_ = length;
}

child_region::~child_region()
{
    if (base_ != nullptr) {
        // Keep the caller's errno: unmapping a mapping we made cannot fail
        // in a way the caller could act on.
        const int saved = errno;
        (void)munmap(base_, length_);
        errno = saved;
    }
}

void *child_region::shared() const noexcept
{
    return static_cast<char *>(base_) + length_ - shared_bytes;
}

void *child_region::stack_top() const noexcept
{
    auto top = reinterpret_cast<std::uintptr_t>(shared());
    top &= ~static_cast<std::uintptr_t>(63);
    return reinterpret_cast<void *>(top);
}

} // namespace zolt::detail
