#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns what bench/run.sh measured into docs/benchmarks.md and, next to the
results, the data and gnuplot scripts for the charts docs/benchmarks-*.svg.

Every figure is taken per run first (a run: one process of the harness, or
one repetition of the thread blocks) and then summarised over the runs: the
median of the per-run values with their minimum and maximum. A difference
counts as inside the noise when the min-max range of its per-run ratio
includes 1.

usage: report.py RESULTS_DIR DOCS_DIR WALL_SECONDS RUNS ROUNDS BLOCK_SECONDS"""
import glob
import os
import platform
import re
import statistics
import subprocess
import sys
from collections import defaultdict
from datetime import datetime, timezone

LABELS = {
    "shell_cmd": "shell_cmd",
    "posix_spawn": "posix_spawn",
    "floor": "floor (vfork, same set-up)",
    "system": "system",
    "fork_exec": "fork + exec + waitpid",
}
# Shorter names where a legend has little room.
CHART_LABELS = dict(LABELS, floor="floor (vfork)")
PEER_ORDER = ["shell_cmd", "posix_spawn", "system", "floor", "fork_exec"]
# Colour, dash type and point type per peer: told apart in grey print too.
STYLE = {
    "shell_cmd": ("#1f4e9c", 1, 7),
    "posix_spawn": ("#d9730d", 2, 5),
    "system": ("#2a9d4a", 4, 9),
    "floor": ("#555555", 5, 13),
    "fork_exec": ("#b22222", 1, 7),
}
PHASES = [
    ("creation", "creation (caller, up to the new task)"),
    ("setup", "child set-up (up to execve)"),
    ("execve", "execve of /bin/sh"),
    ("shell", "the shell's start and run"),
    ("reap", "exit and reap"),
]
PHASE_SHORT = ["creation", "child set-up", "execve", "shell start and run", "exit and reap"]
PHASE_COLOURS = ["#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b3"]
# The harness's trace markers: a write of 10 + i bytes begins a call of
# peer i, one of 30 + i ends it.
HARNESS_PEERS = ["shell_cmd", "posix_spawn", "floor", "system", "fork_exec"]


# ---- reading ----

def run_of(path):
    """The run a results file belongs to; a file of a single run is run 0."""
    m = re.search(r"run(\d+)", os.path.basename(path))
    return int(m.group(1)) if m else 0


def read_calls(pattern):
    """'peer label ns' files -> {label: {run: {peer: [µs]}}}"""
    data = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
    for path in sorted(glob.glob(pattern)):
        run = run_of(path)
        with open(path) as f:
            for line in f:
                peer, label, ns = line.split()
                data[label][run][peer].append(int(ns) / 1000)
    return data


def read_threads(pattern):
    """'peer threads rep calls/s' files -> {threads: {run: {peer: calls/s}}}"""
    data = defaultdict(lambda: defaultdict(dict))
    for path in sorted(glob.glob(pattern)):
        run = run_of(path)
        with open(path) as f:
            for line in f:
                peer, threads, rep, value = line.split()
                data[int(threads)][(run, int(rep))][peer] = float(value)
    return data


def read_phases(path):
    """perf script output -> {peer: [{'begin': µs, 'fork': µs, ...}]}"""
    calls = defaultdict(list)
    open_calls = {}  # tid -> the call it is in
    by_child = {}  # child pid -> the call that made it
    line_re = re.compile(r"\s*(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)")
    with open(path) as f:
        for line in f:
            m = line_re.match(line)
            if not m:
                continue
            tid, t, event, rest = int(m[1]), float(m[2]) * 1e6, m[3], m[4]
            if event.endswith("sys_enter_write"):
                count = int(re.search(r"count: (0x[0-9a-f]+)", rest)[1], 16)
                if 10 <= count < 10 + len(HARNESS_PEERS):
                    open_calls[tid] = {"peer": HARNESS_PEERS[count - 10], "begin": t}
                elif 30 <= count < 30 + len(HARNESS_PEERS) and tid in open_calls:
                    call = open_calls.pop(tid)
                    call["end"] = t
                    by_child.pop(call.get("child"), None)
                    if all(k in call for k in ("fork", "execve", "exec", "exit")):
                        calls[call["peer"]].append(call)
            elif event.endswith("sched_process_fork"):
                parent = int(re.search(r" pid=(\d+)", rest)[1])
                child = int(re.search(r"child_pid=(\d+)", rest)[1])
                call = open_calls.get(parent)
                if call is not None and "fork" not in call:
                    call["fork"], call["child"] = t, child
                    by_child[child] = call
            elif tid in by_child:
                call = by_child[tid]
                if event.endswith("sys_enter_execve"):
                    call.setdefault("execve", t)
                elif event.endswith("sched_process_exec"):
                    call.setdefault("exec", t)
                elif event.endswith("sys_enter_exit_group") and "exec" in call:
                    call.setdefault("exit", t)
    return calls


# ---- summarising ----

def spread(values):
    """(median, min, max)"""
    return statistics.median(values), min(values), max(values)


def per_run_medians(runs):
    """{run: {peer: [µs]}} -> {run: {peer: median µs}}"""
    return {run: {p: statistics.median(v) for p, v in peers.items()} for run, peers in runs.items()}


def ratio_spread(meds, a, b):
    ratios = [m[a] / m[b] for m in meds.values() if a in m and b in m]
    return spread(ratios) if ratios else None


def value_spread(meds, a):
    values = [m[a] for m in meds.values() if a in m]
    return spread(values) if values else None


def noisy(s):
    return s[1] <= 1.0 <= s[2]


def fmt_ratio(s):
    return f"{s[0]:.3f} ({s[1]:.3f}–{s[2]:.3f})" if s else "–"


def fmt_abs(s, digits=0):
    return f"{s[0]:.{digits}f} ({s[1]:.{digits}f}–{s[2]:.{digits}f})" if s else "–"


def verdict(s, what):
    """'shell_cmd costs 2.1 % more than the floor (1.2–3.0 %), outside the noise'"""
    if s is None:
        return ""
    median, lo, hi = ((x - 1) * 100 for x in s)
    more = "more" if median >= 0 else "less"
    noise = "inside the noise" if noisy(s) else "outside the noise"
    return (f"{abs(median):.1f} % {more} than {what} ({lo:+.1f} to {hi:+.1f} % over the runs): "
            f"{noise}")


# ---- the machine ----

def first_line(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    glibc = "glibc " + (platform.libc_ver()[1] or "?")
    deb = first_line(["dpkg-query", "-W", "-f=${Version}", "libc6"])
    musl = first_line(["dpkg-query", "-W", "-f=${Version}", "musl"])
    return {
        "date": datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "day": datetime.now(timezone.utc).strftime("%Y-%m-%d"),
        "cpu": f"{model}, {os.cpu_count()} CPUs",
        "kernel": f"Linux {platform.release()}",
        "glibc": glibc + (f" (Debian {deb})" if deb else ""),
        "musl": "musl " + (musl.split("-")[0] if musl else "?"),
    }


def caption(m, libc):
    return f"{m['date']} · {m['cpu']} · {m['kernel']} · {libc}"


# ---- charts ----

GP_HEAD = """# Made by bench/report.py from the data next to it.
set terminal svg size {w},{h} dynamic noenhanced font 'sans,12' background rgb 'white'
set output '{out}'
set grid lc rgb '#dddddd'
set border lc rgb '#444444'
"""


def gp_quote(text):
    """A gnuplot string in double quotes, which an apostrophe cannot end."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def line_style(peer, index):
    colour, dash, point = STYLE[peer]
    return (f"set style line {index} lc rgb '{colour}' lw 2 dt {dash} pt {point} ps 1.1\n")


