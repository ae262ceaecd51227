"""Turns the raw log of one dense benchmark run into the suite's results:
OUT/dense.md (the tables), OUT/dense.csv (every figure) and OUT/dense.png.

  report.py RAW_LOG OUT_DIR
"""
import csv
import math
import os
import sys
from collections import defaultdict

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchkit  # noqa: E402

SUITE = "dense"
SCORING_HEADER = "kind,method,bytes,n,d,samples,passes_per_sample,median_ms,p25_ms,p75_ms,gbps".split(",")
LOADER_HEADER = "kind,method,file,bytes,samples,median_ms,p25_ms,p75_ms,mbps,peak_rss_mb".split(",")
# The machine's ceiling for threads timed after each threaded load: one
# thread's seconds and the count's (each thread the same work).
CEILING_HEADER = "kind,method,file,threads,one_s,threads_s".split(",")
# What the user would call, what the user would otherwise write, our
# internal paths, and the 16-stream read.
LABELS = {"ours-auto": "fastpredict (densebench, Prediction)", "openblas-dgemv": "OpenBLAS dgemv", "numpy-dot": "numpy X @ w",
          "stream16": "16-stream read", "ours": "densebench loader",
          "fscanf": "fscanf per token", "numpy-loadtxt": "numpy.loadtxt", "strtod": "strtod"}
ROLES = {"ours-auto": "ours", "openblas-dgemv": "peer", "numpy-dot": "peer", "stream16": "reference",
         "ours": "ours", "fscanf": "peer", "numpy-loadtxt": "peer", "strtod": "reference"}


def human_bytes(b):
    for unit, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if b >= scale:
            return "%.0f %s" % (b / scale, unit)
    return "%d B" % b


def spread(row):
    return benchkit.spread_percent(float(row["median_ms"]), float(row["p25_ms"]), float(row["p75_ms"]))


def median(v):
    return benchkit.quantile(v, 0.5)


def read_log(path):
    comments, scoring, loader, ratios, ceiling = [], [], [], {}, []
    with open(path) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    for l in lines:
        if l.startswith("#"):
            comments.append(l[1:].strip())
        elif l.startswith("scoring,"):
            scoring.append(dict(zip(SCORING_HEADER, next(csv.reader([l])))))
        elif l.startswith("ratio,"):
            f = next(csv.reader([l]))
            ratios[(round(math.log2(int(f[3]))), int(f[5]), f[2])] = (float(f[7]), float(f[8]), float(f[9]))
        elif l.startswith("loader,"):
            loader.append(dict(zip(LOADER_HEADER, next(csv.reader([l])))))
        elif l.startswith("ceiling,"):
            ceiling.append(dict(zip(CEILING_HEADER, next(csv.reader([l])))))
    return lines, comments, scoring, loader, ratios, ceiling


# The cases the dgemv comparison is judged on: d = 100 and 1,000 with the
# points in L2, in L3 and in memory.
DGEMV_DIMS = (100, 1000)
PLACES = ("L2", "L3", "memory")


def against_dgemv(cases, ratios, auto, comments, lies_in):
    """The table of ours against OpenBLAS dgemv at d = 100 and 1,000 in L2, L3
    and memory: every path of ours (the chosen one marked) and dgemv in GB/s,
    and ours-auto's paired ratio to dgemv."""
    paths = [m for m in ["ours-sse2", "ours-avx2", "ours-avx512"] if any(m in c for c in cases.values())]
    cpu = next((c.split(":", 1)[1].strip() for c in comments if c.startswith("cpu:")), "")
    out = ["### Against OpenBLAS dgemv at d = 100 and 1,000", "",
           "GB/s of points read (median). The path that densebench and Prediction take here is "
           "marked ✓ (`%s`%s: the dispatcher's table of measured preferences picks it for this "
           "processor family, FASTPREDICT_SIMD caps it). `÷ dgemv` is ours-auto against dgemv, "
           "the median of paired samples (above 1.00: ours is faster)." %
           (auto, ", on " + cpu if cpu else ""), ""]
    head = ["d", "lies in", "size"] + [("%s ✓" % m if m == "ours-" + auto else m) for m in paths] + \
        ["ours-auto", "openblas-dgemv", "÷ dgemv"]
    body = []
    for d in DGEMV_DIMS:
        found = {}
        for (size_key, dd), c in cases.items():
            if dd == d and "ours-auto" in c:
                found.setdefault(lies_in(int(c["ours-auto"]["bytes"]), d), (size_key, c))
        for place in PLACES:
            if place not in found:
                continue
            size_key, c = found[place]
            cells = [str(d), place, human_bytes(int(c["ours-auto"]["bytes"]))]
            for m in paths + ["ours-auto", "openblas-dgemv"]:
                cells.append("%.1f" % float(c[m]["gbps"]) if m in c else "–")
            paired = ratios.get((size_key, d, "openblas-dgemv"))
            cells.append("%.2f× [%.2f–%.2f]" % paired if paired else "–")
            body.append(cells)
    if not body:
        return []
    return out + benchkit.table(head, body) + [""]


