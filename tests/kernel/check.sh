#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the static library for ARCH with Debian's cross compiler, links
# the test programs against it statically, and runs them on the real
# kernel through run.sh:
#   - the C client, with the library's open wrapped (its handler check);
#   - fast_path: with clone refused by seccomp a call still works, so
#     clone3 made the child; the fallbacks when clone3 is refused;
#   - unwind: the clone3 entry's call-frame information, as an unwinder
#     reads it in the parent and in the child;
#   - the system-call budget under strace, with the same script and probe
#     as on the host: clone3 with CLONE_CLEAR_SIGHAND and a pid
#     descriptor, at most 5 calls in the calling thread and 10 in the
#     child up to execve.
# Usage: check.sh SOURCE_DIR aarch64|riscv64
set -euo pipefail
src=$(cd "$1" && pwd) arch=$2
case $arch in
aarch64) triplet=aarch64-linux-gnu ;;
riscv64) triplet=riscv64-linux-gnu ;;
*) echo "check.sh: unknown architecture: $arch" >&2; exit 2 ;;
esac
command -v "$triplet-g++" >/dev/null || {
    echo "check.sh: $triplet-g++ is missing (Debian package g++-$triplet)" >&2
    exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/$triplet.cmake" -DBUILD_SHARED_LIBS=OFF \
      -DZOLT_BUILD_TESTS=OFF -DZOLT_BUILD_EXAMPLES=OFF -DZOLT_WERROR=ON >/dev/null
cmake --build "$work/build" >/dev/null
lib=$work/build/src/libzolt.a
cc=("$triplet-gcc" -std=c99 -O2 -Wall -Wextra -Werror -I"$src/include" -I"$work/build/include" -static -pthread
    -fasynchronous-unwind-tables)
"${cc[@]}" -DZOLT_TEST_WRAP_OPEN "$src/tests/c_client/core_test.c" "$lib" -Wl,--wrap=open \
    -o "$work/core_test"
"${cc[@]}" "$src/tests/kernel/fast_path.c" "$src/tests/seccomp.c" "$lib" -o "$work/fast_path"
"${cc[@]}" "$src/tests/kernel/unwind.c" "$lib" -Wl,--wrap=open -o "$work/unwind"
"${cc[@]}" -Wno-unused-result "$src/tests/syscall_probe.c" "$lib" -o "$work/syscall_probe"
cp "$src/tests/check_syscalls.sh" "$work/"
exec bash "$src/tests/kernel/run.sh" "$arch" \
    "$work/core_test" "$work/fast_path" "$work/unwind" "$work/syscall_probe" "$work/check_syscalls.sh" -- \
    "mkdir -p /tmp/c && ./core_test /tmp/c" \
    "./fast_path" \
    "./unwind" \
    "bash ./check_syscalls.sh ./syscall_probe"
