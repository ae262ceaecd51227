"""The front end as a user calls it: whole fits of sparsekmeans against
scikit-learn's KMeans and the statistics package's kmeans, with the quality
of each result beside its time.

    /usr/bin/python3 front.py --build BUILD_DIR --out RESULTS_DIR [--quick]

Cases (seed s = 0, 1, 2 for every implementation, one per round):
- tfidf k=128: `sparsekmeans(X, 128, 'Seed', s)` (one replicate, default
  threads: seeding and iterations) against scikit-learn
  `KMeans(n_clusters=128, n_init=1, random_state=s)` (k-means++, default
  threads, tol and max_iter) on the tf-idf data (gen_data.py);
- tfidf subsample k=128: the same two and the statistics package's
  `kmeans(Y, 128)` on the first points of that data only, as its kmeans
  takes minutes beyond a few hundred points of 20,000 features (it forms
  an n-by-d difference per center, full);
- worked k=32: the generated set of examples/worked_example.m (100,000
  points, 5,000 features, 32 groups): `sparsekmeans(X, 32, 'Replicates', 5,
  'Seed', s)` against `KMeans(n_clusters=32, n_init=5, random_state=s)`.
On the tf-idf data at k=128 also the Python package (python_fit.py, in the
package's venv, BUILD/python/venv: scripts/python_package.sh), each fit in a
process of its own: `fastpredict.KMeans(n_clusters=128, n_init=1,
random_state=s)` with scikit-learn's defaults, against scikit-learn, and
with max_iter=100, tol=0, the bits of `sparsekmeans(X, 128, 'Seed', s)`,
against that; and the peak memory each fit adds above the data, the same
way for fastpredict and scikit-learn (scikit-learn once, seed 0).
--quick takes 20,000 points of each data set, 160 of the subsample and one
round.

Every figure is a median over the rounds; the rounds alternate which side
runs first. Quality is computed here the same way for every result, from
its labels alone: the total sum of squared distances of the points to the
mean of their cluster; on the generated set also the share of points in
their group's majority cluster (the cluster most of the group's points are
in). Timed runs hold the lock file named by BENCH_LOCK, if set
(benchkit.timing_lock).

Adds a "Front end" section to RESULTS_DIR/kmeans.md and its rows to
kmeans.csv (replacing those of an earlier run), and draws kmeans-front.png;
the raw figures go to RESULTS_DIR/kmeans-data/front-raw.json.
"""
import argparse
import csv
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_data  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "common"))
import benchkit  # noqa: E402

FULL = {"tfidf_points": 0, "subsample": 256, "worked_points": 100_000, "rounds": 3}
QUICK = {"tfidf_points": 20_000, "subsample": 160, "worked_points": 20_000, "rounds": 1}
WORKED_FEATURES, WORKED_GROUPS = 5_000, 32
SECTION = "## Front end: whole fits"
QUICK_VERDICT = "quick run on a part of the data; the full run judges the target"
CASE_PREFIX = "front "

OURS = "sparsekmeans"
PY = "fastpredict KMeans"
PY_SAME = "fastpredict KMeans, sparsekmeans settings"
SKLEARN = "scikit-learn KMeans"
STATISTICS = "statistics kmeans"
IMPLEMENTATIONS = (OURS, PY, PY_SAME, SKLEARN, STATISTICS)
ROLES = {OURS: "ours", PY: "ours", PY_SAME: "ours", SKLEARN: "peer", STATISTICS: "peer"}


def log(message):
    print(f"[kmeans-front] {message}", file=sys.stderr, flush=True)


def read_csr(path, points=0):
    """The points of a gen_data.py file as an n-by-d CSR matrix (the first
    POINTS of them unless 0)."""
    import scipy.sparse as sp
    d, n, jc, ir, pr = gen_data.read(path)
    X = sp.csc_matrix((pr, ir.astype(np.int64), jc.astype(np.int64)), shape=(d, n)).T.tocsr()
    return X[:points] if points else X


def total_sse(X, labels):
    """Sum over the points of the squared distance to the mean of their
    cluster: sum |x|^2 - sum over clusters |S_j|^2 / n_j."""
    import scipy.sparse as sp
    labels = np.asarray(labels, dtype=np.int64)
    k = int(labels.max()) + 1
    n = X.shape[0]
    member = sp.csr_matrix((np.ones(n), (labels, np.arange(n))), shape=(k, n))
    sums = (member @ X).toarray()
    counts = np.bincount(labels, minlength=k).astype(float)
    used = counts > 0
    return float(X.multiply(X).sum() - np.sum(np.sum(sums[used] ** 2, axis=1) / counts[used]))


