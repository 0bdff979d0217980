#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The stack cache under many callers: for each caller count, the throughput
of shell_cmd as a ratio to the floor, and the child stacks it maps.

Each NAME=BENCH is a build of bench/shell_cmd_bench (say, before and after a
change). Throughput: REPS repetitions; in each, every build in turn (their
order alternating) runs one threads block of shell_cmd and one of the floor
at every count, those two in random order, so that both peers and both
builds meet the same phases of a shared machine. Stacks (unless --stacks=0):
for each build and count, a process running blocks of N, N and 1 callers
under perf stat, counting the mmap and munmap calls of the stack's size
(1 MiB gap + 64 KiB), while /proc/PID/maps is read every 20 ms for the
stacks mapped: a 64 KiB rw-p mapping right above an inaccessible one of at
least 1 MiB. "peak" is the most seen during the N blocks, "after" the count
in the 1-caller block that follows; the transient stack of a call that
maps and unmaps its own is seen only if a sample falls on it. A second
process, blocks of N and 1, counts the maps of the first N block, so that
those of the second, where the cache has grown, are known.

With --warm=1 each process runs the counts twice and the second pass is
kept: the cache has grown to every count's peak by then.

usage: stack_cache.py [--counts=1,4,...] [--reps=R] [--seconds=S] [--warm=1] [--stacks=0]
                      NAME=BENCH...
Needs perf (Debian package linux-perf) and root, or perf_event_paranoid <= -1.
"""
import os
import re
import statistics
import subprocess
import sys
import time

STACK_MAPPING = 0x110000  # guard_bytes + usable_bytes
USABLE = 0x10000
GUARD = 0x100000


def options(argv):
    opts = {"counts": "1,4,14,32,64,128,256", "reps": "5", "seconds": "0.5", "warm": "0",
            "stacks": "1"}
    builds = []
    for arg in argv:
        m = re.fullmatch(r"--(\w+)=(.*)", arg)
        if m and m.group(1) in opts:
            opts[m.group(1)] = m.group(2)
        elif "=" in arg and not arg.startswith("-"):
            builds.append(tuple(arg.split("=", 1)))
        else:
            sys.exit(__doc__)
    if not builds:
        sys.exit(__doc__)
    counts = [int(c) for c in opts["counts"].split(",")]
    return (counts, int(opts["reps"]), float(opts["seconds"]), opts["warm"] == "1",
            opts["stacks"] == "1", builds)


def throughput(builds, counts, reps, seconds, warm):
    """{(build, count): [shell_cmd / floor of each repetition]}"""
    passes = 2 if warm else 1
    ratios = {}
    for rep in range(reps):
        order = builds if rep % 2 == 0 else builds[::-1]
        for name, bench in order:
            out = subprocess.run(
                [bench, "threads", "--threads=" + ",".join(map(str, counts * passes)), "--reps=1",
                 f"--seconds={seconds}", "--peers=shell_cmd,floor", f"--seed={rep + 1}"],
                check=True, capture_output=True, text=True).stdout
            rate = {}
            for line in out.splitlines():  # the second pass, if warm, overwrites the first
                peer, n, _, calls = line.split()
                rate[peer, int(n)] = float(calls)
            for n in counts:
                ratios.setdefault((name, n), []).append(rate["shell_cmd", n] / rate["floor", n])
        print(f"throughput: repetition {rep + 1} of {reps} done", file=sys.stderr)
    return ratios


def stacks_mapped(pid):
    """The child stacks in /proc/PID/maps, and the resident KiB of their
    usable parts; None once the process is gone."""
    try:
        with open(f"/proc/{pid}/smaps") as f:
            text = f.read()
    except OSError:
        return None
    stacks = rss = 0
    below = None  # (end, rights, size) of the mapping before
    current = None
    for line in text.splitlines():
        m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+)", line)
        if m:
            low, high, rights = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
            current = None
            if (rights == "rw-p" and high - low == USABLE and below is not None and
                    below[0] == low and below[1] == "---p" and below[2] >= GUARD):
                stacks += 1
                current = "stack"
            below = (high, rights, high - low)
        elif current == "stack" and line.startswith("Rss:"):
            rss += int(line.split()[1])
    return stacks, rss


def bench_pid(perf):
    """The benchmark process that perf stat started."""
    for _ in range(500):
        try:
            with open(f"/proc/{perf.pid}/task/{perf.pid}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except OSError:
            pass
        time.sleep(0.002)
    return None


def counted_run(bench, threads, seconds):
    """One process running blocks of `threads` callers, under perf stat,
    sampled: (rates by block, mmap count, munmap count, samples)."""
    cmd = ["perf", "stat", "-x,",
           "-e", "syscalls:sys_enter_mmap", "--filter", f"len == {STACK_MAPPING:#x}",
           "-e", "syscalls:sys_enter_munmap", "--filter", f"len == {STACK_MAPPING:#x}",
           "--", bench, "threads", "--threads=" + ",".join(map(str, threads)), "--reps=1",
           f"--seconds={seconds}", "--peers=shell_cmd"]
    perf = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pid = bench_pid(perf)
    samples = []  # (seconds since start, stacks, resident KiB)
    start = time.monotonic()
    while pid is not None and perf.poll() is None:
        seen = stacks_mapped(pid)
        if seen is None:
            break
        samples.append((time.monotonic() - start, *seen))
        time.sleep(0.02)
    out, err = perf.communicate()
    if perf.returncode != 0:
        sys.exit(f"perf stat failed:\n{err}")
    rates = [float(line.split()[3]) for line in out.splitlines()]
    counted = {}
    for line in err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("syscalls:"):
            counted[fields[2].split(":")[1]] = int(fields[0])
    return rates, counted.get("sys_enter_mmap", 0), counted.get("sys_enter_munmap", 0), samples


def stack_counts(bench, n, seconds):
    """Blocks of N, N and 1 callers; and, for the maps of the first N block
    alone, blocks of N and 1: the second N block's maps are the difference."""
    rates, maps, unmaps, samples = counted_run(bench, [n, n, 1], seconds)
    _, first_maps, _, _ = counted_run(bench, [n, 1], seconds)
    # The last `seconds` of the run, less its exit (where the cache is
    # unmapped), belong to the 1-caller block.
    end = samples[-1][0] if samples else 0
    in_peak = [s for s in samples if s[0] < end - seconds] or samples
    after = [s for s in samples if end - 0.9 * seconds <= s[0] <= end - 0.1 * seconds]
    after = statistics.mode(s[1:] for s in after) if after else (0, 0)
    return {
        "maps": maps,
        "unmaps": unmaps,
        "calls": sum(rates) * seconds,
        "steady_per_call": max(maps - first_maps, 0) / (rates[1] * seconds),
        "peak": max((s[1] for s in in_peak), default=0),
        "after": after[0],
        "rss_after": after[1],
    }