def chart_per_call(plots, docs, m, sizes, ratios, fork):
    """Cost relative to the floor against caller size; fork + exec beside it."""
    dat = os.path.join(plots, "per_call.dat")
    peers = ["shell_cmd", "posix_spawn", "system"]
    with open(dat, "w") as f:
        for k, peer in enumerate(peers):
            f.write(f"# {peer}: position gib median min max\n")
            for i, g in enumerate(sizes):
                s = ratios[(peer, g)]
                f.write(f"{i + (k - 1) * 0.09:.2f} {g} {s[0]:.5f} {s[1]:.5f} {s[2]:.5f}\n")
            f.write("\n\n")
        f.write("# fork_exec: gib median min max\n")
        for g in sizes:
            s = fork[g]
            f.write(f"{g} {s[0]:.3f} {s[1]:.3f} {s[2]:.3f}\n")
    lows = [ratios[(p, g)][1] for p in peers for g in sizes]
    highs = [ratios[(p, g)][2] for p in peers for g in sizes]
    y_lo = min(0.98, min(lows) - 0.02)
    y_hi = max(1.02, max(highs) + 0.02)
    gp = GP_HEAD.format(w=980, h=500, out=os.path.join(os.path.abspath(docs), "benchmarks-per-call.svg"))
    for k, peer in enumerate(peers + ["fork_exec"]):
        gp += line_style(peer, k + 1)
    gp += f"""set multiplot title 'Cost of one call of /bin/sh -c true, relative to the floor (vfork, same set-up)'
set label 1 '{caption(m, m['glibc'])}. Points: median of the per-run ratios; bars: min to max over the runs.' at screen 0.01, 0.025 font ',10' tc rgb '#444444'
set lmargin at screen 0.08
set rmargin at screen 0.50
set tmargin at screen 0.88
set bmargin at screen 0.17
set key at screen 0.515, 0.86 left top vertical Left reverse samplen 3 spacing 1.6
set xlabel 'memory the caller has touched (GiB)'
set ylabel 'cost relative to the floor (×, 1 = floor)'
set xrange [-0.4:{len(sizes) - 0.6}]
set yrange [{y_lo:.3f}:{y_hi:.3f}]
set xtics ({", ".join(f"'{g}' {i}" for i, g in enumerate(sizes))})
set ytics format '%.2f'
set arrow 1 from -0.4, 1 to {len(sizes) - 0.6}, 1 nohead lw 1.5 lc rgb '#555555' dt 5
set label 2 'floor = 1' at {len(sizes) - 0.62}, 1 right offset 0, 0.6 tc rgb '#555555' font ',10'
plot """
    gp += ", ".join(
        f"'{dat}' index {k} using 1:3:4:5 with yerrorlines ls {k + 1} title {gp_quote(CHART_LABELS[p])}"
        for k, p in enumerate(peers))
    gp += f"""
unset label 1
unset label 2
unset arrow 1
set lmargin at screen 0.74
set rmargin at screen 0.97
unset key
set title 'fork + exec + waitpid' font ',11'
set xlabel 'memory the caller has touched (GiB)'
set ylabel 'cost relative to the floor (×)'
set xrange [-0.5:{max(sizes) + 0.5}]
set autoscale y
set yrange [0:*]
set xtics ({", ".join(str(g) for g in sizes)})
set ytics format '%.0f'
plot '{dat}' index {len(peers)} using 1:2:3:4 with yerrorlines ls 4 title {gp_quote(LABELS['fork_exec'])}
unset multiplot
"""
    return gp