def group_majority(groups, labels):
    """Percent of points whose cluster is the one most of their group is in."""
    labels = np.asarray(labels, dtype=np.int64)
    groups = np.asarray(groups, dtype=np.int64)
    k = int(labels.max()) + 1
    table = np.bincount(groups * k + labels, minlength=(int(groups.max()) + 1) * k)
    return 100.0 * table.reshape(-1, k).max(axis=1).sum() / len(labels)


class Front:
    def __init__(self, build, out, quick):
        self.config = QUICK if quick else FULL
        self.quick = quick
        self.results = out
        self.data = benchkit.data_dir(out, "kmeans")
        self.module_dir = os.path.join(build, "mex", "octave")
        self.samples = {}  # (case, implementation) -> {"seconds": [...], ...}
        self.calls, self.points = {}, {}
        self.raw = []
        self.threads = {"ours": None, "sklearn": None, "fastpredict": None}
        self.package_python = os.path.join(build, "python", "venv", "bin", "python")
        self.memory = {}  # implementation -> [MB of peak memory above the data]

    def path(self, name):
        return os.path.join(self.data, name)

    def prepare(self):
        tfidf = self.path("tfidf.bin")
        if not os.path.exists(tfidf):
            log("generating tfidf data")
            gen_data.write(tfidf, *gen_data.tfidf())
        n = self.config["worked_points"]
        self.worked = self.path(f"worked_{n}_{WORKED_FEATURES}_{WORKED_GROUPS}.bin")
        self.worked_groups = self.worked[:-4] + ".groups"
        if not (os.path.exists(self.worked) and os.path.exists(self.worked_groups)):
            log(f"generating the worked example's set, {n} points")
            self.octave([{"impl": "generate", "n": n, "d": WORKED_FEATURES, "g": WORKED_GROUPS,
                          "out": self.worked, "groups_out": self.worked_groups}], "generate")
        self.tfidf = tfidf
        self.groups = np.fromfile(self.worked_groups, dtype="<i4")

    def octave(self, jobs, tag):
        jobs_file, results_file = self.path(f"front-{tag}.jobs.json"), self.path(
            f"front-{tag}.json")
        with open(jobs_file, "w") as f:
            json.dump(jobs, f)
        command = ["octave-cli", "--no-gui", "--no-history", "--no-init-file",
                   os.path.join(HERE, "bench_front.m"), self.module_dir, jobs_file, results_file]
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"front.py: Octave failed ({done.returncode}):\n{done.stdout}{done.stderr}")
        if jobs and jobs[0]["impl"] == "generate":
            return None
        with open(results_file) as f:
            return json.load(f)

    def record(self, case, who, call, seconds, iterations, labels, X, extra=None):
        entry = self.samples.setdefault((case, who), {"seconds": [], "iterations": [],
                                                       "sse": [], "majority": [], "own": []})
        entry["seconds"].append(seconds)
        entry["iterations"].append(iterations)
        entry["sse"].append(total_sse(X, labels))
        if case.startswith("worked"):
            entry["majority"].append(group_majority(self.groups[:X.shape[0]], labels))
        if extra is not None:
            entry["own"].append(extra)
        self.calls[(case, who)] = call
        self.points[case] = X.shape[0]
        self.raw.append({"case": case, "who": who, "seconds": seconds, "iterations": iterations,
                         "sse": entry["sse"][-1], "own_total": extra,
                         "majority": entry["majority"][-1] if entry["majority"] else None})

    def run_ours(self, seed, have_statistics):
        c = self.config
        jobs = [
            {"impl": "sparsekmeans", "name": "tfidf k=128", "data": self.tfidf, "k": 128,
             "replicates": 1, "seed": seed, "points": c["tfidf_points"]},
            {"impl": "sparsekmeans", "name": "tfidf subsample k=128", "data": self.tfidf,
             "k": 128, "replicates": 1, "seed": seed, "points": c["subsample"]},
            {"impl": "sparsekmeans", "name": "worked k=32", "data": self.worked, "k": 32,
             "replicates": 5, "seed": seed, "points": 0},
        ]
        if have_statistics:
            jobs.append({"impl": "statistics", "name": "tfidf subsample k=128", "data": self.tfidf,
                         "k": 128, "replicates": 1, "seed": seed, "points": c["subsample"]})
        for j, job in enumerate(jobs):
            job["idx_out"] = self.path(f"front-idx-{j}.bin")
        log(f"  Octave: sparsekmeans{' and statistics kmeans' if have_statistics else ''}, "
            f"seed {seed}")
        with benchkit.timing_lock():
            summary = self.octave(jobs, "run")
        self.threads["ours"] = summary["threads"]
        results = summary["results"]
        if isinstance(results, dict):
            results = [results]
        for job, r in zip(jobs, results):
            labels = np.fromfile(job["idx_out"], dtype="<i4")
            X = self.X[job["name"]]
            if r["points"] != X.shape[0] or len(labels) != X.shape[0]:
                sys.exit(f"front.py: {job['name']}: Octave clustered {r['points']} points, "
                         f"not the {X.shape[0]} compared here")
            if r["impl"] == "sparsekmeans":
                who = OURS
                call = (f"sparsekmeans(X, {job['k']}"
                        + (f", 'Replicates', {job['replicates']}" if job["replicates"] > 1 else "")
                        + ")")
            else:
                who = STATISTICS
                call = f"kmeans(X', {job['k']})"
            self.record(job["name"], who, call, r["seconds"], r["iterations"], labels, X,
                        r["total"])

    def python_fit(self, impl, settings, seed):
        """One fit through python_fit.py; its JSON and labels."""
        labels_out = self.path("front-idx-python.bin")
        env = dict(os.environ)
        for variable in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
            env.pop(variable, None)
        command = [self.package_python, os.path.join(HERE, "python_fit.py"), impl, self.tfidf,
                   str(self.config["tfidf_points"]), "128", str(seed), settings, labels_out]
        with benchkit.timing_lock():
            done = subprocess.run(command, capture_output=True, text=True, env=env)
        if done.returncode != 0:
            sys.exit(f"front.py: {' '.join(command)} failed:\n{done.stdout}{done.stderr}")
        return json.loads(done.stdout.strip().splitlines()[-1]), np.fromfile(labels_out, "<i4")

    def run_package(self, seed):
        X = self.X["tfidf k=128"]
        for who, settings, call in (
                (PY, "default", "fastpredict.KMeans(n_clusters=128, n_init=1)"),
                (PY_SAME, "sparsekmeans",
                 "fastpredict.KMeans(n_clusters=128, n_init=1, max_iter=100, tol=0)")):
            log(f"  fastpredict tfidf k=128, {settings} settings, seed {seed}")
            r, labels = self.python_fit("fastpredict", settings, seed)
            self.record("tfidf k=128", who, call, r["seconds"], r["iterations"], labels, X,
                        r["inertia"])
            self.memory.setdefault(who, []).append(r["peak_above_mb"])
            self.threads["fastpredict"] = r["threads"]
        if seed == 0 and self.have_sklearn:
            log("  scikit-learn tfidf k=128 in a process of its own, for its peak memory")
            r, _ = self.python_fit("sklearn", "default", seed)
            self.memory.setdefault(SKLEARN, []).append(r["peak_above_mb"])

    def run_sklearn(self, seed):
        from sklearn.cluster import KMeans
        from threadpoolctl import threadpool_info
        for case, k, n_init in (("tfidf k=128", 128, 1), ("tfidf subsample k=128", 128, 1),
                                ("worked k=32", 32, 5)):
            X = self.X[case]
            log(f"  scikit-learn {case}, n_init={n_init}, seed {seed}")
            km = KMeans(n_clusters=k, n_init=n_init, random_state=seed)
            with benchkit.timing_lock():
                start = benchkit.now_ms()
                km.fit(X)
                seconds = (benchkit.now_ms() - start) / 1e3
            self.record(case, SKLEARN, f"KMeans(n_clusters={k}, n_init={n_init})", seconds,
                        int(km.n_iter_), km.labels_, X, float(km.inertia_))
        self.threads["sklearn"] = max((p.get("num_threads", 1) for p in threadpool_info()
                                       if p.get("user_api") == "openmp"), default=1)

    def run(self):
        for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                         "FASTPREDICT_THREADS"):
            os.environ.pop(variable, None)
        try:
            import sklearn  # noqa: F401
            import threadpoolctl  # noqa: F401
            have_sklearn = True
        except ImportError:
            have_sklearn = False
            log("scikit-learn or threadpoolctl missing: run scripts/setup.sh --bench")
        self.have_sklearn = have_sklearn
        have_package = os.path.exists(self.package_python)
        if not have_package:
            log(f"no {self.package_python} (scripts/python_package.sh): no fastpredict rows")
        have_statistics = subprocess.run(
            ["octave-cli", "--no-gui", "--no-history", "--eval",
             "pkg load statistics; exit(isempty(which('kmeans')))"],
            capture_output=True).returncode == 0
        if not have_statistics:
            log("Octave's statistics package missing (octave-statistics): its row is left out")
        self.have_statistics = have_statistics
        if not os.path.exists(os.path.join(self.module_dir, "sparsekmeans_mex.mex")):
            sys.exit(f"front.py: no sparsekmeans_mex.mex in {self.module_dir}")
        self.prepare()
        c = self.config
        self.X = {"tfidf k=128": read_csr(self.tfidf, c["tfidf_points"]),
                  "tfidf subsample k=128": read_csr(self.tfidf, c["subsample"]),
                  "worked k=32": read_csr(self.worked)}
        for r in range(c["rounds"]):
            log(f"round {r + 1} of {c['rounds']}")
            sides = [lambda: self.run_ours(r, have_statistics)]
            if have_sklearn:
                sides.append(lambda: self.run_sklearn(r))
            if have_package:
                sides.append(lambda: self.run_package(r))
            for side in (sides if r % 2 == 0 else reversed(sides)):
                side()
        self.report()

    # ---- the report ------------------------------------------------------------------

    def stats(self, case, who, what):
        entry = self.samples.get((case, who))
        if not entry or not entry[what]:
            return None
        return benchkit.summary(entry[what])

    def case_text(self, case):
        n = self.points[case]
        if case == "tfidf k=128":
            return f"tf-idf, {n:,} points" + (" (a part)" if self.quick else "")
        if case.startswith("tfidf subsample"):
            return f"tf-idf, first {n} points only"
        return f"worked example's set, {n:,} points, 32 groups"

    def report(self):
        fmt = benchkit.fmt
        order = [(case, who) for case in ("tfidf k=128", "tfidf subsample k=128", "worked k=32")
                 for who in IMPLEMENTATIONS if (case, who) in self.samples]
        body, csv_rows = [], []
        for case, who in order:
            seconds = self.stats(case, who, "seconds")
            sk = self.stats(case, SKLEARN, "seconds")
            iterations = self.stats(case, who, "iterations")
            sse = self.stats(case, who, "sse")
            majority = self.stats(case, who, "majority")
            ratio = f"{fmt(sk[0] / seconds[0])}×" if sk and who != SKLEARN else "–"
            body.append([self.case_text(case), who, f"`{self.calls[(case, who)]}`",
                         fmt(seconds[0]), f"{fmt(seconds[1])}–{fmt(seconds[2])}",
                         fmt(iterations[0]), "%.1f" % sse[0],
                         "%.2f" % majority[0] if majority else "–", ratio,
                         len(self.samples[(case, who)]["seconds"])])
            role = ROLES[who]
            note = f"{self.calls[(case, who)]}, default threads, {self.points[case]} points"
            for what, unit in (("seconds", "s per whole fit"), ("iterations", "iterations"),
                               ("sse", "total squared distance to cluster means"),
                               ("majority", "% of points in their group's majority cluster")):
                values = self.samples[(case, who)][what]
                if values:
                    csv_rows.append(benchkit.csv_row("kmeans", CASE_PREFIX + case, who, role,
                                                     "", unit, samples=values, note=note))
            if case == "tfidf k=128" and self.memory.get(who):
                csv_rows.append(benchkit.csv_row("kmeans", CASE_PREFIX + case, who, role, "",
                                                 "MB peak memory above the data",
                                                 samples=self.memory[who], note=note))
        threads = (f"sparsekmeans {self.threads['ours']} and fastpredict "
                   f"{self.threads['fastpredict']} (FASTPREDICT_THREADS unset), "
                   f"scikit-learn {self.threads['sklearn']} (OpenMP, no limit), statistics "
                   f"kmeans 1 (Octave's own code)")
        lines = [SECTION + (" (quick run)" if self.quick else ""), "",
                 f"- Default threads: {threads}; date {benchkit.machine()['date']}.",
                 "- One whole fit per sample, as a user calls it: seeding (k-means++ for all) "
                 "and every iteration up to each one's own stop test (sparsekmeans: points "
                 "moved weigh < 1e-10 of the total, at most 100 passes; scikit-learn: tol 1e-4, "
                 "max_iter 300; statistics kmeans: loss change <= 0.001, at most 100). The data "
                 "are in memory before the clock starts.",
                 ("- Seed 0" if self.config["rounds"] == 1 else
                  f"- Seeds {', '.join(str(r) for r in range(self.config['rounds']))}, one per "
                  "round,") + " for every implementation "
                 "(`'Seed', s`, `random_state=s`, `rand('state', s)`); figures are medians over "
                 "the rounds, the IQR is of the seconds.",
                 "- Quality, computed in numpy from each result's labels alone: total sumd = the "
                 "sum of the squared distances of the points to the mean of their cluster "
                 "(lower is better); group majority = the share of points in the cluster where "
                 "most of their group is (generated set only).",
                 "- The statistics package's kmeans forms an n-by-d full difference for every "
                 "center in every pass; on the 100,000 points of 20,000 features it would "
                 "need 16 GB per center, so it runs on the first "
                 f"{self.points.get('tfidf subsample k=128', 0)} points only, with the other two "
                 "on the same subsample beside it." if self.have_statistics else
                 "- The statistics package (octave-statistics) is missing: its row is left out.",
                 ""]
        lines += benchkit.table(["data", "implementation", "call", "s (median)", "IQR",
                                 "iterations", "total sumd", "% group majority",
                                 "vs scikit-learn", "runs"], body)
        lines += [""] + self.targets() + ["", "![front end](kmeans-front.png)", ""]
        text = "\n".join(lines) + "\n"
        print(text)

        files = benchkit.outputs(self.results, "kmeans")
        old = ""
        if os.path.exists(files["md"]):
            with open(files["md"]) as f:
                old = f.read()
            cut = old.find(SECTION)
            if cut >= 0:
                old = old[:cut]
            old = old.rstrip("\n") + "\n\n"
        else:
            old = "\n".join(benchkit.preamble(
                "k-means", benchkit.machine(threads=os.cpu_count()), "`sparsekmeans` as built",
                "generated (gen_data.py; examples/worked_example.m's generator)")) + "\n"
        with open(files["md"], "w") as f:
            f.write(old + text)
        rows = []
        if os.path.exists(files["csv"]):
            with open(files["csv"], newline="") as f:
                rows = [r for r in csv.DictReader(f) if not r["case"].startswith(CASE_PREFIX)]
        benchkit.write_csv(files["csv"], rows + csv_rows)
        with open(self.path("front-raw.json"), "w") as f:
            json.dump({"threads": self.threads, "runs": self.raw}, f, indent=1)
        self.plot(os.path.join(self.results, "kmeans-front.png"))

    def targets(self):
        lines = []
        ours = self.stats("tfidf k=128", OURS, "seconds")
        sk = self.stats("tfidf k=128", SKLEARN, "seconds")
        if ours and sk:
            ratio = sk[0] / ours[0]
            verdict = (QUICK_VERDICT if self.quick else "met" if ratio >= 10 else "not met")
            lines.append(f"- Target, one default call at least 10× faster than scikit-learn "
                         f"`n_init=1` for the whole fit on the tf-idf data at k = 128: "
                         f"{ratio:.1f}× ({verdict}).")
        py = self.stats("tfidf k=128", PY, "seconds")
        if py and sk:
            ratio = sk[0] / py[0]
            verdict = (QUICK_VERDICT if self.quick else "met" if ratio >= 10 else "not met")
            lines.append(f"- Target, `fastpredict.KMeans(n_clusters=128, n_init=1)` at least 10× "
                         f"faster than scikit-learn with the same settings: {ratio:.1f}× "
                         f"({verdict}).")
        same = self.stats("tfidf k=128", PY_SAME, "seconds")
        if same and ours:
            above = 100.0 * (same[0] - ours[0]) / ours[0]
            verdict = (QUICK_VERDICT if self.quick else "met" if above <= 5.0 else "not met")
            lines.append(f"- Target, fastpredict with sparsekmeans' settings (the same bits) "
                         f"within 5% of `sparsekmeans(X, 128)`: {same[0]:.3g} s against "
                         f"{ours[0]:.3g} s, {above:+.1f}% ({verdict}).")
        memory = {who: benchkit.summary(v)[0] for who, v in self.memory.items() if v}
        if PY in memory and SKLEARN in memory:
            verdict = (QUICK_VERDICT if self.quick else
                       "met" if memory[PY] <= memory[SKLEARN] else "not met")
            lines.append(f"- Target, peak memory above the data no more than scikit-learn's: "
                         f"fastpredict {memory[PY]:.0f} MB, scikit-learn {memory[SKLEARN]:.0f} "
                         f"MB ({verdict}).")
        majority = self.stats("worked k=32", OURS, "majority")
        sse = self.stats("worked k=32", OURS, "sse")
        sk_sse = self.stats("worked k=32", SKLEARN, "sse")
        if majority and sse and sk_sse:
            above = 100.0 * (sse[0] - sk_sse[0]) / sk_sse[0]
            met = majority[0] >= 95.0 and above <= 0.5
            verdict = QUICK_VERDICT if self.quick else "met" if met else "not met"
            lines.append(f"- Target, `'Replicates', 5` on the worked example's set: at least "
                         f"95% of the points with their group's majority and a total sumd "
                         f"within 0.5% of scikit-learn `n_init=5` or below: {majority[0]:.2f}%, "
                         f"{above:+.3f}% against scikit-learn ({verdict}).")
        return lines

    def plot(self, png):
        plt = benchkit.pyplot()
        if plt is None:
            return
        names = list(IMPLEMENTATIONS)
        colors = benchkit.colors_for(names, ROLES)
        # The package's rows beside the m-file's, in shades of their own.
        colors[PY], colors[PY_SAME] = "#d95f02", "#fdae61"
        panels = [("tfidf k=128", "seconds", "seconds per whole fit", "lower"),
                  ("tfidf subsample k=128", "seconds", "seconds per whole fit", "lower"),
                  ("worked k=32", "seconds", "seconds per whole fit", "lower"),
                  ("worked k=32", "majority", "% in group's majority cluster", "higher")]
        fig, axes = plt.subplots(1, len(panels), figsize=(3.7 * len(panels), 4.6),
                                 squeeze=False)
        for ax, (case, what, unit, better) in zip(axes[0], panels):
            values = {("", who): self.stats(case, who, what) for who in names
                      if self.stats(case, who, what)}
            benchkit.grouped_bars(ax, [""], names, values, colors, unit, better, value_size=8)
            ax.set_xticks([])
            title = self.case_text(case).replace(", 32 groups", "")
            if case.startswith("worked"):
                title += "\n32 groups, 5 starts ('Replicates' / n_init)"
                if what == "majority":
                    low = min(v[0] for v in values.values()) if values else 0
                    ax.set_ylim(max(0.0, low - 5.0), 100.0)
            else:
                title += "\nk = 128, one start"
            ours, sk = values.get(("", OURS)), values.get(("", SKLEARN))
            if what == "seconds" and ours and sk:
                title += f"\nsparsekmeans {sk[0] / ours[0]:.1f}× faster than scikit-learn"
            py = values.get(("", PY))
            if what == "seconds" and py and sk:
                title += f", fastpredict {sk[0] / py[0]:.1f}×"
            if what == "majority":
                sse = {who: self.stats(case, who, "sse") for who in (OURS, SKLEARN)}
                if all(sse.values()):
                    title += (f"\ntotal sumd {sse[OURS][0]:.1f} against "
                              f"{sse[SKLEARN][0]:.1f}")
            ax.set_title(title, fontsize=8)
        handles, labels = [], []
        for ax in axes[0]:
            for h, lab in zip(*ax.get_legend_handles_labels()):
                if lab not in labels:
                    handles.append(h)
                    labels.append(lab)
        fig.legend(handles, labels, loc="lower center", ncol=3, fontsize=8)
        benchkit.suptitle(fig, "k-means front end, whole fits at default threads"
                          + (" — quick run" if self.quick else ""),
                          benchkit.machine(threads=os.cpu_count()),
                          "generated tf-idf-like points (gen_data.py) and the worked example's "
                          "generated set; medians over seeds "
                          + ", ".join(str(r) for r in range(self.config["rounds"])))
        fig.tight_layout(rect=(0, 0.06, 1, 1))
        fig.savefig(png, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true", help="parts of the data, one round")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    Front(args.build, args.out, args.quick).run()


if __name__ == "__main__":
    main()
