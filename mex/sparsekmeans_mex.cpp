// sparsekmeans_mex: the compiled half of sparsekmeans and sparseassign. The
// m-files check the user's call and hand over checked values in this form:
//
//   [idx C sumd D info] = sparsekmeans_mex(X, k, settings, start, weights)
//       X         d by n real sparse double, one point per column, finite
//       k         number of clusters, 1 <= k <= n
//       settings  8 doubles: start (1 plus, 2 sample, 3 partition, 4 the
//                 centers in START, 5 the clusters in START), replicates,
//                 maxiter (Inf: no limit), seed, display (0 off, 1 iter,
//                 2 final), empty action (1 singleton, 2 repair, 3 error,
//                 4 drop), cosine (0 or 1), D wanted (0 or 1)
//       start     d by k centers, n clusters from 1 to k, or []
//       weights   n finite nonnegative weights not all 0, or []
//   [idx dist] = sparsekmeans_mex(X, C, cosine)
//       the nearest of the columns of C (d by k, finite) for every point
//
// The gateway checks that contract again (sparsekmeans:badCall), since a
// wrong call must not crash the host, and reports what the run meets:
// sparsekmeans:emptyCluster, sparsekmeans:outOfMemory,
// sparsekmeans:interrupted.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "gateway_kit.h"
#include "host_interrupt_query.h"
#include "kmeans.h"
#include "kmeans_start.h"
#include "mex.h"

namespace {

enum { IN_DATA = 0, IN_K, IN_SETTINGS, IN_START, IN_WEIGHTS, IN_COUNT };
enum { IN_CENTERS = 1, IN_COSINE = 2 };
enum { OUT_IDX = 0, OUT_CENTERS, OUT_SUMD, OUT_D, OUT_INFO, OUT_COUNT };
enum { OUT_DIST = 1 };

enum start_kind { start_plus = 1, start_sample, start_partition, start_centers, start_clusters };

constexpr uint64_t int32_count_limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

[[noreturn]] void bad_call(const char* what) {
    mexErrMsgIdAndTxt("sparsekmeans:badCall", "sparsekmeans_mex: %s.", what);
    std::abort();  // not reached
}

int quiet_print(const char*, ...) { return 0; }

// The generator behind the repair draws of a start other than 'partition'.
kmeans_random* repair_random = nullptr;
int repair_draw() { return static_cast<int>(repair_random->next() >> 33); }

sparse_columns read_data(const mxArray* a) {
    if (!gateway_kit::is_real_sparse_double(a)) bad_call("X must be a real sparse double matrix");
    const uint64_t* jc = reinterpret_cast<const uint64_t*>(mxGetJc(a));
    if (mxGetM(a) > int32_count_limit || mxGetN(a) > int32_count_limit ||
        jc[mxGetN(a)] > int32_count_limit)
        mexErrMsgIdAndTxt("sparsekmeans:tooLarge",
                          "X must have fewer than 2^31 rows, columns and nonzeros.");
    sparse_columns data{};
    data.d = static_cast<int32_t>(mxGetM(a));
    data.n = static_cast<int32_t>(mxGetN(a));
    data.jc = jc;
    data.ir = reinterpret_cast<const uint64_t*>(mxGetIr(a));
    data.pr = mxGetPr(a);
    for (uint64_t t = 0; t < jc[data.n]; ++t)
        if (!std::isfinite(data.pr[t])) bad_call("X must hold finite values");
    return data;
}

// Every column scaled to length 1 (columns of length 0 stay), into `values`.
sparse_columns unit_columns(const sparse_columns& data, std::vector<double>& values) {
    values.assign(data.pr, data.pr + data.jc[data.n]);
    for (int32_t i = 0; i < data.n; ++i) {
        double norm = 0.0;
        for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) norm += data.pr[t] * data.pr[t];
        const double length = std::sqrt(norm);
        if (length > 0.0)
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) values[t] /= length;
    }
    sparse_columns unit = data;
    unit.pr = values.data();
    return unit;
}

