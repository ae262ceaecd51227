// sparsekmeans_mex: the compiled half of sparsekmeans, sparseassign and
// treebuild. The m-files check the user's call and hand over checked values in this form:
//
//   [idx C sumd D info] = sparsekmeans_mex(X, k, options, start, weights)
//       X         d by n real sparse double, one point per column (n by d,
//                 one point per row, with options.pointsasrows: transposed
//                 on the call's threads), or a real full double matrix read
//                 where it is (d by n, or n by d with options.pointsasrows),
//                 finite
//       k         number of clusters, 1 <= k <= n
//       options   a struct with the fields
//                   start          'plus', 'sample', 'partition', 'centers'
//                                  (the centers in START) or 'clusters' (the
//                                  clusters in START)
//                   replicates     a whole number from 1 to 1e6
//                   maxiter        a whole number from 1, or Inf (no limit)
//                   seed           a whole number from 0 to 2^53
//                   display        'off', 'iter' or 'final'
//                   emptyaction    'singleton', 'repair', 'error' or 'drop'
//                   cosine         0 or 1
//                   wantdistances  0 or 1: D is computed
//                   wantundecided  0 or 1 (may be missing: 0): info.undecided
//                                  is counted
//                   pointsasrows   0 or 1 (may be missing: 0): X is n by d,
//                                  one point per row, START's centers and C
//                                  k by d, one center per row (transposed
//                                  on the call's threads)
//                   wantcenters    0 or 1 (may be missing: 1): with 0, C is
//                                  returned empty (0 by 0), sparing the host
//                                  its conversion of d by k values
//       start     d by k centers (k by d with options.pointsasrows), n
//                 clusters from 1 to k, or []
//       weights   n finite nonnegative weights, at least k of them above
//                 0, or []
//   [idx dist] = sparsekmeans_mex(X, C, cosine)
//   [idx dist] = sparsekmeans_mex(X, C, [cosine pointsasrows])
//       the nearest of the columns of C (d by k, finite) for every point;
//       with pointsasrows 1 X is n by d, one point per row, as above, and C
//       k by d, one center per row
//   [H leaf] = sparsekmeans_mex(X, depth, options, weights)
//       treebuild's tree of the given depth (0 to 30) of X as above (sparse
//       or full): H (d+1) by (2^depth-1), leaf n by 1 from 1; options a
//       struct with the fields start ('plus', 'sample' or 'partition'),
//       maxiter and seed as above (seed at most 2^32-1 with 'partition'),
//       and rows (may be missing: 0): 1 when X is n by d, one point per
//       row, which the gateway transposes on the call's threads when X is
//       sparse and reads in place when it is full; weights as above
//   [place value] = sparsekmeans_mex(A)
//       the first Inf or NaN of A (real double, sparse or full): place 0
//       when none, otherwise its column (sparse) or linear index (full)
//
// The gateway checks again what keeps the host safe from a wrong call
// (sparsekmeans:badCall): classes, shapes, sizes, each option's value before
// it is converted, and the finite values the kernel relies on. It reports
// what the run meets: sparsekmeans:emptyCluster, sparsekmeans:outOfMemory,
// sparsekmeans:interrupted, and for a tree treebuild:tooLarge,
// treebuild:outOfMemory and treebuild:interrupted.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "big_scratch.h"
#include "dense_transpose.h"
#include "gateway_kit.h"
#include "host_interrupt_query.h"
#include "kmeans_dense.h"
#include "kmeans_fit.h"
#include "mex.h"
#include "sparse_transpose.h"
#include "tree_build.h"

