#!/usr/bin/env python3
"""Turns the benchmark JSON of bench/run.sh into docs/benchmarks.md, a data
file and a gnuplot script for docs/benchmarks.svg."""
import json
import os
import platform
import subprocess
import sys
from datetime import date

PEERS = [
    ("BM_shell_cmd", "shell_cmd"),
    ("BM_posix_spawn", "posix_spawn"),
    ("BM_system", "system"),
    ("BM_fork_exec", "fork + exec + waitpid"),
]
SIZES = [0, 1, 4]
THREADS = [1, 2, 4, 8]


def medians(path):
    with open(path) as f:
        data = json.load(f)
    result = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            result[b["run_name"]] = b
    return data["context"], result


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
        return subprocess.run(["ldd", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def main(results, docs):
    per_call = {}
    context = None
    for gib in SIZES:
        context, per_call[gib] = medians(os.path.join(results, f"per_call_{gib}.json"))
    _, threads = medians(os.path.join(results, "threads.json"))

    def us(gib, name):
        b = per_call[gib][name]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        return b["real_time"] * scale

    lines = []
    lines.append("# Benchmarks\n")
    lines.append(f"Run on {date.today().isoformat()}: {cpu_model()}, {context['num_cpus']} CPUs, "
                 f"Linux {platform.release()}, {glibc()}. "
                 f"Reproduce with `bench/run.sh`.\n")
    lines.append("Each figure is the median over the repetitions (interleaved at random) of the wall "
                 "time for one call that runs `/bin/sh -c true` with descriptors 0 to 2 on "
                 "/dev/null and waits for it; the caller holds 0, 1 or 4 GiB of touched memory.\n")
    lines.append("## Cost per call (µs, median)\n")
    lines.append("| peer | " + " | ".join(f"{g} GiB" for g in SIZES) + " |")
    lines.append("|---|" + "---:|" * len(SIZES))
    for name, label in PEERS:
        lines.append(f"| {label} | " + " | ".join(f"{us(g, name):.0f}" for g in SIZES) + " |")
    lines.append("| **shell_cmd / posix_spawn** | " +
                 " | ".join(f"{us(g, 'BM_shell_cmd') / us(g, 'BM_posix_spawn'):.3f}" for g in SIZES) + " |")
    lines.append("")
    lines.append("![cost per call against caller size](benchmarks.svg)\n")

    lines.append("## Throughput with threads calling at once (calls/s, median, 0 GiB)\n")
    lines.append("| threads | shell_cmd | posix_spawn | shell_cmd / posix_spawn | shell_cmd scaling | posix_spawn scaling |")
    lines.append("|---:|---:|---:|---:|---:|---:|")
    rate = {}
    for peer in ("shell_cmd", "posix_spawn"):
        for t in THREADS:
            rate[peer, t] = threads[f"threads/{peer}/real_time/threads:{t}"]["items_per_second"]
    for t in THREADS:
        s, p = rate["shell_cmd", t], rate["posix_spawn", t]
        lines.append(f"| {t} | {s:.0f} | {p:.0f} | {s / p:.3f} | "
                     f"{s / rate['shell_cmd', 1]:.2f}x | {p / rate['posix_spawn', 1]:.2f}x |")
    lines.append("")
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))

    with open(os.path.join(docs, "benchmarks.dat"), "w") as f:
        f.write("# GiB " + " ".join(label.replace(" ", "_") for _, label in PEERS) + "\n")
        for g in SIZES:
            f.write(f"{g} " + " ".join(f"{us(g, name):.1f}" for name, _ in PEERS) + "\n")
    plot = ", ".join(
        f"'benchmarks.dat' using 1:{i + 2} with linespoints lw 2 pt 7 title '{label}'"
        for i, (_, label) in enumerate(PEERS))
    with open(os.path.join(docs, "benchmarks.gp"), "w") as f:
        f.write(f"""# Made by bench/report.py; run from the repository root.
cd 'docs'
set terminal svg size 720,420 dynamic noenhanced font 'sans,12' background rgb 'white'
set output 'benchmarks.svg'
set title 'Cost of one call running /bin/sh -c true ({date.today().isoformat()})'
set xlabel 'memory the caller has touched (GiB)'
set ylabel 'median wall time per call (µs)'
set logscale y
set xtics (0, 1, 4)
set grid
set key top left
plot {plot}
""")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