def chart_threads(plots, docs, m, panels):
    """Calls per second against threads: glibc, and musl beside it."""
    gp = GP_HEAD.format(w=1000, h=500, out=os.path.join(os.path.abspath(docs), "benchmarks-threads.svg"))
    peers_all = ["shell_cmd", "posix_spawn", "system", "floor"]
    for k, peer in enumerate(peers_all):
        gp += line_style(peer, k + 1)
    top = max(s[2] for _, _, table in panels for s in table.values()) / 1000 * 1.08
    # Plot areas side by side, the legend in a column of its own at the right.
    left, right, gap = 0.07, 0.80, 0.07
    width = (right - left - gap * (len(panels) - 1)) / len(panels)
    gp += "set multiplot title 'Calls per second with N threads calling at once (/bin/sh -c true)'\n"
    gp += (f"set label 1 '{m['date']} · {m['cpu']} · {m['kernel']}. Points: median over the runs; "
           "bars: min to max.' at screen 0.01, 0.025 font ',10' tc rgb '#444444'\n")
    for i, (name, libc, table) in enumerate(panels):
        dat = os.path.join(plots, f"threads_{name}.dat")
        peers = [p for p in peers_all if any(k[0] == p for k in table)]
        counts = sorted({k[1] for k in table})
        with open(dat, "w") as f:
            for peer in peers:
                f.write(f"# {peer}: threads median min max (calls/s)\n")
                for n in counts:
                    s = table[(peer, n)]
                    f.write(f"{n} {s[0]:.1f} {s[1]:.1f} {s[2]:.1f}\n")
                f.write("\n\n")
        x0 = left + i * (width + gap)
        legend = ("set key at screen 0.815, 0.86 left top vertical Left reverse samplen 3 spacing 1.6"
                  if i == len(panels) - 1 else "unset key")
        gp += f"""set lmargin at screen {x0:.3f}
set rmargin at screen {x0 + width:.3f}
set tmargin at screen 0.86
set bmargin at screen 0.17
set title '{libc}' font ',11'
{legend}
set xlabel 'threads calling at once'
set ylabel 'thousand calls per second'
set xrange [0.5:{max(counts) + 0.5}]
set yrange [0:{top:.2f}]
set xtics 1
set mxtics 1
plot """
        gp += ", ".join(
            f"'{dat}' index {k} using 1:($2/1000):($3/1000):($4/1000) with yerrorlines "
            f"ls {peers_all.index(p) + 1} title {gp_quote(CHART_LABELS[p])}" for k, p in enumerate(peers))
        gp += "\nunset label 1\n"
    gp += "unset multiplot\n"
    return gp


