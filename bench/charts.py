# SPDX-License-Identifier: MIT
"""The charts of bench/report.py, drawn with matplotlib: each one an SVG for
the documents and a PNG beside it, for looking at before committing.

Every chart takes summaries as report.py makes them: (median, min, max)
over the runs, or for the phases (median, first quartile, third quartile)
over the traced calls."""
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend comes first)

# Colour and marker per peer: told apart in grey print by the marker too.
STYLE = {
    "shell_cmd": ("#1f4e9c", "o"),
    "zolt_run": ("#5fa8e8", "s"),
    "zolt_run_limit": ("#8fc1a9", "D"),
    "posix_spawn": ("#d9730d", "^"),
    "system": ("#2a9d4a", "v"),
    "floor": ("#555555", "x"),
    "popen": ("#9467bd", "P"),
    "fork_exec": ("#b22222", "*"),
    "glib": ("#8c564b", "<"),
    "glib_leave_fds": ("#c49c94", ">"),
    "libuv": ("#e377c2", "h"),
    "boost": ("#bcbd22", "p"),
    "boost_vfork": ("#dbdb8d", "8"),
    "qt": ("#17becf", "d"),
    "python": ("#7f7f7f", "H"),
    "zolt_job": ("#1f4e9c", "o"),
}
PHASE_COLOURS = ["#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b3"]


def _save(fig, dest, plots, name):
    fig.savefig(os.path.join(dest, f"benchmarks-{name}.svg"), format="svg")
    fig.savefig(os.path.join(plots, f"benchmarks-{name}.png"), format="png", dpi=100)
    plt.close(fig)


def _caption(fig, text):
    fig.text(0.01, 0.01, text, fontsize=8.5, color="#333333", va="bottom", ha="left", wrap=True)


def _errors(values):
    """(median, lo, hi) triples -> the two rows of yerr, never negative."""
    return [[max(m - lo, 0) for m, lo, _ in values], [max(hi - m, 0) for m, _, hi in values]]


def per_call(dest, plots, labels, sizes, near, far, ratios, caption):
    """Cost relative to the floor against the caller's memory: the peers near
    the floor as bars from 0 on a linear axis, the ones that copy the caller
    on a log axis beside them; both panels on the same categories."""
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5.5), sharex=True,
                                      gridspec_kw={"width_ratios": [1.6, 1]})
    fig.subplots_adjust(left=0.06, right=0.99, top=0.9, bottom=0.32, wspace=0.18)
    fig.suptitle("Cost of one call of /bin/sh -c true, relative to the floor (vfork, same set-up)")
    positions = list(range(len(sizes)))
    width = 0.8 / max(len(near), 1)
    for k, peer in enumerate(near):
        xs = [i - 0.4 + width * (k + 0.5) for i, g in enumerate(sizes) if (peer, g) in ratios]
        vals = [ratios[(peer, g)] for g in sizes if (peer, g) in ratios]
        colour, _ = STYLE[peer]
        left.bar(xs, [v[0] for v in vals], width, yerr=_errors(vals), color=colour,
                 label=labels[peer], error_kw={"elinewidth": 1.2, "capsize": 2, "ecolor": "black"})
        for x, v in zip(xs, vals):
            left.text(x, v[2] + 0.02, f"{v[0]:.3f}", rotation=90, ha="center", va="bottom", fontsize=7)
    left.axhline(1, color="#555555", lw=1, ls="--")
    left.set_ylim(0, max([1.2] + [ratios[(p, g)][2] for p in near for g in sizes
                                  if (p, g) in ratios]) * 1.22)
    left.set_ylabel("cost relative to the floor (×), axis from 0")
    left.set_title("near the floor (linear axis; dashed: the floor)", fontsize=10)
    for peer in far:
        pts = [(i, ratios[(peer, g)]) for i, g in enumerate(sizes) if (peer, g) in ratios]
        colour, marker = STYLE[peer]
        right.errorbar([i for i, _ in pts], [v[0] for _, v in pts], yerr=_errors([v for _, v in pts]),
                       color=colour, marker=marker, lw=1.6, capsize=3, label=labels[peer])
    right.set_yscale("log")
    ticks = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000]
    high = max([2] + [ratios[(p, g)][2] for p in far for g in sizes if (p, g) in ratios])
    right.set_ylim(0.8, high * 1.5)
    right.set_yticks([t for t in ticks if t <= high * 1.5], [str(t) for t in ticks if t <= high * 1.5])
    right.minorticks_off()
    right.axhline(1, color="#555555", lw=1, ls="--")
    right.set_ylabel("cost relative to the floor (×), log axis")
    right.set_title("peers that copy the caller (log axis)", fontsize=10)
    for ax in (left, right):
        ax.set_xticks(positions, [f"{g} GiB" for g in sizes])
        ax.set_xlabel("memory the caller has touched")
        ax.grid(axis="y", color="#dddddd")
        ax.set_axisbelow(True)
    left.legend(fontsize=8, ncol=3, loc="upper center", bbox_to_anchor=(0.5, -0.14))
    right.legend(fontsize=8, ncol=2, loc="upper center", bbox_to_anchor=(0.5, -0.14))
    _caption(fig, caption)
    _save(fig, dest, plots, "per-call")


