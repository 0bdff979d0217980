#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library for another C library or architecture, then builds
# the C client against it with that platform's C compiler and runs it, or
# builds it natively and runs it under an emulator that makes children by
# copying the process.
# Usage: run.sh SOURCE_DIR KIND
#   KIND: musl, qemu-x86_64, valgrind, or a Debian architecture whose cross
#   compiler is installed: aarch64 (with the shared library too), riscv64,
#   armhf, i386, ppc64el, s390x, mips64el, sparc64, alpha, hppa.
set -euo pipefail
src=$(cd "$1" && pwd) kind=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=()
case $kind in
musl)    toolchain=x86_64-linux-musl cc=musl-gcc run=() kinds=(OFF) ;;
aarch64) toolchain=aarch64-linux-gnu cc=aarch64-linux-gnu-gcc
         run=(qemu-aarch64 -L /usr/aarch64-linux-gnu) kinds=(OFF ON) ;;
# The C client only, static, under qemu in user mode: it refuses clone3
# and copies the process for clone, so these take the last fallback.
riscv64|armhf|i386|ppc64el|s390x|mips64el|sparc64|alpha|hppa)
    case $kind in
    riscv64)  toolchain=riscv64-linux-gnu qemu=qemu-riscv64 ;;
    armhf)    toolchain=arm-linux-gnueabihf qemu=qemu-arm ;;
    i386)     toolchain=i686-linux-gnu qemu=qemu-i386 ;;
    ppc64el)  toolchain=powerpc64le-linux-gnu qemu=qemu-ppc64le ;;
    s390x)    toolchain=s390x-linux-gnu qemu=qemu-s390x ;;
    mips64el) toolchain=mips64el-linux-gnuabi64 qemu=qemu-mips64el ;;
    sparc64)  toolchain=sparc64-linux-gnu qemu=qemu-sparc64 ;;
    alpha)    toolchain=alpha-linux-gnu qemu=qemu-alpha ;;
    hppa)     toolchain=hppa-linux-gnu qemu=qemu-hppa ;;
    esac
    cc=$toolchain-gcc run=("$qemu" -L "/usr/$toolchain") kinds=(OFF) ;;
# qemu-x86_64 itself crashes when a blocked thread is cancelled; valgrind
# ends a process whose exec the kernel refuses. Both skip only that.
qemu-x86_64) toolchain='' cc=gcc run=(qemu-x86_64) kinds=(OFF) options=(--no-cancellation) ;;
valgrind) toolchain='' cc=gcc run=(valgrind -q --error-exitcode=99) kinds=(OFF)
          options=(--no-refused-exec) ;;
*) echo "unknown platform: $kind" >&2; exit 2 ;;
esac
for shared in "${kinds[@]}"; do
    build=$work/build-$shared
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/$toolchain.cmake"} \
          -DBUILD_SHARED_LIBS=$shared -DZOLT_BUILD_TESTS=OFF -DZOLT_BUILD_EXAMPLES=OFF \
          -DZOLT_WERROR=ON >/dev/null
    cmake --build "$build" >/dev/null
    if [ -n "$toolchain" ]; then
        # Installed where the platform's multiarch layout wants it.
        cmake --install "$build" --prefix "$work/prefix-$shared" >/dev/null
        libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
        [ "$libdir" = "lib/$toolchain" ] && ls "$work/prefix-$shared/$libdir"/libzolt.* >/dev/null ||
            { echo "$kind: not installed in lib/$toolchain"; exit 1; }
    fi
    if [ "$shared" = ON ]; then
        # The plain consumer against the shared library.
        "$cc" -std=c99 -Wall -Wextra -Werror -I"$src/include" -I"$build/include" "$src/tests/consumer/consumer.c" \
              -o "$work/consumer" -L"$build/src" -lzolt -Wl,-rpath,"$build/src"
        "${run[@]}" "$work/consumer" "echo shared > '$work/shared.out'"
        grep -qx shared "$work/shared.out"
        echo "$kind: consumer against the shared library: ok"
    else
        # Static: the library's own open can then be wrapped (see core_test.c).
        # (qemu-alpha 7.2 crashes in a static program's start-up.)
        static=()
        case $kind in musl|qemu-x86_64|valgrind|alpha) ;; *) static=(-static) ;; esac
        "$cc" -std=c99 -Wall -Wextra -Werror -I"$src/include" -I"$build/include" -DZOLT_TEST_WRAP_OPEN \
              "$src/tests/c_client/core_test.c" "$build/src/libzolt.a" -pthread \
              -Wl,--wrap=open "${static[@]}" -o "$work/core_test"
        mkdir "$work/scratch"
        echo "$kind: core behaviours against the static library:"
        "${run[@]}" "$work/core_test" "${options[@]}" "$work/scratch"
    fi
done
