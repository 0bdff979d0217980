#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Counts the system calls of one call with strace: those of the calling
# thread, and those of the child until its execve. Checks that the child
# was made by clone3 with CLONE_CLEAR_SIGHAND and a pid descriptor (the
# fast path, which every other test would pass without), that the counts
# stay within the budget, and that a cancelled call kills its shell
# through the descriptor. Exit 77 (skipped) where strace is missing
# or cannot trace here.
# Usage: check_syscalls.sh PROBE [PARENT_MAX CHILD_MAX]
set -uo pipefail
probe=$1 parent_max=${2:-5} child_max=${3:-10}
if ! command -v strace >/dev/null; then
    echo "skipped: strace is not installed (Debian package strace)"
    exit 77
fi
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
if ! strace -o /dev/null true 2>/dev/null; then
    echo "skipped: strace cannot trace here (no ptrace permission)"
    exit 77
fi
strace -f -qq -o "$trace" "$probe" || { echo "the probe failed under strace"; exit 1; }

# Lines are "PID call(...) = result"; a call interrupted by another
# task's line continues on a "<... call resumed>" line, counted once.
awk -v parent_max="$parent_max" -v child_max="$child_max" '
    /write\(-1, "zolt-begin"/ { parent = $1; inside = 1; next }
    /write\(-1, "zolt-end"/   { inside = 0; next }
    !inside || / resumed>/ || /^[0-9]+ +(\+\+\+|---)/ { 
        if (inside && $1 == parent && /clone3 resumed>/) { child = $NF }
        next
    }
    $1 == parent {
        calls[++np] = $2
        if ($2 ~ /^clone3\(/) {
            clone3 = $0
            if ($NF ~ /^[0-9]+$/) child = $NF
        }
        next
    }
    { other[$1] = other[$1] " " $2; count[$1]++; if ($2 ~ /^execve\(/ && !(($1) in exec_at)) exec_at[$1] = count[$1] }
    END {
        if (parent == "") { print "no markers in the trace"; exit 1 }
        printf "parent: %d calls:", np
        for (i = 1; i <= np; i++) { split(calls[i], name, "("); printf " %s", name[1] }
        print ""
        if (clone3 == "") { print "the child was not made by clone3"; exit 1 }
        if (clone3 ~ /= -1/) { print "clone3 failed: " clone3; exit 3 }
        if (clone3 !~ /CLONE_CLEAR_SIGHAND/ || clone3 !~ /CLONE_PIDFD/ || clone3 !~ /CLONE_VFORK/) {
            print "clone3 without the expected flags: " clone3; exit 1
        }
        if (!(child in exec_at)) { print "no execve seen in the child " child; exit 1 }
        printf "child: %d calls until and with execve\n", exec_at[child]
        if (np > parent_max) { print "parent over its budget of " parent_max; exit 1 }
        if (exec_at[child] > child_max) { print "child over its budget of " child_max; exit 1 }
    }' "$trace"
rc=$?
if [ $rc -eq 3 ]; then
    # Refused clone3 is a skip only on a kernel that has no such call.
    IFS=. read -r major minor _ <<<"$(uname -r)"
    if [ "$major" -lt 5 ] || { [ "$major" -eq 5 ] && [ "$minor" -lt 5 ]; }; then
        echo "skipped: Linux $(uname -r) has no clone3 with CLONE_CLEAR_SIGHAND (5.5)"
        exit 77
    fi
    echo "clone3 refused on Linux $(uname -r), which has it"
    exit 1
fi
[ $rc -eq 0 ] || exit $rc

# A cancelled call kills its shell through the pid descriptor, never by id.
strace -f -qq -e trace=kill,pidfd_send_signal -o "$trace" "$probe" cancel ||
    { echo "the cancel probe failed under strace"; exit 1; }
if ! grep -q 'pidfd_send_signal([0-9]*, SIGKILL' "$trace" || grep -q 'kill(.*SIGKILL' "$trace"; then
    echo "a cancelled call did not signal through the descriptor:"
    cat "$trace"
    exit 1
fi
echo "cancellation: SIGKILL through the pid descriptor"