namespace {

enum { IN_DATA = 0, IN_K, IN_OPTIONS, IN_START, IN_WEIGHTS, IN_COUNT };
enum { IN_CENTERS = 1, IN_COSINE = 2 };
enum { OUT_IDX = 0, OUT_CENTERS, OUT_SUMD, OUT_D, OUT_INFO, OUT_COUNT };
enum { OUT_DIST = 1 };
enum { IN_DEPTH = 1, IN_TREE_OPTIONS = 2, IN_TREE_WEIGHTS = 3, IN_TREE_COUNT = 4 };
enum { OUT_HYPERPLANES = 0, OUT_LEAF = 1 };

// Sizes are compared with this limit as 64-bit numbers before they are narrowed to int32_t.
constexpr uint64_t int32_count_limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// The host call leaves by raising its error; the abort only lets the compiler accept [[noreturn]].
// Call this outside run_guarded, since a job must not raise host errors itself.
[[noreturn]] void bad_call(const char* what) {
    mexErrMsgIdAndTxt("sparsekmeans:badCall", "sparsekmeans_mex: %s.", what);
    std::abort();  // not reached
}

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
    if (first_nonfinite(data.pr, static_cast<int64_t>(jc[data.n])) >= 0)
        bad_call("X must hold finite values");
    return data;
}

bool is_full_double(const mxArray* a) { return gateway_kit::is_real_full_double(a); }

// The points of a fit or an assignment. Sparse ones are read as read_data
// takes them; with `rows` (n by d, one point per row) `given_rows` gets the
// matrix as given, and `sparse` only the points' d and n until
// points_as_columns makes the transpose inside the job. A full double
// matrix is read in place, its rows the points when `rows`. Returns whether
// the points are full (then in `dense`, else in `sparse`).
bool read_points(const mxArray* a, bool rows, sparse_columns& sparse, strided_points& dense,
                 sparse_columns& given_rows) {
    given_rows = sparse_columns{};
    if (!is_full_double(a)) {
        sparse = read_data(a);
        if (rows) {
            given_rows = sparse;
            sparse = sparse_columns{given_rows.n, given_rows.d, nullptr, nullptr, nullptr};
        }
        return false;
    }
    if (mxGetM(a) > int32_count_limit || mxGetN(a) > int32_count_limit)
        mexErrMsgIdAndTxt("sparsekmeans:tooLarge", "X must have fewer than 2^31 rows and columns.");
    const int32_t m = static_cast<int32_t>(mxGetM(a)), columns = static_cast<int32_t>(mxGetN(a));
    const double* values = mxGetPr(a);
    dense = rows ? points_in_rows(values, m, columns) : points_in_columns(values, m, columns);
    const size_t count = static_cast<size_t>(m) * static_cast<size_t>(columns);
    if (first_nonfinite(values, static_cast<int64_t>(count)) >= 0)
        bad_call("X must hold finite values");
    sparse = sparse_columns{dense.d, dense.n, nullptr, nullptr, nullptr};
    return true;
}

// The transpose of sparse points given as rows, made in the job.
struct transposed_points {
    big_scratch<uint64_t> jc, ir;
    big_scratch<double> pr;
};

// The points of `given_rows` (n by d, as read_points took them) as columns,
// into `copy` on the call's threads: the exact X.' of the host. Throws
// std::bad_alloc when the copy cannot be had.
sparse_columns points_as_columns(const sparse_columns& given_rows, transposed_points& copy) {
    const size_t stored = static_cast<size_t>(given_rows.jc[given_rows.n]);
    copy.jc = allocate_big_scratch<uint64_t>(static_cast<size_t>(given_rows.d) + 1);
    copy.ir = allocate_big_scratch<uint64_t>(stored);
    copy.pr = allocate_big_scratch<double>(stored);
    transpose_sparse(given_rows, copy.jc.get(), copy.ir.get(), copy.pr.get());
    return sparse_columns{given_rows.n, given_rows.d, copy.jc.get(), copy.ir.get(), copy.pr.get()};
}

// The k by d centers `given` (one per row) as the kernels take them, d by k,
// in scratch on the call's threads. Throws std::bad_alloc when the scratch
// cannot be had.
big_scratch<double> center_columns(const double* given, int32_t k, int32_t d) {
    big_scratch<double> columns =
        allocate_big_scratch<double>(static_cast<size_t>(k) * static_cast<size_t>(d));
    transpose_dense(given, k, d, columns.get());
    return columns;
}

// The field `name` of the options struct; a missing one is refused.
const mxArray* option(const mxArray* options, const char* name) {
    const mxArray* value = mxGetField(options, 0, name);
    if (value == nullptr) {
        char what[64];
        std::snprintf(what, sizeof what, "OPTIONS must have the field %s", name);
        bad_call(what);
    }
    return value;
}