def chart_phases(plots, docs, m, peers, phases):
    """Where one call's time goes: a stacked bar per peer."""
    dat = os.path.join(plots, "phases.dat")
    with open(dat, "w") as f:
        for j, (key, _) in enumerate(PHASES):
            f.write(f"# {key}: row from to share label_x\n")
            for row, peer in enumerate(peers):
                start = sum(phases[peer][k] for k, _ in PHASES[:j])
                width = phases[peer][key]
                total = sum(phases[peer][k] for k, _ in PHASES)
                share = 100 * width / total
                label = f"{share:.0f}%" if width > 0.055 * max_total(phases) else ""
                f.write(f"{row} {start:.2f} {start + width:.2f} \"{label}\" {start + width / 2:.2f}\n")
            f.write("\n\n")
        f.write("# totals: row total\n")
        for row, peer in enumerate(peers):
            total = sum(phases[peer][k] for k, _ in PHASES)
            f.write(f"{row} {total:.2f} \"{total:.0f} µs\"\n")
    gp = GP_HEAD.format(w=980, h=420, out=os.path.join(os.path.abspath(docs), "benchmarks-phases.svg"))
    gp += f"""set title "Where one call's time goes (median of each phase, kernel tracepoints)"
set label 1 '{caption(m, m['glibc'])}. {{n}} traced calls per peer.' at screen 0.01, 0.03 font ',10' tc rgb '#444444'
set lmargin at screen 0.22
set rmargin at screen 0.78
set tmargin at screen 0.86
set bmargin at screen 0.2
set key at screen 0.80, 0.84 left top vertical Left reverse samplen 2 spacing 1.5
set xlabel 'time from the call to its return (µs)'
set xrange [0:{max_total(phases) * 1.12:.0f}]
set yrange [{len(peers) - 0.5}:-0.5]
set ytics ({", ".join(f"'{LABELS[p]}' {i}" for i, p in enumerate(peers))})
set grid xtics noytics
set style fill solid 0.9 border rgb 'white'
plot """
    parts = []
    for j in range(len(PHASES)):
        parts.append(f"'{dat}' index {j} using (($2+$3)/2):1:2:3:($1-0.32):($1+0.32) with boxxyerror "
                     f"lc rgb '{PHASE_COLOURS[j]}' title {gp_quote(PHASE_SHORT[j])}")
        parts.append(f"'{dat}' index {j} using 5:1:4 with labels tc rgb 'white' font ',10' notitle")
    parts.append(f"'{dat}' index {len(PHASES)} using 2:1:3 with labels left offset 0.5, 0 "
                 "font ',10' notitle")
    gp += ", ".join(parts) + "\n"
    return gp


