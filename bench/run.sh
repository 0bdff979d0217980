#!/usr/bin/env bash
# Builds the benchmarks, runs them with the caller holding 0, 1 and 4 GiB of
# touched memory, and writes docs/benchmarks.md and docs/benchmarks.svg.
#   bench/run.sh              # the full run (a few minutes)
#   REPS=5 bench/run.sh       # fewer repetitions
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for p in libbenchmark-dev gnuplot-nox python3; do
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
mkdir -p "$out" docs
reps=${REPS:-15}

for gib in 0 1 4; do
    echo "== per call, caller holding $gib GiB"
    "$bin" --caller_gib="$gib" --benchmark_filter='^BM_' \
        --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
        --benchmark_out_format=json --benchmark_out="$out/per_call_$gib.json"
done
echo "== throughput with threads"
"$bin" --benchmark_filter='^threads/' --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.3 \
    --benchmark_out_format=json --benchmark_out="$out/threads.json"

python3 bench/report.py "$out" docs
gnuplot docs/benchmarks.gp
echo "wrote docs/benchmarks.md, docs/benchmarks.svg"
