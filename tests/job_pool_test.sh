#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# examples/job_pool: each command's result and output, the pool's bound on
# how many run at once, and its exit status.
#   job_pool_test.sh JOB_POOL
set -euo pipefail
pool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "job_pool_test: $*" >&2; exit 1; }

# From the arguments: every kind of end, with a time limit.
set +e
out=$(timeout 30 "$pool" -n 3 -t 0.5 'echo one; echo two >&2' 'exit 3' 'kill -TERM $$' 'sleep 30')
rc=$?
set -e
[ "$rc" = 1 ] || fail "exit status $rc, not 1 (a command failed)"
for line in '] exit 0: echo one; echo two >&2' '] exit 3: exit 3' '] signal 15: kill -TERM $$' \
            '] timed out: sleep 30'; do
    grep -qF -- "$line" <<<"$out" || fail "no line '$line' in:"$'\n'"$out"
done
grep -qx one <<<"$out" && grep -qx two <<<"$out" || fail "output not printed:"$'\n'"$out"

# From standard input: 16 commands, at most 4 at a time, each seeing how
# many run with it.
mkdir "$dir/running"
for i in $(seq 1 16); do
    echo "touch '$dir/running/$i'; ls '$dir/running' | wc -l >> '$dir/counts'; sleep 0.2; rm '$dir/running/$i'; echo done $i"
done > "$dir/lines"
out=$(timeout 30 "$pool" -n 4 < "$dir/lines") || fail "a command failed:"$'\n'"$out"
[ "$(grep -c '] exit 0: ' <<<"$out")" = 16 ] || fail "not 16 results:"$'\n'"$out"
[ "$(grep -c '^done ' <<<"$out")" = 16 ] || fail "not 16 outputs:"$'\n'"$out"
most=$(sort -n "$dir/counts" | tail -1)
[ "$most" -le 4 ] || fail "$most commands ran at once, the pool holds 4"
[ "$most" -ge 2 ] || fail "the commands ran one at a time"
echo "job_pool: ok (at most $most at once)"
