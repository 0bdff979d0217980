#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's objects call the C library through the GOT, never through
# a PLT entry: a program that links the static library with lazy binding
# would otherwise enter the dynamic linker from the child that shares its
# memory. On x86-64 a PLT call is an R_X86_64_PLT32 relocation; those may
# name only functions the library defines itself.
# Usage: check_no_plt.sh libzolt.a
set -euo pipefail
lib=$1
defined=$(nm --defined-only "$lib" | awk 'NF == 3 {print $3}' | sort -u)
plt=$(readelf -rW "$lib" | awk '$3 == "R_X86_64_PLT32" {print $5}' | sort -u)
outside=$(comm -23 <(printf '%s\n' "$plt" | sed '/^$/d') <(printf '%s\n' "$defined"))
if [ -n "$outside" ]; then
    echo "calls through the PLT to: $outside"
    exit 1
fi
echo "no PLT calls out of the library"
