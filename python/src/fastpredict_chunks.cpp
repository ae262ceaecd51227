// fastpredict._core's chunk functions: the k-means kernels one chunk of rows
// at a time, for fastpredict.dask. Each runs its kernel with the GIL
// released and without the module's kernel lock, so that the threads of a
// Dask worker run their chunks side by side. Each call takes its own thread
// count (`threads`; 0: FASTPREDICT_THREADS, else the CPUs of the affinity
// mask) for its calling thread alone (thread_share_scope), so it neither
// sets nor sees the process-wide count that the other calls of the module
// force. Nothing here prints or polls: the calls are short, and they run on
// worker threads, never on the thread that receives Ctrl-C.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kmeans.h"
#include "kmeans_chunk.h"
#include "kmeans_distances.h"
#include "kmeans_fit.h"
#include "kmeans_seeding.h"
#include "threads.h"
#include "types.h"

namespace py = pybind11;

namespace {

template <class T>
using in_array = py::array_t<T, py::array::c_style>;

[[noreturn]] void bad_chunk_call(const std::string& what) {
    throw std::invalid_argument("fastpredict._core: " + what);
}

// The chunk's compressed columns, checked so that no kernel reads outside
// the arrays.
sparse_columns chunk_columns(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                             const in_array<double>& pr, int64_t d) {
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (jc.ndim() != 1 || ir.ndim() != 1 || pr.ndim() != 1 || jc.size() < 1)
        bad_chunk_call("the points must be three one-dimensional arrays");
    const int64_t n = jc.size() - 1;
    if (d < 0 || static_cast<uint64_t>(d) > limit || static_cast<uint64_t>(n) > limit)
        bad_chunk_call("the points must have fewer than 2^31 features and points");
    const uint64_t* starts = jc.data();
    const uint64_t stored = starts[n];
    if (starts[0] != 0 || stored > static_cast<uint64_t>(ir.size()) ||
        stored > static_cast<uint64_t>(pr.size()) || stored > limit)
        bad_chunk_call("the column starts do not fit the entries");
    for (int64_t i = 0; i < n; ++i)
        if (starts[i] > starts[i + 1]) bad_chunk_call("the column starts decrease");
    for (uint64_t t = 0; t < stored; ++t)
        if (ir.data()[t] >= static_cast<uint64_t>(d)) bad_chunk_call("a row index is out of range");
    return sparse_columns{static_cast<int32_t>(d), static_cast<int32_t>(n), starts, ir.data(),
                          pr.data()};
}

int32_t center_count(const in_array<double>& centers, const sparse_columns& data) {
    if (centers.ndim() != 2 || centers.shape(1) != data.d || centers.shape(0) < 1 ||
        static_cast<uint64_t>(centers.shape(0)) * static_cast<uint64_t>(data.d) >
            static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        bad_chunk_call("the centers must be k by d, k*d below 2^31");
    return static_cast<int32_t>(centers.shape(0));
}

const double* chunk_weights(const std::optional<in_array<double>>& weight, int32_t n) {
    if (!weight) return nullptr;
    if (weight->ndim() != 1 || weight->size() != n) bad_chunk_call("one weight per point");
    return weight->data();
}

void check_labels(const in_array<int32_t>& labels, int32_t n, int32_t k, bool none_allowed) {
    if (labels.ndim() != 1 || labels.size() != n) bad_chunk_call("one cluster per point");
    for (int32_t i = 0; i < n; ++i)
        if (labels.data()[i] >= k || labels.data()[i] < (none_allowed ? -1 : 0))
            bad_chunk_call("a cluster is out of range");
}

// The thread count of one call, on the calling thread only.
struct call_threads {
    explicit call_threads(int32_t threads)
        : scope(threads > 0 ? threads : configured_thread_count()) {}
    thread_share_scope scope;
};

int32_t checked_threads(int64_t threads) {
    if (threads < 0 || threads > max_thread_count)
        bad_chunk_call("threads must be from 0 to " + std::to_string(max_thread_count));
    return static_cast<int32_t>(threads);
}

// The centers of one iteration laid out once for the passes of every chunk
// (kmeans_pass_centers), holding the array they were made from.
struct pass_centers {
    py::array_t<double, py::array::c_style> array;
    std::unique_ptr<kmeans_pass_centers> laid_out;
};

std::shared_ptr<pass_centers> make_pass_centers(const in_array<double>& centers, int64_t threads) {
    if (centers.ndim() != 2 || centers.shape(0) < 1 ||
        static_cast<uint64_t>(centers.shape(0)) * static_cast<uint64_t>(centers.shape(1)) >
            static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        bad_chunk_call("the centers must be k by d, k*d below 2^31");
    const int32_t count = checked_threads(threads);
    auto out = std::make_shared<pass_centers>();
    out->array = centers;
    const int32_t k = static_cast<int32_t>(centers.shape(0)),
                  d = static_cast<int32_t>(centers.shape(1));
    {
        py::gil_scoped_release release;
        call_threads scope(count);
        out->laid_out.reset(new kmeans_pass_centers(d, k, out->array.data()));
    }
    return out;
}

const kmeans_pass_centers& laid_out_for(const pass_centers& centers, const sparse_columns& data) {
    if (centers.laid_out->d() != data.d) bad_chunk_call("the centers must have the points' d");
    return *centers.laid_out;
}

// A vector's elements as a NumPy array that owns them (no copy).
template <class T>
py::array_t<T> owning_array(std::vector<T>&& values) {
    auto* held = new std::vector<T>(std::move(values));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

py::tuple sparse_sums_of(kmeans_sparse_sums&& sums) {
    return py::make_tuple(owning_array(std::move(sums.values)),
                          owning_array(std::move(sums.features)),
                          owning_array(std::move(sums.starts)));
}

// The pass of one iteration over the chunk; see kmeans_chunk_pass. The sums
// come as (data, indices, indptr) of a k by d CSR matrix.
py::tuple chunk_pass(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                     const in_array<double>& pr, int64_t d, const pass_centers& centers,
                     const std::optional<in_array<double>>& weight,
                     const in_array<int32_t>& previous, int64_t threads) {
    const sparse_columns data = chunk_columns(jc, ir, pr, d);
    const kmeans_pass_centers& laid_out = laid_out_for(centers, data);
    const int32_t k = laid_out.k();
    const int32_t count = checked_threads(threads);
    const double* w = chunk_weights(weight, data.n);
    check_labels(previous, data.n, k, true);
    py::array_t<int32_t> labels(data.n), best(data.n);
    py::array_t<double> distance(data.n), weight_sums(k);
    py::array_t<int64_t> counts(k);
    std::copy(previous.data(), previous.data() + data.n, labels.mutable_data());
    double change = 0.0, loss = 0.0;
    kmeans_sparse_sums sums;
    {
        py::gil_scoped_release release;
        call_threads scope(count);
        loss = kmeans_chunk_pass(data, laid_out, w, labels.mutable_data(), best.mutable_data(),
                                 distance.mutable_data(), &change, counts.mutable_data(), sums,
                                 weight_sums.mutable_data(), nullptr);
    }
    return py::make_tuple(labels, best, distance, change, loss, counts,
                          sparse_sums_of(std::move(sums)), weight_sums);
}

// The nearest of the laid-out centers and its distance for every point (-1
// and +inf where none qualifies); see kmeans_chunk_nearest.
py::tuple chunk_nearest(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                        const in_array<double>& pr, int64_t d, const pass_centers& centers,
                        int64_t threads) {
    const sparse_columns data = chunk_columns(jc, ir, pr, d);
    const kmeans_pass_centers& laid_out = laid_out_for(centers, data);
    const int32_t count = checked_threads(threads);
    py::array_t<int32_t> labels(data.n);
    py::array_t<double> distance(data.n);
    {
        py::gil_scoped_release release;
        call_threads scope(count);
        kmeans_chunk_nearest(data, laid_out, labels.mutable_data(), distance.mutable_data(),
                             nullptr, nullptr);
    }
    return py::make_tuple(labels, distance);
}

// The update's sums over the chunk for the given clusters, sparse as
// chunk_pass gives them, and the weight sums.
py::tuple chunk_sums(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                     const in_array<double>& pr, int64_t d, int32_t k,
                     const std::optional<in_array<double>>& weight, const in_array<int32_t>& labels,
                     int64_t threads) {
    const sparse_columns data = chunk_columns(jc, ir, pr, d);
    if (k < 1 || static_cast<uint64_t>(k) * static_cast<uint64_t>(data.d) >
                     static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        bad_chunk_call("k must be at least 1, k*d below 2^31");
    const int32_t count = checked_threads(threads);
    const double* w = chunk_weights(weight, data.n);
    check_labels(labels, data.n, k, false);
    py::array_t<double> weight_sums(k);
    kmeans_sparse_sums sums;
    {
        py::gil_scoped_release release;
        call_threads scope(count);
        kmeans_chunk_sums(data, k, w, labels.data(), sums, weight_sums.mutable_data());
    }
    return py::make_tuple(sparse_sums_of(std::move(sums)), weight_sums);
}

// The update's centers from the added sums (k by d) and weight sums (k).
py::array_t<double> centers_of_sums(const in_array<double>& sums,
                                    const in_array<double>& weight_sums, bool unit) {
    if (sums.ndim() != 2 || weight_sums.ndim() != 1 || weight_sums.size() != sums.shape(0) ||
        sums.shape(0) < 1)
        bad_chunk_call("the sums must be k by d and the weight sums k");
    const int32_t k = static_cast<int32_t>(sums.shape(0)), d = static_cast<int32_t>(sums.shape(1));
    py::array_t<double> centers({sums.shape(0), sums.shape(1)});
    {
        py::gil_scoped_release release;
        kmeans_chunk_centers(d, k, sums.data(), weight_sums.data(), unit, centers.mutable_data());
    }
    return centers;
}

double shift_of(const in_array<double>& centers, const in_array<double>& before) {
    if (centers.ndim() != 2 || before.ndim() != 2 || centers.shape(0) != before.shape(0) ||
        centers.shape(1) != before.shape(1))
        bad_chunk_call("the two sets of centers must have one shape");
    return center_shift(static_cast<int32_t>(centers.shape(1)),
                        static_cast<int32_t>(centers.shape(0)), centers.data(), before.data());
}

// The chunk's weighted sums of distances per cluster to the final centers
// (cluster_sums), the points taken in order.
py::array_t<double> chunk_cluster_sums(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                                       const in_array<double>& pr, int64_t d,
                                       const in_array<double>& centers,
                                       const std::optional<in_array<double>>& weight,
                                       const in_array<int32_t>& labels, int64_t threads) {
    const sparse_columns data = chunk_columns(jc, ir, pr, d);
    const int32_t k = center_count(centers, data);
    const int32_t count = checked_threads(threads);
    const double* w = chunk_weights(weight, data.n);
    check_labels(labels, data.n, k, false);
    py::array_t<double> sums(k);
    {
        py::gil_scoped_release release;
        call_threads scope(count);
        std::vector<double> terms(static_cast<size_t>(data.n));
        cluster_sums(data, k, w, labels.data(), centers.data(), sums.mutable_data(), terms.data());
    }
    return sums;
}

// The centers of a fitted model for a block's assignment or distances: k
// by the points' d, finite or NaN (a cluster left without points).
int32_t fitted_centers(const in_array<double>& centers, const sparse_columns& data) {
    const int32_t k = center_count(centers, data);
    const double* c = centers.data();
    for (py::ssize_t t = 0; t < centers.size(); ++t)
        if (std::isinf(c[t])) bad_chunk_call("the centers must be finite");
    return k;
}

// The nearest center and its distance for every point of a block, as
// fastpredict's kmeans_assign gives them (kmeans_assign), without the
// module's kernel lock, on `threads` threads for this call alone.
py::tuple block_assign(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                       const in_array<double>& pr, int64_t d, const in_array<double>& centers,
                       bool cosine, int64_t threads) {
    const sparse_columns data = chunk_columns(jc, ir, pr, d);
    const int32_t k = fitted_centers(centers, data);
    const int32_t count = checked_threads(threads);
    py::array_t<int32_t> labels(data.n);
    py::array_t<double> distances(data.n);
    {
        py::gil_scoped_release release;
        call_threads scope(count);
        kmeans_assign(data, k, centers.data(), cosine, kmeans_context{}, labels.mutable_data(),
                      distances.mutable_data());
    }
    return py::make_tuple(labels, distances);
}

// Every point's squared distance to every center (n by k), as fastpredict's
// distances gives them: with `cosine` the points divided by their lengths
// (the square root of their sums of squares in storage order) first, the
// centers as they are. Without the module's kernel lock.
py::array_t<double> block_distances(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                                    const in_array<double>& pr, int64_t d,
                                    const in_array<double>& centers, bool cosine, int64_t threads) {
    sparse_columns data = chunk_columns(jc, ir, pr, d);
    const int32_t k = fitted_centers(centers, data);
    const int32_t count = checked_threads(threads);
    py::array_t<double> out({static_cast<py::ssize_t>(data.n), static_cast<py::ssize_t>(k)});
    {
        py::gil_scoped_release release;
        call_threads scope(count);
        std::vector<double> values;
        if (cosine) {
            values.assign(data.pr, data.pr + data.jc[data.n]);
            for (int32_t i = 0; i < data.n; ++i) {
                const double length = std::sqrt(column_sum_of_squares(data, i));
                if (length > 0.0)
                    for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) values[t] /= length;
            }
            data.pr = values.data();
        }
        // all_distances writes k by n (a center's distances together).
        std::vector<double> by_center(static_cast<size_t>(data.n) * static_cast<size_t>(k));
        all_distances(data, k, centers.data(), by_center.data(), nullptr);
        double* o = out.mutable_data();
        for (int32_t i = 0; i < data.n; ++i)
            for (int32_t j = 0; j < k; ++j)
                o[static_cast<size_t>(i) * k + j] =
                    by_center[static_cast<size_t>(j) * data.n + static_cast<size_t>(i)];
    }
    return out;
}

// The chunk's values with every point at unit length (the cosine fit's).
py::array_t<double> unit_values(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                                const in_array<double>& pr, int64_t d) {
    const sparse_columns data = chunk_columns(jc, ir, pr, d);
    std::vector<double> values;
    {
        py::gil_scoped_release release;
        unit_columns(data, values);
    }
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// k-means++ seeding (kmeanspp_points) of the points from seed: the k chosen
// points, from 0, and the generator's state after the seeding (where the
// fit's repair draws go on from).
py::tuple seeding(const in_array<uint64_t>& jc, const in_array<uint64_t>& ir,
                  const in_array<double>& pr, int64_t d, int32_t k,
                  const std::optional<in_array<double>>& weight, uint64_t seed) {
    const sparse_columns data = chunk_columns(jc, ir, pr, d);
    if (k < 1 || k > data.n) bad_chunk_call("k must be from 1 to n");
    const double* w = chunk_weights(weight, data.n);
    py::array_t<int32_t> chosen(k);
    kmeans_random random(seed);
    {
        py::gil_scoped_release release;
        kmeanspp_points(data, k, w, random, chosen.mutable_data(), nullptr);
    }
    return py::make_tuple(chosen, random.state);
}

// The fit's repair draws (draw_from_generator) from a generator state:
// `count` values and the state after them.
py::tuple repair_draws(uint64_t state, int64_t count) {
    if (count < 0) bad_chunk_call("the count must be nonnegative");
    kmeans_random random(0);
    random.state = state;
    py::array_t<int64_t> values(count);
    for (int64_t t = 0; t < count; ++t) values.mutable_data()[t] = draw_from_generator(&random);
    return py::make_tuple(values, random.state);
}

}  // namespace

void add_chunk_functions(py::module_& m) {
    py::class_<pass_centers, std::shared_ptr<pass_centers>>(m, "PassCenters");
    m.def("pass_centers", &make_pass_centers, py::arg("centers").noconvert(), py::arg("threads"));
    m.def("chunk_pass", &chunk_pass, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("centers"),
          py::arg("weight").noconvert(), py::arg("previous").noconvert(), py::arg("threads"));
    m.def("chunk_nearest", &chunk_nearest, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("centers"), py::arg("threads"));
    m.def("chunk_sums", &chunk_sums, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("k"), py::arg("weight").noconvert(),
          py::arg("labels").noconvert(), py::arg("threads"));
    m.def("centers_of_sums", &centers_of_sums, py::arg("sums").noconvert(),
          py::arg("weight_sums").noconvert(), py::arg("unit"));
    m.def("center_shift", &shift_of, py::arg("centers").noconvert(), py::arg("before").noconvert());
    m.def("chunk_cluster_sums", &chunk_cluster_sums, py::arg("jc").noconvert(),
          py::arg("ir").noconvert(), py::arg("pr").noconvert(), py::arg("d"),
          py::arg("centers").noconvert(), py::arg("weight").noconvert(),
          py::arg("labels").noconvert(), py::arg("threads"));
    m.def("block_assign", &block_assign, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("centers").noconvert(),
          py::arg("cosine"), py::arg("threads"));
    m.def("block_distances", &block_distances, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("centers").noconvert(),
          py::arg("cosine"), py::arg("threads"));
    m.def("unit_values", &unit_values, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"));
    m.def("seeding", &seeding, py::arg("jc").noconvert(), py::arg("ir").noconvert(),
          py::arg("pr").noconvert(), py::arg("d"), py::arg("k"), py::arg("weight").noconvert(),
          py::arg("seed"));
    m.def("repair_draws", &repair_draws, py::arg("state"), py::arg("count"));
}
