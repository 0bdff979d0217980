#!/usr/bin/env python3
"""Turns the output of bench/run.sh into docs/benchmarks.md, a data file and
a gnuplot script for docs/benchmarks.svg.

usage: report.py RESULTS_DIR DOCS_DIR"""
import glob
import os
import platform
import statistics
import subprocess
import sys
from collections import defaultdict
from datetime import date

PEERS = [
    ("shell_cmd", "shell_cmd"),
    ("posix_spawn", "posix_spawn"),
    ("floor", "floor (vfork, same set-up)"),
    ("system", "system"),
    ("fork_exec", "fork + exec + waitpid"),
]
THREADED = ["shell_cmd", "posix_spawn", "floor"]


def read_samples(path):
    """'peer key value' lines -> {(peer, key): [values]}"""
    samples = defaultdict(list)
    with open(path) as f:
        for line in f:
            peer, key, value = line.split()
            samples[(peer, int(key))].append(float(value))
    return samples


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def glibc():
    try:
        out = subprocess.run(["ldd", "--version"], capture_output=True, text=True).stdout
        return out.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def squeeze(calls):
    """'a,a,a,b' -> 'a ×3, b'"""
    out = []
    for name in calls.split(","):
        if out and out[-1][0] == name:
            out[-1][1] += 1
        else:
            out.append([name, 1])
    return ", ".join(n if c == 1 else f"{n} ×{c}" for n, c in out)


def main(results, docs):
    per_call = {}
    for path in sorted(glob.glob(os.path.join(results, "per_call_*.txt"))):
        per_call.update(read_samples(path))
    sizes = sorted({gib for _, gib in per_call})
    med = {k: statistics.median(v) / 1000 for k, v in per_call.items()}  # µs
    threads = read_samples(os.path.join(results, "threads.txt"))
    counts = sorted({n for _, n in threads})
    tput = {k: statistics.median(v) for k, v in threads.items()}

    lines = []
    w = lines.append
    w("# Benchmarks")
    w("")
    w(f"Run on {date.today().isoformat()}: {cpu_model()}, {os.cpu_count()} CPUs, "
      f"Linux {platform.release()}, {glibc()}. Reproduce with `bench/run.sh` "
      "(about three minutes; the caller sizes need 9 GiB of free memory).")
    w("")
    w("Every peer runs `/bin/sh -c true` with descriptors 0 to 2 on /dev/null and "
      "waits for it. The *floor* is what such a child cannot go below: a hand-written "
      "`vfork` whose child ignores `SIGHUP`, sets up the same descriptors and calls "
      "`execve`, then `waitpid`, with no signal-mask or handler work at all. Single "
      "calls of all peers are interleaved in random order, round after round, each "
      "timed by the wall clock; the figures are medians over the rounds. The caller "
      "holds 0 to 8 GiB of touched memory.")
    w("")
    w("## Cost per call (µs, median)")
    w("")
    w("| peer | " + " | ".join(f"{g} GiB" for g in sizes) + " |")
    w("|---|" + "---:|" * len(sizes))
    for key, label in PEERS:
        cells = []
        for g in sizes:
            cells.append(f"{med[(key, g)]:.0f}" if (key, g) in med else "–")
        w(f"| {label} | " + " | ".join(cells) + " |")
    for other, label in [("posix_spawn", "posix_spawn"), ("floor", "the floor")]:
        ratios = [f"{med[('shell_cmd', g)] / med[(other, g)]:.3f}" for g in sizes]
        w(f"| **shell_cmd / {label}** | " + " | ".join(ratios) + " |")
    w("")
    samples = {g: len(per_call[("shell_cmd", g)]) for g in sizes}
    fork_samples = {g: len(per_call.get(("fork_exec", g), [])) for g in sizes}
    w(f"Samples per peer and size: {samples[sizes[0]]} (fork + exec + waitpid: "
      + ", ".join(f"{fork_samples[g]} at {g} GiB" for g in sizes) + ").")
    w("")
    w("![cost per call against caller size](benchmarks.svg)")
    w("")
    w("## Throughput with threads calling at once (calls/s, median, 0 GiB)")
    w("")
    w("Each block runs N threads that call one peer as fast as they can for 0.4 s; "
      "the peers' blocks are interleaved at random and repeated.")
    w("")
    w("| threads | shell_cmd | posix_spawn | floor | shell_cmd / posix_spawn "
      "| shell_cmd / floor | scaling: shell_cmd | posix_spawn | floor |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in counts:
        s, p, f = (tput[(k, n)] for k in THREADED)
        s1, p1, f1 = (tput[(k, counts[0])] for k in THREADED)
        w(f"| {n} | {s:.0f} | {p:.0f} | {f:.0f} | {s / p:.3f} | {s / f:.3f} "
          f"| {s / s1:.2f}x | {p / p1:.2f}x | {f / f1:.2f}x |")
    w("")

    syscalls = os.path.join(results, "syscalls.txt")
    if os.path.exists(syscalls):
        w("## System calls per call (strace)")
        w("")
        w("One call after a first one, counted with `bench/count_syscalls.sh`: the "
          "calling thread's calls from entry to return, and the child's until and "
          "including its `execve`.")
        w("")
        w("| peer | caller | child | the caller's calls | the child's calls |")
        w("|---|---:|---:|---|---|")
        labels = dict(PEERS)
        with open(syscalls) as f:
            for line in f:
                peer, pn, cn, pcalls, ccalls = line.split()
                w(f"| {labels.get(peer, peer)} | {pn} | {cn} | {squeeze(pcalls)} "
                  f"| {squeeze(ccalls)} |")
        w("")

    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))

    with open(os.path.join(docs, "benchmarks.dat"), "w") as f:
        f.write("# gib " + " ".join(k for k, _ in PEERS) + "\n")
        for g in sizes:
            row = [str(g)] + [f"{med[(k, g)]:.1f}" if (k, g) in med else "NaN" for k, _ in PEERS]
            f.write(" ".join(row) + "\n")

    plots = ", ".join(
        f"'benchmarks.dat' using 1:{i + 2} with linespoints lw 2 pt 7 title '{label}'"
        for i, (_, label) in enumerate(PEERS))
    with open(os.path.join(docs, "benchmarks.gp"), "w") as f:
        f.write("# Made by bench/report.py; run from the repository root.\n")
        f.write("cd 'docs'\n")
        f.write("set terminal svg size 720,420 dynamic noenhanced font 'sans,12' "
                "background rgb 'white'\n")
        f.write("set output 'benchmarks.svg'\n")
        f.write(f"set title 'Cost of one call running /bin/sh -c true ({date.today().isoformat()})'\n")
        f.write("set xlabel 'memory the caller has touched (GiB)'\n")
        f.write("set ylabel 'median wall time per call (µs)'\n")
        f.write("set logscale y\n")
        f.write("set xtics (" + ", ".join(str(g) for g in sizes) + ")\n")
        f.write("set grid\nset key top left\n")
        f.write(f"plot {plots}\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
