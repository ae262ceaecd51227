// fastpredict._core: the kernels, called from Python.
//
// The Python half of the package (fastpredict/*.py) checks every argument
// and hands over arrays of exactly the kernels' types: sparse points as the
// compressed columns of kernels/types.h (a CSR matrix of n points is that
// layout: indptr = jc, indices = ir, data = pr), dense arrays C-contiguous.
// The functions here check the sizes again (a wrong call must not crash the
// interpreter), then run the kernel with the GIL released.
//
// What a kernel does on the calling thread, printing and asking whether to
// stop, comes back here: the print function takes the GIL and writes to
// sys.stdout, the stop poll takes the GIL and runs Python's signal handlers
// (PyErr_CheckSignals), so a Ctrl-C raises KeyboardInterrupt, and a SIGTERM
// handler's exception its own, from the kernel's next safe point. A Python
// error met in a callback stops the kernel and is raised once it has
// unwound. Threads the kernels start never touch Python.
//
// The kernels' thread count and the C library's generator (sparsecluster's
// draws) are process-wide, so every kernel call of this module runs under
// one lock, taken after the GIL is released: a call that asks for a thread
// count forces it for its own run only, and two Python threads never see
// each other's count or draws.
#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch.h"
#include "fastpredict_version.h"
#include "kernel_paths.h"
#include "kmeans.h"
#include "kmeans_dense.h"
#include "kmeans_distances.h"
#include "kmeans_fit.h"
#include "scoring_experiments.h"
#include "stop.h"
#include "threads.h"
#include "tree_build.h"
#include "treeroute_kernel.h"
#include "types.h"
#include "usage_texts.h"

namespace py = pybind11;

namespace {

constexpr uint64_t int32_limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

template <class T>
using in_array = py::array_t<T, py::array::c_style>;

// ---- One kernel call ------------------------------------------------------

// What the callbacks of one call share: the Python error that stopped it.
struct call_state {
    PyObject* error_type = nullptr;
    PyObject* error_value = nullptr;
    PyObject* error_traceback = nullptr;
    bool failed() const { return error_type != nullptr; }
    // Takes the pending Python error (the GIL held).
    void keep_error() {
        if (!failed()) PyErr_Fetch(&error_type, &error_value, &error_traceback);
    }
};

std::mutex kernel_lock;

// The kernels' print sink: writes the text to sys.stdout, the GIL taken. A
// failing write stops the call at its next poll.
int python_print(void* context, const char* text) {
    call_state* state = static_cast<call_state*>(context);
    if (state->failed()) return 0;
    py::gil_scoped_acquire gil;
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (out == nullptr || out == Py_None) return 0;
    PyObject* written = PyObject_CallMethod(out, "write", "s", text);
    if (written == nullptr) {
        state->keep_error();
        return -1;
    }
    Py_DECREF(written);
    return 0;
}

// The stop poll: an earlier failure, or an exception from a signal handler
// (KeyboardInterrupt for SIGINT).
bool python_stop_pending(void* context) {
    call_state* state = static_cast<call_state*>(context);
    if (state->failed()) return true;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
        state->keep_error();
        return true;
    }
    return false;
}

// Forces the thread count for one run (0: the configured count).
struct thread_count_scope {
    explicit thread_count_scope(int32_t count) : forced(count > 0) {
        if (forced) force_thread_count(count);
    }
    ~thread_count_scope() {
        if (forced) clear_forced_thread_count();
    }
    bool forced;
};

// Set on a thread while it runs a kernel call: a call made from inside one
// (by a signal handler or a sys.stdout the kernel prints to) would wait for
// the kernel lock its own thread holds, so it is refused instead.
thread_local bool in_kernel_call = false;