void unit_centers(int32_t d, int32_t k, double* centers) {
    for (int32_t j = 0; j < k; ++j) {
        double* c = centers + static_cast<size_t>(j) * static_cast<size_t>(d);
        double norm = 0.0;
        for (int32_t r = 0; r < d; ++r) norm += c[r] * c[r];
        const double length = std::sqrt(norm);
        if (length > 0.0)
            for (int32_t r = 0; r < d; ++r) c[r] /= length;
    }
}

bool is_full_double(const mxArray* a) { return gateway_kit::is_real_full_double(a); }

void assign_call(int nlhs, mxArray* plhs[], const mxArray* prhs[]) {
    // ---- Check the arguments.
    if (nlhs > 2) bad_call("at most 2 outputs");
    sparse_columns data = read_data(prhs[IN_DATA]);
    const mxArray* c_arg = prhs[IN_CENTERS];
    if (!is_full_double(c_arg) || mxGetM(c_arg) != static_cast<size_t>(data.d) ||
        mxGetN(c_arg) < 1 || mxGetN(c_arg) > int32_count_limit ||
        mxGetN(c_arg) * static_cast<uint64_t>(data.d) > int32_count_limit)
        bad_call("C must be a real full double d by k matrix, k >= 1");
    const int32_t k = static_cast<int32_t>(mxGetN(c_arg));
    const double* given = mxGetPr(c_arg);
    for (size_t e = 0; e < static_cast<size_t>(k) * static_cast<size_t>(data.d); ++e)
        if (!std::isfinite(given[e])) bad_call("C must hold finite values");
    if (!gateway_kit::is_one_real_number(prhs[IN_COSINE])) bad_call("COSINE must be 0 or 1");
    const bool cosine = gateway_kit::value_of_one_number(prhs[IN_COSINE]) != 0.0;

    // ---- Do the job.
    mxArray* idx = mxCreateDoubleMatrix(data.n, 1, mxREAL);
    mxArray* dist = mxCreateDoubleMatrix(data.n, 1, mxREAL);
    gateway_kit::run_guarded(
        "sparsekmeans", "sparsekmeans:outOfMemory",
        gateway_kit::format_message("not enough memory to assign %d points to %d centers.", data.n,
                                    k),
        [&] {
            std::vector<double> values, centers;
            const sparse_columns points = cosine ? unit_columns(data, values) : data;
            const double* c = given;
            if (cosine) {
                centers.assign(given, given + static_cast<size_t>(k) * data.d);
                unit_centers(data.d, k, centers.data());
                c = centers.data();
            }
            std::vector<int32_t> cluster(static_cast<size_t>(data.n));
            const stop_poll interrupt = host_interrupt_poll();
            double* out_dist = mxGetPr(dist);
            assign_nearest(points, k, c, cluster.data(), out_dist, &interrupt);
            double* out = mxGetPr(idx);
            for (int32_t i = 0; i < data.n; ++i) {
                out[i] = cluster[static_cast<size_t>(i)] < 0
                             ? 1.0
                             : static_cast<double>(cluster[static_cast<size_t>(i)] + 1);
                // The compared distance may round below 0; the output does not.
                if (out_dist[i] < 0.0) out_dist[i] = 0.0;
            }
        });

    // ---- Return the results.
    plhs[OUT_IDX] = idx;
    if (nlhs > 1) plhs[OUT_DIST] = dist;
}

struct fit_arguments {
    sparse_columns data;
    int32_t k;
    int start;
    int32_t replicates;
    int32_t maxiter;
    uint64_t seed;
    int display;
    kmeans_empty empty;
    bool cosine;
    bool want_distances;
    const double* start_values;  // centers or 1-based clusters, or nullptr
    const double* weight;        // nullptr: unweighted
};