def main(raw, out_dir):
    files = benchkit.outputs(out_dir, SUITE)
    lines, comments, scoring, loader, ratios, ceiling = read_log(raw)
    machine = benchkit.machine(threads=1)
    auto = next((c.split(":", 1)[1].strip() for c in comments if c.startswith("automatic scoring path")), "?")
    simd = benchkit.simd_header("# " + c for c in comments)
    level = f"`{auto}` (instruction-set level active {simd[0]}, detected {simd[1]})" if simd else f"`{auto}`"
    quick = any(c == "quick run" for c in comments)
    data_text = ("generated: points and weights drawn from a normal distribution (fixed seed); "
                 "the loader files are generated test sets of 100 values a line, written "
                 "with %.17g and with %.6f")
    notes = [c for c in comments if not c.startswith(("simd:", "automatic scoring path", "quick run"))
             and "densebench's loader" not in c]
    out = benchkit.preamble("Dense scoring and loading" + (" (quick run)" if quick else ""),
                            machine, level, data_text, notes)
    rows = []

    # Scoring: one row per (size, d); throughput of the points in GB/s.
    cases = defaultdict(dict)
    for r in scoring:
        # Sizes are nominal powers of two less what does not fill a row.
        cases[(round(math.log2(int(r["bytes"]))), int(r["d"]))][r["method"]] = r
    methods = [m for m in ["ours-auto", "ours-plain", "ours-sse2", "ours-avx2", "ours-avx512",
                           "openblas-dgemv", "numpy-dot", "stream16"]
               if any(m in c for c in cases.values())]
    out += ["## Scoring pass (GB/s of points read, median; ±: interquartile range in % of the median; "
            "higher is better)", "",
            "`ours-auto` is what densebench and Prediction run (here the `%s` path); `ours-plain` "
            "and the other `ours-` columns are its internal paths, which FASTPREDICT_SIMD can force. "
            "Ratios are ours-auto's speed against each peer's in the same run: against OpenBLAS and "
            "stream16 the median of paired samples (taken one after the other, with the "
            "interquartile range in brackets), against numpy (another process) the ratio of "
            "medians. `stream16` is a 16-stream read of the same bytes, a reference for the "
            "single core's read bandwidth, not a ceiling: reads of neighbouring rows a whole "
            "line at a time run faster from memory (benchmarks/dense/README.md); at d = 1 the "
            "pass also writes as many bytes as it reads." % auto, ""]
    caches = sorted((int(c.split()[1][1:]), int(c.split()[2])) for c in comments
                    if c.startswith("cache: L") and c.split()[1][1:].isdigit())
    caches = [(lvl, size) for lvl, size in caches if lvl >= 2]

    def lies_in(bytes_, d):
        total = bytes_ + bytes_ // max(d, 1)
        for lvl, size in caches:
            if total <= size:
                return "L%d" % lvl
        return "memory" if caches else "?"

    if caches:
        out += ["`lies in`: the smallest cache that holds the points and the scores (%s)." %
                ", ".join("L%d %s" % (lvl, human_bytes(size)) for lvl, size in caches), ""]
    head = ["size", "d", "lies in"] + methods + ["÷ dgemv", "÷ numpy", "÷ stream16"]
    body, warnings = [], []
    for (size_key, d) in sorted(cases):
        c = cases[(size_key, d)]
        any_row = next(iter(c.values()))
        cells = [human_bytes(int(any_row["bytes"])), str(d), lies_in(int(any_row["bytes"]), d)]
        for m in methods:
            if m in c:
                cells.append("%.1f ±%.0f%%" % (float(c[m]["gbps"]), spread(c[m])))
                if spread(c[m]) > 20:
                    warnings.append("%s at %s, d=%d" % (m, cells[0], d))
                role = ROLES.get(m, "path")
                rows.append(benchkit.csv_row(
                    SUITE, f"scoring {cells[0]} d={d}", LABELS.get(m, m), role,
                    auto if m == "ours-auto" else (m[5:] if m.startswith("ours-") else ""),
                    "ms per pass", stats=(float(c[m]["median_ms"]), float(c[m]["p25_ms"]),
                                          float(c[m]["p75_ms"])),
                    count=int(c[m]["samples"]),
                    note="%s passes a sample" % c[m]["passes_per_sample"]))
            else:
                cells.append("–")
        ours = float(c["ours-auto"]["gbps"]) if "ours-auto" in c else None
        for peer in ["openblas-dgemv", "numpy-dot", "stream16"]:
            paired = ratios.get((size_key, d, peer))
            if paired:
                cells.append("%.2f× [%.2f–%.2f]" % paired)
            else:
                cells.append("%.2f×" % (ours / float(c[peer]["gbps"])) if ours and peer in c else "–")
        body.append(cells)
    out += benchkit.table(head, body) + [""]
    out += against_dgemv(cases, ratios, auto, comments, lies_in)
    from_memory = [float(c["stream16"]["gbps"]) for (size_key, d), c in cases.items()
                   if "stream16" in c and lies_in(int(c["stream16"]["bytes"]), d) == "memory"]
    in_cache = [(float(c["ours-auto"]["gbps"]), size_key, d) for (size_key, d), c in cases.items()
                if "ours-auto" in c and lies_in(int(c["ours-auto"]["bytes"]), d) not in ("memory", "?")]
    if from_memory and in_cache:
        bandwidth = median(from_memory)
        slowest = min(in_cache)
        out += ["Read bandwidth from memory (stream16 on the cases that lie in memory, median): "
                "%.1f GB/s; the slowest pass of ours-auto that lies in a cache runs at %.1f GB/s "
                "(%.2f× of it; %s, d = %d)." % (bandwidth, slowest[0], slowest[0] / bandwidth,
                                                human_bytes(1 << slowest[1]), slowest[2]), ""]
    if warnings:
        out += ["Wide spread (IQR above 20% of the median): " + "; ".join(warnings) + ".", ""]

    load_stats = {}
    if loader:
        out += ["## Test data loader (MB/s of file, median of the loads; higher is better)", "",
                "Each round loads the file once with every loader, each load in a process of its "
                "own; a ratio is the median over the rounds of the peer's time over ours in the "
                "same round (lowest–highest in brackets), so that the machine's load swings reach "
                "both sides alike.", ""]
        names = [m for m in ["ours", "fscanf", "numpy-loadtxt", "strtod"]
                 if any(r["method"] == m for r in loader)]
        head = ["file", "size"] + [LABELS[m] for m in names] + ["ours ÷ fscanf", "ours ÷ loadtxt"]
        body = []
        for fname in sorted({r["file"] for r in loader}):
            runs = defaultdict(list)
            for r in loader:
                if r["file"] == fname:
                    runs[r["method"]].append(r)
            size = int(next(iter(runs.values()))[0]["bytes"])
            cells = [fname, human_bytes(size)]
            for m in names:
                rs = runs.get(m)
                if not rs:
                    cells.append("–")
                    continue
                times = [float(r["median_ms"]) for r in rs]
                med, p25, p75 = benchkit.summary(times)
                load_stats[(fname, m)] = (size / (med * 1e3), size / (p75 * 1e3), size / (p25 * 1e3))
                cells.append("%.0f ±%.0f%% (%d loads), %.0f MB peak" % (
                    size / (med * 1e3), benchkit.spread_percent(med, p25, p75), len(rs),
                    max(float(r["peak_rss_mb"]) for r in rs)))
                rows.append(benchkit.csv_row(SUITE, f"load {fname}", LABELS[m], ROLES[m], "",
                                             "ms per load", samples=times,
                                             note="peak %.0f MB" % max(float(r["peak_rss_mb"]) for r in rs)))
            ours = runs.get("ours")
            for peer in ["fscanf", "numpy-loadtxt"]:
                theirs = runs.get(peer)
                if not ours or not theirs:
                    cells.append("–")
                    continue
                if len(ours) == len(theirs) and len(ours) > 1:
                    r = [float(t["median_ms"]) / float(o["median_ms"]) for o, t in zip(ours, theirs)]
                    cells.append("%.1f× [%.1f–%.1f]" % (median(r), min(r), max(r)))
                else:
                    cells.append("%.1f×" % (median([float(t["median_ms"]) for t in theirs]) /
                                            median([float(o["median_ms"]) for o in ours])))
            body.append(cells)
        out += benchkit.table(head, body) + [""]
        threaded = defaultdict(lambda: defaultdict(list))  # file -> threads -> loads
        for r in loader:
            if r["method"].startswith("ours-t"):
                threaded[r["file"]][int(r["method"][6:])].append(float(r["median_ms"]))
        ceiling_runs = defaultdict(lambda: defaultdict(list))  # file -> threads -> (one, n)
        for r in ceiling:
            ceiling_runs[r["file"]][int(r["threads"])].append((float(r["one_s"]),
                                                              float(r["threads_s"])))
        if threaded:
            counts = sorted({t for per in threaded.values() for t in per})
            out += ["### The loader on several threads (MB/s of file, median of the loads; "
                    "speed-up over one thread, median over the rounds; the ceiling's speed-up "
                    "and the loader's share of it)", "",
                    "Each round loads the file once on every thread count, each load in a process "
                    "of its own; the file is read from the page cache. The machine is shared, so "
                    "the figures carry its load. The ceiling is the machine's own for threads, "
                    "timed right after each load: a loop of independent arithmetic in registers "
                    "with no memory traffic, on one thread and on the count's threads (each the "
                    "same work); its speed-up is the most a threaded step reaches here in that "
                    "spell.", ""]
            body = []
            for fname in sorted(threaded):
                per = threaded[fname]
                size = int(next(r["bytes"] for r in loader if r["file"] == fname))
                cells = [fname, human_bytes(size)]
                for t in counts:
                    times = per.get(t)
                    if not times:
                        cells.append("–")
                        continue
                    med = median(times)
                    one = per.get(1)
                    spins = ceiling_runs[fname].get(t)
                    if one and len(one) == len(times):
                        up = median([a / b for a, b in zip(one, times)])
                        if spins:
                            top = t * median([a for a, _ in spins]) / median([b for _, b in spins])
                            cells.append("%.0f (%.1f×; ceiling %.1f×, share %.2f)" %
                                         (size / (med * 1e3), up, top, up / top))
                        else:
                            cells.append("%.0f (%.1f×)" % (size / (med * 1e3), up))
                    else:
                        cells.append("%.0f" % (size / (med * 1e3)))
                    rows.append(benchkit.csv_row(SUITE, f"load {fname} threads", f"{LABELS['ours']}, "
                                                 f"{t} threads", "ours", "", "ms per load",
                                                 samples=times))
                body.append(cells)
            out += benchkit.table(["file", "size"] + ["%d thread%s" % (t, "" if t == 1 else "s")
                                                      for t in counts], body) + [""]
        checks = [c for c in comments if "densebench's loader" in c]
        out += ["Checks: " + "; ".join(checks) + "." if checks else "", ""]

    with open(files["md"], "w") as f:
        f.write("\n".join(out) + "\n")
    benchkit.write_csv(files["csv"], rows)
    print("\n".join(out))
    plot(files["png"], machine, auto, cases, load_stats, quick, lies_in)