def spread(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def main():
    counts, reps, seconds, warm, stacks, builds = options(sys.argv[1:])
    ratios = throughput(builds, counts, reps, seconds, warm)
    print(f"shell_cmd / floor throughput: median (min–max) of {reps} interleaved repetitions,"
          f" blocks of {seconds} s, {os.cpu_count()} CPUs, kernel {os.uname().release}"
          + (", each count's second block in a process that ran every count once before"
             if warm else "") + "\n")
    print("| callers | " + " | ".join(name for name, _ in builds) + " |")
    print("|---" * (len(builds) + 1) + "|")
    for n in counts:
        print(f"| {n} | " + " | ".join(spread(ratios[name, n]) for name, _ in builds) + " |")
    if not stacks:
        return
    print("\nStacks, blocks of N, N and 1 callers in one process: the stack mappings made"
          " (mmap) and unmapped (munmap, the exit's included) in all, those made per call"
          " of the second N block (a second process with blocks of N and 1 gives those of"
          " the first), the stacks mapped at the peak and in the 1-caller block after it,"
          " and the resident KiB of those\n")
    print("| build | callers | calls | stack maps | unmaps | maps per call, second block |"
          " peak | after | resident KiB after |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, bench in builds:
        for n in counts:
            c = stack_counts(bench, n, seconds)
            print(f"| {name} | {n} | {c['calls']:.0f} | {c['maps']} | {c['unmaps']} |"
                  f" {c['steady_per_call']:.4f} | {c['peak']} | {c['after']} |"
                  f" {c['rss_after']} |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
