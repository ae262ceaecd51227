"""Turns the CSV lines of one benchmark run into a Markdown table and a PNG
plot of throughput against size.

  report.py RESULTS.csv OUT.md OUT.png
"""
import csv
import math
import sys
from collections import defaultdict


def human_bytes(b):
    for unit, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if b >= scale:
            return "%.0f %s" % (b / scale, unit)
    return "%d B" % b


def spread(row):
    med = float(row["median_ms"])
    return 100.0 * (float(row["p75_ms"]) - float(row["p25_ms"])) / med if med > 0 else 0.0


def main(results, out_md, out_png):
    comments, scoring, loader, ratios = [], [], [], {}
    with open(results) as f:
        lines = [l for l in f if l.strip()]
    comments = [l.strip()[1:].strip() for l in lines if l.startswith("#")]
    scoring_header = "kind,method,bytes,n,d,samples,passes_per_sample,median_ms,p25_ms,p75_ms,gbps".split(",")
    loader_header = "kind,method,file,bytes,samples,median_ms,p25_ms,p75_ms,mbps,peak_rss_mb".split(",")
    for l in lines:
        if l.startswith("scoring,"):
            scoring.append(dict(zip(scoring_header, next(csv.reader([l])))))
        elif l.startswith("ratio,"):
            f = next(csv.reader([l]))
            ratios[(round(math.log2(int(f[3]))), int(f[5]), f[2])] = (float(f[7]), float(f[8]), float(f[9]))
        elif l.startswith("loader,"):
            loader.append(dict(zip(loader_header, next(csv.reader([l])))))

    auto = next((c.split(":", 1)[1].strip() for c in comments if c.startswith("automatic scoring path")), "?")
    out = ["# Dense scoring and loading benchmark", ""]
    out += ["Machine and peers:", ""] + ["- " + c for c in comments] + [""]

    # Scoring: one row per (size, d); throughput of the points in GB/s.
    cases = defaultdict(dict)
    for r in scoring:
        # Sizes are nominal powers of two less what does not fill a row.
        cases[(round(math.log2(int(r["bytes"]))), int(r["d"]))][r["method"]] = r
    methods = [m for m in ["ours-auto", "ours-plain", "ours-sse2", "ours-avx2", "ours-avx512",
                           "openblas-dgemv", "numpy-dot", "stream16"]
               if any(m in c for c in cases.values())]
    out += ["## Scoring pass (GB/s of points read, median; ±: interquartile range in % of the median)", "",
            "ours-auto runs the `%s` path. Ratios are ours-auto's speed against each peer's in the "
            "same run: against OpenBLAS and stream16 the median of paired samples (taken one after "
            "the other, with the interquartile range in brackets), against numpy (another process) "
            "the ratio of medians. `stream16` is a 16-stream read of the same bytes, the "
            "single-core read ceiling; at d = 1 the pass also writes as many bytes as it reads." % auto, ""]
    # Where a case's points and scores fit: the cache levels from the run's
    # "cache: Ln BYTES bytes" lines.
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
        out += ["`lies in`: the smallest cache that holds the points and the scores (%s); "
                "the read-bandwidth target (0.85× stream16) is for the cases read from memory." %
                ", ".join("L%d %s" % (lvl, human_bytes(size)) for lvl, size in caches), ""]
    head = ["size", "d", "lies in"] + methods + ["÷ dgemv", "÷ numpy", "÷ stream16"]
    out += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    warnings = []
    for (size_key, d) in sorted(cases):
        c = cases[(size_key, d)]
        any_row = next(iter(c.values()))
        cells = [human_bytes(int(any_row["bytes"])), str(d), lies_in(int(any_row["bytes"]), d)]
        for m in methods:
            if m in c:
                cells.append("%.1f ±%.0f%%" % (float(c[m]["gbps"]), spread(c[m])))
                if spread(c[m]) > 20:
                    warnings.append("%s at %s, d=%d" % (m, cells[0], d))
            else:
                cells.append("–")
        ours = float(c["ours-auto"]["gbps"]) if "ours-auto" in c else None
        for peer in ["openblas-dgemv", "numpy-dot", "stream16"]:
            paired = ratios.get((size_key, d, peer))
            if paired:
                cells.append("%.2f× [%.2f–%.2f]" % paired)
            else:
                cells.append("%.2f×" % (ours / float(c[peer]["gbps"])) if ours and peer in c else "–")
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    # The core's read bandwidth from memory, against which the cases that
    # lie in a cache can be set too.
    from_memory = [float(c["stream16"]["gbps"]) for (size_key, d), c in cases.items()
                   if "stream16" in c and lies_in(int(c["stream16"]["bytes"]), d) == "memory"]
    in_cache = [(float(c["ours-auto"]["gbps"]), size_key, d) for (size_key, d), c in cases.items()
                if "ours-auto" in c and lies_in(int(c["ours-auto"]["bytes"]), d) not in ("memory", "?")]
    if from_memory and in_cache:
        bandwidth = sorted(from_memory)[len(from_memory) // 2]
        slowest = min(in_cache)
        out += ["Read bandwidth from memory (stream16 on the cases that lie in memory, median): "
                "%.1f GB/s; the slowest pass of ours-auto that lies in a cache runs at %.1f GB/s "
                "(%.2f× of it; %s, d = %d)." % (bandwidth, slowest[0], slowest[0] / bandwidth,
                                                human_bytes(1 << slowest[1]), slowest[2]), ""]
    if warnings:
        out += ["Wide spread (IQR above 20% of the median): " + "; ".join(warnings) + ".", ""]

    if loader:
        # One line per load (a round runs every loader once, one after the
        # other), or older runs' one line per loader with its median.
        out += ["## Test data loader (MB/s of file, median of the loads; peak resident memory)", "",
                "Each round loads the file once with every loader, one after the other; a ratio is "
                "the median over the rounds of the peer's time over ours in the same round "
                "(lowest–highest in brackets), so that the machine's load swings reach both sides "
                "alike.", ""]
        files = sorted({r["file"] for r in loader})
        names = [m for m in ["fscanf", "numpy-loadtxt", "strtod", "ours"] if any(r["method"] == m for r in loader)]
        head = ["file", "size"] + names + ["ours ÷ fscanf", "ours ÷ loadtxt"]
        out += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]

        def median(v):
            v = sorted(v)
            n = len(v)
            return v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2])

        for fname in files:
            runs = defaultdict(list)
            for r in loader:
                if r["file"] == fname:
                    runs[r["method"]].append(r)
            any_row = next(iter(runs.values()))[0]
            size = int(any_row["bytes"])
            cells = [fname, human_bytes(size)]
            for m in names:
                rs = runs.get(m)
                if not rs:
                    cells.append("–")
                    continue
                times = [float(r["median_ms"]) for r in rs]
                med = median(times)
                if len(rs) == 1:
                    sp, count = spread(rs[0]), int(rs[0]["samples"])
                else:
                    sp, count = 100.0 * (max(times) - min(times)) / med, len(rs)
                cells.append("%.0f MB/s (%d loads, ±%.0f%%), %.0f MB peak" % (
                    size / (med * 1e3), count, sp, max(float(r["peak_rss_mb"]) for r in rs)))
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
            out.append("| " + " | ".join(cells) + " |")
        out.append("")

    with open(out_md, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no plot drawn", file=sys.stderr)
        return
    dims = sorted({int(r["d"]) for r in scoring})
    fig, axes = plt.subplots(1, len(dims), figsize=(4 * len(dims), 4), sharey=True, squeeze=False)
    for ax, d in zip(axes[0], dims):
        for m in methods:
            pts = sorted((int(r["bytes"]), float(r["gbps"])) for r in scoring
                         if r["method"] == m and int(r["d"]) == d)
            if pts:
                style = "-" if m.startswith("ours-auto") else ("--" if not m.startswith("ours") else ":")
                ax.plot([p[0] for p in pts], [p[1] for p in pts], style, marker="o", label=m)
        ax.set_xscale("log")
        ax.set_title("d = %d" % d)
        ax.set_xlabel("points (bytes)")
        ax.grid(True, alpha=0.3)
    axes[0][0].set_ylabel("GB/s (median)")
    axes[0][-1].legend(fontsize=7)
    fig.suptitle("Dense scoring pass, one thread (ours-auto = %s)" % auto)
    fig.tight_layout()
    fig.savefig(out_png, dpi=110)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
