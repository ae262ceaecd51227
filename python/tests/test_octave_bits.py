"""The package gives the bits Octave's modules and m-files give, at every
thread count and instruction-set level."""
import numpy as np
import pytest

import fastpredict
from fastpredict import _core
from helpers import bits

THREADS = [1, 2, 7]

# KMeans parameters against the sparsekmeans options they stand for.
KMEANS_CASES = {
    "plus": dict(data="small", k=3, init="k-means++", n_init=1, max_iter=100, seed=0),
    "sample-replicates": dict(data="wide", k=8, init="random", n_init=3, max_iter=300, seed=5),
    "plus-weights": dict(data="long", k=10, init="k-means++", n_init=2, max_iter=50, seed=7,
                         weights=True),
    "centers": dict(data="long", k=4, init="array", n_init=1, max_iter=300, seed=0),
    "cosine": dict(data="wide", k=5, init="k-means++", n_init=2, max_iter=300, seed=3,
                   distance="cosine"),
    "repair": dict(data="small", k=12, init="random", n_init=1, max_iter=300, seed=11,
                   empty_action="repair"),
    "drop": dict(data="twice", k=30, init="random", n_init=1, max_iter=300, seed=2,
                 empty_action="drop"),
    "singleton": dict(data="twice", k=30, init="random", n_init=1, max_iter=300, seed=2),
    "few-passes": dict(data="long", k=16, init="k-means++", n_init=1, max_iter=3, seed=1),
}


def case_inputs(case, tables):
    X = tables[case["data"]]
    n, d = X.shape
    rng = np.random.default_rng(abs(hash(case["data"])) % 1000)
    weights = rng.uniform(0.1, 3.0, n) if case.get("weights") else None
    start = X[:case["k"]].toarray() * 1.5 if case["init"] == "array" else None
    return X, weights, start


@pytest.fixture(scope="module")
def octave_kmeans(octave, tables):
    """Every case through sparsekmeans, in one Octave run."""
    inputs, script = {}, []
    for i, (name, case) in enumerate(KMEANS_CASES.items()):
        X, weights, start = case_inputs(case, tables)
        inputs[f"X{i}"] = X
        args = ["'PointsAs', 'rows'", f"'Replicates', {case['n_init']}",
                f"'MaxIter', {case['max_iter']}", f"'Seed', {case['seed']}"]
        if start is not None:
            inputs[f"S{i}"] = start
            args.append(f"'Start', S{i}")
        else:
            args.append("'Start', '%s'" % {"k-means++": "plus", "random": "sample"}[case["init"]])
        if weights is not None:
            inputs[f"W{i}"] = weights
            args.append(f"'Weights', W{i}")
        if "distance" in case:
            args.append(f"'Distance', '{case['distance']}'")
        if "empty_action" in case:
            args.append(f"'EmptyAction', '{case['empty_action']}'")
        script.append(f"""
            [idx, C, sumd, ~, info] = sparsekmeans(X{i}, {case['k']}, {', '.join(args)});
            out.idx{i} = idx; out.C{i} = C; out.sumd{i} = sumd; out.total{i} = sum(sumd);
            out.iter{i} = info.iterations; out.conv{i} = double(info.converged);
        """)
    out, _ = octave.run("\n".join(script), **inputs)
    return {name: {key: out[f"{key}{i}"] for key in ("idx", "C", "sumd", "total", "iter", "conv")}
            for i, name in enumerate(KMEANS_CASES)}


def fit_case(case, tables, n_threads):
    X, weights, start = case_inputs(case, tables)
    km = fastpredict.KMeans(
        n_clusters=case["k"], init=start if start is not None else case["init"],
        n_init=case["n_init"], max_iter=case["max_iter"], tol=0, random_state=case["seed"],
        distance=case.get("distance", "sqeuclidean"),
        empty_action=case.get("empty_action", "singleton"), n_threads=n_threads)
    return km.fit(X, sample_weight=weights)


@pytest.fixture(params=_core.simd_levels())
def simd_level(request):
    assert _core.force_simd(request.param)
    yield request.param
    _core.force_simd(None)


@pytest.mark.parametrize("n_threads", THREADS)
@pytest.mark.parametrize("name", list(KMEANS_CASES))
def test_kmeans_equals_sparsekmeans(octave_kmeans, tables, name, n_threads, simd_level):
    want = octave_kmeans[name]
    km = fit_case(KMEANS_CASES[name], tables, n_threads)
    np.testing.assert_array_equal(km.labels_, want["idx"].ravel() - 1)
    assert km.cluster_centers_.shape == want["C"].shape
    np.testing.assert_array_equal(bits(km.cluster_centers_), bits(want["C"]))
    assert bits(km.inertia_) == bits(want["total"].item())
    assert km.n_iter_ == want["iter"].item()
    assert km.converged_ == bool(want["conv"].item())