def max_total(phases):
    return max(sum(p[k] for k, _ in PHASES) for p in phases.values())


# ---- the document ----

def main(results, docs, wall, runs, rounds, block):
    m = machine()
    plots = os.path.join(results, "plots")
    os.makedirs(plots, exist_ok=True)
    charts = []
    lines = []
    w = lines.append

    calls = read_calls(os.path.join(results, "per_call", "glibc-*.txt"))
    sizes = sorted(int(g) for g in calls)
    meds = {g: per_run_medians(calls[str(g)]) for g in sizes}
    musl_calls = read_calls(os.path.join(results, "per_call", "musl-*.txt"))
    musl_meds = per_run_medians(musl_calls["0"]) if "0" in musl_calls else {}
    threads = read_threads(os.path.join(results, "threads", "glibc-*.txt"))
    musl_threads = read_threads(os.path.join(results, "threads", "musl-*.txt"))
    dims = read_calls(os.path.join(results, "dims", "*.txt"))
    phase_path = os.path.join(results, "phases.txt")
    traced = read_phases(phase_path) if os.path.exists(phase_path) else {}

    w("# Benchmarks")
    w("")
    w(f"Measured on {m['date']}: {m['cpu']}, {m['kernel']}, {m['glibc']}, {m['musl']}. "
      f"Reproduce with `bench/run.sh` (this run took {wall // 60} min {wall % 60} s of wall "
      "time; the caller sizes need 9 GiB of free memory, the breakdown root for perf). "
      "Absolute times below hold for this machine only; the ratios are the result.")
    w("")
    w("## How it is measured")
    w("")
    w("Every peer runs `/bin/sh -c true` with descriptors 0 to 2 on /dev/null and "
      "waits for it. The *floor* is what such a child cannot go below: a hand-written "
      "`vfork` whose child ignores `SIGHUP`, sets up the same descriptors and calls "
      "`execve`, then `waitpid`, with no signal-mask or handler work at all. The "
      "harness (`bench/shell_cmd_bench.c`) calls the peers one at a time in random "
      "order, round after round, each call timed by the wall clock, so a slow phase "
      "of the machine hits every peer alike.")
    w("")
    w(f"Each measurement is repeated in {runs} runs, interleaved with the others "
      "(run 1 of every measurement, then run 2, …). A run of single calls is one "
      f"process of {rounds} rounds; its figure per peer is the median over its calls. "
      "Every ratio is taken within a run and then summarised as **the median of the "
      "per-run ratios (minimum–maximum over the runs)**. A difference is called "
      "*inside the noise* when that range includes 1.")
    w("")

    # Per call, glibc.
    ratios = {}
    for peer in ["shell_cmd", "posix_spawn", "system"]:
        for g in sizes:
            ratios[(peer, g)] = ratio_spread(meds[g], peer, "floor")
    fork = {g: ratio_spread(meds[g], "fork_exec", "floor") for g in sizes}
    vs_spawn = {g: ratio_spread(meds[g], "shell_cmd", "posix_spawn") for g in sizes}
    vs_system = {g: ratio_spread(meds[g], "shell_cmd", "system") for g in sizes}
    w("## Cost per call, relative to the floor (glibc)")
    w("")
    w("| | " + " | ".join(f"{g} GiB" for g in sizes) + " |")
    w("|---|" + "---:|" * len(sizes))
    for peer in ["shell_cmd", "posix_spawn", "system"]:
        w(f"| {LABELS[peer]} / floor | " + " | ".join(fmt_ratio(ratios[(peer, g)]) for g in sizes) + " |")
    w(f"| {LABELS['fork_exec']} / floor | " + " | ".join(fmt_ratio(fork[g]) for g in sizes) + " |")
    w("| **shell_cmd / posix_spawn** | " + " | ".join(fmt_ratio(vs_spawn[g]) for g in sizes) + " |")
    w("| shell_cmd / system | " + " | ".join(fmt_ratio(vs_system[g]) for g in sizes) + " |")
    w("")
    w("What is inside the noise:")
    w("")
    for g in sizes:
        w(f"- {g} GiB: shell_cmd costs {verdict(ratios[('shell_cmd', g)], 'the floor')}; "
          f"{verdict(vs_spawn[g], 'posix_spawn')}.")
    w("")
    w("![cost per call relative to the floor](benchmarks-per-call.svg)")
    w("")
    charts.append(("per_call", chart_per_call(plots, docs, m, sizes, ratios, fork)))
    w(f"For context, the absolute cost on this machine (µs per call: median of the "
      "per-run medians, min–max over the runs):")
    w("")
    w("| peer | " + " | ".join(f"{g} GiB" for g in sizes) + " |")
    w("|---|" + "---:|" * len(sizes))
    for peer in PEER_ORDER:
        w(f"| {LABELS[peer]} | " + " | ".join(fmt_abs(value_spread(meds[g], peer)) for g in sizes) + " |")
    w("")
    n_calls = {p: len(calls[str(sizes[-1])][1][p]) for p in PEER_ORDER}
    w(f"Calls per run and peer: {rounds}; fork + exec + waitpid only {n_calls['fork_exec']} "
      "once the caller holds memory, as each call copies it.")
    w("")

    # Threads, glibc.
    def thread_table(data, peers):
        table, ratio = {}, {}
        for n, reps in data.items():
            for peer in peers:
                table[(peer, n)] = spread([r[peer] for r in reps.values()])
            for other in peers[1:]:
                ratio[(other, n)] = spread([r[peers[0]] / r[other] for r in reps.values()])
        return table, ratio

    g_peers = ["shell_cmd", "posix_spawn", "floor"]
    g_table, g_ratio = thread_table(threads, g_peers)
    counts = sorted(threads)
    w("## Throughput with threads calling at once (glibc)")
    w("")
    w(f"Each block runs N threads that call one peer as fast as they can for {block} s; "
      "in each run every thread count gets one block of every peer, the peers in random "
      "order. Calls per second, median (min–max) over the runs; ratios taken within a run, "
      "above 1 where shell_cmd makes more calls.")
    w("")
    w("| threads | shell_cmd | posix_spawn | floor | shell_cmd / posix_spawn | shell_cmd / floor |")
    w("|---:|---:|---:|---:|---:|---:|")
    for n in counts:
        w(f"| {n} | " + " | ".join(fmt_abs(g_table[(p, n)]) for p in g_peers) + " | "
          + fmt_ratio(g_ratio[("posix_spawn", n)]) + " | " + fmt_ratio(g_ratio[("floor", n)]) + " |")
    w("")
    inside_floor = [n for n in counts if noisy(g_ratio[("floor", n)])]
    inside_spawn = [n for n in counts if noisy(g_ratio[("posix_spawn", n)])]
    w("Inside the noise: shell_cmd against the floor at "
      + (", ".join(map(str, inside_floor)) if inside_floor else "no")
      + " thread count(s) of " + str(len(counts)) + "; shell_cmd against posix_spawn at "
      + (", ".join(map(str, inside_spawn)) if inside_spawn else "none") + ".")
    w("")
    w("![calls per second against threads](benchmarks-threads.svg)")
    w("")
    panels = [("glibc", m["glibc"], g_table)]

    # musl.
    if musl_meds:
        m_peers = ["shell_cmd", "posix_spawn", "system", "floor"]
        w("## musl")
        w("")
        w(f"The same harness built with musl-gcc and linked statically against the static "
          f"musl build of the library ({m['musl']}), against musl's own `posix_spawn` and "
          "`system`, the caller holding no extra memory.")
        w("")
        w("| per call | ratio, median (min–max) | verdict |")
        w("|---|---:|---|")
        for a, b in [("shell_cmd", "floor"), ("posix_spawn", "floor"), ("system", "floor"),
                     ("shell_cmd", "posix_spawn"), ("shell_cmd", "system")]:
            s = ratio_spread(musl_meds, a, b)
            w(f"| {a} / {b} | {fmt_ratio(s)} | {'inside' if noisy(s) else 'outside'} the noise |")
        w("")
        w("Absolute, µs per call on this machine: " + "; ".join(
            f"{LABELS[p]} {fmt_abs(value_spread(musl_meds, p))}" for p in PEER_ORDER
            if value_spread(musl_meds, p)) + ".")
        w("")
        mt_table, mt_ratio = thread_table(musl_threads, m_peers)
        w("| threads | shell_cmd | posix_spawn | system | floor | shell_cmd / posix_spawn "
          "| shell_cmd / system |")
        w("|---:|---:|---:|---:|---:|---:|---:|")
        for n in sorted(musl_threads):
            w(f"| {n} | " + " | ".join(fmt_abs(mt_table[(p, n)]) for p in m_peers) + " | "
              + fmt_ratio(mt_ratio[("posix_spawn", n)]) + " | "
              + fmt_ratio(mt_ratio[("system", n)]) + " |")
        w("")
        w("The right-hand panel of the chart above shows the same.")
        w("")
        panels.append(("musl", f"{m['musl']}, static", mt_table))
    charts.append(("threads", chart_threads(plots, docs, m, panels)))

    # Where the time goes.
    if traced:
        bd_peers = [p for p in ["shell_cmd", "floor", "posix_spawn"] if traced.get(p)]
        bounds = ["begin", "fork", "execve", "exec", "exit", "end"]
        phases = {}
        for peer in bd_peers:
            phases[peer] = {key: statistics.median(c[b] - c[a] for c in traced[peer])
                            for (key, _), a, b in zip(PHASES, bounds, bounds[1:])}
        n_traced = min(len(traced[p]) for p in bd_peers)
        w("## Where one call's time goes (glibc)")
        w("")
        w("One more run with `perf record -a` on the kernel's tracepoints "
          "(`sys_enter_write` for the harness's markers around each call, "
          "`sched_process_fork`, `sys_enter_execve`, `sched_process_exec`, "
          "`sys_enter_exit_group`), cut into: *creation*, from the call to the kernel "
          "having made the child; *child set-up*, to the child's `execve`; *execve* of "
          "/bin/sh until the kernel has loaded it; *the shell's start* (its dynamic "
          "loading, start-up and `true`) until it calls `exit_group`; *exit and reap*, "
          "until the call returns. Medians of each phase over "
          f"{n_traced} or more calls per peer.")
        w("")
        under = read_calls(os.path.join(results, "phases_calls.txt"))
        if "0" in under and meds.get(0):
            traced_meds = per_run_medians(under["0"])[0]
            w("Tracing makes each call slower: the harness's own clock gave, in µs per call, "
              + ", ".join(f"{LABELS[p]} {traced_meds[p]:.0f} traced against "
                          f"{value_spread(meds[0], p)[0]:.0f} untraced" for p in bd_peers)
              + " (0 GiB above). The shares are what to read.")
            w("")
        w("")
        w("| phase | " + " | ".join(LABELS[p] for p in bd_peers) + " |")
        w("|---|" + "---:|" * len(bd_peers))
        for key, label in PHASES:
            cells = []
            for p in bd_peers:
                total = sum(phases[p].values())
                cells.append(f"{phases[p][key]:.0f} µs ({100 * phases[p][key] / total:.0f} %)")
            w(f"| {label} | " + " | ".join(cells) + " |")
        w("| sum of the medians | " + " | ".join(f"{sum(phases[p].values()):.0f} µs" for p in bd_peers) + " |")
        w("")
        w("![where one call's time goes](benchmarks-phases.svg)")
        w("")
        charts.append(("phases", chart_phases(plots, docs, m, bd_peers, phases).replace("{n}", str(n_traced))))

    # Scaling dimensions.
    if dims:
        order = ["baseline", "fds=1000", "fds=10000", "fds=max", "threads=1000",
                 "mappings=50000", "command=100KiB", "environment=1MiB"]
        describe = {
            "baseline": "nothing extra (baseline)",
            "fds=1000": "1,000 inherited descriptors",
            "fds=10000": "10,000 inherited descriptors",
            "fds=max": "descriptors up to the hard limit",
            "threads=1000": "1,000 more threads in the caller",
            "mappings=50000": "50,000 more mappings in the caller",
            "command=100KiB": "a command line of 100 KiB",
            "environment=1MiB": "1 MiB more environment (10,000 variables)",
        }
        limit = first_line(["bash", "-c", "ulimit -Hn"])
        if limit:
            describe["fds=max"] = f"{int(limit):,} descriptors (the hard limit, less 16)"
        w("## Scaling dimensions (glibc)")
        w("")
        w("Single calls, interleaved as above, with the caller changed before the first "
          "call. µs per call: median of the per-run medians (the spread over the runs is "
          "in the ratios); ratios median (min–max) over the runs. fork + exec makes at most "
          "10 calls per run here, as does the shell with the large environment "
          "(it imports every variable at start).")
        w("")
        w("| caller | shell_cmd | posix_spawn | floor | system | fork + exec | "
          "shell_cmd / posix_spawn | shell_cmd / floor |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|")
        dim_meds = {}
        for label in order:
            if label not in dims:
                continue
            dm = per_run_medians(dims[label])
            dim_meds[label] = dm
            cells = [f"{value_spread(dm, p)[0]:.0f}" if value_spread(dm, p) else "–"
                     for p in ["shell_cmd", "posix_spawn", "floor", "system", "fork_exec"]]
            w(f"| {describe[label]} | " + " | ".join(cells) + " | "
              + fmt_ratio(ratio_spread(dm, "shell_cmd", "posix_spawn")) + " | "
              + fmt_ratio(ratio_spread(dm, "shell_cmd", "floor")) + " |")
        w("")
        if "baseline" in dim_meds and "fds=10000" in dim_meds:
            per_k = []
            for p in ["shell_cmd", "posix_spawn", "floor", "system"]:
                extra = value_spread(dim_meds["fds=10000"], p)[0] - value_spread(dim_meds["baseline"], p)[0]
                per_k.append(f"{LABELS[p]} {extra / 9.997:.0f}")
            w("Each 1,000 inherited descriptors add, in µs per call: " + ", ".join(per_k)
              + " (from the baseline to 10,000). The descriptors are open without "
              "close-on-exec, so the child's copy of the table and the shell's exit "
              "with all of them open are what grows, whoever makes the child.")
            w("")

    # System calls.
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
        with open(syscalls) as f:
            for line in f:
                peer, pn, cn, pcalls, ccalls = line.split()
                w(f"| {LABELS.get(peer, peer)} | {pn} | {cn} | {squeeze(pcalls)} "
                  f"| {squeeze(ccalls)} |")
        w("")

    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))
    for name, gp in charts:
        with open(os.path.join(results, f"{name}.gp"), "w") as f:
            f.write(gp)


def squeeze(calls):
    """'a,a,a,b' -> 'a ×3, b'"""
    out = []
    for name in calls.split(","):
        if out and out[-1][0] == name:
            out[-1][1] += 1
        else:
            out.append([name, 1])
    return ", ".join(n if c == 1 else f"{n} ×{c}" for n, c in out)


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
         sys.argv[6])
