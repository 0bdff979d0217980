#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark against glibc and, statically, against musl, then
# measures, each in RUNS separate runs interleaved with one another:
#   - single calls of every peer, the caller holding 0 and 1 GiB of touched
#     memory, the library's own peers at 4 and 8 GiB too (glibc), and
#     holding nothing (musl);
#   - calls per second with 1 to 256 threads calling at once, and every
#     peer at 14;
#   - single calls with many descriptors, threads, mappings, a long
#     command line or a large environment in the caller;
#   - single calls that capture 1 KiB of the command's output, every peer
#     that can, and zolt_run's options that take none against shell_cmd;
#   - 1 GiB of output read into 64 KiB by zolt_run, by the floor's read
#     loop and by the shell's own pipe into cat, with the caller's peak
#     resident size;
#   - zolt_job from one thread's epoll loop (bench/jobs_bench.c): zolt_run
#     of this tree against 0.3.1's, built from its commit; 100, 1,000 and
#     10,000 jobs of `exec sleep 1` in flight at once; jobs per second with
#     1 to 10,000 in flight against libuv's, GLib's and asyncio's loops and
#     a hand-written pidfd/epoll floor;
# and once: how far past its limit a timed-out zolt_run returns, where one
# call's time goes (perf: system call ids and scheduler events) and the
# system calls of one call (strace). Then writes benchmarks.md and the
# charts benchmarks-*.svg from what it measured into OUT_DIR.
#   bench/run.sh                   # the full run into docs/: about 10 minutes
#                                  # on 15 CPUs, 9 GiB of free memory
#   bench/run.sh --quick DIR       # every step, briefly, into DIR (for CI)
#   bench/run.sh --output DIR      # the output measurements alone, into DIR
#   bench/run.sh --jobs DIR        # the job measurements alone, into DIR
#   taskset -c 10-14 bench/run.sh  # pinned: the report says to which CPUs
# The peers from other libraries are measured where their -dev packages are
# installed (the full run installs them as root; CONTRIBUTING.md lists them).
# Without perf, or where perf cannot trace, the breakdown is left out and
# the report says why.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

