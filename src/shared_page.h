/* SPDX-License-Identifier: MIT */
// A page that a child made by copying the process still shares with us.
#ifndef ZOLT_SHARED_PAGE_H
#define ZOLT_SHARED_PAGE_H

namespace zolt::detail {

// Mapped MAP_SHARED, so that writes of a forked (or emulated) child reach
// the parent. Unmapped by release() or the destructor.
class shared_page {
public:
    shared_page() noexcept = default;
    ~shared_page() { release(); }
    shared_page(const shared_page &) = delete;
    shared_page &operator=(const shared_page &) = delete;

    // Maps the page; true if it is mapped now. On failure errno says why.
    bool map() noexcept;
    void *get() const noexcept { return page_; }
    // Keeps errno.
    void release() noexcept;

private:
    void *page_ = nullptr;
};

} // namespace zolt::detail

#endif
