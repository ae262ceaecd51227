"""The k-means benchmark: our kernel paths, the Octave module and
scikit-learn on the same data from the same initial centers.

    /usr/bin/python3 bench.py --build BUILD_DIR --out RESULTS_DIR [--quick]

Writes RESULTS_DIR/kmeans.md (the table, also printed), RESULTS_DIR/kmeans.csv
(every figure) and RESULTS_DIR/kmeans.png (time per iteration, each case in
a panel of its own); the data, the intermediate files and raw.json (every
sample) go to RESULTS_DIR/kmeans-data/. run.sh builds what is needed first.

How each figure is taken:
- our kernel: kmeans_bench times every iteration from its "iter" line to the
  next; one sample per iteration.
- the Octave module: the whole call with MAXITER iterations minus the call
  with none, over MAXITER; one sample per repetition.
- scikit-learn: KMeans(algorithm="lloyd", n_init=1, init=<our initial
  centers>, tol=0) on one thread, timed two ways (see run_sklearn). Its
  initial centers are the centers of our initial random assignment, so both
  start from the same point: scikit-learn's pass of iteration i meets the
  centers of our pass i.
"""
import argparse
import io
import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_data  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchkit  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# (data set, k, plain iterations, fast iterations, scikit-learn HI, repeats)
FULL = [
    ("tfidf", 16, 5, 12, 6, 3),
    ("tfidf", 64, 3, 10, 4, 2),
    ("tfidf", 128, 2, 8, 3, 2),
    ("tfidf", 256, 2, 6, 2, 1),
    ("tfidf", 1024, 2, 5, 2, 1),
    ("dense", 64, 5, 15, 11, 3),
]
QUICK = [("tfidf", 16, 2, 4, 3, 2), ("tfidf", 128, 1, 3, 2, 1), ("dense", 64, 2, 5, 3, 2)]


class StampedLines(io.TextIOBase):
    """A stdout that stamps each line written with the time it arrived."""

    def __init__(self):
        self.stamps, self.pending = [], ""

    def write(self, text):
        now = benchkit.now_ms() / 1e3
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            self.stamps.append((now, line))
        return len(text)


def log(message):
    print(message, file=sys.stderr, flush=True)


