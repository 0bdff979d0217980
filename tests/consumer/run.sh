#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built library into a scratch prefix (or takes the system's
# own install, as the Debian packages' autopkgtest does), then builds and
# runs against it: a C program through pkg-config, a C-only CMake project
# and a C++ CMake project through find_package, and the header alone in
# C89 and C++98. SHARED=OFF takes the static library, through
# `pkg-config --static`, ZOLT_SHARED_LIBS=OFF and zolt::zolt_static.
# Usage: run.sh ZOLT_BUILD_DIR|--installed  SHARED(ON|OFF)  C_COMPILER  [C_FLAGS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$1" = --installed ]; then
    # Where pkg-config and CMake look by default.
    prefix=/usr
else
    prefix=$work/prefix
    cmake --install "$1" --prefix "$prefix" >/dev/null
    export PKG_CONFIG_PATH
    PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zolt.pc | head -n 1)")
fi
shift
shared=$1 cc=$2 cflags=${3:-}
read -r -a cflag_words <<<"$cflags"
cxx=${CXX:-c++}

libdir=$(pkg-config --variable=libdir zolt)
includedir=$(pkg-config --variable=includedir zolt)
static=()
[ "$shared" = ON ] || static=(--static)
cmake_args=(--no-warn-unused-cli -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$libdir"
            -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags")
# The C project asks for the kind through ZOLT_SHARED_LIBS, the C++ one
# names the static library's own target.
c_cmake_args=("${cmake_args[@]}" -DZOLT_SHARED_LIBS="$shared")
cxx_target=zolt::zolt
[ "$shared" = ON ] || cxx_target=zolt::zolt_static
cxx_cmake_args=("${cmake_args[@]}" -DZOLT_TARGET="$cxx_target")

# The installed paths are plain ones, not relative to the .pc file.
case "$(pkg-config --cflags zolt)" in
*pkgconfig/..*) echo "zolt.pc holds relative paths: $(pkg-config --cflags zolt)"; exit 1 ;;
esac

# C, through pkg-config, as the README says. --static alone adds the
# static dependencies but still takes libzolt.so where the prefix holds
# both, so the static link asks for the archive itself.
libs=$(pkg-config --libs zolt)
[ "$shared" = ON ] || libs="-Wl,-Bstatic $(pkg-config --static --libs zolt) -Wl,-Bdynamic"
# shellcheck disable=SC2046,SC2086
"$cc" "${cflag_words[@]}" -std=c99 -Wall -Wextra -Werror "$here/consumer.c" -o "$work/c_consumer" \
    $(pkg-config --cflags zolt) $libs -Wl,-rpath,"$libdir"
"$work/c_consumer" "echo from-c > '$work/c.out'"
grep -qx from-c "$work/c.out"
linked_shared=OFF
readelf -d "$work/c_consumer" | grep -q 'NEEDED.*libzolt' && linked_shared=ON
[ "$linked_shared" = "$shared" ] || { echo "pkg-config link took the wrong library kind: $libs"; exit 1; }
# A failing call warns on standard error through the library's own
# reporter: a line over the kernel's limit on one argument (131072 bytes).
"$work/c_consumer" : 200000 2>"$work/c.err"
expected="c_consumer: execl /bin/sh: Argument list too long"
[ "$(cat "$work/c.err")" = "$expected" ] || {
    echo "a line over the limit warned '$(cat "$work/c.err")', not '$expected'"
    exit 1
}
echo "C consumer (pkg-config ${static[*]}), its warning on a failing call: ok"

# C only, through find_package: no C++ compiler, no C++ runtime.
cmake -S "$here/c" -B "$work/c" "${c_cmake_args[@]}" >/dev/null
cmake --build "$work/c" >/dev/null
"$work/c/c_consumer" "echo from-cmake-c > '$work/cmake-c.out'"
# The package config took the kind of library asked for.
linked_shared=OFF
readelf -d "$work/c/c_consumer" | grep -q 'NEEDED.*libzolt' && linked_shared=ON
[ "$linked_shared" = "$shared" ] || { echo "find_package gave the wrong library kind"; exit 1; }
grep -qx from-cmake-c "$work/cmake-c.out"
echo "C consumer (find_package, C only): ok"

# C++, through find_package, with its own zolt_warn.
cmake -S "$here/cxx" -B "$work/cxx" "${cxx_cmake_args[@]}" >/dev/null
cmake --build "$work/cxx" >/dev/null
out=$("$work/cxx/consumer" "echo from-cxx > '$work/cxx.out'")
grep -qx from-cxx "$work/cxx.out"
linked_shared=OFF
readelf -d "$work/cxx/consumer" | grep -q 'NEEDED.*libzolt' && linked_shared=ON
[ "$linked_shared" = "$shared" ] || { echo "$cxx_target gave the wrong library kind"; exit 1; }
[ "$out" = "routed: execl /bin/sh: Argument list too long" ] || {
    echo "unexpected warnings from the C++ consumer: '$out'"
    exit 1
}
echo "C++ consumer (find_package, $cxx_target, own zolt_warn): ok"

# The header on its own, in the oldest dialects it promises.
echo '#include <zolt.h>' >"$work/h.c"
"$cc" "${cflag_words[@]}" -std=c89 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$includedir" "$work/h.c"
cp "$work/h.c" "$work/h.cpp"
"$cxx" "${cflag_words[@]}" -std=c++98 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$includedir" "$work/h.cpp"
echo "header in C89 and C++98: ok"

# The installed manual pages, licence and changelog are there.
for f in shell_cmd.3 zolt_warn.3 zolt_version.3; do
    test -s "$prefix/share/man/man3/$f" || test -s "$prefix/share/man/man3/$f.gz"
done
echo "manual pages: ok"