// A numeric option: one real number.
double number_option(const mxArray* options, const char* name) {
    const mxArray* value = option(options, name);
    if (!gateway_kit::is_one_real_number(value)) {
        char what[64];
        std::snprintf(what, sizeof what, "OPTIONS.%s must be a number", name);
        bad_call(what);
    }
    return gateway_kit::value_of_one_number(value);
}

// A 0-or-1 option.
bool flag_option(const mxArray* options, const char* name) {
    const double v = number_option(options, name);
    if (!(v == 0.0 || v == 1.0)) {
        char what[64];
        std::snprintf(what, sizeof what, "OPTIONS.%s must be 0 or 1", name);
        bad_call(what);
    }
    return v == 1.0;
}

// A named option: the position of its text among `names` (count of them).
int name_option(const mxArray* options, const char* name, const char* const* names, int count) {
    const mxArray* value = option(options, name);
    char text[16];
    if (mxIsChar(value) && mxGetNumberOfElements(value) < sizeof text &&
        mxGetString(value, text, sizeof text) == 0)
        for (int i = 0; i < count; ++i)
            if (std::strcmp(text, names[i]) == 0) return i;
    char what[64];
    std::snprintf(what, sizeof what, "OPTIONS.%s is not one of its names", name);
    bad_call(what);
}

// The n weights in `w` (or none, []) as the fit and the tree take them.
// The weights, or nullptr for []; `positive` gets how many are above 0 (n
// for []).
const double* read_weights(const mxArray* w, int32_t n, int32_t* positive) {
    *positive = n;
    if (mxGetNumberOfElements(w) == 0) return nullptr;
    if (!is_full_double(w) || mxGetNumberOfElements(w) != static_cast<size_t>(n))
        bad_call("WEIGHTS must be n numbers");
    const double* weight = mxGetPr(w);
    *positive = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!(weight[i] >= 0.0 && weight[i] <= std::numeric_limits<double>::max()))
            bad_call("WEIGHTS must be finite and nonnegative");
        if (weight[i] > 0.0) ++*positive;
    }
    if (*positive == 0) bad_call("WEIGHTS must not all be 0");
    return weight;
}

void assign_call(int nlhs, mxArray* plhs[], const mxArray* prhs[]) {
    // ---- Check the arguments.
    if (nlhs > 2) bad_call("at most 2 outputs");
    const mxArray* flags = prhs[IN_COSINE];
    const size_t flag_count = mxGetNumberOfElements(flags);
    if (!is_full_double(flags) || flag_count < 1 || flag_count > 2)
        bad_call("COSINE must be 0 or 1, or [COSINE POINTSASROWS]");
    const bool cosine = mxGetPr(flags)[0] != 0.0;
    const bool rows = flag_count == 2 && mxGetPr(flags)[1] != 0.0;
    sparse_columns data, given_rows;
    strided_points dense{};
    const bool full = read_points(prhs[IN_DATA], rows, data, dense, given_rows);
    const mxArray* c_arg = prhs[IN_CENTERS];
    // With rows the centers are k by d, one per row.
    const size_t c_features = rows ? mxGetN(c_arg) : mxGetM(c_arg);
    const size_t c_count = rows ? mxGetM(c_arg) : mxGetN(c_arg);
    if (!is_full_double(c_arg) || c_features != static_cast<size_t>(data.d) || c_count < 1 ||
        c_count > int32_count_limit || c_count * static_cast<uint64_t>(data.d) > int32_count_limit)
        bad_call(rows ? "C must be a real full double k by d matrix, k >= 1"
                      : "C must be a real full double d by k matrix, k >= 1");
    const int32_t k = static_cast<int32_t>(c_count);
    const double* given = mxGetPr(c_arg);
    if (first_nonfinite(given, static_cast<int64_t>(k) * data.d) >= 0)
        bad_call("C must hold finite values");

    // ---- Do the job.
    mxArray* idx = mxCreateDoubleMatrix(data.n, 1, mxREAL);
    mxArray* dist = mxCreateDoubleMatrix(data.n, 1, mxREAL);
    gateway_kit::run_guarded(
        "sparsekmeans", "sparsekmeans:outOfMemory",
        gateway_kit::format_message("not enough memory to assign %d points to %d centers.", data.n,
                                    k),
        [&] {
            transposed_points copy;
            if (given_rows.jc != nullptr) data = points_as_columns(given_rows, copy);
            big_scratch<double> columns;
            const double* centers = given;
            if (rows) {
                columns = center_columns(given, k, data.d);
                centers = columns.get();
            }
            std::vector<int32_t> cluster(static_cast<size_t>(data.n));
            const kmeans_context context{gateway_kit::host_sink(), host_interrupt_poll()};
            if (full)
                kmeans_assign(dense, k, centers, cosine, context, cluster.data(), mxGetPr(dist));
            else
                kmeans_assign(data, k, centers, cosine, context, cluster.data(), mxGetPr(dist));
            double* out = mxGetPr(idx);
            for (int32_t i = 0; i < data.n; ++i)
                out[i] = static_cast<double>(cluster[static_cast<size_t>(i)] + 1);
        });

    // ---- Return the results.
    plhs[OUT_IDX] = idx;
    if (nlhs > 1) plhs[OUT_DIST] = dist;
}