fit_arguments check_fit(int nlhs, const mxArray* prhs[]) {
    if (nlhs > OUT_COUNT) bad_call("at most 5 outputs");
    fit_arguments a{};
    a.data = read_data(prhs[IN_DATA]);
    const int32_t n = a.data.n, d = a.data.d;
    if (!gateway_kit::is_one_real_number(prhs[IN_K])) bad_call("K must be a number");
    const double k = gateway_kit::value_of_one_number(prhs[IN_K]);
    if (!(k >= 1.0 && k <= n && k == std::floor(k))) bad_call("K must be from 1 to n");
    a.k = static_cast<int32_t>(k);
    if (static_cast<uint64_t>(a.k) * static_cast<uint64_t>(d) > int32_count_limit)
        mexErrMsgIdAndTxt("sparsekmeans:tooLarge",
                          "the centers, rows of X (%d) times K (%d), must have fewer than 2^31 "
                          "elements.",
                          d, a.k);
    const mxArray* s = prhs[IN_SETTINGS];
    if (!is_full_double(s) || mxGetNumberOfElements(s) != 8) bad_call("SETTINGS must be 8 numbers");
    const double* v = mxGetPr(s);
    a.start = static_cast<int>(v[0]);
    if (!(v[0] >= 1 && v[0] <= 5 && a.start == v[0])) bad_call("bad start code");
    if (!(v[1] >= 1 && v[1] <= 1e6 && v[1] == std::floor(v[1]))) bad_call("bad replicates");
    a.replicates = static_cast<int32_t>(v[1]);
    if (!(v[2] >= 1 && v[2] == std::floor(v[2]))) bad_call("bad maxiter");
    a.maxiter =
        v[2] >= 2147483647.0 ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v[2]);
    if (!(v[3] >= 0 && v[3] <= 9007199254740992.0 && v[3] == std::floor(v[3])))
        bad_call("bad seed");
    a.seed = static_cast<uint64_t>(v[3]);
    a.display = static_cast<int>(v[4]);
    if (!(v[4] >= 0 && v[4] <= 2 && a.display == v[4])) bad_call("bad display code");
    const int empty = static_cast<int>(v[5]);
    if (!(v[5] >= 1 && v[5] <= 4 && empty == v[5])) bad_call("bad empty action code");
    const kmeans_empty empties[] = {kmeans_empty::singleton, kmeans_empty::repair,
                                    kmeans_empty::error, kmeans_empty::drop};
    a.empty = empties[empty - 1];
    a.cosine = v[6] != 0.0;
    a.want_distances = v[7] != 0.0;

    const mxArray* start = prhs[IN_START];
    if (a.start == start_centers) {
        if (!is_full_double(start) || mxGetM(start) != static_cast<size_t>(d) ||
            mxGetN(start) != static_cast<size_t>(a.k))
            bad_call("START must be d by k centers");
        a.start_values = mxGetPr(start);
        for (size_t e = 0; e < static_cast<size_t>(d) * static_cast<size_t>(a.k); ++e)
            if (!std::isfinite(a.start_values[e])) bad_call("START must hold finite values");
    } else if (a.start == start_clusters) {
        if (!is_full_double(start) || mxGetNumberOfElements(start) != static_cast<size_t>(n))
            bad_call("START must be n clusters");
        a.start_values = mxGetPr(start);
        for (int32_t i = 0; i < n; ++i) {
            const double c = a.start_values[i];
            if (!(c >= 1 && c <= a.k && c == std::floor(c))) bad_call("START clusters from 1 to k");
        }
    }
    const mxArray* w = prhs[IN_WEIGHTS];
    if (mxGetNumberOfElements(w) > 0) {
        if (!is_full_double(w) || mxGetNumberOfElements(w) != static_cast<size_t>(n))
            bad_call("WEIGHTS must be n numbers");
        a.weight = mxGetPr(w);
        bool positive = false;
        for (int32_t i = 0; i < n; ++i) {
            if (!(a.weight[i] >= 0.0 && a.weight[i] <= std::numeric_limits<double>::max()))
                bad_call("WEIGHTS must be finite and nonnegative");
            positive = positive || a.weight[i] > 0.0;
        }
        if (!positive) bad_call("WEIGHTS must not all be 0");
    }
    return a;
}

// One replicate's result.
struct fit_result {
    std::vector<int32_t> assignment;
    std::vector<double> centers;
    std::vector<double> sums;
    std::vector<double> losses;
    int32_t iterations = 0;
    bool converged = false;
    double total = 0.0;
};

