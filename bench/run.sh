#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark against glibc and, statically, against musl, then
# measures, each in RUNS separate runs interleaved with one another:
#   - single calls of every peer, the caller holding 0, 1, 4 and 8 GiB of
#     touched memory (glibc), and holding nothing (musl);
#   - calls per second with 1 to $(nproc) threads calling at once;
#   - single calls with many descriptors, threads, mappings, a long
#     command line or a large environment in the caller;
# and once: where one call's time goes (perf, kernel tracepoints) and the
# system calls of one call (strace). Writes docs/benchmarks.md and the
# charts docs/benchmarks-*.svg from what it measured. About six minutes on
# 15 CPUs; needs 9 GiB of free memory, root for perf.
#   bench/run.sh                          # the full run
#   RUNS=2 ROUNDS=50 BLOCK=0.1 SIZES="0 1" bench/run.sh   # a quick, noisy one
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

runs=${RUNS:-7} rounds=${ROUNDS:-300} block=${BLOCK:-0.3} sizes=${SIZES:-0 1 4 8}
dim_rounds=${DIM_ROUNDS:-80} phase_rounds=${PHASE_ROUNDS:-400}

need=()
for p in gnuplot-nox python3 strace linux-perf musl-tools; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=build/bench/bench/shell_cmd_bench

# The same harness against the static musl library, linked statically.
musl=build/bench-musl/shell_cmd_bench
cmake -S . -B build/bench-musl -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/x86_64-linux-musl.cmake" \
      -DZOLT_BUILD_TESTS=OFF -DZOLT_BUILD_EXAMPLES=OFF -DZOLT_INSTALL=OFF >/dev/null
cmake --build build/bench-musl >/dev/null
musl-gcc -std=c11 -O2 -Wall -Wextra -static -Iinclude bench/shell_cmd_bench.c \
         build/bench-musl/src/libzolt.a -pthread -o "$musl"

out=build/bench/results
rm -rf "$out"
mkdir -p "$out"/per_call "$out"/threads "$out"/dims docs

# 1 to the machine's cores: every count up to 16, a spread beyond.
cores=$(nproc)
if [ "$cores" -le 16 ]; then
    threads=$(seq -s, 1 "$cores")
else
    threads=$(printf '%s\n' 1 2 4 8 12 16 $((cores / 2)) $((cores * 3 / 4)) "$cores" | sort -nu | paste -sd,)
fi
# musl's posix_spawn and system at a spread of counts: four peers, not three.
musl_threads=$(printf '%s\n' 1 2 3 4 6 8 $((cores * 3 / 4)) "$cores" | awk -v c="$cores" '$1 <= c' |
               sort -nu | paste -sd,)

# Descriptors up to the hard limit take a while per call, and so does the
# shell's import of a large environment: fewer rounds there.
limit=$(ulimit -Hn)
limit_rounds=$(( limit > 20000 ? 10 : dim_rounds ))
env_rounds=$(( dim_rounds / 8 > 3 ? dim_rounds / 8 : 3 ))
dims=("baseline::$dim_rounds"
      "fds=1000:--fds=1000:$dim_rounds"
      "fds=10000:--fds=10000:$dim_rounds"
      "fds=max:--fds=max:$limit_rounds"
      "threads=1000:--idle-threads=1000:$dim_rounds"
      "mappings=50000:--mappings=50000:$dim_rounds"
      "command=100KiB:--command-bytes=100000:$dim_rounds"
      "environment=1MiB:--env-bytes=1000000:$env_rounds")

for run in $(seq 1 "$runs"); do
    echo "== run $run of $runs: single calls at $sizes GiB; musl; the caller's dimensions"
    for gib in $sizes; do
        "$bin" per-call --caller-gib="$gib" --rounds="$rounds" --seed="$run" \
            >"$out/per_call/glibc-run$run-gib$gib.txt"
    done
    "$musl" per-call --rounds="$rounds" --seed="$run" >"$out/per_call/musl-run$run-gib0.txt"
    for dim in "${dims[@]}"; do
        IFS=: read -r name opt dim_r <<<"$dim"
        # shellcheck disable=SC2086 # $opt is one option or none
        "$bin" per-call --label="$name" --rounds="$dim_r" --seed="$run" $opt \
            >"$out/dims/run$run-$name.txt"
    done
done
for run in $(seq 1 "$runs"); do
    echo "== run $run of $runs: throughput with $threads threads (blocks of $block s)"
    "$bin" threads --threads="$threads" --reps=1 --seconds="$block" --seed="$run" \
        >"$out/threads/glibc-run$run.txt"
    "$musl" threads --threads="$musl_threads" --reps=1 --seconds="$block" --seed="$run" \
        --peers=shell_cmd,posix_spawn,system,floor >"$out/threads/musl-run$run.txt"
done

# Where the time goes: the kernel's tracepoints for every process (following
# the benchmark's children instead would add a copy of the perf events to
# each of them), cut into calls at the benchmark's markers.
echo "== where one call's time goes (perf, $phase_rounds calls each)"
events=(-e syscalls:sys_enter_write --filter 'fd == 4294967295'
        -e sched:sched_process_fork -e syscalls:sys_enter_execve
        -e sched:sched_process_exec -e syscalls:sys_enter_exit_group)
if perf record -q -a -o "$out/phases.data" "${events[@]}" -- \
        "$bin" per-call --rounds="$phase_rounds" --peers=shell_cmd,posix_spawn,floor --markers \
        >"$out/phases_calls.txt" 2>"$out/perf.log"; then
    perf script -i "$out/phases.data" -F tid,time,event,trace 2>>"$out/perf.log" >"$out/phases.txt"
    rm -f "$out/phases.data"
else
    echo "perf failed (see $out/perf.log); no breakdown"
fi

echo "== system calls per call (strace)"
bash bench/count_syscalls.sh "$bin" >"$out/syscalls.txt"

wall=$(( $(date +%s) - started ))
python3 bench/report.py "$out" docs "$wall" "$runs" "$rounds" "$block"
for gp in "$out"/*.gp; do
    gnuplot "$gp"
done
echo "wrote docs/benchmarks.md and docs/benchmarks-*.svg in $((wall / 60)) min $((wall % 60)) s"