// The checked arguments of a fit; `clusters` holds START's clusters from 0.
struct fit_arguments {
    sparse_columns data;          // for full points only their sizes
    sparse_columns given_rows{};  // sparse points as rows, to transpose in the job
    strided_points dense{};
    bool full = false;
    bool want_centers = true;  // C is returned, not left empty
    bool rows = false;         // START's centers and C are k by d
    kmeans_fit_options options;
    std::vector<int32_t> clusters;
};

void check_fit(int nlhs, const mxArray* prhs[], fit_arguments& a) {
    if (nlhs > OUT_COUNT) bad_call("at most 5 outputs");
    const mxArray* s = prhs[IN_OPTIONS];
    if (!mxIsStruct(s) || mxGetNumberOfElements(s) != 1) bad_call("OPTIONS must be one struct");
    const bool rows = mxGetField(s, 0, "pointsasrows") != nullptr && flag_option(s, "pointsasrows");
    a.full = read_points(prhs[IN_DATA], rows, a.data, a.dense, a.given_rows);
    a.rows = rows;
    const int32_t n = a.data.n, d = a.data.d;
    kmeans_fit_options& o = a.options;
    if (!gateway_kit::is_one_real_number(prhs[IN_K])) bad_call("K must be a number");
    const double k = gateway_kit::value_of_one_number(prhs[IN_K]);
    if (!(k >= 1.0 && k <= n && k == std::floor(k))) bad_call("K must be from 1 to n");
    o.k = static_cast<int32_t>(k);
    if (static_cast<uint64_t>(o.k) * static_cast<uint64_t>(d) > int32_count_limit)
        mexErrMsgIdAndTxt("sparsekmeans:tooLarge",
                          "the centers, rows of X (%d) times K (%d), must have fewer than 2^31 "
                          "elements.",
                          d, o.k);

    static const char* const starts[] = {"plus", "sample", "partition", "centers", "clusters"};
    static const kmeans_start_kind start_kinds[] = {
        kmeans_start_kind::plus, kmeans_start_kind::sample, kmeans_start_kind::partition,
        kmeans_start_kind::centers, kmeans_start_kind::clusters};
    o.start = start_kinds[name_option(s, "start", starts, 5)];
    const double replicates = number_option(s, "replicates");
    if (!(replicates >= 1 && replicates <= 1e6 && replicates == std::floor(replicates)))
        bad_call("OPTIONS.replicates must be a whole number from 1 to 1e6");
    o.replicates = static_cast<int32_t>(replicates);
    const double maxiter = number_option(s, "maxiter");
    if (!(maxiter >= 1 && maxiter == std::floor(maxiter)))
        bad_call("OPTIONS.maxiter must be a whole number from 1, or Inf");
    o.maxiter = maxiter >= 2147483647.0 ? std::numeric_limits<int32_t>::max()
                                        : static_cast<int32_t>(maxiter);
    const double seed = number_option(s, "seed");
    if (!(seed >= 0 && seed <= 9007199254740992.0 && seed == std::floor(seed)))
        bad_call("OPTIONS.seed must be a whole number from 0 to 2^53");
    o.seed = static_cast<uint64_t>(seed);
    static const char* const displays[] = {"off", "iter", "final"};
    static const kmeans_display display_kinds[] = {kmeans_display::off, kmeans_display::iter,
                                                   kmeans_display::final};
    o.display = display_kinds[name_option(s, "display", displays, 3)];
    static const char* const empties[] = {"singleton", "repair", "error", "drop"};
    static const kmeans_empty empty_kinds[] = {kmeans_empty::singleton, kmeans_empty::repair,
                                               kmeans_empty::error, kmeans_empty::drop};
    o.empty = empty_kinds[name_option(s, "emptyaction", empties, 4)];
    o.cosine = flag_option(s, "cosine");
    // D costs n*k distances: only for a fourth output.
    o.want_distances = flag_option(s, "wantdistances") && nlhs > OUT_D;
    o.want_undecided = mxGetField(s, 0, "wantundecided") != nullptr &&
                       flag_option(s, "wantundecided") && nlhs > OUT_INFO;
    a.want_centers =
        (mxGetField(s, 0, "wantcenters") == nullptr || flag_option(s, "wantcenters")) &&
        nlhs > OUT_CENTERS;

    const mxArray* start = prhs[IN_START];
    if (o.start == kmeans_start_kind::centers) {
        const size_t m = static_cast<size_t>(rows ? o.k : d),
                     columns = static_cast<size_t>(rows ? d : o.k);
        if (!is_full_double(start) || mxGetM(start) != m || mxGetN(start) != columns)
            bad_call(rows ? "START must be k by d centers" : "START must be d by k centers");
        o.start_centers = mxGetPr(start);
        if (first_nonfinite(o.start_centers, static_cast<int64_t>(d) * o.k) >= 0)
            bad_call("START must hold finite values");
    } else if (o.start == kmeans_start_kind::clusters) {
        if (!is_full_double(start) || mxGetNumberOfElements(start) != static_cast<size_t>(n))
            bad_call("START must be n clusters");
        const double* given = mxGetPr(start);
        for (int32_t i = 0; i < n; ++i) {
            const double c = given[i];
            if (!(c >= 1 && c <= o.k && c == std::floor(c))) bad_call("START clusters from 1 to k");
        }
    }
    int32_t positive = 0;
    o.weight = read_weights(prhs[IN_WEIGHTS], n, &positive);
    if (positive < o.k) bad_call("K must be at most the number of points of positive weight");
}

