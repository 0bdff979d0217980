#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a
# C consumer (pkg-config) and a C++ consumer (find_package) against it.
# Usage: run.sh ZOLT_BUILD_DIR SHARED(ON|OFF) C_COMPILER
set -euo pipefail
build=$1 shared=$2 cc=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name zolt.pc | head -n 1)")
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir zolt)
static=()
[ "$shared" = ON ] || static=(--static)

# C, through pkg-config.
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror "$here/consumer.c" -o "$work/c_consumer" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config "${static[@]}" --cflags --libs zolt) -Wl,-rpath,"$libdir"
"$work/c_consumer" "echo from-c > '$work/c.out'"
grep -qx from-c "$work/c.out"
echo "C consumer (pkg-config): ok"

# C++, through find_package, with its own zolt_warn.
cmake -S "$here/cxx" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/cxx" >/dev/null
out=$("$work/cxx/consumer" "echo from-cxx > '$work/cxx.out'")
grep -qx from-cxx "$work/cxx.out"
[ "$out" = "routed: execl /bin/sh: Argument list too long" ] || {
    echo "unexpected warnings from the C++ consumer: '$out'"
    exit 1
}
echo "C++ consumer (find_package, own zolt_warn): ok"

# The installed manual pages are there and readable.
for page in shell_cmd zolt_warn; do
    test -s "$(find "$prefix" -name "$page.3")"
done
echo "manual pages: ok"