def plot(png, machine, auto, cases, load_stats, quick, lies_in):
    plt = benchkit.pyplot()
    if plt is None:
        return
    sizes = sorted({s for s, _ in cases})
    dims = sorted({d for _, d in cases})
    peers = ["ours-auto", "openblas-dgemv", "numpy-dot"]
    names = [LABELS[m] for m in peers]
    colors = benchkit.colors_for(names, {LABELS[m]: ROLES[m] for m in peers})
    dgemv_groups = []
    for d in DGEMV_DIMS:
        for size_key in sizes:
            c = cases.get((size_key, d), {})
            if "ours-auto" in c:
                place = lies_in(int(c["ours-auto"]["bytes"]), d)
                if place in PLACES:
                    dgemv_groups.append((f"d = {d}\n{place}", c))
    panels = len(sizes) + (1 if load_stats else 0) + (1 if dgemv_groups else 0)
    columns = 2
    fig, axes = plt.subplots((panels + 1) // columns, columns, figsize=(13, 4.2 * ((panels + 1) // columns)),
                             squeeze=False)
    axes = [a for row in axes for a in row]
    for ax, size_key in zip(axes, sizes):
        values = {}
        nbytes = 1 << size_key
        for d in dims:
            c = cases.get((size_key, d), {})
            for m in peers:
                if m in c:
                    b = float(c[m]["bytes"])
                    values[(f"d = {d}", LABELS[m])] = (b / (float(c[m]["median_ms"]) * 1e6),
                                                       b / (float(c[m]["p75_ms"]) * 1e6),
                                                       b / (float(c[m]["p25_ms"]) * 1e6))
        benchkit.grouped_bars(ax, [f"d = {d}" for d in dims], names, values, colors,
                              "GB/s of points scored", "higher", value_rotation=90, value_size=7)
        where = lies_in(nbytes, 1000)
        where = {"memory": "read from memory", "?": ""}.get(where, "in " + where)
        ax.set_title("Scoring %s of points (%s): n × d matrix times a d-vector" %
                     (human_bytes(nbytes), where))
        ax.set_xlabel("features per point")
    if load_stats:
        ax = axes[len(sizes)]
        loaders = ["ours", "fscanf", "numpy-loadtxt"]
        lnames = [LABELS[m] for m in loaders]
        lcolors = benchkit.colors_for(lnames, {LABELS[m]: ROLES[m] for m in loaders})
        fnames = sorted({f for f, _ in load_stats})
        groups = ["%s values" % ("%.17g" if "17g" in f else "%.6f") for f in fnames]
        values = {(g, LABELS[m]): load_stats[(f, m)] for f, g in zip(fnames, groups)
                  for m in loaders if (f, m) in load_stats}
        benchkit.grouped_bars(ax, groups, lnames, values, lcolors, "MB/s of text file read",
                              "higher", value_size=8)
        ax.set_title("Loading a test set file (100 values a line)")
        ax.legend(fontsize=8, loc="upper right")
    if dgemv_groups:
        ax = axes[len(sizes) + (1 if load_stats else 0)]
        path_names = {m: ("%s (chosen)" % m if m == "ours-" + auto else m)
                      for m in ["ours-sse2", "ours-avx2", "ours-avx512"]}
        series = [path_names[m] for m in path_names] + [LABELS["openblas-dgemv"]]
        roles = {path_names[m]: ("ours" if m == "ours-" + auto else "path") for m in path_names}
        roles[LABELS["openblas-dgemv"]] = "peer"
        pcolors = benchkit.colors_for(series, roles)
        # The paths not chosen in lighter shades of ours, narrowest lightest.
        shades = iter(["#fde0df", "#ff9896", "#f4a582"])
        for m in path_names:
            if roles[path_names[m]] == "path":
                pcolors[path_names[m]] = next(shades)
        values = {}
        for group, c in dgemv_groups:
            for m in list(path_names) + ["openblas-dgemv"]:
                if m in c:
                    b = float(c[m]["bytes"])
                    values[(group, path_names.get(m, LABELS.get(m)))] = (
                        b / (float(c[m]["median_ms"]) * 1e6), b / (float(c[m]["p75_ms"]) * 1e6),
                        b / (float(c[m]["p25_ms"]) * 1e6))
        benchkit.grouped_bars(ax, [g for g, _ in dgemv_groups], series, values, pcolors,
                              "GB/s of points scored", "higher", value_rotation=90, value_size=7)
        ax.set_title("Our scoring paths against OpenBLAS dgemv (chosen path: %s)" % auto)
        ax.legend(fontsize=8, loc="upper right")
    for ax in axes[panels:]:
        ax.axis("off")
    axes[0].legend(fontsize=8, loc="upper left")
    benchkit.suptitle(fig, "Dense linear scoring and loading: fastpredict (path %s) against OpenBLAS "
                      "and numpy%s" % (auto, " — quick run" if quick else ""), machine,
                      "generated (random normal points and weights; generated test set files)")
    fig.tight_layout()
    fig.savefig(png, dpi=110)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