void fit_call(int nlhs, mxArray* plhs[], const mxArray* prhs[]) {
    // ---- Check the arguments.
    fit_arguments a;
    check_fit(nlhs, prhs, a);
    const int32_t n = a.data.n, d = a.data.d, k = a.options.k;

    // ---- Do the job. Every operator new of the call happens inside
    // run_guarded, so that a failing one becomes sparsekmeans:outOfMemory,
    // never an escaping std::bad_alloc.
    // C and D are created now, left unset by the host (Octave clears a
    // fresh matrix on the calling thread), and the fit writes every element
    // where the host gets it, first on its threads: C from the first pass,
    // D at the end. With 'drop' only their first `kept` columns are the
    // results (mxSetN cuts them to those); with 'error' a cluster that
    // empties ends the call, and they are destroyed.
    // With points as rows a C that is returned is k by d: the fit works in
    // d by k scratch, whose `kept` columns are turned into the first
    // kept*d elements of C on the call's threads (mxSetM cuts C to them).
    const bool centers_as_rows = a.rows && a.want_centers;
    mxArray* distances = nullptr;
    mxArray* centers = centers_as_rows ? mxCreateUninitNumericMatrix(k, d, mxDOUBLE_CLASS, mxREAL)
                                       : mxCreateUninitNumericMatrix(d, k, mxDOUBLE_CLASS, mxREAL);
    if (!centers_as_rows) a.options.centers_out = mxGetPr(centers);
    // Huge pages where the host's allocation has whole ones: fewer faults
    // for the fit's threads, a cheaper release for the host.
    advise_huge_pages(mxGetPr(centers),
                      static_cast<size_t>(d) * static_cast<size_t>(k) * sizeof(double));
    if (a.options.want_distances) {
        distances = mxCreateUninitNumericMatrix(n, k, mxDOUBLE_CLASS, mxREAL);
        a.options.distances_out = mxGetPr(distances);
    }
    kmeans_fit_result r;
    bool lost_cluster = false;
    kmeans_empty_cluster lost(0, 0);
    gateway_kit::message_text out_of_memory =
        gateway_kit::format_message("not enough memory to cluster %d points into %d clusters.", n,
                                    k);
    gateway_kit::run_guarded("sparsekmeans", "sparsekmeans:outOfMemory", out_of_memory, [&] {
        transposed_points copy;
        if (a.given_rows.jc != nullptr) a.data = points_as_columns(a.given_rows, copy);
        big_scratch<double> start_columns, center_scratch;
        if (a.rows && a.options.start == kmeans_start_kind::centers) {
            start_columns = center_columns(a.options.start_centers, k, d);
            a.options.start_centers = start_columns.get();
        }
        if (centers_as_rows) {
            center_scratch =
                allocate_big_scratch<double>(static_cast<size_t>(d) * static_cast<size_t>(k));
            a.options.centers_out = center_scratch.get();
        }
        if (a.options.start == kmeans_start_kind::clusters) {
            const double* given = mxGetPr(prhs[IN_START]);
            a.clusters.resize(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i)
                a.clusters[static_cast<size_t>(i)] = static_cast<int32_t>(given[i]) - 1;
            a.options.start_clusters = a.clusters.data();
        }
        const kmeans_context context{gateway_kit::host_sink(), host_interrupt_poll()};
        try {
            if (a.full)
                kmeans_fit(a.dense, a.options, context, r);
            else
                kmeans_fit(a.data, a.options, context, r);
            if (centers_as_rows) transpose_dense(center_scratch.get(), d, r.kept, mxGetPr(centers));
        } catch (const kmeans_empty_cluster& e) {
            lost_cluster = true;
            lost = e;
        } catch (const std::bad_alloc&) {
            // The fit itself is done once `kept` is set: then the distances
            // were what did not fit.
            if (r.kept > 0)
                out_of_memory = gateway_kit::format_message("not enough memory for the distances.");
            throw;
        }
    });
    if (lost_cluster) {
        mxDestroyArray(centers);
        if (distances != nullptr) mxDestroyArray(distances);
        mexErrMsgIdAndTxt("sparsekmeans:emptyCluster", "%s ('EmptyAction', 'error').", lost.what());
    }

    // ---- Return the results.
    const int32_t kept = r.kept;
    mxArray* idx = mxCreateDoubleMatrix(n, 1, mxREAL);
    double* out = mxGetPr(idx);
    for (int32_t i = 0; i < n; ++i)
        out[i] = static_cast<double>(r.assignment[static_cast<size_t>(i)] + 1);
    if (!a.want_centers) {
        // The host would turn all d*k values into its own array (Octave
        // copies them into a fresh one, page by page, on this thread).
        mxDestroyArray(centers);
        centers = mxCreateDoubleMatrix(0, 0, mxREAL);
    } else if (kept < k && centers_as_rows) {
        mxSetM(centers, static_cast<size_t>(kept));
    } else if (kept < k) {
        mxSetN(centers, static_cast<size_t>(kept));
    }
    mxArray* sumd = mxCreateDoubleMatrix(kept, 1, mxREAL);
    if (!r.sums.empty()) std::memcpy(mxGetPr(sumd), r.sums.data(), sizeof(double) * r.sums.size());
    plhs[OUT_IDX] = idx;
    if (nlhs > OUT_CENTERS) plhs[OUT_CENTERS] = centers;
    if (nlhs > OUT_SUMD) plhs[OUT_SUMD] = sumd;
    if (nlhs > OUT_D) {
        if (distances == nullptr)
            distances = mxCreateDoubleMatrix(n, 0, mxREAL);
        else if (kept < k)
            mxSetN(distances, static_cast<size_t>(kept));
        plhs[OUT_D] = distances;
    }
    if (nlhs > OUT_INFO) {
        const char* fields[] = {"iterations", "converged", "loss",     "replicate",
                                "totals",     "seed",      "distinct", "undecided"};
        mxArray* info = mxCreateStructMatrix(1, 1, 8, fields);
        mxSetField(info, 0, "iterations", mxCreateDoubleScalar(r.iterations));
        mxSetField(info, 0, "converged", mxCreateDoubleScalar(r.converged ? 1.0 : 0.0));
        mxArray* losses = mxCreateDoubleMatrix(r.losses.size(), 1, mxREAL);
        if (!r.losses.empty())
            std::memcpy(mxGetPr(losses), r.losses.data(), sizeof(double) * r.losses.size());
        mxSetField(info, 0, "loss", losses);
        mxSetField(info, 0, "replicate", mxCreateDoubleScalar(r.replicate + 1));
        mxArray* all = mxCreateDoubleMatrix(r.totals.size(), 1, mxREAL);
        if (!r.totals.empty())
            std::memcpy(mxGetPr(all), r.totals.data(), sizeof(double) * r.totals.size());
        mxSetField(info, 0, "totals", all);
        mxSetField(info, 0, "seed", mxCreateDoubleScalar(static_cast<double>(a.options.seed)));
        mxSetField(info, 0, "distinct", mxCreateDoubleScalar(r.distinct));
        mxSetField(info, 0, "undecided", mxCreateDoubleScalar(r.undecided));
        plhs[OUT_INFO] = info;
    }
}