def run_json(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def spread(samples):
    """The interquartile range of the samples."""
    if not samples:
        return float("nan"), float("nan")
    return benchkit.quantile(samples, 0.25), benchkit.quantile(samples, 0.75)


class Bench:
    def __init__(self, build, out, configs):
        self.build, self.results, self.configs = build, out, configs
        self.quick = configs is QUICK
        self.out = benchkit.data_dir(out, "kmeans")
        self.harness = os.path.join(build, "benchmarks", "kmeans", "kmeans_bench")
        self.octave_dir = os.path.join(build, "mex", "octave")
        self.rows, self.checks, self.raw = [], [], []
        listing = subprocess.run([self.harness, "--list"], check=True, capture_output=True,
                                 text=True).stdout.split("\n")
        self.paths = [l.split()[0] for l in listing if l.endswith(" runs")]
        self.chosen = [l.split()[1] for l in listing if l.startswith("chosen ")][0]
        self.simd = benchkit.simd_header(listing)

    def data_file(self, name):
        path = os.path.join(self.out, f"{name}.bin")
        if not os.path.exists(path):
            log(f"generating {name} data")
            d, jc, ir, pr = gen_data.tfidf() if name == "tfidf" else gen_data.dense()
            gen_data.write(path, d, jc, ir, pr)
        return path

    def kernel(self, data, k, maxiter, path, *extra):
        result = run_json([self.harness, data, str(k), str(maxiter), path, *extra])
        self.raw.append({"who": "kernel", "data": data, **result})
        return result

    def add_row(self, name, k, who, kernel, samples, note=""):
        self.rows.append({"data": name, "k": k, "who": who, "kernel": kernel, "values": list(samples),
                          "median": benchkit.quantile(samples, 0.5),
                          "range": spread(samples), "samples": len(samples), "note": note})

    def check(self, name, k, what, ok, detail):
        self.checks.append((name, k, what, ok, detail))
        log(f"  check {what}: {'ok' if ok else 'MISMATCH'} ({detail})")

    def run_sklearn(self, data, k, init_file, hi, repeats):
        """Per-iteration samples of scikit-learn two ways, and its labels.

        timed: one fit of HI iterations with verbose=1; its progress lines
        are stamped as they are written, and each gap between two of them
        ("Initialization complete", "Iteration 0", ...) is one iteration (the
        assignment pass and center update, plus the inertia it prints, one
        O(stored entries) sum). fit difference, for REPEATS > 1 only: the fit
        of HI iterations minus the fit of one, over HI-1, both silent.
        The labels are those of a fit of one iteration: its closing pass meets
        the centers after one update, as our second pass does. Later passes
        drift apart, as near ties fall one way here and the other way there,
        and every move shifts the next centers.
        """
        import contextlib

        import scipy.sparse as sp
        from sklearn.cluster import KMeans
        from threadpoolctl import threadpool_limits

        d, n, jc, ir, pr = gen_data.read(data)
        X = sp.csc_matrix((pr, ir.astype(np.int64), jc.astype(np.int64)), shape=(d, n)).T.tocsr()
        init = np.fromfile(init_file, dtype="<f8").reshape(k, d)  # our d-by-k column-major centers

        def fit(max_iter, verbose=0):
            km = KMeans(n_clusters=k, algorithm="lloyd", n_init=1, init=init, tol=0,
                        max_iter=max_iter, verbose=verbose)
            start = benchkit.now_ms()
            km.fit(X)
            return km, (benchkit.now_ms() - start) / 1e3

        with threadpool_limits(limits=1):
            lines = StampedLines()
            with contextlib.redirect_stdout(lines):
                km, _ = fit(hi, verbose=1)
            marks = [t for t, line in lines.stamps
                     if line.startswith("Initialization complete") or line.startswith("Iteration")]
            timed = list(np.diff(marks))
            labels = km.labels_.astype(np.int32) if hi == 1 else None
            difference = []
            if repeats > 1 and hi > 1:
                for _ in range(repeats):
                    first, low = fit(1)
                    _, high = fit(hi)
                    difference.append((high - low) / (hi - 1))
            if labels is None:
                labels = (first if difference else fit(1)[0]).labels_.astype(np.int32)
        self.raw.append({"who": "scikit-learn", "data": data, "k": k, "hi": hi,
                         "iterations_of_timed_fit": int(km.n_iter_), "timed": timed,
                         "fit_difference": difference})
        return timed, difference, labels

    def run_octave(self, name, data, runs):
        prefix = os.path.join(self.out, f"octave_{name}")
        if os.path.exists(prefix + ".json"):
            os.remove(prefix + ".json")
        command = ["octave-cli", "--no-gui", os.path.join(HERE, "bench_octave.m"),
                   self.octave_dir, data, prefix] + [f"{k}:{m}:{r}" for k, m, r in runs]
        subprocess.run(command, check=True, capture_output=True, text=True)
        results = {}
        with open(prefix + ".json") as f:
            for line in f:
                entry = json.loads(line)
                entry["idx"] = np.fromfile(f"{prefix}_k{entry['k']}.idx", dtype="<i4")
                results[entry["k"]] = entry
                self.raw.append({"who": "octave", "data": name,
                                 **{key: v for key, v in entry.items() if key != "idx"}})
        return results

    def run(self):
        have_octave = os.path.exists(os.path.join(self.octave_dir, "sparsecluster.mex"))
        have_sklearn = True
        try:
            import sklearn  # noqa: F401
            import threadpoolctl  # noqa: F401
        except ImportError:
            have_sklearn = False
            log("scikit-learn or threadpoolctl missing: run scripts/setup.sh --bench")
        if not have_octave:
            log(f"no Octave module in {self.octave_dir}: the Octave rows are left out")

        for name in dict.fromkeys(c[0] for c in self.configs):
            data = self.data_file(name)
            configs = [c for c in self.configs if c[0] == name]
            for _, k, plain_iters, fast_iters, sk_hi, repeats in configs:
                log(f"{name} k={k}")
                init_file = os.path.join(self.out, f"init_{name}_{k}.bin")
                self.kernel(data, k, 0, "auto", "--centers-out", init_file)

                # Two runs of each vector path, interleaved, so that a busy
                # spell of the machine does not fall on one path alone.
                runs, samples = {}, {}
                order = ["plain"] + [p for p in self.paths if p != "plain"] * 2
                for path in order:
                    iters = plain_iters if path == "plain" else fast_iters
                    assign_file = os.path.join(self.out, f"assign_{name}_{k}_{path}.bin")
                    runs[path] = self.kernel(data, k, iters, path, "--assignment-out", assign_file)
                    samples.setdefault(path, []).extend(runs[path]["iteration_seconds"])
                for path in self.paths:
                    self.add_row(name, k, "our kernel", path, samples[path])

                octave = {}
                if have_octave:
                    octave = self.run_octave(name, data, [(k, fast_iters, max(2, repeats))])
                fast = [p for p in self.paths if p != "plain"]
                digests = {(runs[p]["assignment_digest"], runs[p]["centers_digest"], runs[p]["loss"])
                           for p in fast}
                self.check(name, k, "vector paths bit-identical", len(digests) <= 1,
                           f"{len(fast)} paths, {fast_iters} iterations")
                same_as_plain = self.kernel(data, k, plain_iters, "auto")
                self.check(name, k, f"{self.chosen} = plain", all(
                    same_as_plain[f] == runs["plain"][f]
                    for f in ("assignment_digest", "centers_digest", "loss")),
                    f"{plain_iters} iterations, assignment, centers and loss")

                if k in octave:
                    entry = octave[k]
                    self.add_row(name, k, "Octave module", self.chosen, entry["iteration_seconds"])
                    ours = np.fromfile(os.path.join(self.out, f"assign_{name}_{k}_{self.chosen}.bin"),
                                       dtype="<i4")
                    ok = entry["iterations"] == runs[self.chosen]["iterations"] and \
                        np.array_equal(entry["idx"], ours)
                    self.check(name, k, "Octave idx = kernel", ok, f"{entry['maxiter']} iterations")

                if have_sklearn:
                    log(f"  scikit-learn, a fit of {sk_hi} iterations"
                        + (f", fits of 1 and {sk_hi} x {repeats}" if repeats > 1 else ""))
                    timed, difference, labels = self.run_sklearn(data, k, init_file, sk_hi,
                                                                 repeats)
                    self.add_row(name, k, "scikit-learn", "lloyd, 1 thread, timed", timed)
                    if difference:
                        self.add_row(name, k, "scikit-learn", "lloyd, 1 thread, fit difference",
                                     difference)
                    assign_file = os.path.join(self.out, f"assign_{name}_{k}_compare.bin")
                    self.kernel(data, k, 2, "auto", "--assignment-out", assign_file)
                    ours = np.fromfile(assign_file, dtype="<i4")
                    agree = float(np.mean(ours == labels))
                    self.check(name, k, "assignment agrees with scikit-learn", agree >= 0.999,
                               f"{100 * agree:.3f}% of points after 2 passes")
        self.report()

    DATA_TEXT = {
        "tfidf": "tf-idf-like sparse, n = 100,000 points, d = 20,000 features",
        "dense": "dense, n = 20,000 points, d = 100",
    }

    def case_name(self, name, k):
        return f"{name} k={k}"

    def sklearn_best(self, name, k):
        """The faster of scikit-learn's two figures: a ratio to it never
        flatters us."""
        sk = sorted((x for x in self.rows if x["data"] == name and x["k"] == k
                     and x["who"] == "scikit-learn"), key=lambda x: x["median"])
        return sk[0] if sk else None

    def report(self):
        fmt = benchkit.fmt
        machine = benchkit.machine(threads=1)
        level = (f"`{self.chosen}` (instruction-set level active {self.simd[0]}, detected "
                 f"{self.simd[1]}); the kernel's paths that run here: {', '.join(self.paths)}"
                 if self.simd else f"`{self.chosen}`; paths that run here: {', '.join(self.paths)}")
        data_text = ("generated (gen_data.py, fixed seeds): tfidf = n 100,000, d 20,000, ~51 "
                     "stored entries per point, Zipf-like feature popularity, unit-length "
                     "columns; dense = n 20,000, d 100, every entry stored, points around 64 "
                     "random group centers")
        lines = benchkit.preamble(
            "k-means: seconds per iteration" + (" (quick run)" if self.quick else ""),
            machine, level, data_text, [
                "Lower is better. Ratios are medians of this run: scikit-learn / row (the "
                "faster of its two figures), plain / row.",
                "Octave module: `[idx, centers] = sparsecluster(A, k, m)` as a user calls it, "
                "(call with maxiter m - call with maxiter 0) / m. Our kernel: each iteration "
                "from its \"iter\" line to the next, one row per internal path "
                "(FASTPREDICT_SIMD forces one). scikit-learn timed: gaps between its verbose "
                "progress lines (each includes its inertia sum); fit difference: (fit of m "
                "iterations - fit of 1) / (m - 1). scikit-learn starts from the centers of our "
                "initial assignment."])
        body, csv_rows = [], []
        for r in self.rows:
            sk = self.sklearn_best(r["data"], r["k"])
            plain = [x for x in self.rows if x["data"] == r["data"] and x["k"] == r["k"]
                     and x["kernel"] == "plain" and x["who"] == "our kernel"]
            vs_sk = f"{sk['median'] / r['median']:.1f}×" if sk else "–"
            vs_plain = f"{plain[0]['median'] / r['median']:.1f}×" if plain else "–"
            low, high = r["range"]
            wide = " (wide)" if r["samples"] > 1 and (high - low) > 0.25 * r["median"] else ""
            body.append([r["data"], r["k"], r["who"], r["kernel"], fmt(r["median"]),
                         f"{fmt(low)}–{fmt(high)}{wide}", r["samples"], vs_sk, vs_plain])
            role = {"Octave module": "ours", "scikit-learn": "peer"}.get(r["who"], "path")
            csv_rows.append(benchkit.csv_row("kmeans", self.case_name(r["data"], r["k"]),
                                             f"{r['who']} ({r['kernel']})", role,
                                             r["kernel"] if role != "peer" else "",
                                             "s per iteration", samples=r["values"]))
        lines += benchkit.table(["data", "k", "implementation", "path / form", "s/iter (median)",
                                 "IQR", "samples", "vs scikit-learn", "vs plain"], body)
        lines += ["", "Checks:", ""]
        for name, k, what, ok, detail in self.checks:
            lines.append(f"- {name} k={k}: {what}: {'ok' if ok else 'MISMATCH'} ({detail})")
        text = "\n".join(lines) + "\n"
        files = benchkit.outputs(self.results, "kmeans")
        with open(files["md"], "w") as f:
            f.write(text)
        benchkit.write_csv(files["csv"], csv_rows)
        with open(os.path.join(self.out, "raw.json"), "w") as f:
            json.dump(self.raw, f, indent=1)
        print(text)
        self.plot(files["png"], machine)

    def plot(self, png, machine):
        plt = benchkit.pyplot()
        if plt is None:
            return
        cases = list(dict.fromkeys((r["data"], r["k"]) for r in self.rows))
        module = "sparsecluster (Octave module)"
        kernel = f"fastpredict kernel ({self.chosen})"
        sklearn = "scikit-learn KMeans (lloyd)"
        names = [module, kernel, sklearn]
        colors = {module: benchkit.ROLE_COLORS["ours"], kernel: "#ff7f0e",
                  sklearn: benchkit.PEER_COLORS[0]}
        panels = len(cases) + 1
        columns = min(panels, 4)
        rows_ = (panels + columns - 1) // columns
        fig, axes = plt.subplots(rows_, columns, figsize=(3.6 * columns, 4.3 * rows_),
                                 squeeze=False)
        axes = [a for row in axes for a in row]
        for ax, (name, k) in zip(axes, cases):
            values = {}
            for r in self.rows:
                if (r["data"], r["k"]) != (name, k):
                    continue
                stats = (r["median"], *r["range"])
                if r["who"] == "Octave module":
                    values[("", module)] = stats
                elif r["who"] == "our kernel" and r["kernel"] == self.chosen:
                    values[("", kernel)] = stats
            best = self.sklearn_best(name, k)
            if best:
                values[("", sklearn)] = (best["median"], *best["range"])
            benchkit.grouped_bars(ax, [""], names, values, colors, "seconds per iteration",
                                  "lower", value_size=8)
            ax.set_xticks([])
            ours = values.get(("", module)) or values.get(("", kernel))
            ratio = (f"\nsparsecluster is {best['median'] / ours[0]:.1f}× faster than scikit-learn"
                     if ours and best else "")
            ax.set_title(f"{self.DATA_TEXT[name].split(',')[0]}, k = {k}\n"
                         + ", ".join(self.DATA_TEXT[name].split(", ")[1:]) + ratio, fontsize=8)
        # The internal paths, in a panel of their own: speed-up over plain.
        ax = axes[len(cases)]
        paths = [p for p in self.paths if p != "plain"]
        values = {}
        for name, k in cases:
            plain = [r for r in self.rows if (r["data"], r["k"]) == (name, k)
                     and r["who"] == "our kernel" and r["kernel"] == "plain"]
            for r in self.rows:
                if (r["data"], r["k"]) == (name, k) and r["who"] == "our kernel" and plain \
                        and r["kernel"] in paths:
                    p = plain[0]["median"]
                    values[(f"{name}\nk={k}", r["kernel"])] = (p / r["median"], p / r["range"][1],
                                                               p / r["range"][0])
        path_colors = {p: c for p, c in zip(paths, ["#ff9896", "#ffbb78", "#c5b0d5"])}
        benchkit.grouped_bars(ax, [f"{n}\nk={k}" for n, k in cases], paths, values, path_colors,
                              "speed-up over the plain path", "higher", value_size=7)
        ax.set_title("Internal kernel paths (FASTPREDICT_SIMD)", fontsize=8)
        ax.legend(fontsize=7)
        for a in axes[panels:]:
            a.axis("off")
        fig.legend(*axes[0].get_legend_handles_labels(), loc="lower center", ncol=3, fontsize=8)
        benchkit.suptitle(fig, "k-means, time per iteration: sparsecluster against scikit-learn"
                          + (" — quick run" if self.quick else ""), machine,
                          "generated (tf-idf-like sparse and clustered dense points, fixed seeds); "
                          "both start from the same centers")
        fig.tight_layout(rect=(0, 0.05, 1, 1))
        fig.savefig(png, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true", help="few sizes, few iterations")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    Bench(args.build, args.out, QUICK if args.quick else FULL).run()


if __name__ == "__main__":
    main()
