#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Counts the system calls of one call of each peer with strace: those of
# the calling thread, and those of the child until its execve.
# Prints "peer parent_count child_count parent_calls child_calls" lines.
# Usage: count_syscalls.sh BENCH_BINARY PEER...
set -euo pipefail
bin=$1
shift
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
for peer in "$@"; do
    strace -f -qq -o "$trace" "$bin" once "$peer" >/dev/null
    awk -v peer="$peer" '
        /write\(-1, "zolt-begin"/ { parent = $1; inside = 1; next }
        /write\(-1, "zolt-end"/   { inside = 0; next }
        !inside || / resumed>/ || /^[0-9]+ +(\+\+\+|---)/ { next }
        { split($2, call, "(") }
        $1 == parent { pn++; pcalls = pcalls (pcalls ? "," : "") call[1]; next }
        !($1 in execd) && child == "" { child = $1 }
        $1 == child && !execd[$1] {
            cn++; ccalls = ccalls (ccalls ? "," : "") call[1]
            if (call[1] == "execve") execd[$1] = 1
        }
        END { printf "%s %d %d %s %s\n", peer, pn, cn, pcalls, ccalls }' "$trace"
done