def threads(dest, plots, labels, panels, at14, caption):
    """Calls per second against callers (log 2 axis), a panel per C library,
    and every peer at 14 callers as a ratio to the floor."""
    fig, axes = plt.subplots(1, len(panels) + 1, figsize=(15, 5.6),
                             gridspec_kw={"width_ratios": [1] * len(panels) + [0.8]})
    fig.subplots_adjust(left=0.04, right=0.98, top=0.88, bottom=0.2, wspace=0.62)
    fig.suptitle("Throughput with N callers at once (/bin/sh -c true)")
    top = max(s[2] for _, _, table in panels for s in table.values()) / 1000 * 1.1
    for ax, (title, counts, table) in zip(axes, panels):
        for peer in [p for p in STYLE if any(k[0] == p for k in table)]:
            # A count a peer was not measured at breaks its line.
            vals = [table.get((peer, n)) for n in counts]
            colour, marker = STYLE[peer]
            ys = [v[0] / 1000 if v else float("nan") for v in vals]
            err = _errors([v if v else (float("nan"),) * 3 for v in vals])
            ax.errorbar(counts, ys, yerr=[[e / 1000 for e in err[0]], [e / 1000 for e in err[1]]],
                        color=colour, marker=marker, lw=1.5, capsize=3, label=labels[peer])
        ax.set_xscale("log", base=2)
        ax.set_xticks(counts, [str(n) for n in counts])
        ax.minorticks_off()
        ax.set_ylim(0, top)
        ax.set_xlabel("callers (threads calling at once)")
        ax.set_ylabel("thousand calls per second")
        ax.set_title(title, fontsize=10)
        ax.grid(color="#dddddd")
        ax.legend(fontsize=8, loc="lower right")
    ax = axes[-1]
    order = sorted(at14, key=lambda p: -at14[p][0])
    vals = [at14[p] for p in order]
    ax.barh(range(len(order)), [v[0] for v in vals], xerr=_errors(vals),
            color=[STYLE[p][0] for p in order],
            error_kw={"elinewidth": 1.2, "capsize": 2, "ecolor": "black"})
    for i, v in enumerate(vals):
        ax.text(v[2] + 0.02, i, f"{v[0]:.2f}", va="center", fontsize=8)
    ax.set_yticks(range(len(order)), [labels[p] for p in order], fontsize=8)
    ax.invert_yaxis()
    ax.axvline(1, color="#555555", lw=1, ls="--")
    ax.set_xlim(0, max(v[2] for v in vals) * 1.25)
    ax.set_xlabel("calls per second relative to the floor (×)")
    ax.set_title("every peer with 14 callers (glibc)", fontsize=10)
    ax.grid(axis="x", color="#dddddd")
    _caption(fig, caption)
    _save(fig, dest, plots, "threads")


def phases(dest, plots, labels, peers, phase_names, table, caption):
    """Where one call's time goes: stacked medians with each slice's µs, and
    every phase beside the others with its quartiles, the ones the library
    controls (creation and the child's set-up) on an axis of their own."""
    fig = plt.figure(figsize=(12, 6.6))
    grid = fig.add_gridspec(2, 2, height_ratios=[1, 1.15], width_ratios=[1, 1.4], hspace=0.6,
                            wspace=0.22,
                            left=0.16, right=0.99, top=0.91, bottom=0.1)
    fig.suptitle("Where one call's time goes (kernel events per call)")
    stacked = fig.add_subplot(grid[0, :])
    for row, peer in enumerate(peers):
        start = 0.0
        total = sum(table[peer][k][0] for k, _ in phase_names)
        for j, (key, _) in enumerate(phase_names):
            width = table[peer][key][0]
            stacked.barh(row, width, left=start, color=PHASE_COLOURS[j], edgecolor="white",
                         label=phase_names[j][1] if row == 0 else None)
            if width > total * 0.05:
                stacked.text(start + width / 2, row, f"{width:.0f}", ha="center", va="center",
                             color="white", fontsize=8)
            start += width
        stacked.text(start * 1.005, row, f"{total:.0f} µs", va="center", fontsize=8)
    stacked.set_yticks(range(len(peers)), [labels[p] for p in peers])
    stacked.invert_yaxis()
    stacked.set_xlabel("µs from the call to its return: sum of each phase's median")
    stacked.set_xlim(0, max(sum(table[p][k][0] for k, _ in phase_names) for p in peers) * 1.1)
    stacked.legend(fontsize=8, ncol=5, loc="upper center", bbox_to_anchor=(0.5, -0.32))
    stacked.grid(axis="x", color="#dddddd")
    own = ["creation", "setup"]
    for col, keys, title in [(0, own, "the phases the library controls"),
                             (1, [k for k, _ in phase_names if k not in own],
                              "the kernel's and the shell's phases")]:
        ax = fig.add_subplot(grid[1, col])
        width = 0.8 / len(peers)
        names = dict(phase_names)
        for k, peer in enumerate(peers):
            xs = [i - 0.4 + width * (k + 0.5) for i in range(len(keys))]
            vals = [table[peer][key] for key in keys]
            ax.bar(xs, [v[0] for v in vals], width, yerr=_errors(vals), color=STYLE[peer][0],
                   label=labels[peer], error_kw={"elinewidth": 1.2, "capsize": 2})
            for x, v in zip(xs, vals):
                ax.text(x, v[2], f"{v[0]:.0f}", ha="center", va="bottom", fontsize=7)
        ax.set_xticks(range(len(keys)), [names[key] for key in keys], fontsize=8)
        ax.set_ylabel("µs: median, bars the quartiles")
        ax.set_title(title, fontsize=10)
        ax.grid(axis="y", color="#dddddd")
        ax.set_axisbelow(True)
        ax.set_ylim(0, ax.get_ylim()[1] * 1.12)
        if col == 0:
            ax.legend(fontsize=8)
    _caption(fig, caption)
    _save(fig, dest, plots, "phases")


