// SPDX-License-Identifier: MIT
// The child calls into the program as any C code would: this program
// defines dup() itself, as an interposer (LD_PRELOAD, a logging or tracing
// library) would, and the library's call in the child binds to it. There
// it must find the stack aligned as the ABI requires, on every path: code
// built for the ABI may keep aligned vectors on the stack, and with the
// stack off by 8 those fault or corrupt memory.
#include "support.h"

#include "zolt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__aarch64__)
#define ZT_CHECKS_ALIGNMENT 1
// The stack pointer of the caller at the point of the call: on x86-64 the
// return address sits on top, and the caller's stack pointer must be a
// multiple of 16 at a call; on arm64 at all times.
extern "C" std::uintptr_t zt_callers_stack_pointer();
__asm__(".pushsection .text\n"
        ".globl zt_callers_stack_pointer\n"
        ".type zt_callers_stack_pointer,%function\n"
        "zt_callers_stack_pointer:\n"
#if defined(__x86_64__)
        "    lea 8(%rsp), %rax\n"
        "    ret\n"
#else
        "    mov x0, sp\n"
        "    ret\n"
#endif
        ".size zt_callers_stack_pointer, .-zt_callers_stack_pointer\n"
        ".popsection\n");
#else
#define ZT_CHECKS_ALIGNMENT 0
#endif

namespace {

// In a page shared with the child, which may be a copy of the process.
struct dup_record {
    std::atomic<int> calls;
    std::atomic<int> misaligned;
};
dup_record *record = nullptr;

} // namespace

extern "C" __attribute__((noinline, no_sanitize("address", "thread", "undefined"))) int dup(int fd)
{
    if (record != nullptr) {
        record->calls.fetch_add(1);
#if ZT_CHECKS_ALIGNMENT
        if (zt_callers_stack_pointer() % 16 != 0)
            record->misaligned.fetch_add(1);
#endif
    }
    return static_cast<int>(syscall(SYS_dup, fd));
}

namespace {

class ChildAbi : public ::testing::TestWithParam<zt::creation_path> {};

TEST_P(ChildAbi, TheChildCallsInterposedFunctionsWithTheStackAligned)
{
    if (!ZT_CHECKS_ALIGNMENT)
        GTEST_SKIP() << "the check knows the stack pointer of x86-64 and arm64 only";
    const zt::creation_path path = GetParam();
    zt::scratch_dir dir;
    ZT_ISOLATED([&] {
        zt::take_path(path);
        record = new (zt::shared_page()) dup_record{};
        for (int i = 0; i < 3; ++i)
            shell_cmd("touch \"$ZT/ran\"");
        ZT_CHECK(zt::file_exists(dir.file("ran")));
        ZT_CHECK(zt::warnings().empty());
        ZT_CHECK_EQ(record->calls.load(), 6); // dup(0) for 1, then for 2, each call
        ZT_CHECK_EQ(record->misaligned.load(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, ChildAbi, zt::every_path(), zt::path_param_name);

} // namespace
