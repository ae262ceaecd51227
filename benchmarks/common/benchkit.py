"""What the three benchmark suites share on the Python side: the quantile the
C++ programs use (bench_common.h), the machine line every table carries, the
results layout and the plot style.

Results layout: suite S writes into one folder OUT (<build>/bench-results
unless run.sh --out names another)
  OUT/S.md    the Markdown table, headed by the machine, the threads used,
              the date, the kernel path that ran and where the data come from
  OUT/S.csv   every figure, one row per case and implementation (CSV_COLUMNS)
  OUT/S.png   the plot
and may keep what it generated or measured on the way under OUT/S-data/.
"""
import contextlib
import csv
import datetime
import fcntl
import math
import os
import platform
import time

CSV_COLUMNS = ("suite", "case", "implementation", "role", "path", "unit", "median", "p25", "p75",
               "samples", "note")

# Roles of an implementation in a table or plot: what the user calls ("ours"),
# what the user would otherwise write ("peer"), an internal dispatch path of
# our kernel that the user does not choose ("path"), and a reference that is
# neither ("reference").
ROLES = ("ours", "peer", "path", "reference")


def now_ms():
    """Milliseconds of the monotonic clock, as bench_common.h reads it."""
    return time.perf_counter() * 1e3


@contextlib.contextmanager
def timing_lock():
    """Holds an exclusive lock on the file that the environment variable
    BENCH_LOCK names, if it names one, for the time of a timed run: on a
    machine shared by several people who time things, each takes the same
    lock file (as flock(1) does), so that no two timings overlap. Keep what
    runs under it short."""
    path = os.environ.get("BENCH_LOCK", "")
    if not path:
        yield
        return
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def quantile(values, q):
    """The q-quantile, interpolated between neighbours, as bench_common.h."""
    v = sorted(values)
    if not v:
        return float("nan")
    pos = q * (len(v) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (pos - lo)


def summary(values):
    """(median, p25, p75) of the samples."""
    return quantile(values, 0.5), quantile(values, 0.25), quantile(values, 0.75)


def spread_percent(median, p25, p75):
    return 100.0 * (p75 - p25) / median if median > 0 else 0.0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def machine(threads=1):
    """The machine as every table names it."""
    return {
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "threads": threads,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "system": f"{platform.system()} {platform.release()}",
    }


def machine_text(m):
    threads = "1 thread" if m["threads"] == 1 else f"{m['threads']} threads"
    return f"{m['cpu']}, {m['cores']} logical CPUs, {threads} used, {m['date']}"


def simd_header(lines):
    """(active, detected) from a bench program's "# simd: active A, detected D"
    line, or None."""
    for line in lines:
        if line.startswith("# simd:"):
            parts = line.split(":", 1)[1].replace(",", " ").split()
            if len(parts) >= 4:
                return parts[1], parts[3]
    return None


def outputs(out_dir, suite):
    """The file names of a suite's results; makes the folder."""
    os.makedirs(out_dir, exist_ok=True)
    return {kind: os.path.join(out_dir, f"{suite}.{kind}") for kind in ("md", "csv", "png")}


def data_dir(out_dir, suite):
    path = os.path.join(out_dir, f"{suite}-data")
    os.makedirs(path, exist_ok=True)
    return path


def csv_row(suite, case, implementation, role, path, unit, samples=None, stats=None, note="",
            count=None):
    """One row of S.csv from the samples (or from given (median, p25, p75)
    and the count of samples behind them)."""
    if stats is None:
        stats = summary(samples)
    if count is None:
        count = len(samples) if samples is not None else ""
    return dict(zip(CSV_COLUMNS, (suite, case, implementation, role, path, unit,
                                  "%.6g" % stats[0], "%.6g" % stats[1], "%.6g" % stats[2],
                                  count, note)))


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=CSV_COLUMNS)
        w.writeheader()
        for r in rows:
            w.writerow(r)