// Runs job(context) without the GIL, under the kernel lock, on `threads`
// threads (0: the configured count); the context prints to sys.stdout and
// polls Python's signal handlers. What stops the job comes back as a Python
// exception: the callbacks' error as it was raised, std::bad_alloc as
// MemoryError and kmeans_empty_cluster as EmptyClusterError (registered
// below).
template <class Job>
void run_kernel(int32_t threads, Job&& job) {
    if (in_kernel_call)
        throw std::runtime_error(
            "fastpredict was called from inside one of its own calls (a signal handler or "
            "sys.stdout.write while a kernel runs); call it after that call returns");
    in_kernel_call = true;
    struct leave_call {
        ~leave_call() { in_kernel_call = false; }
    } leave;
    call_state state;
    const kmeans_context context{print_sink{&python_print, &state},
                                 stop_poll{&python_stop_pending, &state}};
    bool interrupted = false;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(kernel_lock);
        thread_count_scope scope(threads);
        try {
            job(context);
        } catch (const kernel_interrupted&) {
            interrupted = true;
        } catch (...) {
            if (!state.failed()) throw;
            interrupted = true;  // the Python error that came first wins
        }
    }
    if (state.failed()) {
        PyErr_Restore(state.error_type, state.error_value, state.error_traceback);
        throw py::error_already_set();
    }
    if (interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

// ---- Arguments --------------------------------------------------------------

[[noreturn]] void bad_call(const std::string& what) {
    throw std::invalid_argument("fastpredict._core: " + what);
}

// The compressed columns of n points of d features, checked so that no
// kernel reads outside the arrays: jc starts at 0 and never decreases, every
// row is below d, fewer than 2^31 entries.
sparse_columns columns_of(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                          const in_array<double>& pr, int64_t d) {
    if (jc.ndim() != 1 || ir.ndim() != 1 || pr.ndim() != 1 || jc.size() < 1)
        bad_call("X: the points must be three one-dimensional arrays");
    const int64_t n = jc.size() - 1;
    if (d < 0 || static_cast<uint64_t>(d) > int32_limit || static_cast<uint64_t>(n) > int32_limit)
        bad_call("X must have fewer than 2^31 features and points");
    const uint64_t* starts = jc.data();
    const uint64_t* rows = ir.data();
    const uint64_t stored = starts[n];
    if (starts[0] != 0 || stored > static_cast<uint64_t>(ir.size()) ||
        stored > static_cast<uint64_t>(pr.size()) || stored > int32_limit)
        bad_call("X: its row starts (indptr) do not fit its entries");
    for (int64_t i = 0; i < n; ++i)
        if (starts[i] > starts[i + 1]) bad_call("X: its row starts (indptr) decrease");
    for (uint64_t t = 0; t < stored; ++t)
        if (rows[t] >= static_cast<uint64_t>(d))
            bad_call("X: a column index (indices) is not from 0 to n_features - 1");
    return sparse_columns{static_cast<int32_t>(d), static_cast<int32_t>(n), starts, rows,
                          pr.data()};
}

// A two-dimensional float64 array of n points (rows) of d features, read
// where it is through its strides, whatever its order.
strided_points dense_of(const py::array& x) {
    if (!x.dtype().is(py::dtype::of<double>()) || x.ndim() != 2)
        bad_call("X: the points must be a two-dimensional float64 array");
    const py::ssize_t n = x.shape(0), d = x.shape(1);
    if (static_cast<uint64_t>(n) > int32_limit || static_cast<uint64_t>(d) > int32_limit)
        bad_call("X must have fewer than 2^31 features and points");
    const py::ssize_t size = static_cast<py::ssize_t>(sizeof(double));
    if (x.strides(0) % size != 0 || x.strides(1) % size != 0)
        bad_call("X: its strides must be whole float64 elements");
    return strided_points{static_cast<const double*>(x.data()), static_cast<int32_t>(n),
                          static_cast<int32_t>(d), x.strides(1) / size, x.strides(0) / size};
}

// Whether every value of the points is finite.
bool all_finite(const sparse_columns& data) {
    const uint64_t stored = data.jc[data.n];
    for (uint64_t t = 0; t < stored; ++t)
        if (!std::isfinite(data.pr[t])) return false;
    return true;
}
bool all_finite(const strided_points& data) {
    for (int32_t i = 0; i < data.n; ++i)
        for (int32_t r = 0; r < data.d; ++r)
            if (!std::isfinite(data.at(i, r))) return false;
    return true;
}

// The points scaled by the inverse of their lengths (the square root of
// their sums of squares in storage order), as distances_call takes them for
// cosine: the values into `values`, the view returned reading them.
sparse_columns divided_by_lengths(const sparse_columns& data, std::vector<double>& values) {
    values.assign(data.pr, data.pr + data.jc[data.n]);
    for (int32_t i = 0; i < data.n; ++i) {
        const double length = std::sqrt(column_sum_of_squares(data, i));
        if (length > 0.0)
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) values[t] /= length;
    }
    sparse_columns scaled = data;
    scaled.pr = values.data();
    return scaled;
}
strided_points divided_by_lengths(const strided_points& data, std::vector<double>& values) {
    const size_t d = static_cast<size_t>(data.d);
    values.resize(d * static_cast<size_t>(data.n));
    for (int32_t i = 0; i < data.n; ++i) {
        double* x = values.data() + static_cast<size_t>(i) * d;
        for (int32_t r = 0; r < data.d; ++r) x[r] = data.at(i, r);
        const double length = std::sqrt(sum_of_squares(x, data.d));
        if (length > 0.0)
            for (int32_t r = 0; r < data.d; ++r) x[r] /= length;
    }
    return points_in_columns(values.data(), data.d, data.n);
}

