# SPDX-License-Identifier: MIT
# armhf Linux with glibc, through Debian's g++-arm-linux-gnueabihf.
set(ZOLT_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZOLT_CROSS_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
