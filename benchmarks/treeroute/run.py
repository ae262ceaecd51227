"""Runs the tree-routing benchmark and writes its report.

Generates the data (make_data.py), times every compiled kernel path
(treeroute_bench), the numpy and scipy level-by-level forms
(numpy_route.py) and, when Octave and the Octave module are there, the
module call and a vectorized Octave form (octave_route.m), each in its own
process, one after the other. Writes results.md (a Markdown table), raw.tsv
(every repetition) and results.png into <build>/treeroute-bench/.
"""
import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, cwd=None):
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    out = subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return out.splitlines()


def quartiles(values):
    v = sorted(values)
    if len(v) < 4:
        return v[0], v[-1]
    q = statistics.quantiles(v, n=4, method="inclusive")
    return q[0], q[2]


def machine():
    model = platform.processor() or "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    flags = open("/proc/cpuinfo").read()
    simd = [f for f in ("avx2", "avx512f") if f" {f} " in flags or f" {f}\n" in flags]
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{model}, {os.cpu_count()} logical CPUs, {mem:.0f} GiB, {'/'.join(simd) or 'no AVX'}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--depths", type=int, nargs="+", default=[10, 14])
    ap.add_argument("--reps", type=int, default=7, help="repetitions of each fast call")
    ap.add_argument("--slow-reps", type=int, default=3,
                    help="repetitions of the numpy, scipy and vectorized Octave forms")
    a = ap.parse_args()
    out_dir = os.path.join(a.build, "treeroute-bench")
    data = os.path.join(out_dir, "data")
    os.makedirs(out_dir, exist_ok=True)
    python = sys.executable

    run([python, os.path.join(HERE, "make_data.py"), data, "--depths", *map(str, a.depths)])
    bench = os.path.join(a.build, "benchmarks", "treeroute", "treeroute_bench")
    octave_dir = os.path.join(a.build, "mex", "octave")
    octave = shutil.which("octave-cli")
    have_octave = octave and os.path.exists(os.path.join(octave_dir, "treeroute.mex"))

    rows = []  # (depth, name, kernel, times, agreement)
    chosen = "?"
    for depth in a.depths:
        agree = {}
        norm_times = {}
        for line in run([bench, data, str(depth), str(a.reps)]):
            f = line.split("\t")
            if f[0] == "chosen":
                chosen = f[1]
            elif f[0] == "path":
                rows.append([depth, f"kernel: {f[1]}", f[1], [float(x) for x in f[2:]], None])
            elif f[0] == "norms":
                norm_times[f[1]] = [float(x) for x in f[2:]]
            elif f[0] == "agree":
                agree[f"kernel: {f[1]}"] = "bit for bit" if f[2] == "yes" else "DIFFERS"
        for line in run([python, os.path.join(HERE, "numpy_route.py"), data, str(depth),
                         str(a.slow_reps)]):
            f = line.split("\t")
            if f[0] == "impl":
                rows.append([depth, f[1], "", [float(x) for x in f[2:]], None])
            elif f[0] == "agree":
                agree[f[1]] = ("bit for bit" if float(f[2]) == 1.0 and f[3] == "yes"
                               else f"leaves {100 * float(f[2]):.3f}% equal")
        if have_octave:
            for line in run([octave, "--no-gui", "--path", octave_dir,
                             os.path.join(HERE, "octave_route.m"), data, str(depth),
                             str(a.reps), str(a.slow_reps)]):
                f = line.split("\t")
                if f[0] == "impl":
                    name = "Octave: treeroute module" if f[1] == "module" else "Octave: vectorized"
                    kernel = chosen if f[1] == "module" else ""
                    rows.append([depth, name, kernel, [float(x) for x in f[2:]], None])
                elif f[0] == "agree":
                    name = "Octave: treeroute module" if f[1] == "module" else "Octave: vectorized"
                    if float(f[2]) == 1.0 and f[3] == "yes":
                        agree[name] = "bit for bit"
                    else:
                        agree[name] = f"leaves {100 * float(f[2]):.3f}% equal"
        for r in rows:
            if r[0] == depth:
                r[4] = agree.get(r[1], "")
        for name, t in norm_times.items():
            rows.append([depth, f"  node norms alone: {name}", name, t, "(part of the call)"])

    with open(os.path.join(out_dir, "raw.tsv"), "w") as f:
        for depth, name, kernel, times, _ in rows:
            f.write(f"{depth}\t{name}\t{kernel}\t" + "\t".join(f"{t:.6f}" for t in times) + "\n")

    lines = [
        "# Tree routing, whole call",
        "",
        f"{datetime.date.today()}; {machine()}; single thread.",
        "Data: n = 100,000 tf-idf-like points, d = 20,000 features, about 50 stored",
        "entries per point with Zipf-like feature popularity; Gaussian hyperplanes.",
        f"Run-time choice of kernel path: `{chosen}`.",
        "Times in seconds per whole call; spread is the interquartile range over the",
        "median; the kernel paths' repetitions alternate so a slow spell hits all.",
        "",
        "| depth | implementation | median s | spread | min–max s | reps | plain ÷ this | this ÷ chosen | result check |",
        "|---:|---|---:|---:|---|---:|---:|---:|---|",
    ]
    medians = {(r[0], r[1]): statistics.median(r[3]) for r in rows}
    wide = False
    for depth, name, kernel, times, agreement in rows:
        med = medians[(depth, name)]
        lo, hi = quartiles(times)
        spread = (hi - lo) / med if med > 0 else 0.0
        wide = wide or spread > 0.1
        plain = medians.get((depth, "kernel: plain"))
        fast = medians.get((depth, f"kernel: {chosen}"))
        vs_plain = f"{plain / med:.2f}×" if plain and "norms" not in name else ""
        vs_fast = f"{med / fast:.2f}×" if fast and "norms" not in name else ""
        label = name + (" (chosen)" if name == f"kernel: {chosen}" else "")
        lines.append(f"| {depth} | {label} | {med:.4f} | {100 * spread:.1f}% | "
                     f"{min(times):.4f}–{max(times):.4f} | {len(times)} | {vs_plain} | "
                     f"{vs_fast} | {agreement} |")
    lines += [
        "",
        "numpy: per level, each point's node weights gathered at its stored rows and",
        "summed per point with bincount. scipy: per level, the points at each node",
        "times that node's column as a scipy.sparse product. Octave vectorized: the",
        "numpy form with accumarray. Result check: leaves and level values equal",
        "to the plain kernel's bit for bit, or else the share of equal leaves.",
    ]
    if wide:
        lines.append("")
        lines.append("Warning: some spreads exceed 10%; the machine was not quiet.")
    report = "\n".join(lines) + "\n"
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write(report)
    print(report)

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        names = [r[1] for r in rows if r[0] == a.depths[0] and "norms" not in r[1]]
        fig, ax = plt.subplots(figsize=(9, 4.5))
        width = 0.8 / len(a.depths)
        for j, depth in enumerate(a.depths):
            ys = [medians.get((depth, nm), float("nan")) for nm in names]
            ax.bar([i + j * width for i in range(len(names))], ys, width, label=f"depth {depth}")
        ax.set_xticks([i + width * (len(a.depths) - 1) / 2 for i in range(len(names))])
        ax.set_xticklabels(names, rotation=20, ha="right", fontsize=8)
        ax.set_yscale("log")
        ax.set_ylabel("seconds per call (median)")
        ax.set_title("Tree routing, n = 100,000, d = 20,000")
        ax.legend()
        fig.tight_layout()
        fig.savefig(os.path.join(out_dir, "results.png"), dpi=120)
    except ImportError:
        print("matplotlib missing: no plot", file=sys.stderr)


if __name__ == "__main__":
    main()