void tree_call(int nlhs, mxArray* plhs[], const mxArray* prhs[]) {
    // ---- Check the arguments.
    if (nlhs > 2) bad_call("at most 2 outputs");
    const mxArray* s = prhs[IN_TREE_OPTIONS];
    if (!mxIsStruct(s) || mxGetNumberOfElements(s) != 1) bad_call("OPTIONS must be one struct");
    const bool rows = mxGetField(s, 0, "rows") != nullptr && flag_option(s, "rows");
    // A full X is read in place; a sparse one with rows is transposed, and
    // until then `data` holds the points' figures.
    sparse_columns data, given_rows;
    strided_points dense{};
    const bool full = read_points(prhs[IN_DATA], rows, data, dense, given_rows);
    tree_build_options o;
    if (!gateway_kit::is_one_real_number(prhs[IN_DEPTH])) bad_call("DEPTH must be a number");
    const double depth = gateway_kit::value_of_one_number(prhs[IN_DEPTH]);
    if (!(depth >= 0 && depth <= 30 && depth == std::floor(depth)))
        bad_call("DEPTH must be a whole number from 0 to 30");
    o.depth = static_cast<int32_t>(depth);
    if (2 * static_cast<uint64_t>(data.d) > int32_count_limit)
        mexErrMsgIdAndTxt("treebuild:tooLarge",
                          "the centers of a node, rows of X (%d) times 2, must have fewer than "
                          "2^31 elements.",
                          data.d);
    static const char* const starts[] = {"plus", "sample", "partition"};
    static const kmeans_start_kind start_kinds[] = {kmeans_start_kind::plus,
                                                    kmeans_start_kind::sample,
                                                    kmeans_start_kind::partition};
    o.start = start_kinds[name_option(s, "start", starts, 3)];
    const double maxiter = number_option(s, "maxiter");
    if (!(maxiter >= 1 && maxiter == std::floor(maxiter)))
        bad_call("OPTIONS.maxiter must be a whole number from 1, or Inf");
    o.maxiter = maxiter >= 2147483647.0 ? std::numeric_limits<int32_t>::max()
                                        : static_cast<int32_t>(maxiter);
    const double seed = number_option(s, "seed");
    const double most_seed =
        o.start == kmeans_start_kind::partition ? 4294967295.0 : 9007199254740992.0;
    if (!(seed >= 0 && seed <= most_seed && seed == std::floor(seed)))
        bad_call("OPTIONS.seed must be a whole number from 0 to 2^53 (2^32-1 for partition)");
    o.seed = static_cast<uint64_t>(seed);
    int32_t positive = 0;
    o.weight = read_weights(prhs[IN_TREE_WEIGHTS], data.n, &positive);

    // ---- Do the job.
    const size_t nodes = (size_t{1} << o.depth) - 1;
    mxArray* hyperplanes = mxCreateDoubleMatrix(static_cast<size_t>(data.d) + 1, nodes, mxREAL);
    mxArray* leaf = mxCreateDoubleMatrix(data.n, 1, mxREAL);
    gateway_kit::run_guarded(
        "treebuild", "treebuild:outOfMemory",
        gateway_kit::format_message("not enough memory to build a tree of %d points.", data.n),
        [&] {
            std::vector<int32_t> leaves(static_cast<size_t>(data.n));
            transposed_points copy;
            if (rows && !full) data = points_as_columns(given_rows, copy);
            const kmeans_context context{gateway_kit::host_sink(), host_interrupt_poll()};
            if (full)
                tree_build(dense, o, context, mxGetPr(hyperplanes), leaves.data());
            else
                tree_build(data, o, context, mxGetPr(hyperplanes), leaves.data());
            double* out = mxGetPr(leaf);
            for (int32_t i = 0; i < data.n; ++i)
                out[i] = static_cast<double>(leaves[static_cast<size_t>(i)] + 1);
        });

    // ---- Return the results.
    plhs[OUT_HYPERPLANES] = hyperplanes;
    if (nlhs > OUT_LEAF) plhs[OUT_LEAF] = leaf;
}

