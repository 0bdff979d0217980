// SPDX-License-Identifier: MIT
#include "shared_page.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zolt::detail {

namespace {

size_t page_size() noexcept
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

} // namespace

bool shared_page::map() noexcept
{
    if (page_ != nullptr)
        return true;
    void *page =
        mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return false; // ENOMEM, EAGAIN
    page_ = page;
    return true;
}

void shared_page::release() noexcept
{
    if (page_ == nullptr)
        return;
    // Cannot fail for a mapping we made in a way the caller could act on.
    const int saved = errno;
    (void)munmap(page_, page_size());
    errno = saved;
    page_ = nullptr;
}

} // namespace zolt::detail
