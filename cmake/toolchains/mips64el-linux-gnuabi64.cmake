# SPDX-License-Identifier: MIT
# mips64el Linux with glibc, through Debian's g++-mips64el-linux-gnuabi64.
set(ZOLT_CROSS_TRIPLET mips64el-linux-gnuabi64)
set(ZOLT_CROSS_QEMU qemu-mips64el)
set(CMAKE_SYSTEM_PROCESSOR mips64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