quick=false
only_output=false
only_jobs=false
case "${1:-}" in
--quick) quick=true; shift ;;
--output) only_output=true; shift ;;
--jobs) only_jobs=true; shift ;;
esac
[ $# -le 1 ] || { echo "usage: bench/run.sh [--quick|--output|--jobs] [OUT_DIR]" >&2; exit 2; }
if { $quick || $only_output || $only_jobs; } && [ $# -eq 0 ]; then
    echo "bench/run.sh: --quick, --output and --jobs need an output directory (docs/ holds a whole run)" >&2
    exit 2
fi
dest=${1:-docs}

if $quick; then
    runs=2 rounds=20 block=0.05 slices=2 sizes="0 1" dim_rounds=3 phase_rounds=30 overshoot_rounds=3
    threads=1,4,14,64,256
    output_rounds=5 stream_bytes=$((64 << 20)) stream_rounds=1
    job_runs=2 cost_rounds=20 in_flight="10 100" rate_widths=1,10,100 rate_jobs=50 wide=""
else
    runs=${RUNS:-7} rounds=${ROUNDS:-300} block=${BLOCK:-0.3} slices=${SLICES:-6} sizes="0 1 4 8"
    dim_rounds=${DIM_ROUNDS:-80} phase_rounds=${PHASE_ROUNDS:-400}
    overshoot_rounds=${OVERSHOOT_ROUNDS:-40}
    threads=1,2,4,8,14,32,64,128,256
    output_rounds=${OUTPUT_ROUNDS:-300} stream_bytes=${STREAM_BYTES:-$((1 << 30))}
    stream_rounds=${STREAM_ROUNDS:-3}
    # 10,000 in flight takes a minute or two of the slowest peers: once.
    job_runs=${JOB_RUNS:-3} cost_rounds=${COST_ROUNDS:-1000} in_flight="100 1000 10000"
    rate_widths=1,10,100,1000 rate_jobs=${RATE_JOBS:-1000} wide=10000
fi

need=()
wanted=(python3 python3-matplotlib strace linux-perf musl-tools)
$quick || wanted+=(libglib2.0-dev libuv1-dev libboost-dev libboost-filesystem-dev qtbase5-dev
                   libpython3-dev)
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
    else
        echo "not root, not installing: ${need[*]}"
    fi
fi

echo "== build (glibc, and the static library with musl)"
configured=$(cmake --preset bench)
grep 'Benchmark peer' <<<"$configured" || true
cmake --build --preset bench >/dev/null
bin=build/bench/bench/shell_cmd_bench

# The same harness against the static musl library, linked statically. The
# library's generated header is in the build's include directory.
# The output measurements alone have no musl part.
jobs_bin=build/bench/bench/jobs_bench
current_lib=$PWD/build/bench/src/libzolt.so.0

# zolt_run before the job machine: 0.3.1's library, built from its commit
# with the same build type, for zolt_run's cost against this tree's.
baseline_commit=2a24a5f
baseline_lib=""
if ! $only_output; then
    if git cat-file -e "$baseline_commit^{commit}" 2>/dev/null; then
        rm -rf build/bench-baseline
        mkdir -p build/bench-baseline/source
        git archive "$baseline_commit" | tar -x -C build/bench-baseline/source
        cmake -S build/bench-baseline/source -B build/bench-baseline/build -G Ninja \
              -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DZOLT_BUILD_TESTS=OFF \
              -DZOLT_BUILD_EXAMPLES=OFF -DZOLT_INSTALL=OFF >/dev/null
        cmake --build build/bench-baseline/build >/dev/null
        baseline_lib=$PWD/build/bench-baseline/build/src/libzolt.so.0
    else
        echo "no commit $baseline_commit in this clone: zolt_run is not measured against 0.3.1"
    fi
fi

musl=build/bench-musl/shell_cmd_bench
if ! $only_output && ! $only_jobs; then
    cmake -S . -B build/bench-musl -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/x86_64-linux-musl.cmake" \
          -DZOLT_BUILD_TESTS=OFF -DZOLT_BUILD_EXAMPLES=OFF -DZOLT_INSTALL=OFF >/dev/null
    cmake --build build/bench-musl >/dev/null
    musl-gcc -std=c11 -O2 -Wall -Wextra -static -Iinclude -Ibuild/bench-musl/include \
             bench/shell_cmd_bench.c build/bench-musl/src/libzolt.a -pthread -o "$musl"
fi

out=build/bench/results
rm -rf "$out"
mkdir -p "$out"/per_call "$out"/threads "$out"/dims "$out"/output "$out"/stream "$out"/jobs "$dest"

# What the report tells of the machine, taken here, where it was measured.
{
    echo "started $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "kernel $(uname -r)"
    echo "cpu $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "cpus $(getconf _NPROCESSORS_ONLN)"
    echo "affinity $(taskset -pc $$ | sed 's/.*: //')"
    echo "glibc $(dpkg-query -W -f='${Version}' libc6 2>/dev/null || echo unknown)"
    echo "musl $(dpkg-query -W -f='${Version}' musl 2>/dev/null || echo unknown)"
    echo "nofile_hard $(ulimit -Hn)"
    echo "load_before $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "quick $quick"
    echo "only_output $only_output"
    echo "only_jobs $only_jobs"
    echo "baseline $baseline_commit $([ -n "$baseline_lib" ] && echo built || echo missing)"
    echo "path $PATH"
} >"$out/machine.txt"

"$bin" peers >"$out/peers.txt"
"$jobs_bin" peers >"$out/jobs_peers.txt"
has_zolt_run=false
! grep -q ' zolt_run ' "$out/peers.txt" || has_zolt_run=true
echo "== peers: $(cut -d' ' -f2 "$out/peers.txt" | paste -sd' ')"

# Captured output: 1 KiB per call (every peer that captures, and zolt_run's
# options that take none beside shell_cmd), and a large output into 64 KiB.
measure_output() {
    local run=$1
    "$bin" per-call --peers=output --label=1KiB --rounds="$output_rounds" --seed="$run" \
        >"$out/output/run$run.txt"
    "$bin" stream --bytes="$stream_bytes" --rounds="$stream_rounds" --seed="$run" \
        >"$out/stream/run$run.txt"
}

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
core=core,fork_exec

# zolt_job: zolt_run against 0.3.1's, many jobs in flight at once, and jobs
# per second against the other loops, in random order within each run.
measure_jobs() {
    local run=$1 n
    if [ -n "$baseline_lib" ]; then
        "$jobs_bin" cost --baseline="$baseline_lib" --current="$current_lib" \
            --rounds="$cost_rounds" --seed="$run" >"$out/jobs/cost-run$run.txt"
    fi
    for n in $(shuf -e $in_flight --random-source=<(yes "$run")); do
        "$jobs_bin" in-flight --jobs="$n" --command="exec sleep 1" >>"$out/jobs/in_flight-run$run.txt"
    done
    "$jobs_bin" rate --widths="$rate_widths" --jobs="$rate_jobs" --seed="$run" \
        >"$out/jobs/rate-run$run.txt" 2>>"$out/jobs/left_out.txt"
    if [ "$run" -eq 1 ] && [ -n "$wide" ]; then
        "$jobs_bin" rate --widths="$wide" --jobs="$wide" --batches=1 --workloads=true --seed="$run" \
            >>"$out/jobs/rate-run$run.txt" 2>>"$out/jobs/left_out.txt"
    fi
}

if $only_jobs; then
    for run in $(seq 1 "$job_runs"); do
        echo "== run $run of $job_runs: zolt_job: zolt_run against $baseline_commit; $in_flight in flight;" \
             "jobs per second at $rate_widths${wide:+ (and $wide in run 1)} in flight"
        measure_jobs "$run"
    done
fi
if $only_output; then
    for run in $(seq 1 "$runs"); do
        echo "== run $run of $runs: 1 KiB captured per call; $stream_bytes bytes into 64 KiB"
        measure_output "$run"
    done
fi
for run in $(seq 1 "$runs"); do
    { $only_output || $only_jobs; } && break
    echo "== run $run of $runs: single calls at $sizes GiB; musl; the caller's dimensions;" \
         "1 KiB captured per call; $stream_bytes bytes into 64 KiB"
    for gib in $sizes; do
        # Every peer at 0 and 1 GiB; the library's own and the floor beyond.
        peers=all
        [ "$gib" -le 1 ] || peers=$core
        "$bin" per-call --caller-gib="$gib" --rounds="$rounds" --seed="$run" --peers="$peers" \
            >"$out/per_call/glibc-run$run-gib$gib.txt"
    done
    "$musl" per-call --rounds="$rounds" --seed="$run" --peers=all \
        >"$out/per_call/musl-run$run-gib0.txt"
    for dim in "${dims[@]}"; do
        IFS=: read -r name opt dim_r <<<"$dim"
        # shellcheck disable=SC2086 # $opt is one option or none
        "$bin" per-call --label="$name" --rounds="$dim_r" --seed="$run" --peers=$core $opt \
            >"$out/dims/run$run-$name.txt"
    done
    measure_output "$run"
done
for run in $(seq 1 "$runs"); do
    { $only_output || $only_jobs; } && break
    [ "$run" -gt "$job_runs" ] || measure_jobs "$run"
    echo "== run $run of $runs: throughput with $threads threads, every peer with 14" \
         "($block s each, in $slices blocks)"
    "$bin" threads --threads="$threads" --reps=1 --seconds="$block" --slices="$slices" \
        --seed="$run" >"$out/threads/glibc-run$run.txt"
    "$bin" threads --threads=14 --reps=1 --seconds="$block" --slices="$slices" --seed="$run" \
        --peers=all >"$out/threads/peers-run$run.txt"
    "$musl" threads --threads="$threads" --reps=1 --seconds="$block" --slices="$slices" \
        --seed="$run" >"$out/threads/musl-run$run.txt"
done

if $has_zolt_run && ! $only_output && ! $only_jobs; then
    echo "== how far past a 50 ms limit zolt_run returns ($overshoot_rounds calls of each case)"
    # On the pid descriptor, and by id (clone3 and pidfd_open refused).
    "$bin" overshoot --rounds="$overshoot_rounds" --timeout-ms=50 --grace-ms=20 >"$out/overshoot.txt"
    "$bin" overshoot --rounds="$overshoot_rounds" --timeout-ms=50 --grace-ms=20 --by-id \
        >>"$out/overshoot.txt"
fi

# Where the time goes: system call entries by number (fchdir for the
# harness's markers around each call, execve, exit_group) and the
# scheduler's fork and exec events, for every process (following the
# benchmark's children instead would add a copy of the perf events to each
# of them). Numbers, not the per-call tracepoints, whose formats a perf
# older than the kernel may fail to parse.
$only_output || $only_jobs || echo "== where one call's time goes (perf, $phase_rounds calls each)"
phase_peers=shell_cmd,posix_spawn,floor
! $has_zolt_run || phase_peers+=,zolt_run
events=(-e raw_syscalls:sys_enter --filter 'id == 81 || id == 59 || id == 231'
        -e sched:sched_process_fork -e sched:sched_process_exec)
skip=""
if $only_output || $only_jobs; then
    skip="not measured: a run of one part alone (bench/run.sh --output or --jobs)"
elif ! command -v perf >/dev/null; then
    skip="perf is not installed (Debian: linux-perf)"
elif ! perf record -q -a -o "$out/phases.data" "${events[@]}" -- \
        "$bin" per-call --rounds="$phase_rounds" --peers="$phase_peers" --markers \
        >"$out/phases_calls.txt" 2>"$out/perf.log"; then
    skip="perf record failed: $(grep -v '^ *$' "$out/perf.log" | head -1)"
    [ "$(cat /proc/sys/kernel/perf_event_paranoid)" -le -1 ] || [ "$(id -u)" -eq 0 ] ||
        skip+=" (perf_event_paranoid is $(cat /proc/sys/kernel/perf_event_paranoid) and this is not root)"
elif ! perf script -i "$out/phases.data" -F tid,time,event,trace 2>>"$out/perf.log" \
        >"$out/phases.txt"; then
    skip="perf script failed: $(grep -v '^ *$' "$out/perf.log" | tail -1)"
fi
rm -f "$out/phases.data"
if [ -n "$skip" ]; then
    echo "no breakdown: $skip"
    echo "$skip" >"$out/phases_skipped.txt"
    rm -f "$out/phases.txt"
fi

if $only_jobs; then
    : >"$out/syscalls.txt"
else
echo "== system calls per call (strace)"
mapfile -t every_peer < <(cut -d' ' -f2 "$out/peers.txt")
$only_output && mapfile -t every_peer < <(awk '$3 == "output" || $2 == "shell_cmd" ||
                                              $2 == "zolt_run" || $2 == "floor"' "$out/peers.txt" | cut -d' ' -f2)
bash bench/count_syscalls.sh "$bin" "${every_peer[@]}" >"$out/syscalls.txt"
fi

wall=$(( $(date +%s) - started ))
{
    echo "load_after $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "wall $wall"
    echo "runs $runs"
    echo "rounds $rounds"
    echo "block $block"
    echo "slices $slices"
    echo "output_rounds $output_rounds"
    echo "stream_rounds $stream_rounds"
    echo "job_runs $job_runs"
    echo "cost_rounds $cost_rounds"
    echo "rate_jobs $rate_jobs"
} >>"$out/machine.txt"
# Debian's own python3, whose matplotlib python3-matplotlib installs: a
# python3 earlier on the PATH (pyenv, a virtual environment) may lack it.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" bench/report.py "$out" "$dest"
wall=$(( $(date +%s) - started ))
echo "wrote $dest/benchmarks.md and $dest/benchmarks-*.svg in $((wall / 60)) min $((wall % 60)) s"
