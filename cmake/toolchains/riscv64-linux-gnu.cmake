# SPDX-License-Identifier: MIT
# riscv64 Linux with glibc, through Debian's g++-riscv64-linux-gnu.
set(ZOLT_CROSS_TRIPLET riscv64-linux-gnu)
set(ZOLT_CROSS_QEMU qemu-riscv64)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