// [place value] = sparsekmeans_mex(A): the first value of A (real double,
// sparse or full) that is Inf or NaN, for the m-files' messages: place 0
// when there is none, otherwise its column (sparse) or its linear index
// (full), from 1, and value the value. On the call's threads, A read in
// place.
void finite_call(int nlhs, mxArray* plhs[], const mxArray* prhs[]) {
    if (nlhs > 2) bad_call("at most 2 outputs");
    const mxArray* a = prhs[0];
    const bool sparse = gateway_kit::is_real_sparse_double(a);
    if (!sparse && !is_full_double(a)) bad_call("A must be a real double matrix");
    const double* values = mxGetPr(a);
    const size_t n = mxGetN(a);
    const uint64_t count =
        sparse ? reinterpret_cast<const uint64_t*>(mxGetJc(a))[n] : mxGetNumberOfElements(a);
    int64_t t = -1;
    gateway_kit::run_guarded("sparsekmeans", "sparsekmeans:outOfMemory",
                             gateway_kit::format_message("not enough memory to check %llu values.",
                                                         static_cast<unsigned long long>(count)),
                             [&] { t = first_nonfinite(values, static_cast<int64_t>(count)); });
    double place = 0.0, value = 0.0;
    if (t >= 0) {
        value = values[t];
        if (sparse) {
            // The column whose entries hold position t.
            const uint64_t* jc = reinterpret_cast<const uint64_t*>(mxGetJc(a));
            size_t lo = 0, hi = n;
            while (hi - lo > 1) {
                const size_t mid = lo + (hi - lo) / 2;
                if (jc[mid] <= static_cast<uint64_t>(t))
                    lo = mid;
                else
                    hi = mid;
            }
            place = static_cast<double>(lo + 1);
        } else {
            place = static_cast<double>(t + 1);
        }
    }
    plhs[0] = mxCreateDoubleScalar(place);
    if (nlhs > 1) plhs[1] = mxCreateDoubleScalar(value);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    gateway_kit::warn_about_simd_environment();
    if (nrhs == 1) {
        finite_call(nlhs, plhs, prhs);
    } else if (nrhs == 3) {
        assign_call(nlhs, plhs, prhs);
    } else if (nrhs == IN_TREE_COUNT) {
        tree_call(nlhs, plhs, prhs);
    } else if (nrhs == IN_COUNT) {
        fit_call(nlhs, plhs, prhs);
    } else {
        bad_call("called with 1, 3, 4 or 5 arguments by sparseassign, treebuild and sparsekmeans");
    }
}