void fit_call(int nlhs, mxArray* plhs[], const mxArray* prhs[]) {
    // ---- Check the arguments.
    const fit_arguments a = check_fit(nlhs, prhs);
    const int32_t n = a.data.n, d = a.data.d, k = a.k;

    // ---- Do the job.
    fit_result best;
    int32_t winner = 0;
    bool lost_cluster = false;
    kmeans_empty_cluster lost(0, 0);
    // Every operator new of the call happens inside run_guarded, so that a
    // failing one becomes sparsekmeans:outOfMemory, never an escaping
    // std::bad_alloc.
    std::vector<double> totals;
    std::vector<int32_t> number;  // clusters kept: all, or with 'drop' those that have points
    int32_t kept = 0;
    gateway_kit::run_guarded(
        "sparsekmeans", "sparsekmeans:outOfMemory",
        gateway_kit::format_message("not enough memory to cluster %d points into %d clusters.", n,
                                    k),
        [&] {
            totals.resize(static_cast<size_t>(a.replicates));
            std::vector<double> values;
            const sparse_columns data = a.cosine ? unit_columns(a.data, values) : a.data;
            kmeans_random random(a.seed);
            repair_random = &random;
            if (a.start == start_partition) std::srand(static_cast<unsigned>(a.seed));
            const draw_fn draw = a.start == start_partition ? std::rand : repair_draw;
            const print_fn print = a.display == 1 ? gateway_kit::host_print : quiet_print;
            const stop_poll interrupt = host_interrupt_poll();

            std::vector<double> given_centers;
            std::vector<int32_t> given_clusters, chosen;
            if (a.start == start_centers) {
                given_centers.assign(a.start_values, a.start_values + static_cast<size_t>(d) * k);
                if (a.cosine) unit_centers(d, k, given_centers.data());
            } else if (a.start == start_clusters) {
                given_clusters.resize(static_cast<size_t>(n));
                for (int32_t i = 0; i < n; ++i)
                    given_clusters[static_cast<size_t>(i)] =
                        static_cast<int32_t>(a.start_values[i]) - 1;
            }
            std::vector<double> terms(static_cast<size_t>(n));
            for (int32_t rep = 0; rep < a.replicates; ++rep) {
                if (a.start == start_plus || a.start == start_sample) {
                    chosen.resize(static_cast<size_t>(k));
                    if (a.start == start_plus)
                        kmeanspp_points(data, k, a.weight, random, chosen.data(), &interrupt);
                    else
                        sample_points(n, k, random, chosen.data());
                    given_centers.resize(static_cast<size_t>(d) * k);
                    points_as_centers(data, k, chosen.data(), given_centers.data());
                }
                kmeans_settings settings;
                settings.start_centers = given_centers.empty() ? nullptr : given_centers.data();
                settings.start_assignment =
                    given_clusters.empty() ? nullptr : given_clusters.data();
                settings.empty = a.empty;
                settings.unit_centers = a.cosine;
                fit_result r;
                settings.pass_losses = &r.losses;
                settings.iterations = &r.iterations;
                settings.converged = &r.converged;
                r.assignment.resize(static_cast<size_t>(n));
                r.centers.resize(static_cast<size_t>(d) * k);
                r.sums.resize(static_cast<size_t>(k));
                try {
                    run_kmeans_with(data, k, a.maxiter, a.weight, r.assignment.data(),
                                    r.centers.data(), draw, print, &interrupt, settings);
                } catch (const kmeans_empty_cluster& e) {
                    lost_cluster = true;
                    lost = e;
                    return;
                }
                cluster_sums(data, k, a.weight, r.assignment.data(), r.centers.data(),
                             r.sums.data(), terms.data());
                // A dropped cluster's NaN center has no points: it adds 0.
                for (int32_t j = 0; j < k; ++j)
                    if (r.sums[static_cast<size_t>(j)] == r.sums[static_cast<size_t>(j)])
                        r.total += r.sums[static_cast<size_t>(j)];
                totals[static_cast<size_t>(rep)] = r.total;
                if (rep == 0 || r.total < best.total) {
                    best = std::move(r);
                    winner = rep;
                }
            }
            repair_random = nullptr;
            number.assign(static_cast<size_t>(k), -1);
            std::vector<int32_t> counts(static_cast<size_t>(k), 0);
            for (int32_t i = 0; i < n; ++i) ++counts[static_cast<size_t>(best.assignment[i])];
            for (int32_t j = 0; j < k; ++j)
                if (a.empty != kmeans_empty::drop || counts[static_cast<size_t>(j)] > 0)
                    number[static_cast<size_t>(j)] = kept++;
        });
    repair_random = nullptr;
    if (lost_cluster)
        mexErrMsgIdAndTxt("sparsekmeans:emptyCluster", "%s ('EmptyAction', 'error').", lost.what());

    mxArray* idx = mxCreateDoubleMatrix(n, 1, mxREAL);
    double* out = mxGetPr(idx);
    for (int32_t i = 0; i < n; ++i)
        out[i] = static_cast<double>(number[static_cast<size_t>(best.assignment[i])] + 1);
    mxArray* centers = mxCreateDoubleMatrix(d, kept, mxREAL);
    mxArray* sumd = mxCreateDoubleMatrix(kept, 1, mxREAL);
    for (int32_t j = 0; j < k; ++j) {
        const int32_t to = number[static_cast<size_t>(j)];
        if (to < 0) continue;
        std::memcpy(mxGetPr(centers) + static_cast<size_t>(to) * d,
                    best.centers.data() + static_cast<size_t>(j) * d, sizeof(double) * d);
        mxGetPr(sumd)[to] = best.sums[static_cast<size_t>(j)];
    }
    plhs[OUT_IDX] = idx;
    if (nlhs > OUT_CENTERS) plhs[OUT_CENTERS] = centers;
    if (nlhs > OUT_SUMD) plhs[OUT_SUMD] = sumd;
    if (nlhs > OUT_D) {
        mxArray* distances = mxCreateDoubleMatrix(n, a.want_distances ? kept : 0, mxREAL);
        if (a.want_distances) {
            const double* c = mxGetPr(centers);
            gateway_kit::run_guarded(
                "sparsekmeans", "sparsekmeans:outOfMemory",
                gateway_kit::format_message("not enough memory for the distances."), [&] {
                    std::vector<double> values;
                    const sparse_columns data = a.cosine ? unit_columns(a.data, values) : a.data;
                    all_distances(data, kept, c, mxGetPr(distances));
                });
        }
        plhs[OUT_D] = distances;
    }
    if (a.display == 2)
        mexPrintf(
            "sparsekmeans: %d iterations, %s, total sum of distances %.6f (replicate %d of "
            "%d)\n",
            best.iterations, best.converged ? "converged" : "not converged", best.total, winner + 1,
            a.replicates);
    if (nlhs > OUT_INFO) {
        const char* fields[] = {"iterations", "converged", "loss", "replicate", "totals", "seed"};
        mxArray* info = mxCreateStructMatrix(1, 1, 6, fields);
        mxSetField(info, 0, "iterations", mxCreateDoubleScalar(best.iterations));
        mxSetField(info, 0, "converged", mxCreateDoubleScalar(best.converged ? 1.0 : 0.0));
        mxArray* losses = mxCreateDoubleMatrix(best.losses.size(), 1, mxREAL);
        for (size_t t = 0; t < best.losses.size(); ++t) mxGetPr(losses)[t] = best.losses[t];
        mxSetField(info, 0, "loss", losses);
        mxSetField(info, 0, "replicate", mxCreateDoubleScalar(winner + 1));
        mxArray* all = mxCreateDoubleMatrix(a.replicates, 1, mxREAL);
        for (int32_t r = 0; r < a.replicates; ++r) mxGetPr(all)[r] = totals[static_cast<size_t>(r)];
        mxSetField(info, 0, "totals", all);
        mxSetField(info, 0, "seed", mxCreateDoubleScalar(static_cast<double>(a.seed)));
        plhs[OUT_INFO] = info;
    }
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    gateway_kit::warn_about_simd_environment();
    if (nrhs == 3) {
        assign_call(nlhs, plhs, prhs);
    } else if (nrhs == IN_COUNT) {
        fit_call(nlhs, plhs, prhs);
    } else {
        bad_call("called with 3 or 5 arguments by sparseassign and sparsekmeans");
    }
}
