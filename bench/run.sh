#!/usr/bin/env bash
# Builds the benchmark, measures single calls (interleaved with their
# peers) with the caller holding 0, 1, 4 and 8 GiB of touched memory, then
# throughput with 1, 2, 4, 8 and (cores - 1) threads, and writes
# docs/benchmarks.md and docs/benchmarks.svg. About three minutes; needs
# 9 GiB of free memory.
#   bench/run.sh                 # the full run
#   ROUNDS=200 REPS=3 bench/run.sh   # a quicker, noisier one
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for p in gnuplot-nox python3 strace; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi

cmake --preset bench >/dev/null
cmake --build --preset bench
bin=build/bench/bench/shell_cmd_bench
out=build/bench/results
rm -rf "$out"
mkdir -p "$out" docs
rounds=${ROUNDS:-800} reps=${REPS:-15}

# 1, 2, 4, 8 and the machine's cores minus one.
last=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))
threads=$(printf '%s\n' 1 2 4 8 "$last" | sort -nu | paste -sd,)

for gib in 0 1 4 8; do
    echo "== single calls, caller holding $gib GiB ($rounds rounds)"
    "$bin" per-call --caller-gib="$gib" --rounds="$rounds" >"$out/per_call_$gib.txt"
done
echo "== throughput with $threads threads ($reps blocks of 0.4 s each)"
"$bin" threads --threads="$threads" --reps="$reps" --seconds=0.4 >"$out/threads.txt"

if command -v strace >/dev/null; then
    echo "== system calls per call"
    bash bench/count_syscalls.sh "$bin" >"$out/syscalls.txt"
fi

python3 bench/report.py "$out" docs
gnuplot docs/benchmarks.gp
echo "wrote docs/benchmarks.md, docs/benchmarks.svg"
