#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns what bench/run.sh measured into OUT_DIR/benchmarks.md and the charts
OUT_DIR/benchmarks-*.svg (bench/charts.py), with a PNG of each chart in
RESULTS_DIR/plots.

Every figure is taken per run first (a run: one process of the harness, or
one repetition of the thread blocks) and then summarised over the runs: the
median of the per-run values with their minimum and maximum. A difference
counts as inside the noise when the min-max range of its per-run ratio
includes 1. What the report says of the machine is what run.sh wrote down
there while it measured (RESULTS_DIR/machine.txt).

usage: report.py RESULTS_DIR OUT_DIR"""
import glob
import os
import re
import statistics
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import charts  # noqa: E402  (found beside this file)

LABELS = {
    "shell_cmd": "shell_cmd",
    "zolt_run": "zolt_run (no options)",
    "zolt_run_limit": "zolt_run (a 60 s limit)",
    "posix_spawn": "posix_spawn",
    "system": "system",
    "floor": "floor (vfork, same set-up)",
    "popen": "popen + pclose",
    "fork_exec": "fork + exec + waitpid",
    "glib": "GLib g_spawn_sync",
    "glib_leave_fds": "g_spawn_sync, LEAVE_DESCRIPTORS_OPEN",
    "libuv": "libuv uv_spawn",
    "boost": "Boost bp::system",
    "boost_vfork": "bp::system, use_vfork",
    "qt": "Qt QProcess::execute",
    "python": "Python subprocess.run",
}
# The output set: 1 KiB captured per call, and the options that take none.
OUTPUT_LABELS = {
    "zolt_run_capture": "zolt_run, standard_output (4 KiB)",
    "floor_capture": "floor (vfork, pipe2, dup2, read to EOF)",
    "posix_spawn_capture": "posix_spawn, adddup2 of a pipe",
    "glib_capture": "GLib g_spawn_sync, standard_output",
    "boost_capture": "Boost bp::child, std_out > ipstream",
    "boost_vfork_capture": "bp::child, ipstream, use_vfork",
    "qt_capture": "Qt QProcess, readAllStandardOutput",
    "python_capture": "Python subprocess.run, capture_output=True",
    "zolt_run_directory": "zolt_run, directory (the caller's own)",
    "zolt_run_close_fds": "zolt_run, ZOLT_RUN_CLOSE_FDS",
    "zolt_run_environment": "zolt_run, environment = environ",
    "pipeline": "shell_cmd: head -c N /dev/zero | cat >/dev/null",
}
CAPTURING = ["zolt_run_capture", "posix_spawn_capture", "boost_vfork_capture", "glib_capture",
             "boost_capture", "qt_capture", "python_capture"]
NO_CAPTURE_OPTIONS = ["zolt_run", "zolt_run_directory", "zolt_run_close_fds",
                      "zolt_run_environment"]
LIBRARY = ["shell_cmd", "zolt_run", "zolt_run_limit"]
CORE = LIBRARY + ["posix_spawn", "system", "floor"]
PHASES = [
    ("creation", "creation"),
    ("setup", "child set-up"),
    ("execve", "execve of /bin/sh"),
    ("shell", "shell start and run"),
    ("reap", "exit and reap"),
]
DESCRIBE_DIMS = {
    "baseline": "nothing extra (baseline)",
    "fds=1000": "1,000 inherited descriptors",
    "fds=10000": "10,000 inherited descriptors",
    "fds=max": "descriptors up to the hard limit",
    "threads=1000": "1,000 more threads in the caller",
    "mappings=50000": "50,000 more mappings in the caller",
    "command=100KiB": "a command line of 100 KiB",
    "environment=1MiB": "1 MiB more environment (10,000 variables)",
}
# x86-64 system call numbers, of the markers and the child's steps.
FCHDIR, EXECVE, EXIT_GROUP = 81, 59, 231


# ---- reading ----

def run_of(path):
    """The run a results file belongs to; a file of a single run is run 0."""
    m = re.search(r"run(\d+)", os.path.basename(path))
    return int(m.group(1)) if m else 0


def read_calls(pattern):
    """'peer label ns' files -> {label: {run: {peer: [µs]}}}"""
    data = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
    for path in sorted(glob.glob(pattern)):
        with open(path) as f:
            for line in f:
                peer, label, ns = line.split()
                data[label][run_of(path)][peer].append(int(ns) / 1000)
    return data


def read_threads(pattern):
    """'peer threads rep calls/s' files -> {threads: {(run, rep): {peer: calls/s}}}"""
    data = defaultdict(lambda: defaultdict(dict))
    for path in sorted(glob.glob(pattern)):
        with open(path) as f:
            for line in f:
                peer, threads, rep, value = line.split()
                data[int(threads)][(run_of(path), int(rep))][peer] = float(value)
    return data


def read_keyed(path):
    """'key value...' lines -> {key: 'value...'}"""
    out = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition(" ")
                out[key] = value
    return out


def read_peers(path):
    """The harness's 'index name kind' lines -> ([name by index], {name: kind});
    a peer the harness left out leaves its index empty."""
    names, kinds = [], {}
    with open(path) as f:
        for line in f:
            index, name, kind = line.split()
            names += [None] * (int(index) + 1 - len(names))
            names[int(index)] = name
            kinds[name] = kind
    return names, kinds


def read_stream(pattern):
    """'peer bytes ns maxrss_start maxrss_now' files ->
    {run: {peer: [(bytes, ns, KiB at start, KiB now)]}}"""
    data = defaultdict(lambda: defaultdict(list))
    for path in sorted(glob.glob(pattern)):
        with open(path) as f:
            for line in f:
                peer, size, ns, start, now = line.split()
                data[run_of(path)][peer].append((int(size), int(ns), int(start), int(now)))
    return data


def read_phases(path, by_index):
    """perf script output (system call entries by number, scheduler events) ->
    {peer: [{'begin': µs, 'fork': µs, 'execve': µs, 'exec': µs, 'exit': µs, 'end': µs}]}"""
    calls = defaultdict(list)
    open_calls = {}  # tid -> the call it is in
    by_child = {}  # child pid -> the call that made it
    line_re = re.compile(r"\s*(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)")
    syscall_re = re.compile(r"NR (\d+) \(([0-9a-f, ]*)\)")
    with open(path) as f:
        for line in f:
            m = line_re.match(line)
            if not m:
                continue
            tid, t, event, rest = int(m[1]), float(m[2]) * 1e6, m[3], m[4]
            if event.endswith("sys_enter"):
                s = syscall_re.search(rest)
                if not s:
                    continue
                nr, args = int(s[1]), s[2].split(", ")
                if nr == FCHDIR:
                    # The harness's marker: descriptor -10 - i begins a call
                    # of peer i, -30 - i ends it (32 bits, as the kernel shows it).
                    mark = (1 << 32) - (int(args[0], 16) & 0xFFFFFFFF)
                    if 10 <= mark < 10 + len(by_index):
                        open_calls[tid] = {"peer": by_index[mark - 10], "begin": t}
                    elif 30 <= mark < 30 + len(by_index) and tid in open_calls:
                        call = open_calls.pop(tid)
                        call["end"] = t
                        by_child.pop(call.get("child"), None)
                        if all(k in call for k in ("fork", "execve", "exec", "exit")):
                            calls[call["peer"]].append(call)
                elif tid in by_child:
                    call = by_child[tid]
                    if nr == EXECVE:
                        call.setdefault("execve", t)
                    elif nr == EXIT_GROUP and "exec" in call:
                        call.setdefault("exit", t)
            elif event.endswith("sched_process_fork"):
                parent = int(re.search(r" pid=(\d+)", rest)[1])
                child = int(re.search(r"child_pid=(\d+)", rest)[1])
                call = open_calls.get(parent)
                if call is not None and "fork" not in call:
                    call["fork"], call["child"] = t, child
                    by_child[child] = call
            elif event.endswith("sched_process_exec") and tid in by_child:
                by_child[tid].setdefault("exec", t)
    return calls


def load(results):
    """Everything run.sh left in RESULTS_DIR."""
    j = os.path.join
    by_index, kinds = read_peers(j(results, "peers.txt"))
    d = {"machine": read_keyed(j(results, "machine.txt")),
         "peers": by_index, "kinds": kinds,
         "output": read_calls(j(results, "output", "*.txt")),
         "stream": read_stream(j(results, "stream", "*.txt")),
         "calls": read_calls(j(results, "per_call", "glibc-*.txt")),
         "musl_calls": read_calls(j(results, "per_call", "musl-*.txt")),
         "threads": read_threads(j(results, "threads", "glibc-*.txt")),
         "peer_threads": read_threads(j(results, "threads", "peers-*.txt")),
         "musl_threads": read_threads(j(results, "threads", "musl-*.txt")),
         "dims": read_calls(j(results, "dims", "*.txt")),
         "traced_calls": read_calls(j(results, "phases_calls.txt")),
         "phases": {}, "phases_skipped": None, "overshoot": defaultdict(list), "syscalls": []}
    d["sizes"] = sorted(int(g) for g in d["calls"])
    d["meds"] = {g: per_run_medians(d["calls"][str(g)]) for g in d["sizes"]}
    d["musl_meds"] = per_run_medians(d["musl_calls"]["0"]) if "0" in d["musl_calls"] else {}
    if os.path.exists(j(results, "phases.txt")):
        d["phases"] = read_phases(j(results, "phases.txt"), d["peers"])
    d["jobs"] = read_jobs(results)
    if os.path.exists(j(results, "phases_skipped.txt")):
        with open(j(results, "phases_skipped.txt")) as f:
            d["phases_skipped"] = f.read().strip()
    if os.path.exists(j(results, "overshoot.txt")):
        with open(j(results, "overshoot.txt")) as f:
            for line in f:
                case, limit, grace, ns = line.split()
                d["overshoot"][case].append((int(ns) / 1e6, int(limit), int(grace)))
    if os.path.exists(j(results, "syscalls.txt")):
        with open(j(results, "syscalls.txt")) as f:
            d["syscalls"] = [line.split() for line in f]
    return d


# ---- summarising ----

def spread(values):
    """(median, min, max)"""
    return statistics.median(values), min(values), max(values)


def quartiles(values):
    """(median, first quartile, third quartile)"""
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return statistics.median(values), q[0], q[2]


def per_run_medians(runs):
    """{run: {peer: [µs]}} -> {run: {peer: median µs}}"""
    return {run: {p: statistics.median(v) for p, v in peers.items()} for run, peers in runs.items()}


def ratio_spread(meds, a, b):
    ratios = [m[a] / m[b] for m in meds.values() if a in m and b in m]
    return spread(ratios) if ratios else None


def value_spread(meds, a):
    values = [m[a] for m in meds.values() if a in m]
    return spread(values) if values else None


def thread_table(data, peers, against="floor"):
    """{threads: {rep: {peer: calls/s}}} -> ({(peer, n): spread}, {(peer, n): ratio to `against`})"""
    table, ratio = {}, {}
    for n, reps in data.items():
        for peer in peers:
            values = [r[peer] for r in reps.values() if peer in r]
            if values:
                table[(peer, n)] = spread(values)
            ratios = [r[peer] / r[against] for r in reps.values() if peer in r and against in r]
            if ratios:
                ratio[(peer, n)] = spread(ratios)
    return table, ratio


def present(peers, meds):
    """The peers of `peers` that were measured, in that order."""
    return [p for p in peers if any(p in m for m in meds.values())]


def noisy(s):
    return s[1] <= 1.0 <= s[2]


def fmt_ratio(s):
    return f"{s[0]:.3f} ({s[1]:.3f}–{s[2]:.3f})" if s else "–"


def fmt_abs(s, digits=0):
    return f"{s[0]:.{digits}f} ({s[1]:.{digits}f}–{s[2]:.{digits}f})" if s else "–"


def verdict(s, what):
    """'2.1 % more than the floor (+1.2 to +3.0 % over the runs): outside the noise'"""
    if s is None:
        return ""
    median, lo, hi = ((x - 1) * 100 for x in s)
    more = "more" if median >= 0 else "less"
    noise = "inside the noise" if noisy(s) else "outside the noise"
    return f"{abs(median):.1f} % {more} than {what} ({lo:+.1f} to {hi:+.1f} % over the runs): {noise}"


def squeeze(calls):
    """'a,a,a,b' -> 'a ×3, b'"""
    out = []
    for name in calls.split(","):
        if out and out[-1][0] == name:
            out[-1][1] += 1
        else:
            out.append([name, 1])
    return ", ".join(n if c == 1 else f"{n} ×{c}" for n, c in out)


def machine_line(m):
    glibc = m.get("glibc", "?")
    musl = m.get("musl", "?").split("-")[0]
    return (f"{m.get('cpu', '?')}, {m.get('cpus', '?')} CPUs, Linux {m.get('kernel', '?')}, "
            f"glibc {glibc.split('-')[0]} (Debian {glibc}), musl {musl}")


def caption(d, extra, runs=True):
    """A chart's caption: when and where, how many runs (where the chart has
    runs: the breakdown and the overshoot are one run each), and `extra`."""
    m = d["machine"]
    count = f" · {m.get('runs', '?')} runs" if runs else " · one run"
    return f"{m.get('started', '?')} · {machine_line(m)}{count}. {extra}"


# ---- the sections ----

def section_header(d, w):
    m = d["machine"]
    wall = int(m.get("wall", 0))
    w("# Benchmarks")
    w("")
    if m.get("quick") == "true":
        w("**A quick run (`bench/run.sh --quick`): every step, with too few calls for its "
          "figures to mean anything.**")
        w("")
    if m.get("only_output") == "true":
        w("**The output measurements alone (`bench/run.sh --output DIR`).**")
        w("")
        how = "`bench/run.sh --output DIR`"
    elif m.get("only_jobs") == "true":
        w("**The job measurements alone (`bench/run.sh --jobs DIR`).**")
        w("")
        how = "`bench/run.sh --jobs DIR`"
    else:
        how = "`bench/run.sh`"
    w(f"Measured on {m.get('started', '?')}: {machine_line(m)}. Reproduce with {how} "
      f"(this run took {wall // 60} min {wall % 60} s of wall time; the "
      "caller sizes need 9 GiB of free memory, the breakdown perf). Absolute times hold for "
      "this machine only; the ratios are the result.")
    w("")
    w(f"How quiet the machine was: the harness ran on CPUs {m.get('affinity', '?')} of "
      f"{m.get('cpus', '?')}; the load average (1, 5, 15 min) was {m.get('load_before', '?')} "
      f"before and {m.get('load_after', '?')} after the run. Other work on the machine slows "
      "every peer of one round alike, as they are interleaved; it widens the spread.")
    w("")


def section_summary(d, w):
    """The headline figures, each with its spread and the kernel it holds for."""
    sizes, meds = d["sizes"], d["meds"]
    kernel = d["machine"].get("kernel", "?")
    w(f"## In short (Linux {kernel}, median and min–max over {d['machine'].get('runs')} runs)")
    w("")

    def range_over_sizes(a, b, peer_sizes):
        found = [(g, ratio_spread(meds[g], a, b)) for g in peer_sizes]
        found = [(g, s) for g, s in found if s]
        if not found:
            return None
        lo = min(s[0] for _, s in found)
        hi = max(s[0] for _, s in found)
        run_lo = min(s[1] for _, s in found)
        run_hi = max(s[2] for _, s in found)
        span = f"{lo:.3f}" if f"{lo:.3f}" == f"{hi:.3f}" else f"{lo:.3f}–{hi:.3f}"
        where = f"{found[0][0]}–{found[-1][0]} GiB" if len(found) > 1 else f"{found[0][0]} GiB"
        return f"{span} × {b if b != 'floor' else 'the floor'} at {where} (runs {run_lo:.3f}–{run_hi:.3f})"

    items = []
    for a, b in [("shell_cmd", "floor"), ("zolt_run", "shell_cmd"), ("zolt_run_limit", "shell_cmd"),
                 ("posix_spawn", "floor")]:
        r = range_over_sizes(a, b, sizes)
        if r:
            items.append(f"- Per call, {LABELS[a]} costs {r}.")
    for g in sizes[:2]:
        others = [p for p in LABELS if p not in CORE and ratio_spread(meds[g], p, "floor")]
        if others:
            items.append(f"- At {g} GiB, per call relative to the floor: " + ", ".join(
                f"{LABELS[p]} {fmt_ratio(ratio_spread(meds[g], p, 'floor'))}" for p in others) + ".")
    _, ratio = thread_table(d["threads"], ["shell_cmd", "zolt_run", "floor"])
    counts = sorted(d["threads"])
    for peer in ["shell_cmd", "zolt_run"]:
        if any((peer, n) in ratio for n in counts):
            items.append(f"- Throughput, {LABELS[peer]} / floor: " + ", ".join(
                f"{fmt_ratio(ratio[(peer, n)])} with {n}" for n in counts
                if (peer, n) in ratio) + " callers.")
    if d["peer_threads"]:
        n = sorted(d["peer_threads"])[0]
        names = [p for p in LABELS if p != "floor"]
        _, p_ratio = thread_table(d["peer_threads"], names)
        found = sorted((p for p in names if (p, n) in p_ratio), key=lambda p: -p_ratio[(p, n)][0])
        items.append(f"- Throughput with {n} callers, each / floor: " + ", ".join(
            f"{LABELS[p]} {fmt_ratio(p_ratio[(p, n)])}" for p in found) + ".")
    over = d["overshoot"]
    if over.get("term"):
        ms = statistics.median(x - lim for x, lim, _ in over["term"])
        top = max(x - lim for x, lim, _ in over["term"])
        items.append(f"- A timed-out zolt_run returns {ms:.1f} ms past its limit (median; at "
                     f"most {top:.1f} ms in {len(over['term'])} calls) when SIGTERM ends the "
                     "command.")
    items += summary_output(d)
    for item in items:
        w(item)
    w("")


def section_method(d, w):
    m = d["machine"]
    w("## How it is measured")
    w("")
    w("Every peer runs `/bin/sh -c true` with descriptors 0 to 2 on /dev/null and "
      "waits for it. The *floor* is what such a child cannot go below: a hand-written "
      "`vfork` whose child ignores `SIGHUP`, sets up the same descriptors and calls "
      "`execve`, then `waitpid`, with no signal-mask or handler work at all. The "
      "harness (`bench/shell_cmd_bench.c`) calls the peers one at a time in random "
      "order, round after round, each call timed by the wall clock, so a slow phase "
      "of the machine hits every peer alike; one untimed call of each peer comes first, "
      "so that what a peer does once per process (an interpreter's start, a loop's set-up) "
      "stays out of the figures.")
    w("")
    w(f"Each measurement is repeated in {m.get('runs')} runs, interleaved with the others "
      "(run 1 of every measurement, then run 2, …). A run of single calls is one "
      f"process of {m.get('rounds')} rounds; its figure per peer is the median over its calls. "
      "Every ratio is taken within a run and then summarised as **the median of the "
      "per-run ratios (minimum–maximum over the runs)**. A difference is called "
      "*inside the noise* when that range includes 1.")
    w("")
    others = [p for p in d["peers"] if d["kinds"].get(p) == "other"
              and p not in ["fork_exec", "popen"]]
    had = ", ".join(LABELS.get(p, p) for p in others) if others else "none of them"
    w("The peers from other libraries are built where their Debian -dev packages are "
      f"installed (CONTRIBUTING.md lists them); this run had: {had}. "
      "GLib and libuv put the child's standard input on /dev/null as the others do; "
      "Qt's `QProcess::execute` passes the harness's own descriptors on (its output is "
      "a file, and `true` writes nothing); `popen` gives the shell a pipe as its output. "
      "libuv keeps one loop per calling thread; Python's `subprocess.run` runs in an "
      "interpreter embedded in the harness, each call taking its lock (released while the "
      "child runs), with every stream on `DEVNULL`; Boost's `use_vfork` needs "
      "`BOOST_POSIX_HAS_VFORK` defined to link with Boost 1.74 on glibc.")
    w("")


def section_per_call(d, w, dest, plots):
    sizes, meds = d["sizes"], d["meds"]
    every_size = {(g, r): v for g in sizes for r, v in meds[g].items()}
    peers = present([p for p in LABELS if p != "floor"], every_size)
    ratios = {(p, g): ratio_spread(meds[g], p, "floor") for p in peers for g in sizes
              if ratio_spread(meds[g], p, "floor")}
    w("## Cost per call, relative to the floor (glibc)")
    w("")
    w("Every peer at 0 and 1 GiB of caller memory, the library's own, posix_spawn, system "
      "and fork + exec at 4 and 8 GiB too. Peers that copy the caller make at most 30 calls "
      "per run once it holds memory (fork + exec 10), as each call copies it.")
    w("")
    w("| | " + " | ".join(f"{g} GiB" for g in sizes) + " |")
    w("|---|" + "---:|" * len(sizes))
    for p in peers:
        w(f"| {LABELS[p]} / floor | " + " | ".join(fmt_ratio(ratios.get((p, g))) for g in sizes) + " |")
    vs_spawn = {g: ratio_spread(meds[g], "shell_cmd", "posix_spawn") for g in sizes}
    w("| **shell_cmd / posix_spawn** | " + " | ".join(fmt_ratio(vs_spawn[g]) for g in sizes) + " |")
    w("")
    w("What is inside the noise:")
    w("")
    for g in sizes:
        w(f"- {g} GiB: shell_cmd costs {verdict(ratios.get(('shell_cmd', g)), 'the floor')}; "
          f"{verdict(vs_spawn[g], 'posix_spawn')}.")
    w("")
    w("![cost per call relative to the floor](benchmarks-per-call.svg)")
    w("")
    w("The absolute cost on this machine (µs per call: median of the per-run medians, "
      "min–max over the runs):")
    w("")
    w("| peer | " + " | ".join(f"{g} GiB" for g in sizes) + " |")
    w("|---|" + "---:|" * len(sizes))
    for p in present(list(LABELS), every_size):
        w(f"| {LABELS[p]} | " + " | ".join(fmt_abs(value_spread(meds[g], p)) for g in sizes) + " |")
    w("")
    floor0, shell0 = value_spread(meds[sizes[0]], "floor"), value_spread(meds[sizes[0]], "shell_cmd")
    # A peer that copies the caller costs many times the floor once the
    # caller holds memory: those go on a log axis of their own.
    def copies(p):
        return any(g > 0 and (p, g) in ratios and ratios[(p, g)][0] > 3 for g in sizes)

    far = [p for p in peers if copies(p)]
    near = [p for p in peers if p not in far]
    charts.per_call(dest, plots, dict(LABELS, floor="floor (vfork)"), sizes, near, far, ratios,
                    caption(d, f"One call of the floor at 0 GiB: {floor0[0]:.0f} µs, shell_cmd "
                            f"{shell0[0]:.0f} µs. Bars and points: median of the per-run ratios; "
                            "error bars: min to max over the runs. A peer missing at a size was "
                            "not measured there."))


def section_zolt_run(d, w, dest, plots):
    sizes, meds = d["sizes"], d["meds"]
    if "zolt_run" not in d["peers"]:
        w("## zolt_run")
        w("")
        w("This build of the library has no zolt_run: not measured.")
        w("")
        return
    w("## zolt_run against shell_cmd (glibc)")
    w("")
    w("Interleaved in the same runs as above: the call without options, and with a time "
      "limit of 60 s, which the call never reaches: it waits with a time-out on the pid "
      "descriptor and kills nothing.")
    w("")
    w("| | " + " | ".join(f"{g} GiB" for g in sizes) + " |")
    w("|---|" + "---:|" * len(sizes))
    for p in ["zolt_run", "zolt_run_limit"]:
        w(f"| {LABELS[p]} / shell_cmd | "
          + " | ".join(fmt_ratio(ratio_spread(meds[g], p, "shell_cmd")) for g in sizes) + " |")
    w("")
    if d["musl_meds"]:
        w("With musl, at 0 GiB: " + "; ".join(
            f"{LABELS[p]} / shell_cmd {fmt_ratio(ratio_spread(d['musl_meds'], p, 'shell_cmd'))}"
            for p in ["zolt_run", "zolt_run_limit"] if ratio_spread(d["musl_meds"], p, "shell_cmd"))
          + ".")
        w("")
    if d["overshoot"]:
        any_case = next(iter(d["overshoot"].values()))
        limit, grace = any_case[0][1], any_case[0][2]
        w("### How far past its limit a timed-out call returns")
        w("")
        w(f"zolt_run with a {limit} ms limit and a {grace} ms grace period on `sleep 10`, "
          "which the SIGTERM to its group ends, and on `trap '' TERM; sleep 10`, which only "
          "the SIGKILL after the grace period ends; the two interleaved, each call timed from "
          "the call to its return (ms past the limit). Once with the pid descriptor the library "
          "waits on, and once in a process where clone3 and pidfd_open fail with ENOSYS (a "
          "seccomp filter), as on a kernel before 5.3: the wait then looks at the child by id "
          "between naps of at most 4 ms.")
        w("")
        w("| command | wait | calls | min | median | 90th percentile | max |")
        w("|---|---|---:|---:|---:|---:|---:|")
        cases = [("term", "`sleep 10` (SIGTERM ends it)", ("sleep 10", "SIGTERM ends it")),
                 ("kill", "`trap '' TERM; sleep 10` (SIGKILL after the grace period)",
                  ("trap '' TERM; sleep 10", "SIGKILL after the grace period"))]
        shown = []
        for case, name, short in cases:
            for suffix, wait in [("", "pid descriptor"), ("_by_id", "by id")]:
                over = sorted(ms - lim for ms, lim, _ in d["overshoot"].get(case + suffix, []))
                if not over:
                    continue
                p90 = over[min(len(over) - 1, int(0.9 * len(over)))]
                w(f"| {name} | {wait} | {len(over)} | {over[0]:.2f} | "
                  f"{statistics.median(over):.2f} | {p90:.2f} | {over[-1]:.2f} |")
                shown.append((f"{short[0]} ({wait})\n{short[1]}", over))
        w("")
        w("![how far past its limit a timed-out call returns](benchmarks-overshoot.svg)")
        w("")
        charts.overshoot(dest, plots, shown, grace,
                         caption(d, f"A {limit} ms limit, a {grace} ms grace period; each call "
                                 "timed from the call to its return.", runs=False))


def output_figures(d):
    """The output set's per-run medians, and stream's per-run throughput
    (MiB/s of each peer's median call) with the peak resident sizes."""
    meds = per_run_medians(d["output"]["1KiB"]) if "1KiB" in d["output"] else {}
    rates, rss, size = {}, {}, None
    for run, peers in d["stream"].items():
        rates[run] = {}
        for peer, calls in peers.items():
            size = calls[0][0]
            rates[run][peer] = size / (statistics.median(c[1] for c in calls) / 1e9) / (1 << 20)
        every = [c for calls in peers.values() for c in calls]
        rss[run] = (min(c[2] for c in every), max(c[3] for c in every), len(every))
    return meds, rates, rss, size


def fmt_size(n):
    return f"{n >> 30} GiB" if n % (1 << 30) == 0 else f"{n >> 20} MiB"


def summary_output(d):
    """The output set's headline figures, for the summary."""
    meds, rates, rss, size = output_figures(d)
    items = []
    s = ratio_spread(meds, "zolt_run_capture", "floor_capture")
    if s:
        others = [p for p in CAPTURING[1:] if ratio_spread(meds, p, "floor_capture")]
        items.append(f"- Per call with 1 KiB of output captured, {OUTPUT_LABELS['zolt_run_capture']} "
                     f"costs {fmt_ratio(s)} × the floor's read loop; "
                     + ", ".join(f"{OUTPUT_LABELS[p]} {fmt_ratio(ratio_spread(meds, p, 'floor_capture'))}"
                                 for p in others) + ".")
    found = [(p, ratio_spread(meds, p, "shell_cmd")) for p in NO_CAPTURE_OPTIONS[1:]]
    found = [(p, r) for p, r in found if r]
    if found:
        items.append("- zolt_run with options that take no output nor input, × shell_cmd: "
                     + ", ".join(f"{OUTPUT_LABELS[p].split(', ', 1)[1]} {fmt_ratio(r)}"
                                 for p, r in found) + ".")
    t = ratio_spread(rates, "zolt_run_capture", "pipeline")
    if t:
        grew = max(r[1] - r[0] for r in rss.values())
        items.append(f"- {fmt_size(size)} of output through a 64 KiB buffer: zolt_run reads "
                     f"{fmt_ratio(t)} × the throughput of the shell's own `| cat >/dev/null`; "
                     f"the caller's peak resident size grew by {grew} KiB at most in a run.")
    return items


def section_output(d, w):
    meds, rates, rss, size = output_figures(d)
    if not meds:
        return
    only = d["machine"].get("only_output") == "true"
    runs = len(meds)
    w("## Captured output (glibc)")
    w("")
    if only:
        w(f"From a run of the output measurements alone (`bench/run.sh --output DIR`), "
          f"{d['machine'].get('started', '?')}, on CPUs {d['machine'].get('affinity', '?')}: "
          "not the run of the sections around it.")
        w("")
    left = [p for p in CAPTURING + ["floor_capture"] if p not in d["kinds"]]
    w(f"Single calls, interleaved in random order in {runs} runs of "
      f"{d['machine'].get('output_rounds') or d['machine'].get('rounds')} rounds as above; every "
      "capturing peer runs `/bin/sh -c \"printf '%1024s' ''\"` (the shell's builtin: 1 KiB, no "
      "NUL byte, which g_spawn_sync's C string cannot hold) and checks that it got the 1,024 "
      "bytes. The *floor* here is a hand-written `vfork` whose child ignores `SIGHUP`, `dup2`s "
      "the write end of a `pipe2(O_CLOEXEC)` onto 1, puts 0 and 2 on /dev/null and calls "
      "`execve`; the caller closes its copy of that end, `read`s into a 4 KiB buffer until "
      "end-of-file, then `waitpid`s. zolt_run takes it into a 4 KiB buffer of the caller's "
      "(`standard_output`); posix_spawn does what the floor does through its file actions "
      "(`addopen` /dev/null, `adddup2` of the pipe's end); the other libraries hand over what "
      "they give (a string, a `QByteArray`, a `bytes`). Python's `capture_output=True` takes "
      "standard error on a pipe of its own too; the others put it on /dev/null.")
    if left:
        w("")
        w("Not built in this run, so not measured: " + ", ".join(OUTPUT_LABELS[p] for p in left)
          + ".")
    w("")
    w("| per call, 1 KiB captured | µs | × the floor | |")
    w("|---|---:|---:|---|")
    for p in ["floor_capture"] + CAPTURING:
        v = value_spread(meds, p)
        if not v:
            continue
        r = ratio_spread(meds, p, "floor_capture")
        note = "" if p == "floor_capture" else ("inside the noise" if noisy(r) else "outside the noise")
        w(f"| {OUTPUT_LABELS[p]} | {fmt_abs(v)} | {fmt_ratio(r) if p != 'floor_capture' else '1'} "
          f"| {note} |")
    w("")
    s = ratio_spread(meds, "zolt_run_capture", "floor_capture")
    if s:
        w(f"zolt_run with `standard_output`: {verdict(s, 'the floor')}. The target is at most "
          f"1.02 × the floor (median): {'met' if s[0] <= 1.02 else 'not met'}.")
        quiet = ratio_spread(meds, "zolt_run", "floor")
        if quiet:
            w(f"For scale, in the same rounds without output (`true`, descriptors on /dev/null): "
              f"zolt_run costs {fmt_ratio(quiet)} × the quiet floor, and shell_cmd "
              f"{fmt_ratio(ratio_spread(meds, 'shell_cmd', 'floor'))}; what the capture adds "
              "is the difference between the two ratios.")
        w("")
    w("In the same rounds, zolt_run's options that take no output nor input, each running "
      "`/bin/sh -c true` as shell_cmd does beside them (0.4.0's structure, `size` = its "
      "sizeof, every other field 0):")
    w("")
    w("| per call, `true` | µs | × shell_cmd | |")
    w("|---|---:|---:|---|")
    for p in ["shell_cmd"] + NO_CAPTURE_OPTIONS:
        v = value_spread(meds, p)
        if not v:
            continue
        label = LABELS.get(p) or OUTPUT_LABELS[p]
        r = ratio_spread(meds, p, "shell_cmd")
        w(f"| {label} | {fmt_abs(v)} | {fmt_ratio(r) if p != 'shell_cmd' else '1'} | "
          + ("" if p == "shell_cmd" else ("inside the noise" if noisy(r) else "outside the noise"))
          + " |")
    w("")
    worst = max((ratio_spread(meds, p, "shell_cmd")[0] for p in NO_CAPTURE_OPTIONS[1:]
                 if ratio_spread(meds, p, "shell_cmd")), default=None)
    if worst is not None:
        w(f"The target is at most 1.01 × shell_cmd (median) for each: "
          f"{'met' if worst <= 1.01 else 'not met'} (the largest median is {worst:.3f}).")
        w("")
    if not rates:
        return
    rounds = max(len(c) for peers in d["stream"].values() for c in peers.values())
    w(f"### {fmt_size(size)} of output into 64 KiB")
    w("")
    w(f"`head -c {size} /dev/zero`, read by zolt_run into a 64 KiB buffer (it keeps the first "
      "and the last 32 KiB and counts the rest), and by the floor's read loop into the same "
      f"64 KiB, against `/bin/sh -c 'head -c {size} /dev/zero | cat >/dev/null'` through "
      f"shell_cmd: the shell's own pipe, read by cat. {rounds} calls of each per run, in random "
      "order; a run's figure per peer is its median call, in MiB/s. The caller's peak resident "
      "size (`getrusage`, `ru_maxrss`) is taken before the first call and after each.")
    w("")
    w("| MiB/s | median (min–max) over the runs | × the shell's pipe into cat |")
    w("|---|---:|---:|")
    for p in ["zolt_run_capture", "floor_capture", "pipeline"]:
        v = value_spread(rates, p)
        if v:
            label = {"zolt_run_capture": "zolt_run, standard_output (64 KiB)",
                     "floor_capture": "floor's read loop (64 KiB)"}.get(p, OUTPUT_LABELS[p])
            w(f"| {label} | {fmt_abs(v)} | "
              + (fmt_ratio(ratio_spread(rates, p, "pipeline")) if p != "pipeline" else "1") + " |")
    w("")
    t = ratio_spread(rates, "zolt_run_capture", "pipeline")
    if t:
        w(f"The target is at least 0.9 × the shell's pipe (median): "
          f"{'met' if t[0] >= 0.9 else 'not met'}.")
        w("")
    starts = [r[0] for r in rss.values()]
    ends = [r[1] for r in rss.values()]
    w(f"The caller's peak resident size: {min(starts)}–{max(starts)} KiB before the first call of "
      f"a run, {min(ends)}–{max(ends)} KiB after its last ({sum(r[2] for r in rss.values())} "
      f"calls of {fmt_size(size)} in all): it grew by at most "
      f"{max(e - b for b, e, _ in rss.values())} KiB in a run.")
    w("")


def section_threads(d, w, dest, plots):
    counts = sorted(d["threads"])
    g_peers = [p for p in CORE if any(p in r for reps in d["threads"].values() for r in reps.values())]
    g_table, g_ratio = thread_table(d["threads"], g_peers)
    block = d["machine"].get("block")
    w("## Throughput with callers at once (glibc)")
    w("")
    slices = d["machine"].get("slices", "1")
    w(f"A block runs N threads that call one peer as fast as they can. In each run every "
      f"peer gets {block} s at every caller count, cut into {slices} blocks: each of these "
      "rounds runs a block of every peer, in a new random order, so that a busy spell of the "
      "machine falls on every peer alike. Calls per second relative to the floor's in the "
      "same run, median (min–max) over the runs; above 1 where the peer makes more calls "
      "than the floor.")
    w("")
    shown = [p for p in g_peers if p != "floor"]
    w("| callers | floor, calls/s | " + " | ".join(f"{LABELS[p]} / floor" for p in shown) + " |")
    w("|---:|---:|" + "---:|" * len(shown))
    for n in counts:
        w(f"| {n} | {fmt_abs(g_table.get(('floor', n)))} | "
          + " | ".join(fmt_ratio(g_ratio.get((p, n))) for p in shown) + " |")
    w("")
    inside = [n for n in counts if g_ratio.get(("shell_cmd", n)) and g_ratio[("shell_cmd", n)][0] >= 0.95]
    w(f"shell_cmd makes at least 0.95 × the floor's calls (median) at {len(inside)} of "
      f"{len(counts)} caller counts: " + (", ".join(map(str, inside)) or "none") + ".")
    w("")
    panels = [(f"glibc {d['machine'].get('glibc', '?').split('-')[0]}", counts, g_table)]
    if d["musl_threads"]:
        m_counts = sorted(d["musl_threads"])
        m_peers = [p for p in CORE if any(p in r for reps in d["musl_threads"].values()
                                          for r in reps.values())]
        m_table, m_ratio = thread_table(d["musl_threads"], m_peers)
        w("With musl (static), the same blocks:")
        w("")
        m_shown = [p for p in m_peers if p != "floor"]
        w("| callers | floor, calls/s | " + " | ".join(f"{LABELS[p]} / floor" for p in m_shown) + " |")
        w("|---:|---:|" + "---:|" * len(m_shown))
        for n in m_counts:
            w(f"| {n} | {fmt_abs(m_table.get(('floor', n)))} | "
              + " | ".join(fmt_ratio(m_ratio.get((p, n))) for p in m_shown) + " |")
        w("")
        panels.append((f"musl {d['machine'].get('musl', '?').split('-')[0]}, static", m_counts, m_table))
    at14 = {}
    if d["peer_threads"]:
        p_peers = [p for p in LABELS if any(p in r for reps in d["peer_threads"].values()
                                             for r in reps.values())]
        p_table, p_ratio = thread_table(d["peer_threads"], p_peers)
        n = sorted(d["peer_threads"])[0]
        at14 = {p: p_ratio[(p, n)] for p in p_peers if p != "floor" and (p, n) in p_ratio}
        w(f"Every peer with {n} callers, in blocks of their own (calls per second, and "
          "relative to the floor):")
        w("")
        w("| peer | calls/s | / floor |")
        w("|---|---:|---:|")
        for p in sorted(at14, key=lambda p: -at14[p][0]):
            w(f"| {LABELS[p]} | {fmt_abs(p_table[(p, n)])} | {fmt_ratio(at14[p])} |")
        w("")
    w("![calls per second against callers](benchmarks-threads.svg)")
    w("")
    left_out = [LABELS[p] for p in at14 if p not in CORE]
    charts.threads(dest, plots, dict(LABELS, glib_leave_fds="g_spawn_sync, LEAVE_FDS_OPEN",
                                     floor="floor (vfork)"), panels, at14,
                   caption(d, "Points: median over the runs; bars: min to max. "
                           + ("Left out of the caller-count panels, measured at 14 callers "
                              "only (right): " + ", ".join(left_out) + "." if left_out else "")))


def section_musl(d, w):
    mm = d["musl_meds"]
    if not mm:
        return
    w("## Cost per call with musl")
    w("")
    w("The same harness built with musl-gcc and linked statically against the static "
      "musl build of the library, against musl's own `posix_spawn`, `system` and `popen`, "
      "the caller holding no extra memory.")
    w("")
    w("| per call | ratio, median (min–max) | verdict |")
    w("|---|---:|---|")
    for p in present([p for p in LABELS if p != "floor"], mm):
        s = ratio_spread(mm, p, "floor")
        w(f"| {LABELS[p]} / floor | {fmt_ratio(s)} | {'inside' if noisy(s) else 'outside'} the noise |")
    s = ratio_spread(mm, "shell_cmd", "posix_spawn")
    w(f"| shell_cmd / posix_spawn | {fmt_ratio(s)} | {'inside' if noisy(s) else 'outside'} the noise |")
    w("")
    w("Absolute, µs per call on this machine: " + "; ".join(
        f"{LABELS[p]} {fmt_abs(value_spread(mm, p))}" for p in present(list(LABELS), mm)) + ".")
    w("")


def section_phases(d, w, dest, plots):
    w("## Where one call's time goes (glibc)")
    w("")
    traced = d["phases"]
    peers = [p for p in ["shell_cmd", "zolt_run", "floor", "posix_spawn"] if traced.get(p)]
    if d["phases_skipped"] or not peers:
        why = d["phases_skipped"] or "perf traced no call between the harness's markers"
        w(f"Not measured in this run: {why}.")
        w("")
        # No chart of an earlier run beside this report.
        stale = os.path.join(dest, "benchmarks-phases.svg")
        if os.path.exists(stale):
            os.remove(stale)
        return
    bounds = ["begin", "fork", "execve", "exec", "exit", "end"]
    table = {p: {key: quartiles([c[b] - c[a] for c in traced[p]])
                 for (key, _), a, b in zip(PHASES, bounds, bounds[1:])} for p in peers}
    n = min(len(traced[p]) for p in peers)
    w("One more run under `perf record -a`, on system call entries by number (`fchdir` on negative descriptors for "
      "the harness's markers around each call, `execve`, `exit_group`) and the scheduler's "
      "fork and exec events, cut into: *creation*, from the call to the kernel having made "
      "the child; *child set-up*, to the child's `execve`; *execve* of /bin/sh until the "
      "kernel has loaded it; *the shell's start* (its dynamic loading, start-up and `true`) "
      "until it calls `exit_group`; *exit and reap*, until the call returns. Median and "
      f"quartiles of each phase over {n} or more calls per peer.")
    w("")
    under = d["traced_calls"].get("0")
    if under and d["meds"].get(0):
        traced_meds = per_run_medians(under)[0]
        w("Tracing makes each call slower: the harness's own clock gave, in µs per call, "
          + ", ".join(f"{LABELS[p]} {traced_meds[p]:.0f} traced against "
                      f"{value_spread(d['meds'][0], p)[0]:.0f} untraced" for p in peers
                      if p in traced_meds and value_spread(d["meds"][0], p))
          + " (0 GiB above).")
        w("")
    w("| phase, µs: median (quartiles) | " + " | ".join(LABELS[p] for p in peers) + " |")
    w("|---|" + "---:|" * len(peers))
    for key, label in PHASES:
        w(f"| {label} | " + " | ".join(
            f"{table[p][key][0]:.1f} ({table[p][key][1]:.1f}–{table[p][key][2]:.1f})" for p in peers)
          + " |")
    w("| sum of the medians | "
      + " | ".join(f"{sum(v[0] for v in table[p].values()):.0f}" for p in peers) + " |")
    w("")
    w("![where one call's time goes](benchmarks-phases.svg)")
    w("")
    charts.phases(dest, plots, dict(LABELS, floor="floor (vfork)"), peers, PHASES, table,
                  caption(d, f"{n} or more traced calls per peer; µs medians; bars below: "
                          "first to third quartile.", runs=False))


def section_dims(d, w):
    dims = d["dims"]
    if not dims:
        return
    limit = d["machine"].get("nofile_hard")
    describe = dict(DESCRIBE_DIMS)
    if limit and limit.isdigit():
        describe["fds=max"] = f"{int(limit) - 16:,} descriptors (the hard limit {int(limit):,}, less 16)"
    w("## Scaling dimensions (glibc)")
    w("")
    w("Single calls, interleaved as above, with the caller changed before the first "
      "call. µs per call: median of the per-run medians (the spread over the runs is "
      "in the ratios); ratios median (min–max) over the runs. fork + exec makes at most "
      "10 calls per run here, as does the shell with the large environment "
      "(it imports every variable at start).")
    w("")
    peers = ["shell_cmd", "zolt_run", "posix_spawn", "floor", "system", "fork_exec"]
    peers = [p for p in peers if any(p in m for runs in dims.values() for m in runs.values())]
    w("| caller | " + " | ".join(LABELS[p] for p in peers) + " | shell_cmd / posix_spawn | "
      "shell_cmd / floor |")
    w("|---|" + "---:|" * (len(peers) + 2))
    dim_meds = {}
    for label in DESCRIBE_DIMS:
        if label not in dims:
            continue
        dm = dim_meds[label] = per_run_medians(dims[label])
        cells = [f"{value_spread(dm, p)[0]:.0f}" if value_spread(dm, p) else "–" for p in peers]
        w(f"| {describe[label]} | " + " | ".join(cells) + " | "
          + fmt_ratio(ratio_spread(dm, "shell_cmd", "posix_spawn")) + " | "
          + fmt_ratio(ratio_spread(dm, "shell_cmd", "floor")) + " |")
    w("")
    if "baseline" in dim_meds and "fds=10000" in dim_meds:
        # From the 3 descriptors every caller has to 10,000.
        added_thousands = (10000 - 3) / 1000
        per_k = []
        for p in [p for p in peers if p != "fork_exec"]:
            extra = value_spread(dim_meds["fds=10000"], p)[0] - value_spread(dim_meds["baseline"], p)[0]
            per_k.append(f"{LABELS[p]} {extra / added_thousands:.0f}")
        w("Each 1,000 inherited descriptors add, in µs per call: " + ", ".join(per_k)
          + " (from the baseline to 10,000). The descriptors are open without "
          "close-on-exec, so the child's copy of the table and the shell's exit "
          "with all of them open are what grows, whoever makes the child.")
        w("")


def section_syscalls(d, w):
    if not d["syscalls"]:
        return
    w("## System calls per call (strace)")
    w("")
    w("One call after a first one, counted with `bench/count_syscalls.sh`: the "
      "calling thread's calls from entry to return, and the child's until and "
      "including its `execve`.")
    w("")
    w("| peer | caller | child | the caller's calls | the child's calls |")
    w("|---|---:|---:|---|---|")
    for peer, pn, cn, pcalls, ccalls in d["syscalls"]:
        w(f"| {LABELS.get(peer) or OUTPUT_LABELS.get(peer, peer)} | {pn} | {cn} | {squeeze(pcalls)} | {squeeze(ccalls)} |")
    w("")


# ---- zolt_job ----

JOB_LABELS = {
    "zolt_job": "zolt_job, one epoll loop",
    "floor": "floor (vfork, pidfd_open, epoll)",
    "libuv": "libuv uv_spawn, exit callbacks",
    "glib": "GLib g_spawn_async, g_child_watch_add",
    "python": "Python asyncio.create_subprocess_shell",
}
WORKLOADS = {"true": "`true`", "capture": "`echo x`, its output read"}
HEADLINE_WIDTH = 1000


def read_jobs(results):
    """What jobs_bench left in RESULTS_DIR/jobs: zolt_run's calls of the two
    builds, the in-flight lines {jobs: {run: {field: value}}}, the rates
    {workload: {width: {run: {peer: jobs/s}}}}, the peers built in and the
    messages of what was left out."""
    j = os.path.join
    jobs = {"cost": read_calls(j(results, "jobs", "cost-run*.txt")),
            "in_flight": defaultdict(dict),
            "rate": defaultdict(lambda: defaultdict(lambda: defaultdict(dict))),
            "peers": [], "left_out": []}
    fields = ["run_ns", "start_ns", "total_ns", "heap", "rss", "fds", "own_ns", "children_ns"]
    for path in sorted(glob.glob(j(results, "jobs", "in_flight-run*.txt"))):
        with open(path) as f:
            for line in f:
                n, *values = line.split()
                jobs["in_flight"][int(n)][run_of(path)] = dict(zip(fields, map(int, values)))
    for path in sorted(glob.glob(j(results, "jobs", "rate-run*.txt"))):
        with open(path) as f:
            for line in f:
                peer, workload, width, count, ns = line.split()
                jobs["rate"][workload][int(width)][run_of(path)][peer] = int(count) / (int(ns) / 1e9)
    for name, key in [("jobs_peers.txt", "peers"), (os.path.join("jobs", "left_out.txt"), "left_out")]:
        if os.path.exists(j(results, name)):
            with open(j(results, name)) as f:
                jobs[key] = [line.strip() for line in f if line.strip()]
    # The harness's own messages; the rest is what a peer printed.
    jobs["tracebacks"] = sum(line.startswith("Traceback") for line in jobs["left_out"])
    jobs["left_out"] = [line for line in jobs["left_out"] if line.startswith("rate: ")]
    return jobs


def section_jobs(d, w, dest, plots):
    jobs = d["jobs"]
    if not (jobs["cost"] or jobs["in_flight"] or jobs["rate"]):
        return
    m = d["machine"]
    w("## zolt_job from an event loop (glibc)")
    w("")
    w(f"`bench/jobs_bench.c`, in {m.get('job_runs', '?')} runs, each a process of its own "
      f"for every part; the harness on CPUs {m.get('affinity', '?')}"
      + (" (pinned with `taskset`)" if m.get('affinity') != f"0-{int(m.get('cpus', 1)) - 1}" else "")
      + ". The commands find "
      "`sleep` through the caller's PATH (" + str(len(m.get('path', '').split(':')))
      + " directories here).")
    w("")
    cost = jobs["cost"].get("true")
    if cost:
        meds = per_run_medians(cost)
        r = ratio_spread(meds, "current", "baseline")
        commit = m.get("baseline", "?").split()[0]
        w("### zolt_run against 0.3.1")
        w("")
        w(f"`zolt_run(\"true\", NULL)` of this tree's library against 0.3.1's, built from commit "
          f"{commit} (before the job machine) with the same build type; each loaded with "
          "`dlopen` from its own path (`RTLD_DEEPBIND`: each calls its own code), the two "
          f"called in random order, {m.get('cost_rounds', '?')} calls of each per run.")
        w("")
        w("| per call | µs, median (min–max) over the runs |")
        w("|---|---:|")
        w(f"| 0.3.1 ({commit}) | {fmt_abs(value_spread(meds, 'baseline'))} |")
        w(f"| this tree | {fmt_abs(value_spread(meds, 'current'))} |")
        w(f"| this tree / 0.3.1 | {fmt_ratio(r)} |")
        w("")
        if r:
            w(f"The target is at most 1.01 × 0.3.1 per call (median): "
              f"{'met' if r[0] <= 1.01 else 'not met'}; {verdict(r, '0.3.1')}.")
            w("")
    if jobs["in_flight"]:
        w("### Many jobs in flight at once")
        w("")
        w("One thread starts N jobs of `exec sleep 1` (a plain job: no pipes, no time limit), "
          "adds each job's descriptor to one epoll set, and only once all N have started "
          "serves the loop (`zolt_job_continue`, and `zolt_job_finish` once it returns 1) "
          "until every one is finished. The soft RLIMIT_NOFILE is raised to the hard limit "
          f"({m.get('nofile_hard', '?')}) first. Before the jobs, the same process times "
          "100 calls of `zolt_run(\"true\")`: its median is the run's cost of one call, t. "
          "The caller's bytes are malloc's bytes in use (`mallinfo2`) and its resident size "
          "(`/proc/self/statm`) with all N in flight, less what it had before the first "
          "start; descriptors are counted in `/proc/self/fd`. Median (min–max) over the runs.")
        w("")
        w("| in flight | t, µs | start all, s | first start to last finish, s | "
          "1.1 × N × t + 1 s | within | malloc bytes / job | resident bytes / job | "
          "descriptors / job | caller's CPU / start, µs | children's CPU / job, µs |")
        w("|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|")
        verdicts = []
        for n in sorted(jobs["in_flight"]):
            runs = jobs["in_flight"][n].values()
            budget = [1.1 * n * r["run_ns"] / 1e9 + 1 for r in runs]
            within = [r["total_ns"] / 1e9 <= 1.1 * n * r["run_ns"] / 1e9 + 1 for r in runs]
            verdicts.append((n, sum(within), len(within)))

            def col(f, scale=1.0, digits=0):
                return fmt_abs(spread([f(r) * scale for r in runs]), digits)
            w(f"| {n:,} | {col(lambda r: r['run_ns'], 1e-3)} | {col(lambda r: r['start_ns'], 1e-9, 2)} | "
              f"{col(lambda r: r['total_ns'], 1e-9, 2)} | {fmt_abs(spread(budget), 2)} | "
              f"{sum(within)} of {len(within)} runs | {col(lambda r: r['heap'] / n)} | "
              f"{col(lambda r: r['rss'] / n)} | {col(lambda r: r['fds'] / n, 1, 2)} | "
              f"{col(lambda r: r['own_ns'] / n, 1e-3)} | {col(lambda r: r['children_ns'] / n, 1e-3)} |")
        w("")
        w("The target: first start to last finish within 1.1 × N × t + 1 s: "
          + ", ".join(f"{n:,} in flight {'met' if k == total else 'not met'} ({k} of {total} runs)"
                      for n, k, total in verdicts) + ".")
        w("")
    rate = jobs["rate"]
    if rate:
        built = jobs["peers"] or sorted({p for wl in rate.values() for runs in wl.values()
                                         for r in runs.values() for p in r})
        missing = [p for p in JOB_LABELS if p not in built]
        w("### Jobs per second against the other loops")
        w("")
        w("Each peer runs M jobs from one thread, at most W in flight: it starts W, and the "
          "next one as soon as one has been reaped, until all M are reaped (M = "
          f"{m.get('rate_jobs', '?')} and at least 2 × W; at 10,000 in flight one batch of "
          "10,000, in the first run only, of `true` alone: a captured zolt_job holds 3 "
          "descriptors, its epoll set, the pid descriptor and the pipe's end, and 30,000 "
          "pass the hard limit). Jobs per second = M / the time from the first "
          "start to the last reap. Every peer runs `/bin/sh -c` with standard input and "
          "error on /dev/null: `true` with its output there too, or `echo x` with its output "
          "on a pipe read to its end (2 bytes, checked). The peers run in a new random order "
          "at every W. The floor is this harness's floor child (vfork, SIGHUP ignored, "
          "descriptors 0 to 2 on /dev/null, execve of /bin/sh), watched through `pidfd_open` "
          "in one epoll set and reaped with `waitid(P_PIDFD)`, its pipe in the same set. "
          "libuv: `uv_spawn` with an exit callback per `uv_process_t`, `UV_CREATE_PIPE` and "
          "`uv_read_start`. GLib: `g_spawn_async` (`_with_pipes`) with "
          "`G_SPAWN_DO_NOT_REAP_CHILD`, `g_child_watch_add`, `g_unix_fd_add`. Python: W tasks "
          "awaiting `asyncio.create_subprocess_shell` one after another (`wait()`, or "
          "`communicate()` on a PIPE), the default loop and child watcher, in an interpreter "
          "embedded once.")
        w("")
        if missing:
            w("Left out, their -dev packages not installed: "
              + ", ".join(JOB_LABELS[p] for p in missing) + ".")
            w("")
        for line in jobs["left_out"]:
            w(f"Left out: {line.removeprefix('rate: ')}.")
            w("")
        if jobs["tracebacks"]:
            w(f"Python's default child watcher (3.11: a thread per process calling `waitpid`) "
              f"printed {jobs['tracebacks']} tracebacks (`KeyError` in `_do_waitpid`) from its "
              "threads over the runs; each batch still gave every status and output it was "
              "asked for.")
            w("")
        peers = [p for p in JOB_LABELS if p in built]
        for workload, title in WORKLOADS.items():
            if HEADLINE_WIDTH not in rate.get(workload, {}):
                continue
            runs = rate[workload][HEADLINE_WIDTH]
            w(f"With {HEADLINE_WIDTH:,} in flight, {title}:")
            w("")
            w("| peer | jobs per second | × the floor | zolt_job × this peer |")
            w("|---|---:|---:|---:|")
            for p in sorted(peers, key=lambda p: -(value_spread(runs, p) or (0,))[0]):
                v = value_spread(runs, p)
                if v:
                    w(f"| {JOB_LABELS[p]} | {fmt_abs(v)} | "
                      f"{fmt_ratio(ratio_spread(runs, p, 'floor')) if p != 'floor' else '1'} | "
                      f"{fmt_ratio(ratio_spread(runs, 'zolt_job', p)) if p != 'zolt_job' else ''} |")
            w("")
            behind = [p for p in peers if p not in ("zolt_job", "floor")
                      and ratio_spread(runs, "zolt_job", p) and ratio_spread(runs, "zolt_job", p)[0] <= 1]
            w(f"zolt_job ahead of every other library (median): {'yes' if not behind else 'no: ' + ', '.join(behind)}.")
            w("")
        w("At every width, jobs per second, median (min–max) over the runs:")
        w("")
        for workload, title in WORKLOADS.items():
            widths = sorted(rate.get(workload, {}))
            if not widths:
                continue
            w(f"| {title}, in flight | " + " | ".join(JOB_LABELS[p] for p in peers) + " |")
            w("|---:|" + "---:|" * len(peers))
            for n in widths:
                w(f"| {n:,} | " + " | ".join(fmt_abs(value_spread(rate[workload][n], p)) for p in peers) + " |")
            w("")
        w("![jobs per second against jobs in flight](benchmarks-jobs.svg)")
        w("")
        panels = []
        for workload, title in WORKLOADS.items():
            widths = sorted(rate.get(workload, {}))
            table = {(p, n): value_spread(rate[workload][n], p) for p in peers for n in widths
                     if value_spread(rate[workload][n], p)}
            if table:
                panels.append((title.replace("`", ""), widths, table))
        charts.jobs(dest, plots, JOB_LABELS, peers, panels,
                    f"{m.get('started', '?')} · {machine_line(m)} · {m.get('job_runs', '?')} runs. "
                    "Points: median over the runs; bars: min to max (10,000 in flight: one run). "
                    "Log axes.")


def main(results, dest):
    plots = os.path.join(results, "plots")
    os.makedirs(plots, exist_ok=True)
    os.makedirs(dest, exist_ok=True)
    d = load(results)
    lines = []
    w = lines.append
    section_header(d, w)
    if d["machine"].get("only_jobs") == "true":
        section_jobs(d, w, dest, plots)
        with open(os.path.join(dest, "benchmarks.md"), "w") as f:
            f.write("\n".join(lines))
        return
    if d["machine"].get("only_output") == "true":
        section_output(d, w)
        section_syscalls(d, w)
        with open(os.path.join(dest, "benchmarks.md"), "w") as f:
            f.write("\n".join(lines))
        return
    section_summary(d, w)
    section_method(d, w)
    section_per_call(d, w, dest, plots)
    section_zolt_run(d, w, dest, plots)
    section_output(d, w)
    section_jobs(d, w, dest, plots)
    section_threads(d, w, dest, plots)
    section_musl(d, w)
    section_phases(d, w, dest, plots)
    section_dims(d, w)
    section_syscalls(d, w)
    with open(os.path.join(dest, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
