# SPDX-License-Identifier: MIT
# arm64 Linux with glibc, through Debian's g++-aarch64-linux-gnu.
set(ZOLT_CROSS_TRIPLET aarch64-linux-gnu)
set(ZOLT_CROSS_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