def test_drop_case_drops_clusters(octave_kmeans):
    # The table's 'drop' case must really lose clusters, or it shows nothing.
    assert octave_kmeans["drop"]["C"].shape[0] < KMEANS_CASES["drop"]["k"]


@pytest.fixture(scope="module")
def octave_modules(octave, tables):
    """sparsecluster, treeroute, sparseassign, treebuild and Prediction on the
    same data, in one Octave run."""
    X = tables["long"]
    d = X.shape[1]
    rng = np.random.default_rng(4)
    inputs = dict(X=X, W=rng.uniform(0, 2, X.shape[0]), H=rng.normal(0, 1, (7, d + 1)),
                  C0=rng.normal(0, 1, (9, d)), Xw=tables["small"], w=rng.normal(0, 1, 12))
    out, _ = octave.run("""
        [idx, C, loss] = sparsecluster(X.', 7, 20);
        out.sc_idx = idx; out.sc_C = C; out.sc_loss = loss;
        [idx, C, loss] = sparsecluster(X.', 5, 30, W);
        out.scw_idx = idx; out.scw_C = C; out.scw_loss = loss;
        [idx, ip] = treeroute(X.', 3, H.');
        out.tr_idx = idx; out.tr_ip = ip;
        [idx, dist] = sparseassign(X, C0, 'PointsAs', 'rows');
        out.sa_idx = idx; out.sa_dist = dist;
        [idx, dist] = sparseassign(X, C0, 'PointsAs', 'rows', 'Distance', 'cosine');
        out.sac_idx = idx; out.sac_dist = dist;
        [Hb, leaf] = treebuild(X, 3, 'Seed', 4);
        out.tb_H = Hb; out.tb_leaf = leaf;
        [Hb, leaf] = treebuild(X, 2, 'Start', 'partition', 'Weights', W, 'MaxIter', 5);
        out.tbw_H = Hb; out.tbw_leaf = leaf;
        [~, ~, scores] = Prediction(full(Xw).', w, 1);
        out.pr_scores = scores;
    """, **inputs)
    return inputs, out


@pytest.mark.parametrize("n_threads", THREADS)
def test_sparsecluster_equals_module(octave_modules, n_threads):
    inputs, out = octave_modules
    for k, m, w, key in [(7, 20, None, "sc"), (5, 30, inputs["W"], "scw")]:
        labels, centers, loss = fastpredict.sparsecluster(inputs["X"], k, m, w,
                                                          n_threads=n_threads)
        np.testing.assert_array_equal(labels, out[f"{key}_idx"].ravel() - 1)
        np.testing.assert_array_equal(bits(centers), bits(out[f"{key}_C"].T))
        assert bits(loss) == bits(out[f"{key}_loss"].item())


@pytest.mark.parametrize("n_threads", THREADS)
def test_treeroute_assign_treebuild_equal_modules(octave_modules, n_threads):
    inputs, out = octave_modules
    X = inputs["X"]
    leaf, ip = fastpredict.treeroute(X, 3, inputs["H"], n_threads=n_threads)
    np.testing.assert_array_equal(leaf, out["tr_idx"].ravel() - 1)
    np.testing.assert_array_equal(bits(ip), bits(out["tr_ip"].T))

    for distance, key in [("sqeuclidean", "sa"), ("cosine", "sac")]:
        labels, dist = fastpredict.assign(X, inputs["C0"], distance, n_threads=n_threads)
        np.testing.assert_array_equal(labels, out[f"{key}_idx"].ravel() - 1)
        np.testing.assert_array_equal(bits(dist), bits(out[f"{key}_dist"].ravel()))

    for H, leaf, key in [fastpredict.treebuild(X, 3, seed=4, n_threads=n_threads) + ("tb",),
                         fastpredict.treebuild(X, 2, start="partition", weight=inputs["W"],
                                               maxiter=5, n_threads=n_threads) + ("tbw",)]:
        want = out[f"{key}_H"].T
        # Both run the tree kernel: the same hyperplanes, thresholds included.
        np.testing.assert_array_equal(bits(H), bits(want))
        np.testing.assert_array_equal(leaf, out[f"{key}_leaf"].ravel() - 1)


def test_prediction_scores_equal_module(octave_modules, capsys):
    inputs, out = octave_modules
    _, _, scores = fastpredict.prediction(inputs["Xw"].toarray(), inputs["w"], 1)
    np.testing.assert_array_equal(bits(scores), bits(out["pr_scores"].ravel()))


def test_printed_lines_equal_module(octave, tables, capsys):
    X = tables["small"]
    _, printed = octave.run("sparsecluster(X.', 4, 6);", X=X)
    fastpredict.sparsecluster(X, 4, 6)
    assert capsys.readouterr().out == printed