template <class T>
py::array_t<T> new_array(std::vector<py::ssize_t> shape) {
    return py::array_t<T>(shape);
}

// A numpy array that takes over `values` (no copy): shape rows by columns,
// C order.
template <class T>
py::array_t<T> array_from(std::vector<T>&& values, py::ssize_t rows, py::ssize_t columns) {
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule base(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({rows, columns}, owned->data(), base);
}

template <class T>
py::array_t<T> array_from(std::vector<T>&& values) {
    const py::ssize_t size = static_cast<py::ssize_t>(values.size());
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule base(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({size}, owned->data(), base);
}

// Start centers must be finite. Fitted ones may hold NaN: the center of a
// cluster whose points all weigh 0 is 0/0, and a NaN center is one that no
// point's distance qualifies for (kmeans.h), never an infinity.
void check_centers(const in_array<double>& centers, int32_t d, int32_t k,
                   bool nan_allowed = false) {
    if (centers.ndim() != 2 || centers.shape(0) != k || centers.shape(1) != d)
        bad_call("the centers must be k by d");
    const double* c = centers.data();
    for (py::ssize_t t = 0; t < centers.size(); ++t)
        if (!(std::isfinite(c[t]) || (nan_allowed && std::isnan(c[t]))))
            bad_call("the centers must be finite");
}

const double* weights_of(const std::optional<in_array<double>>& weight, int32_t n) {
    if (!weight) return nullptr;
    if (weight->ndim() != 1 || weight->size() != n) bad_call("one weight per point");
    const double* w = weight->data();
    bool positive = false;
    for (int32_t i = 0; i < n; ++i) {
        if (!(w[i] >= 0.0 && w[i] <= std::numeric_limits<double>::max()))
            bad_call("the weights must be finite and nonnegative");
        positive = positive || w[i] > 0.0;
    }
    if (!positive) bad_call("the weights must not all be zero");
    return w;
}

// ---- sparsecluster ------------------------------------------------------------

py::tuple sparsecluster(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                        const in_array<double>& pr, int64_t d, int32_t k, int32_t maxiter,
                        const std::optional<in_array<double>>& weight, int32_t threads) {
    const sparse_columns data = columns_of(jc, ir, pr, d);
    if (k < 1 || k > data.n) bad_call("k must be from 1 to n");
    if (static_cast<uint64_t>(k) * static_cast<uint64_t>(data.d) > int32_limit)
        bad_call("k*d must be below 2^31");
    const double* weight_data = weights_of(weight, data.n);
    auto labels = new_array<int32_t>({data.n});
    auto centers = new_array<double>({k, data.d});
    int32_t* label_data = labels.mutable_data();
    double* center_data = centers.mutable_data();
    double loss = 0.0;
    run_kernel(threads, [&](const kmeans_context& context) {
        std::srand(0);
        loss = run_kmeans(data, k, maxiter, weight_data, label_data, center_data, c_rand_source(),
                          context.print, &context.stop);
    });
    return py::make_tuple(labels, centers, loss);
}

// ---- k-means fit, assignment and distances -------------------------------------

kmeans_start_kind start_kind_of(const std::string& name) {
    if (name == "plus") return kmeans_start_kind::plus;
    if (name == "sample") return kmeans_start_kind::sample;
    if (name == "partition") return kmeans_start_kind::partition;
    if (name == "centers") return kmeans_start_kind::centers;
    bad_call("unknown start " + name);
}

kmeans_empty empty_action_of(const std::string& name) {
    if (name == "singleton") return kmeans_empty::singleton;
    if (name == "repair") return kmeans_empty::repair;
    if (name == "error") return kmeans_empty::error;
    if (name == "drop") return kmeans_empty::drop;
    bad_call("unknown empty action " + name);
}

kmeans_display display_of(const std::string& name) {
    if (name == "off") return kmeans_display::off;
    if (name == "iter") return kmeans_display::iter;
    if (name == "final") return kmeans_display::final;
    bad_call("unknown display " + name);
}

// The fit on either kind of points.
template <class Points>
py::dict fit_call(const Points& data, int32_t k, const std::string& start,
                  const std::optional<in_array<double>>& start_centers, int32_t replicates,
                  int32_t maxiter, double shift_tolerance, uint64_t seed,
                  const std::optional<in_array<double>>& weight, const std::string& empty,
                  bool cosine, bool want_distances, const std::string& display, int32_t threads) {
    kmeans_fit_options options;
    if (k < 1 || k > data.n) bad_call("k must be from 1 to n");
    if (static_cast<uint64_t>(k) * static_cast<uint64_t>(data.d) > int32_limit)
        bad_call("k*d must be below 2^31");
    options.k = k;
    options.start = start_kind_of(start);
    if (options.start == kmeans_start_kind::centers) {
        if (!start_centers) bad_call("the start needs centers");
        check_centers(*start_centers, data.d, k);
        options.start_centers = start_centers->data();
        if (replicates != 1) bad_call("given centers make one replicate");
    }
    if (options.start == kmeans_start_kind::partition && seed > 0xffffffffULL)
        bad_call("the seed of a partition start must be below 2^32");
    if (replicates < 1) bad_call("replicates must be at least 1");
    if (maxiter < 1) bad_call("maxiter must be at least 1");
    if (!(shift_tolerance >= 0.0)) bad_call("the shift tolerance must be nonnegative");
    if (!all_finite(data)) bad_call("the points must be finite");
    options.replicates = replicates;
    options.maxiter = maxiter;
    options.shift_tolerance = shift_tolerance;
    options.seed = seed;
    options.weight = weights_of(weight, data.n);
    if (options.weight != nullptr) {
        int32_t positive = 0;
        for (int32_t i = 0; i < data.n; ++i) positive += options.weight[i] > 0.0 ? 1 : 0;
        if (positive < k) bad_call("k must be at most the number of points of positive weight");
    }
    options.empty = empty_action_of(empty);
    options.cosine = cosine;
    options.want_distances = want_distances;
    options.display = display_of(display);

    kmeans_fit_result r;
    run_kernel(threads,
               [&](const kmeans_context& context) { kmeans_fit(data, options, context, r); });

    py::dict out;
    const py::ssize_t kept = r.kept;
    out["kept"] = r.kept;
    out["labels"] = array_from(std::move(r.assignment));
    out["centers"] = array_from(std::move(r.centers), kept, data.d);
    out["sums"] = array_from(std::move(r.sums));
    // n*kept with the point fastest: kept rows of n, given as n by kept.
    if (want_distances)
        out["distances"] = array_from(std::move(r.distances), kept, data.n).attr("T");
    out["losses"] = array_from(std::move(r.losses));
    out["totals"] = array_from(std::move(r.totals));
    out["iterations"] = r.iterations;
    out["converged"] = r.converged;
    out["replicate"] = r.replicate;
    return out;
}

py::dict kmeans_fit_call(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                         const in_array<double>& pr, int64_t d, int32_t k, const std::string& start,
                         const std::optional<in_array<double>>& start_centers, int32_t replicates,
                         int32_t maxiter, double shift_tolerance, uint64_t seed,
                         const std::optional<in_array<double>>& weight, const std::string& empty,
                         bool cosine, bool want_distances, const std::string& display,
                         int32_t threads) {
    return fit_call(columns_of(jc, ir, pr, d), k, start, start_centers, replicates, maxiter,
                    shift_tolerance, seed, weight, empty, cosine, want_distances, display, threads);
}

py::dict kmeans_fit_dense_call(const py::array& x, int32_t k, const std::string& start,
                               const std::optional<in_array<double>>& start_centers,
                               int32_t replicates, int32_t maxiter, double shift_tolerance,
                               uint64_t seed, const std::optional<in_array<double>>& weight,
                               const std::string& empty, bool cosine, bool want_distances,
                               const std::string& display, int32_t threads) {
    return fit_call(dense_of(x), k, start, start_centers, replicates, maxiter, shift_tolerance,
                    seed, weight, empty, cosine, want_distances, display, threads);
}

// The assignment on either kind of points.
template <class Points>
py::tuple assign_call(const Points& data, const in_array<double>& centers, bool cosine,
                      int32_t threads) {
    if (centers.ndim() != 2 || centers.shape(0) < 1) bad_call("at least one center");
    if (static_cast<uint64_t>(centers.shape(0)) * static_cast<uint64_t>(data.d) > int32_limit)
        bad_call("k*d must be below 2^31");
    const int32_t k = static_cast<int32_t>(centers.shape(0));
    check_centers(centers, data.d, k, true);
    auto labels = new_array<int32_t>({data.n});
    auto distances = new_array<double>({data.n});
    int32_t* label_data = labels.mutable_data();
    double* distance_data = distances.mutable_data();
    const double* c = centers.data();
    run_kernel(threads, [&](const kmeans_context& context) {
        kmeans_assign(data, k, c, cosine, context, label_data, distance_data);
    });
    return py::make_tuple(labels, distances);
}

py::tuple kmeans_assign_call(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                             const in_array<double>& pr, int64_t d, const in_array<double>& centers,
                             bool cosine, int32_t threads) {
    return assign_call(columns_of(jc, ir, pr, d), centers, cosine, threads);
}

py::tuple kmeans_assign_dense_call(const py::array& x, const in_array<double>& centers, bool cosine,
                                   int32_t threads) {
    return assign_call(dense_of(x), centers, cosine, threads);
}

// Every point's squared distance to every center (n by k), the distance of
// kmeans_fit's distances (all_distances). With `cosine` the points are taken
// at unit length first, each divided by the square root of its sum of
// squares in storage order, as the fit scales them; the centers are taken as
// they are (a cosine fit's centers have unit length already), so a fit's
// centers give the fit's own distances.
template <class Points>
py::array distances_of(Points data, const in_array<double>& centers, bool cosine, int32_t threads) {
    if (centers.ndim() != 2 || centers.shape(0) < 1) bad_call("at least one center");
    if (static_cast<uint64_t>(centers.shape(0)) * static_cast<uint64_t>(data.d) > int32_limit)
        bad_call("k*d must be below 2^31");
    const int32_t k = static_cast<int32_t>(centers.shape(0));
    check_centers(centers, data.d, k, true);
    std::vector<double> out(static_cast<size_t>(data.n) * static_cast<size_t>(k));
    const double* c = centers.data();
    run_kernel(threads, [&](const kmeans_context& context) {
        std::vector<double> values;
        if (cosine) data = divided_by_lengths(data, values);
        all_distances(data, k, c, out.data(), &context.stop);
    });
    return array_from(std::move(out), k, data.n).attr("T");
}

py::array distances_call(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                         const in_array<double>& pr, int64_t d, const in_array<double>& centers,
                         bool cosine, int32_t threads) {
    return distances_of(columns_of(jc, ir, pr, d), centers, cosine, threads);
}

py::array distances_dense_call(const py::array& x, const in_array<double>& centers, bool cosine,
                               int32_t threads) {
    return distances_of(dense_of(x), centers, cosine, threads);
}

// ---- treebuild -----------------------------------------------------------------

// The hyperplane tree of tree_build, one node per row as treeroute takes it
// here ((2^depth - 1) by (d + 1): the memory of the module's (d + 1) by
// (2^depth - 1) matrix), and every point's leaf from 0.
py::tuple treebuild_call(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                         const in_array<double>& pr, int64_t d, int32_t depth,
                         const std::string& start, int32_t maxiter, uint64_t seed,
                         const std::optional<in_array<double>>& weight, int32_t threads) {
    const sparse_columns data = columns_of(jc, ir, pr, d);
    if (depth < 0 || depth > max_tree_depth) bad_call("depth must be from 0 to 30");
    const uint64_t nodes = (uint64_t{1} << depth) - 1;
    if ((static_cast<uint64_t>(data.d) + 1) * nodes > int32_limit ||
        2 * static_cast<uint64_t>(data.d) > int32_limit)
        bad_call("the tree must have fewer than 2^31 elements");
    tree_build_options options;
    options.depth = depth;
    options.start = start_kind_of(start);
    if (options.start == kmeans_start_kind::centers) bad_call("a tree starts every node anew");
    if (options.start == kmeans_start_kind::partition && seed > 0xffffffffULL)
        bad_call("the seed of a partition start must be below 2^32");
    if (maxiter < 1) bad_call("maxiter must be at least 1");
    const uint64_t stored = data.jc[data.n];
    for (uint64_t t = 0; t < stored; ++t)
        if (!std::isfinite(data.pr[t])) bad_call("the points must be finite");
    options.maxiter = maxiter;
    options.seed = seed;
    options.weight = weights_of(weight, data.n);
    auto hyperplanes = new_array<double>({static_cast<py::ssize_t>(nodes), data.d + 1});
    auto leaves = new_array<int32_t>({data.n});
    double* h = hyperplanes.mutable_data();
    int32_t* leaf = leaves.mutable_data();
    run_kernel(threads,
               [&](const kmeans_context& context) { tree_build(data, options, context, h, leaf); });
    return py::make_tuple(hyperplanes, leaves);
}

// ---- treeroute ----------------------------------------------------------------

py::tuple treeroute(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                    const in_array<double>& pr, int64_t d, int32_t depth,
                    const in_array<double>& hyperplanes, int32_t threads) {
    const sparse_columns data = columns_of(jc, ir, pr, d);
    if (depth < 0 || depth > max_tree_depth) bad_call("depth must be from 0 to 30");
    const uint64_t nodes = (uint64_t{1} << depth) - 1;
    if ((static_cast<uint64_t>(data.d) + 1) * nodes > int32_limit ||
        static_cast<uint64_t>(depth) * static_cast<uint64_t>(data.n) > int32_limit)
        bad_call("the tree or the levels must have fewer than 2^31 elements");
    if (hyperplanes.ndim() != 2 || static_cast<uint64_t>(hyperplanes.shape(0)) != nodes ||
        hyperplanes.shape(1) != data.d + 1)
        bad_call("hyperplanes must be 2^depth - 1 by d + 1");
    auto leaf = new_array<int32_t>({data.n});
    auto levels = new_array<double>({data.n, depth});
    int32_t* leaf_data = leaf.mutable_data();
    double* level_data = levels.mutable_data();
    const double* h = hyperplanes.data();
    run_kernel(threads, [&](const kmeans_context& context) {
        route_points_down_tree(data, depth, h, leaf_data, level_data, &context.stop);
    });
    return py::make_tuple(leaf, levels);
}

// ---- prediction ---------------------------------------------------------------

// Each experiment's line, and its time kept as it is printed.
struct experiment_record {
    const print_sink* print;
    std::vector<double>* times;
};

void print_experiment(void* context, int32_t experiment, double ms) {
    experiment_record* record = static_cast<experiment_record*>(context);
    sink_printf(*record->print, "Prediction Time: %f mili seconds, exp: %d\n", ms, experiment);
    if (experiment >= 0 && static_cast<size_t>(experiment) < record->times->size())
        (*record->times)[static_cast<size_t>(experiment)] = ms;
}

py::tuple prediction(const in_array<double>& x, const in_array<double>& w, int32_t count) {
    if (x.ndim() != 2) bad_call("X must be two-dimensional");
    const uint64_t n = static_cast<uint64_t>(x.shape(0));
    const uint64_t d = static_cast<uint64_t>(x.shape(1));
    if (n > int32_limit || d > int32_limit || (n != 0 && d > (uint64_t{1} << 31) / n))
        bad_call("X must have at most 2^31 - 1 points and 2^31 elements");
    if (static_cast<uint64_t>(w.size()) < d) bad_call("w must hold one weight per feature");
    const dense_points points{x.data(), static_cast<int32_t>(n), static_cast<int32_t>(d)};
    const double* weights = w.data();
    auto scores = new_array<double>({static_cast<py::ssize_t>(n)});
    double* score_data = scores.mutable_data();
    for (uint64_t i = 0; i < n; ++i) score_data[i] = 0.0;
    std::vector<double> times(count > 0 ? static_cast<size_t>(count) : 0, 0.0);
    timing_stats stats{};
    run_kernel(0, [&](const kmeans_context& context) {
        experiment_record record{&context.print, &times};
        stats = run_scoring_experiments(points, weights, count, score_data,
                                        experiment_sink{&print_experiment, &record}, &context.stop);
    });
    const mean_and_std_dev m = compute_mean_and_std_dev(stats);
    // The closing line as C's printf writes it (-nan for 0/0 on x86-64).
    char closing[160];
    std::snprintf(closing, sizeof closing,
                  "Mean Prediction Time is: %f mili seconds and std dev is: %f\n", m.mean,
                  m.std_dev);
    return py::make_tuple(m.mean, m.std_dev, array_from(std::move(times)), scores,
                          std::string(closing));
}

// ---- What runs here -------------------------------------------------------------

py::dict info() {
    kernel_path_use uses[kernel_count];
    report_kernel_paths(uses);
    py::dict kernels;
    for (const kernel_path_use& use : uses) kernels[use.kernel] = use.path;
    py::dict result;
    result["version"] = FASTPREDICT_VERSION;
    result["simd_detected"] = simd_level_name(detected_simd_level());
    result["simd_active"] = simd_level_name(active_simd_level());
    result["kernels"] = kernels;
    result["threads"] = active_thread_count();
    return result;
}

std::vector<std::string> environment_problems() {
    std::vector<std::string> problems;
    if (const char* p = simd_environment_problem()) problems.emplace_back(p);
    if (const char* p = threads_environment_problem()) problems.emplace_back(p);
    return problems;
}

// For the tests: every level the processor runs, and a way to run at one.
std::vector<std::string> simd_levels() {
    std::vector<std::string> levels;
    for (int l = 0; l <= static_cast<int>(detected_simd_level()); ++l)
        levels.emplace_back(simd_level_name(static_cast<simd_level>(l)));
    return levels;
}

bool force_simd(const std::optional<std::string>& name) {
    std::lock_guard<std::mutex> lock(kernel_lock);
    if (!name) {
        clear_forced_simd_level();
        return true;
    }
    simd_level level;
    return parse_simd_level(name->c_str(), &level) && force_simd_level(level);
}

// The usage texts of sparsecluster and treeroute, which their Python
// functions raise where the modules print them.
std::string usage_of(const std::string& name) {
    if (name == "sparsecluster") return usage_text::sparsecluster;
    if (name == "treeroute") return usage_text::treeroute;
    bad_call("no usage text for " + name);
}

}  // namespace

// The chunk functions of fastpredict.dask (fastpredict_chunks.cpp).
void add_chunk_functions(py::module_& m);

PYBIND11_MODULE(_core, m) {
    m.doc() = "The fastpredict kernels; use the functions of the fastpredict package.";
    m.attr("__version__") = FASTPREDICT_VERSION;
    py::register_exception<kmeans_empty_cluster>(m, "EmptyClusterError", PyExc_RuntimeError);
    m.def("sparsecluster", &sparsecluster, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("k"), py::arg("maxiter"),
          py::arg("weight").noconvert(), py::arg("threads"));
    m.def("treeroute", &treeroute, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("depth"),
          py::arg("hyperplanes").noconvert(), py::arg("threads"));
    m.def("kmeans_fit", &kmeans_fit_call, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("k"), py::arg("start"),
          py::arg("start_centers").noconvert(), py::arg("replicates"), py::arg("maxiter"),
          py::arg("shift_tolerance"), py::arg("seed"), py::arg("weight").noconvert(),
          py::arg("empty"), py::arg("cosine"), py::arg("want_distances"), py::arg("display"),
          py::arg("threads"));
    m.def("kmeans_fit_dense", &kmeans_fit_dense_call, py::arg("x"), py::arg("k"), py::arg("start"),
          py::arg("start_centers").noconvert(), py::arg("replicates"), py::arg("maxiter"),
          py::arg("shift_tolerance"), py::arg("seed"), py::arg("weight").noconvert(),
          py::arg("empty"), py::arg("cosine"), py::arg("want_distances"), py::arg("display"),
          py::arg("threads"));
    m.def("kmeans_assign_dense", &kmeans_assign_dense_call, py::arg("x"),
          py::arg("centers").noconvert(), py::arg("cosine"), py::arg("threads"));
    m.def("distances_dense", &distances_dense_call, py::arg("x"), py::arg("centers").noconvert(),
          py::arg("cosine"), py::arg("threads"));
    m.def("kmeans_assign", &kmeans_assign_call, py::arg("jc").noconvert(),
          py::arg("ir").noconvert(), py::arg("pr").noconvert(), py::arg("d"),
          py::arg("centers").noconvert(), py::arg("cosine"), py::arg("threads"));
    m.def("distances", &distances_call, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("centers").noconvert(),
          py::arg("cosine"), py::arg("threads"));
    m.def("treebuild", &treebuild_call, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("depth"), py::arg("start"),
          py::arg("maxiter"), py::arg("seed"), py::arg("weight"), py::arg("threads"));
    m.def("prediction", &prediction, py::arg("x").noconvert(), py::arg("w").noconvert(),
          py::arg("count"));
    m.def("info", &info);
    m.def("usage_text", &usage_of, py::arg("name"));
    m.def("environment_problems", &environment_problems);
    m.def("simd_levels", &simd_levels);
    m.def("force_simd", &force_simd, py::arg("name"));
    m.def("configured_threads", &configured_thread_count);
    add_chunk_functions(m);
}