def table(header, rows):
    """A Markdown table as a list of lines; numbers right-aligned."""
    def numeric(cell):
        return bool(cell) and (cell[0].isdigit() or cell[0] in "-+.") and cell[-1] not in "|"
    align = ["---:" if rows and all(numeric(str(r[i])) for r in rows if str(r[i]) not in ("", "–"))
             and any(str(r[i]) not in ("", "–") for r in rows) else "---"
             for i in range(len(header))]
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return lines


def preamble(title, m, path_text, data_text, notes=(),
             threads_text="every implementation, ours and the peers"):
    """The head of every suite's Markdown file; threads_text says who ran on
    m['threads'] threads."""
    lines = [f"# {title}", "",
             f"- Machine: {m['cpu']}, {m['cores']} logical CPUs, {m['system']}",
             f"- Threads used: {m['threads']} ({threads_text})",
             f"- Date: {m['date']}",
             f"- Kernel path that ran: {path_text}",
             f"- Data: {data_text}",
             "- Figures are medians over repeated runs; the spread (±, or whiskers in the "
             "plot) is the interquartile range. The machine may be shared with other work: "
             "quick runs especially are noisy, compare ratios taken in one run."]
    lines += [f"- {n}" for n in notes]
    return lines + [""]


def fmt(v):
    """A value with about three significant digits, never in e-notation."""
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "–"
    a = abs(v)
    if a >= 100:
        return "%.0f" % v
    if a >= 10:
        return "%.1f" % v
    if a >= 1:
        return "%.2f" % v
    if a >= 0.01:
        return "%.3f" % v
    return "%.2g" % v if a > 0 else "0"


# Plot style: one colour per role, so our module stands out against peers.
ROLE_COLORS = {"ours": "#d62728", "peer": None, "path": "#ff9896", "reference": "#7f7f7f"}
PEER_COLORS = ["#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#17becf", "#bcbd22"]


def pyplot():
    """matplotlib's pyplot drawing to files, or None when it is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no plot drawn")
        return None
    plt.rcParams.update({"font.size": 9, "axes.titlesize": 10, "axes.spines.top": False,
                         "axes.spines.right": False})
    return plt


def colors_for(names, roles):
    """A colour for each implementation: ours red, peers from a fixed list in
    the order first met, references grey."""
    out, peer = {}, 0
    for name in names:
        role = roles[name]
        if role == "peer":
            out[name] = PEER_COLORS[peer % len(PEER_COLORS)]
            peer += 1
        else:
            out[name] = ROLE_COLORS[role]
    return out


def grouped_bars(ax, groups, series, values, colors, unit, better, value_rotation=0,
                 value_size=7):
    """Bars of `series` (implementations) within each of `groups` (cases).

    values[(group, series)] = (median, p25, p75) or missing. Each bar shows
    its median printed above it and an interquartile whisker; the axis is
    linear from 0 and says which way is better."""
    import numpy as np
    present = [s for s in series if any((g, s) in values for g in groups)]
    width = 0.8 / max(len(present), 1)
    top = 0.0
    for j, s in enumerate(present):
        xs, med, lo, hi = [], [], [], []
        for i, g in enumerate(groups):
            if (g, s) in values:
                m, p25, p75 = values[(g, s)]
                xs.append(i + (j - (len(present) - 1) / 2) * width)
                med.append(m)
                lo.append(max(m - p25, 0.0))
                hi.append(max(p75 - m, 0.0))
        if not xs:
            continue
        ax.bar(xs, med, width * 0.92, color=colors[s], label=s,
               yerr=np.array([lo, hi]), capsize=2, error_kw={"elinewidth": 0.8, "ecolor": "#333"})
        for x, m, h in zip(xs, med, hi):
            ax.text(x, m + h, " " + fmt(m) if value_rotation else fmt(m), ha="center",
                    va="bottom", fontsize=value_size, rotation=value_rotation)
            top = max(top, m + h)
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels(groups)
    ax.set_ylim(0, top * (1.35 if value_rotation else 1.15) if top > 0 else 1)
    ax.set_ylabel(f"{unit} (median; {better} is better)")
    ax.grid(True, axis="y", alpha=0.3)
    return present


def suptitle(fig, what, m, data_text):
    fig.suptitle(f"{what}\n{machine_text(m)}\nData: {data_text}", fontsize=10)
