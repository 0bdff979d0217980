# SPDX-License-Identifier: MIT
# s390x Linux with glibc, through Debian's g++-s390x-linux-gnu.
set(ZOLT_CROSS_TRIPLET s390x-linux-gnu)
set(ZOLT_CROSS_QEMU qemu-s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
