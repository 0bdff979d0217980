#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the parent project both ways and runs what it built.
# Usage: run.sh ZOLT_SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for fetch in OFF ON; do
    cmake -S "$src/tests/subproject" -B "$work/$fetch" -DZOLT_SOURCE_DIR="$src" \
          -DUSE_FETCHCONTENT=$fetch >/dev/null
    cmake --build "$work/$fetch" >/dev/null
    "$work/$fetch/parent_app" "echo sub > '$work/out.$fetch'"
    grep -qx sub "$work/out.$fetch"
    echo "sub-project (FetchContent=$fetch): ok"
done
