// SPDX-License-Identifier: MIT
// clone3 for a child that shares our memory. The C library has no
// wrapper for it, and a child that returns from a raw system call onto a
// new stack has no C frame to return into, so the child's side is a few
// instructions of assembly: call entry(arg), then exit with its result.
#include "clone3.h"

#include "child_stack.h"
#include "sanitizers.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>

#include <sched.h>
#include <sys/syscall.h>

// The child's entry is written for x86-64 (not x32, which numbers its
// system calls differently), arm64 and riscv64 (LP64 both); elsewhere the
// child is made by clone. Under TSan every child is a copy (see child.cpp).
#if !defined(ZOLT_UNDER_TSAN)
#if (defined(__x86_64__) && !defined(__ILP32__)) ||                                                \
    (defined(__aarch64__) && !defined(__ILP32__)) || (defined(__riscv) && __riscv_xlen == 64)
#define ZOLT_HAVE_CLONE3 1
#endif
#endif

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef CLONE_CLEAR_SIGHAND
#define CLONE_CLEAR_SIGHAND 0x100000000ULL
#endif

#if defined(ZOLT_HAVE_CLONE3)

// long zolt_clone3_raw(struct clone_args *args, size_t size,
//                      int (*entry)(void *), void *arg);
// Returns the child's id or -errno in the parent. The child starts on the
// stack the arguments name, with every register but the result and the
// stack pointer as the parent had them, so entry and arg survive in
// registers the system call leaves alone (clone3 is 435 everywhere).
//
// Unwind information: the parent's part is a leaf without a frame, so a
// debugger or profiler that stops the parent inside the system call (it
// sleeps there until the child execs) unwinds it into its caller. Where
// the child's own part begins, the return address becomes undefined: the
// child's outermost frame, where unwinders stop. (The test and branch just
// after the system call are run by both and keep the parent's rules, so a
// sample of the child on those two instructions unwinds into nonsense.)
// The frame pointer is cleared too, for tools that walk frame pointers.
extern "C" long zolt_clone3_raw(void *args, size_t size, int (*entry)(void *), void *arg);

#define ZOLT_TRAMPOLINE_BEGIN                                                                      \
    ".pushsection .text\n"                                                                         \
    ".globl zolt_clone3_raw\n"                                                                     \
    ".hidden zolt_clone3_raw\n"                                                                    \
    ".type zolt_clone3_raw,%function\n"                                                            \
    ".p2align 4\n"                                                                                 \
    "zolt_clone3_raw:\n"                                                                           \
    "    .cfi_startproc\n"
#define ZOLT_TRAMPOLINE_END                                                                        \
    "    .cfi_endproc\n"                                                                           \
    ".size zolt_clone3_raw, .-zolt_clone3_raw\n"                                                   \
    ".popsection\n"

#if defined(__x86_64__)
// rdi, rsi: the system call's arguments; rdx: entry; rcx: arg.
__asm__(ZOLT_TRAMPOLINE_BEGIN "    mov %rcx, %r8\n" // syscall clobbers rcx and r11
                              "    mov $435, %eax\n"
                              "    syscall\n"
                              "    test %rax, %rax\n"
                              "    jz 1f\n"
                              "    ret\n"
                              "1:  .cfi_undefined %rip\n"
                              "    xor %ebp, %ebp\n"
                              "    mov %r8, %rdi\n"
                              "    call *%rdx\n" // the stack top is 16-byte aligned (see below)
                              "    mov %eax, %edi\n"
                              "    mov $60, %eax\n" // exit: this task only
                              "    syscall\n"
                              "    hlt\n" ZOLT_TRAMPOLINE_END);
#elif defined(__aarch64__)
// x0, x1: the system call's arguments; x2: entry; x3: arg. svc keeps
// every register but x0.
__asm__(ZOLT_TRAMPOLINE_BEGIN "    mov x8, #435\n"
                              "    svc #0\n"
                              "    cbz x0, 1f\n"
                              "    ret\n"
                              "1:  .cfi_undefined x30\n"
                              "    mov x29, xzr\n"
                              "    mov x30, xzr\n"
                              "    mov x0, x3\n"
                              "    blr x2\n"
                              "    mov x8, #93\n" // exit: this task only
                              "    svc #0\n"
                              "    brk #0\n" ZOLT_TRAMPOLINE_END);
#elif defined(__riscv)
// a0, a1: the system call's arguments; a2: entry; a3: arg. ecall keeps
// every register but a0.
__asm__(ZOLT_TRAMPOLINE_BEGIN "    li a7, 435\n"
                              "    ecall\n"
                              "    beqz a0, 1f\n"
                              "    ret\n"
                              "1:  .cfi_undefined ra\n"
                              "    li s0, 0\n"
                              "    li ra, 0\n"
                              "    mv a0, a3\n"
                              "    jalr a2\n"
                              "    li a7, 93\n" // exit: this task only
                              "    ecall\n"
                              "    unimp\n" ZOLT_TRAMPOLINE_END);
#endif

// The kernel starts the child with its stack pointer at exactly
// stack + stack_size; it aligns nothing. The stack's low end is the start
// of a page (it comes from mmap), so the top is as aligned as the size is,
// and each of these ABIs wants 16 bytes at a call.
constexpr size_t child_stack_alignment = 16;
static_assert(zolt::internal::child_stack::usable_bytes % child_stack_alignment == 0,
              "the child's stack top must stay 16-byte aligned");

namespace {

// The kernel's struct clone_args as of Linux 5.3 (CLONE_ARGS_SIZE_VER0);
// later fields are optional and we pass none of them.
struct clone_args_v0 {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
};
static_assert(sizeof(clone_args_v0) == 64);

} // namespace

#endif

namespace zolt::internal {

// The kernel writes *pidfd; the compiler only sees its address taken.
pid_t clone3_sharing_memory(int (*entry)(void *), void *arg, void *stack_low, size_t stack_size,
                            int *pidfd) // NOLINT(readability-non-const-parameter)
{
#if defined(ZOLT_HAVE_CLONE3)
    // CLONE_VM | CLONE_VFORK as for clone (see child.cpp). CLONE_CLEAR_SIGHAND
    // does in the kernel, at creation, what the clone path's child must do
    // with one sigaction per signal. The pid descriptor, if asked for, lets
    // a cancelled call kill exactly this child even after someone else has
    // reaped it and its id has been reused.
    clone_args_v0 args = {};
    args.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND;
    if (pidfd != nullptr) {
        args.flags |= CLONE_PIDFD;
        args.pidfd = reinterpret_cast<uintptr_t>(pidfd);
    }
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack_low);
    args.stack_size = stack_size;
    const long result = zolt_clone3_raw(&args, sizeof args, entry, arg);
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return static_cast<pid_t>(result);
#else
    (void)entry;
    (void)arg;
    (void)stack_low;
    (void)stack_size;
    (void)pidfd;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace zolt::internal
