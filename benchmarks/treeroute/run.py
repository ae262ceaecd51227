"""Runs the tree-routing benchmark and writes its results.

Two questions, each in its own table and its own row of the plot:

Speed: the whole routing call on n = 100,000 tf-idf-like points of 20,000
features (make_data.py) down Gaussian trees: every compiled kernel path
(treeroute_bench), the numpy and scipy level-by-level forms
(numpy_route.py) and, when Octave and the Octave module are there, the
module call and a vectorized Octave form (octave_route.m), each in its own
process, one after the other.

What the tree is for (tree_purpose.m, needs Octave and the modules):
routing down a tree built by 2-means at each node against the brute-force
nearest of its 2^depth leaf centres, time and leaf-match rate against
depth, on the worked example's generated data (with group structure) and on
random data.

Writes OUT/treeroute.md, OUT/treeroute.csv and OUT/treeroute.png; the data
and raw.tsv (every repetition) go to OUT/treeroute-data/.
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import benchkit  # noqa: E402

SUITE = "treeroute"
MODULE = "treeroute (Octave module)"
PEERS = ["numpy (level by level)", "scipy.sparse (per node)", "Octave vectorized (accumarray)"]
PEER_NAMES = {"numpy": PEERS[0], "scipy": PEERS[1], "vectorized": PEERS[2]}
SPEED_DATA = ("generated: n = 100,000 tf-idf-like points, d = 20,000 features, about 50 stored "
              "entries per point with Zipf-like feature popularity; Gaussian hyperplanes")


def run(cmd):
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return out.splitlines()


def agreement(fraction, bits):
    return "bit for bit" if float(fraction) == 1.0 and bits == "yes" else \
        f"leaves {100 * float(fraction):.3f}% equal"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true",
                    help="depth 10 only, few repetitions (a minute)")
    ap.add_argument("--depths", type=int, nargs="+", help="speed: tree depths (10 14)")
    ap.add_argument("--reps", type=int, help="speed: repetitions of each fast call (7)")
    ap.add_argument("--slow-reps", type=int,
                    help="speed: repetitions of the numpy, scipy and vectorized Octave forms (3)")
    ap.add_argument("--purpose-depths", type=int, nargs="+",
                    help="what the tree is for: depths (2 4 6 8 10 12)")
    a = ap.parse_args()
    depths = a.depths or ([10] if a.quick else [10, 14])
    reps = a.reps or (3 if a.quick else 7)
    slow_reps = a.slow_reps or (1 if a.quick else 3)
    purpose_depths = a.purpose_depths or ([2, 4, 6, 8, 10] if a.quick else [2, 4, 6, 8, 10, 12])
    purpose_reps = 3 if a.quick else 7
    purpose_n, purpose_d = 20000, 2000

    files = benchkit.outputs(a.out, SUITE)
    data = benchkit.data_dir(a.out, SUITE)
    python = sys.executable
    # The kernel paths and the module run on the default thread count, all
    # the CPUs the process may use; numpy, scipy and vectorized Octave have
    # no threaded step here and run on one.
    all_threads = len(os.sched_getaffinity(0))
    machine = benchkit.machine(threads=all_threads)

    run([python, os.path.join(HERE, "make_data.py"), data, "--depths", *map(str, depths)])
    bench = os.path.join(a.build, "benchmarks", "treeroute", "treeroute_bench")
    octave_dir = os.path.join(a.build, "mex", "octave")
    octave = shutil.which("octave-cli")
    have_octave = bool(octave) and os.path.exists(os.path.join(octave_dir, "treeroute.mex"))
    have_cluster = have_octave and all(
        os.path.exists(os.path.join(octave_dir, f))
        for f in ("sparsekmeans_mex.mex", "treebuild.m", "sparsekmeans.m",
                  os.path.join("private", "check_data.m")))

    # rows: depth, implementation, role, path, seconds of each repetition, check
    rows = []
    # depth, thread count, seconds of each repetition, bits as one thread's,
    # the ceiling's speed-up at that count
    scaling = []
    chosen, simd = "?", None
    for depth in depths:
        agree = {}
        lines = run([bench, data, str(depth), str(reps), "--threads=1,2,4,8,all"])
        simd = benchkit.simd_header(lines) or simd
        for line in lines:
            f = line.split("\t")
            if f[0] == "chosen":
                chosen = f[1]
            elif f[0] == "path":
                rows.append([depth, f"kernel path {f[1]}", "path", f[1], [float(x) for x in f[2:]], ""])
            elif f[0] == "norms":
                rows.append([depth, f"  node norms alone, {f[1]}", "reference", f[1],
                             [float(x) for x in f[2:]], "(part of the call)"])
            elif f[0] == "agree":
                agree[f"kernel path {f[1]}"] = "bit for bit" if f[2] == "yes" else "DIFFERS"
            elif f[0] == "threads":
                scaling.append([depth, int(f[1]), [float(x) for x in f[2:]], "", None])
            elif f[0] == "threads-agree":
                for r in scaling:
                    if r[0] == depth and r[1] == int(f[1]):
                        r[3] = "bit for bit" if f[2] == "yes" else "DIFFERS"
            elif f[0] == "ceiling":
                for r in scaling:
                    if r[0] == depth and r[1] == int(f[1]):
                        r[4] = float(f[2])
        for line in run([python, os.path.join(HERE, "numpy_route.py"), data, str(depth),
                         str(slow_reps)]):
            f = line.split("\t")
            if f[0] == "impl":
                rows.append([depth, PEER_NAMES[f[1]], "peer", "", [float(x) for x in f[2:]], ""])
            elif f[0] == "agree":
                agree[PEER_NAMES[f[1]]] = agreement(f[2], f[3])
        if have_octave:
            for line in run([octave, "--no-gui", "--path", octave_dir,
                             os.path.join(HERE, "octave_route.m"), data, str(depth), str(reps),
                             str(slow_reps)]):
                f = line.split("\t")
                name = MODULE if f[1] == "module" else PEER_NAMES["vectorized"]
                if f[0] == "impl":
                    rows.append([depth, name, "ours" if f[1] == "module" else "peer",
                                 chosen if f[1] == "module" else "", [float(x) for x in f[2:]], ""])
                elif f[0] == "agree":
                    agree[name] = agreement(f[2], f[3])
        for r in rows:
            if r[0] == depth and not r[5]:
                r[5] = agree.get(r[1], "")

    purpose = {}  # (data, depth, what) -> values
    if have_cluster:
        for line in run([octave, "--no-gui", "--path", octave_dir,
                         os.path.join(HERE, "tree_purpose.m"), str(purpose_n), str(purpose_d),
                         str(purpose_reps), *map(str, purpose_depths)]):
            f = line.split("\t")
            if f[0] == "purpose":
                purpose[(f[1], int(f[2]), f[3])] = [float(x) for x in f[4:]]
    else:
        print("no Octave modules: the tree's purpose is not measured", file=sys.stderr)

    with open(os.path.join(data, "raw.tsv"), "w") as f:
        for depth, name, role, path, times, _ in rows:
            f.write(f"speed\t{depth}\t{name}\t{path}\t" + "\t".join(f"{t:.6f}" for t in times) + "\n")
        for depth, count, times, _ in scaling:
            f.write(f"threads\t{depth}\t{count}\t" + "\t".join(f"{t:.6f}" for t in times) + "\n")
        for (kind, depth, what), values in sorted(purpose.items()):
            f.write(f"purpose\t{depth}\t{kind}\t{what}\t" + "\t".join(f"{v:.6f}" for v in values) + "\n")

    report(files, machine, chosen, simd, rows, scaling, purpose, purpose_n, purpose_d, a.quick)


def report(files, machine, chosen, simd, rows, scaling, purpose, purpose_n, purpose_d, quick):
    fmt = benchkit.fmt
    level = (f"`{chosen}` (instruction-set level active {simd[0]}, detected {simd[1]})"
             if simd else f"`{chosen}`")
    lines = benchkit.preamble(
        "Tree routing" + (" (quick run)" if quick else ""), machine, level,
        "generated, never a real data set (see each section)",
        ["Lower times are better; higher match rates are better."],
        threads_text="our kernel paths and the treeroute module, the default count; numpy, "
                     "scipy and vectorized Octave run on one, having no threaded step here; "
                     "the thread table times the chosen path on each count")
    stats = {(r[0], r[1]): benchkit.summary(r[4]) for r in rows}
    csv_rows = []

    lines += ["## Speed: the whole routing call", "", "Data: " + SPEED_DATA + ".",
              "The kernel paths' repetitions alternate, so a slow spell hits all of them; the "
              "kernel paths are internal (FASTPREDICT_SIMD forces one), what a user calls is the "
              "module.", ""]
    body = []
    for depth, name, role, path, times, check in rows:
        med, p25, p75 = stats[(depth, name)]
        module = stats.get((depth, MODULE))
        plain = stats.get((depth, "kernel path plain"))
        reference = role == "reference"
        body.append([depth, name, path, fmt(med), f"{fmt(p25)}–{fmt(p75)}", len(times),
                     f"{med / module[0]:.2f}×" if module and not reference else "",
                     f"{plain[0] / med:.2f}×" if plain and not reference else "", check])
        csv_rows.append(benchkit.csv_row(SUITE, f"speed depth {depth}", name.strip(), role, path,
                                         "s per call", samples=times, note=check))
    lines += benchkit.table(["depth", "implementation", "path", "median s", "IQR s", "reps",
                             "this ÷ module", "plain ÷ this", "result check"], body)
    lines += ["", "numpy: per level, each point's node weights gathered at its stored rows and "
              "summed per point with bincount. scipy: per level, the points at each node times "
              "that node's column as a scipy.sparse product. Octave vectorized: the numpy form "
              "with accumarray. Result check: leaves and level values equal to the plain "
              "kernel's bit for bit, or else the share of equal leaves.", ""]

    if scaling:
        lines += ["## Threads: the routing call on 1, 2, 4, 8 and all threads", "",
                  "The chosen path through route_points_down_tree with the thread count forced, "
                  "the counts taking turns in every repetition; speed-up: the median over the "
                  "repetitions of one thread's time over this count's in the same repetition. "
                  "Ceiling: the machine's own for threads, timed in the same repetitions (a loop "
                  "of independent arithmetic in registers with no memory traffic, on one thread "
                  "and on the count's threads, each the same work), the most a threaded call "
                  "reaches here; share: the call's speed-up over the ceiling's. The machine is "
                  "shared, so the figures carry its load.", ""]
        body = []
        for depth, count, times, check, top in scaling:
            one = next((r[2] for r in scaling if r[0] == depth and r[1] == 1), None)
            med, p25, p75 = benchkit.summary(times)
            up = (benchkit.quantile([a / b for a, b in zip(one, times)], 0.5)
                  if one and len(one) == len(times) else None)
            body.append([depth, count, fmt(med), f"{fmt(p25)}–{fmt(p75)}", len(times),
                         f"{up:.2f}×" if up else "", f"{top:.2f}×" if top else "",
                         f"{up / top:.2f}" if up and top else "", check])
            csv_rows.append(benchkit.csv_row(SUITE, f"threads depth {depth}",
                                             f"kernel, {count} threads", "ours", chosen,
                                             "s per call", samples=times, note=check))
        lines += benchkit.table(["depth", "threads", "median s", "IQR s", "reps",
                                 "speed-up over 1 thread", "ceiling speed-up", "share of ceiling",
                                 "result check"], body) + [""]

    kinds = [k for k in ("structured", "random") if any(key[0] == k for key in purpose)]
    pdepths = sorted({key[1] for key in purpose})
    if purpose:
        lines += ["## What the tree is for: routing against the brute-force nearest leaf centre", "",
                  f"Data: generated, n = {purpose_n:,} points of d = {purpose_d:,} features, 20 "
                  "entries a point, unit-length columns. *structured*: the generated data of "
                  "examples/worked_example.m for each depth (2^depth groups, 16 of a point's 20 "
                  "entries from its group's own features, the example's seed); *random*: all 20 "
                  "entries on features drawn uniformly. The tree is built as the worked example "
                  "builds it (treebuild: 2-means at each node); the leaf centres are the "
                  "means of the points the building put in each leaf. Tree: `treeroute(X, depth, "
                  "H)`, depth inner products a point. Brute force: the nearest of the 2^depth "
                  "centres, `min(-2*full(C'*X) + |c|^2)`, 2^depth inner products a point. Match: "
                  "share of points whose routed leaf is the nearest centre's.", ""]
        body = []
        for kind in kinds:
            for depth in pdepths:
                route = purpose.get((kind, depth, "route"))
                brute = purpose.get((kind, depth, "brute"))
                if not route or not brute:
                    continue
                r, b = benchkit.summary(route), benchkit.summary(brute)
                match = purpose[(kind, depth, "match_nearest")][0]
                built = purpose[(kind, depth, "match_built")][0]
                body.append([kind, depth, 2 ** depth, fmt(1e3 * r[0]),
                             f"{fmt(1e3 * r[1])}–{fmt(1e3 * r[2])}", fmt(1e3 * b[0]),
                             f"{fmt(1e3 * b[1])}–{fmt(1e3 * b[2])}", f"{b[0] / r[0]:.1f}×",
                             f"{100 * match:.2f}%", f"{100 * built:.2f}%",
                             fmt(purpose[(kind, depth, "build")][0])])
                case = f"purpose {kind} depth {depth}"
                csv_rows.append(benchkit.csv_row(SUITE, case, "treeroute (tree)", "ours", chosen,
                                                 "s per call", samples=route))
                csv_rows.append(benchkit.csv_row(SUITE, case, "brute-force nearest centre", "peer",
                                                 "", "s per call", samples=brute))
                csv_rows.append(benchkit.csv_row(SUITE, case, "leaf match rate", "ours", chosen,
                                                 "fraction", stats=(match, match, match), count=1))
        lines += benchkit.table(["data", "depth", "leaves", "tree ms", "IQR ms", "brute force ms",
                                 "IQR ms", "brute ÷ tree", "match nearest", "= building's leaf",
                                 "build s"], body) + [""]

    report_text = "\n".join(lines) + "\n"
    with open(files["md"], "w") as f:
        f.write(report_text)
    benchkit.write_csv(files["csv"], csv_rows)
    print(report_text)
    plot(files["png"], machine, chosen, rows, stats, purpose, kinds, pdepths, purpose_n,
         purpose_d, quick)


def plot(png, machine, chosen, rows, stats, purpose, kinds, pdepths, purpose_n, purpose_d, quick):
    plt = benchkit.pyplot()
    if plt is None:
        return
    depths = sorted({r[0] for r in rows})
    top = 1 + len(depths)  # one panel per depth, one of the kernel paths
    fig = plt.figure(figsize=(14, 9.5 if purpose else 4.8))
    grid = fig.add_gridspec(2 if purpose else 1, 6)
    span = 6 // top
    names = [MODULE] + PEERS
    colors = benchkit.colors_for(names, {MODULE: "ours", **{p: "peer" for p in PEERS}})
    for j, depth in enumerate(depths):
        ax = fig.add_subplot(grid[0, j * span:(j + 1) * span])
        values = {("", n): stats[(depth, n)] for n in names if (depth, n) in stats}
        benchkit.grouped_bars(ax, [""], names, values, colors, "seconds per call", "lower",
                              value_size=8)
        ax.set_xticks([])
        module = stats.get((depth, MODULE))
        peer_times = [stats[(depth, n)][0] for n in PEERS if (depth, n) in stats]
        extra = (f"\nthe module is {min(peer_times) / module[0]:.1f}× faster than the fastest peer"
                 if module and peer_times else "")
        ax.set_title(f"Routing speed, tree depth {depth} ({2 ** depth - 1:,} nodes){extra}",
                     fontsize=9)
        if j == 0:
            ax.legend(fontsize=7, loc="upper left")
    ax = fig.add_subplot(grid[0, len(depths) * span:])
    paths = list(dict.fromkeys(r[1] for r in rows if r[2] == "path"))
    values = {(f"depth {r[0]}", r[1]): stats[(r[0], r[1])] for r in rows if r[2] == "path"}
    path_colors = {p: c for p, c in zip(paths, ["#ff9896", "#ffbb78", "#c5b0d5", "#c49c94"])}
    benchkit.grouped_bars(ax, [f"depth {d}" for d in depths], paths, values, path_colors,
                          "seconds per call", "lower", value_size=7)
    ax.set_title(f"Internal kernel paths (FASTPREDICT_SIMD); chosen: {chosen}", fontsize=9)
    ax.legend(fontsize=7)

    if purpose:
        import matplotlib.ticker as ticker
        for j, kind in enumerate(kinds):
            ax = fig.add_subplot(grid[1, 2 * j:2 * j + 2])
            for what, color, label, offset in (
                    ("route", benchkit.ROLE_COLORS["ours"], "tree: treeroute(X, depth, H)", -12),
                    ("brute", benchkit.PEER_COLORS[0], "brute force: nearest of 2^depth centres", 6)):
                pts = [(d, [1e3 * v for v in purpose[(kind, d, what)]]) for d in pdepths
                       if (kind, d, what) in purpose]
                if not pts:
                    continue
                xs = [p[0] for p in pts]
                med = [benchkit.quantile(p[1], 0.5) for p in pts]
                lo = [m - benchkit.quantile(p[1], 0.25) for m, p in zip(med, pts)]
                hi = [benchkit.quantile(p[1], 0.75) - m for m, p in zip(med, pts)]
                ax.errorbar(xs, med, yerr=[lo, hi], fmt="o-", color=color, capsize=3, label=label)
                for x, m in zip(xs, med):
                    ax.annotate(benchkit.fmt(m), (x, m), textcoords="offset points",
                                xytext=(0, offset), ha="center", fontsize=7, color=color)
            # Times that grow as 2^depth need a log axis; a label at every
            # 1-2-5 step lets values be read off it.
            ax.set_yscale("log")
            ax.yaxis.set_major_locator(ticker.LogLocator(base=10, subs=(1, 2, 5)))
            ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: "%g" % v))
            ax.yaxis.set_minor_formatter(ticker.NullFormatter())
            ax.set_xticks(pdepths)
            ax.set_xlabel("tree depth (2^depth leaves)")
            ax.set_ylabel("ms per call (median, log scale; lower is better)")
            ax.set_title(f"What the tree is for, {kind} data: time to find each point's leaf",
                         fontsize=9)
            ax.grid(True, which="major", alpha=0.3)
            ax.legend(fontsize=7, loc="upper left")
        ax_m = fig.add_subplot(grid[1, 4:])
        for kind in kinds:
            pts = [(d, 100 * purpose[(kind, d, "match_nearest")][0]) for d in pdepths
                   if (kind, d, "match_nearest") in purpose]
            ax_m.plot([p[0] for p in pts], [p[1] for p in pts],
                      "o-" if kind == "structured" else "s--",
                      color="#2ca02c" if kind == "structured" else "#7f7f7f", label=f"{kind} data")
            for x, y in pts:
                ax_m.annotate(f"{y:.1f}%", (x, y), textcoords="offset points",
                              xytext=(0, 6 if kind == "structured" else -13), ha="center",
                              fontsize=7)
        ax_m.set_xticks(pdepths)
        ax_m.set_ylim(0, 108)
        ax_m.set_xlabel("tree depth (2^depth leaves)")
        ax_m.set_ylabel("% of points (higher is better)")
        ax_m.set_title("Routed leaf = brute-force nearest leaf centre", fontsize=9)
        ax_m.grid(True, alpha=0.3)
        ax_m.legend(fontsize=8, loc="lower left")
    benchkit.suptitle(fig, "Tree routing: the treeroute module against numpy, scipy and vectorized "
                      "Octave, and against brute force" + (" — quick run" if quick else ""),
                      machine,
                      "generated, never a real data set. Top: n = 100,000 tf-idf-like sparse "
                      "points, d = 20,000, Gaussian hyperplanes.\nBottom: n = "
                      f"{purpose_n:,}, d = {purpose_d:,}, the worked example's generated data "
                      "(structured) and uniform random entries; trees built by 2-means per node")
    fig.tight_layout()
    fig.savefig(png, dpi=110)


if __name__ == "__main__":
    main()