def overshoot(dest, plots, cases, grace_ms, caption):
    """How far past its limit each timed-out call returned: one strip of
    points per command, every call drawn, the grace period marked."""
    fig, ax = plt.subplots(figsize=(10, 1.6 + 0.75 * len(cases)))
    fig.subplots_adjust(left=0.3, right=0.98, top=0.86, bottom=0.25)
    fig.suptitle("How far past its time limit a timed-out zolt_run returns")
    for row, (name, values) in enumerate(cases):
        # A small vertical spread by order, so that equal values stay apart.
        ys = [row + 0.25 * ((i % 9) / 8 - 0.5) for i in range(len(values))]
        ax.scatter(values, ys, s=14, color=PHASE_COLOURS[row % len(PHASE_COLOURS)], alpha=0.8)
        med = sorted(values)[len(values) // 2]
        ax.plot([med, med], [row - 0.3, row + 0.3], color="black", lw=2)
        ax.text(med, row - 0.33, f"median {med:.2f} ms", ha="left", va="bottom", fontsize=8)
    ax.axvline(grace_ms, color="#555555", ls="--", lw=1)
    ax.text(grace_ms, 1.01, f"grace period ({grace_ms} ms)", fontsize=8, color="#555555",
            ha="center", va="bottom", transform=ax.get_xaxis_transform())
    ax.set_yticks(range(len(cases)), [name for name, _ in cases], fontsize=9)
    ax.set_ylim(len(cases) - 0.3, -0.6)
    ax.set_xlim(0, max(max(v) for _, v in cases) * 1.25)
    ax.set_xlabel("ms past the limit, axis from 0 (each point one call; bar: median)")
    ax.grid(axis="x", color="#dddddd")
    _caption(fig, caption)
    _save(fig, dest, plots, "overshoot")


def jobs(dest, plots, labels, peers, panels, caption):
    """Jobs per second against jobs in flight, both on log axes, a panel per
    workload, every peer a line with its min-max bars."""
    fig, axes = plt.subplots(1, len(panels), figsize=(6.2 * len(panels), 5.4), squeeze=False)
    axes = axes[0]
    fig.subplots_adjust(left=0.07, right=0.99, top=0.86, bottom=0.3, wspace=0.22)
    fig.suptitle("Jobs per second from one thread's event loop, against jobs in flight")
    every = sorted({n for _, widths, _ in panels for n in widths})
    for ax, (title, widths, table) in zip(axes, panels):
        for peer in peers:
            vals = [table.get((peer, n)) for n in widths]
            if not any(vals):
                continue
            colour, marker = STYLE[peer]
            ys = [v[0] if v else float("nan") for v in vals]
            err = _errors([v if v else (float("nan"),) * 3 for v in vals])
            ax.errorbar(widths, ys, yerr=err, color=colour, marker=marker, lw=1.6, capsize=3,
                        label=labels[peer])
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(every, [f"{n:,}" for n in every])
        low, high = ax.get_ylim()
        ticks = [t for t in (50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000) if low <= t <= high]
        ax.set_yticks(ticks, [f"{t:,}" for t in ticks])
        ax.minorticks_off()
        ax.set_xlabel("jobs in flight (at most, from one thread)")
        ax.set_ylabel("jobs per second")
        ax.set_title(title, fontsize=10)
        ax.grid(color="#dddddd")
    axes[0].legend(fontsize=8, ncol=3, loc="upper center", bbox_to_anchor=(0.5 * len(panels) + 0.05, -0.14))
    _caption(fig, caption)
    _save(fig, dest, plots, "jobs")
