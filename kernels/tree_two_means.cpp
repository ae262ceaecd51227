#include "tree_two_means.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "kmeans_points.h"
#include "kmeans_seeding.h"
#include "threads.h"

namespace {

// The least work (stored entries plus points) worth a thread of a node's
// steps. A pass of a 2-means fit streams a node's entries for two
// multiply-adds each, so a thread pays off early.
constexpr int64_t default_grain = int64_t{1} << 15;
std::atomic<int64_t> grain_setting{default_grain};

// Chunks of points per part of a pass: a part slowed down by other work on
// the machine holds up no other.
constexpr int32_t chunks_per_part = 8;

// The rows of dense points whose sums the update forms together.
constexpr int32_t dense_rows = 8;

// The seeding of a node on several threads takes finer parts than a seeding
// alone (threads.h thread_share_scope), as the node's passes do.
constexpr int32_t seeding_divisor = 64;

// kmeans_fit's exact scaling: values whose largest magnitude lies outside
// 2^-100 .. 2^100 are brought to [1, 2) by a power of two.
constexpr int scale_limit = 100;

int scale_exponent(double largest) {
    if (!(largest > 0.0)) return 0;
    const int e = std::ilogb(largest);
    return e > scale_limit || e < -scale_limit ? e : 0;
}

// Memory written before it is read: allocated, never cleared.
template <typename T>
std::unique_ptr<T[]> scratch(size_t count) {
    return std::unique_ptr<T[]>(new T[count]);
}

// The numbers of the C library's rand after srand(seed), from a state of
// its own: glibc's rand is random() on a 128-byte state, which
// initstate_r and random_r reproduce for one fit without the process's.
class c_rand_stream {
public:
    explicit c_rand_stream(unsigned seed) { initstate_r(seed, state_, sizeof state_, &data_); }
    c_rand_stream(const c_rand_stream&) = delete;
    c_rand_stream& operator=(const c_rand_stream&) = delete;
    int next() {
        int32_t value = 0;
        random_r(&data_, &value);
        return value;
    }

private:
    random_data data_{};
    char state_[128] = {};
};

// The node's points as a matrix of their own (the data itself at the root
// when nothing is scaled), values and weights scaled as kmeans_fit scales
// them. Dense points are copied point after point into `pr`.
template <class Points>
struct node_points {
    Points x{};
    const double* weight = nullptr;
    int data_e = 0;
    std::unique_ptr<uint64_t[]> jc, ir;
    std::unique_ptr<double[]> pr, weights;
};

// The weights' scaling, as kmeans_fit scales them, after the points'.
template <class Points>
void scale_weights(const std::vector<double>& heaviest, int32_t count, node_points<Points>& node) {
    const int weight_e = scale_exponent(*std::max_element(heaviest.begin(), heaviest.end()));
    if (weight_e == 0) return;
    if (!node.weights) node.weights = scratch<double>(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        node.weights[static_cast<size_t>(i)] = std::ldexp(node.weight[i], -weight_e);
    node.weight = node.weights.get();
}

void gather(thread_team& team, int32_t parts, const sparse_columns& data, const double* weight,
            const int32_t* members, int32_t count, node_points<sparse_columns>& node) {
    node.x = data;
    std::vector<double> largest(static_cast<size_t>(parts), 0.0);
    std::vector<double> heaviest(static_cast<size_t>(parts), 0.0);
    if (count == data.n) {
        // Every point, in order: the data as it is.
        const int64_t stored = static_cast<int64_t>(data.jc[data.n]);
        team.run(parts, [&](int32_t part) {
            const index_range range = partition(stored, parts, part);
            double most = 0.0;
            for (int64_t t = range.begin; t < range.end; ++t)
                most = std::max(most, std::fabs(data.pr[t]));
            largest[static_cast<size_t>(part)] = most;
            if (weight) {
                const index_range points = partition(count, parts, part);
                double heavy = 0.0;
                for (int64_t i = points.begin; i < points.end; ++i)
                    heavy = std::max(heavy, std::fabs(weight[i]));
                heaviest[static_cast<size_t>(part)] = heavy;
            }
        });
        node.weight = weight;
    } else {
        node.jc = scratch<uint64_t>(static_cast<size_t>(count) + 1);
        uint64_t* const jc = node.jc.get();
        std::vector<uint64_t> part_start(static_cast<size_t>(parts) + 1, 0);
        team.run(parts, [&](int32_t part) {
            const index_range range = partition(count, parts, part);
            uint64_t entries = 0;
            for (int64_t i = range.begin; i < range.end; ++i)
                entries += data.jc[members[i] + 1] - data.jc[members[i]];
            part_start[static_cast<size_t>(part) + 1] = entries;
        });
        for (int32_t part = 0; part < parts; ++part)
            part_start[static_cast<size_t>(part) + 1] += part_start[static_cast<size_t>(part)];
        const uint64_t stored = part_start[static_cast<size_t>(parts)];
        node.ir = scratch<uint64_t>(stored);
        node.pr = scratch<double>(stored);
        if (weight) node.weights = scratch<double>(static_cast<size_t>(count));
        uint64_t* const ir = node.ir.get();
        double* const pr = node.pr.get();
        double* const weights = node.weights.get();
        team.run(parts, [&](int32_t part) {
            const index_range range = partition(count, parts, part);
            uint64_t t = part_start[static_cast<size_t>(part)];
            double most = 0.0, heavy = 0.0;
            for (int64_t i = range.begin; i < range.end; ++i) {
                jc[i] = t;
                const int32_t m = members[i];
                for (uint64_t s = data.jc[m]; s < data.jc[m + 1]; ++s, ++t) {
                    ir[t] = data.ir[s];
                    pr[t] = data.pr[s];
                    most = std::max(most, std::fabs(data.pr[s]));
                }
                if (weight) {
                    weights[i] = weight[m];
                    heavy = std::max(heavy, std::fabs(weight[m]));
                }
            }
            largest[static_cast<size_t>(part)] = most;
            heaviest[static_cast<size_t>(part)] = heavy;
        });
        jc[count] = stored;
        node.x.n = count;
        node.x.jc = jc;
        node.x.ir = ir;
        node.x.pr = pr;
        node.weight = weights;
    }
    const double most = *std::max_element(largest.begin(), largest.end());
    node.data_e = scale_exponent(most);
    if (node.data_e != 0) {
        const int64_t stored = static_cast<int64_t>(node.x.jc[count]);
        if (!node.pr) node.pr = scratch<double>(static_cast<size_t>(stored));
        double* const pr = node.pr.get();
        const double* const from = node.x.pr;
        const int e = node.data_e;
        team.run(parts, [&](int32_t part) {
            const index_range range = partition(stored, parts, part);
            for (int64_t t = range.begin; t < range.end; ++t) pr[t] = std::ldexp(from[t], -e);
        });
        node.x.pr = pr;
    }
    if (weight) scale_weights(heaviest, count, node);
}

// Dense points: the data as it is when the node holds every point and
// nothing is scaled, otherwise the members' values (scaled) point after
// point. The largest magnitude over every value is that over the values
// other than zero, as a sparse copy of the same values stores them.
void gather(thread_team& team, int32_t parts, const strided_points& data, const double* weight,
            const int32_t* members, int32_t count, node_points<strided_points>& node) {
    const bool every = count == data.n;
    const int64_t d = data.d;
    std::vector<double> largest(static_cast<size_t>(parts), 0.0);
    std::vector<double> heaviest(static_cast<size_t>(parts), 0.0);
    team.run(parts, [&](int32_t part) {
        const index_range range = partition(count, parts, part);
        double most = 0.0, heavy = 0.0;
        for (int64_t i = range.begin; i < range.end; ++i) {
            const int64_t m = every ? i : members[i];
            const double* x = data.point(m);
            for (int64_t r = 0; r < d; ++r)
                most = std::max(most, std::fabs(x[r * data.feature_stride]));
            if (weight) heavy = std::max(heavy, std::fabs(weight[m]));
        }
        largest[static_cast<size_t>(part)] = most;
        heaviest[static_cast<size_t>(part)] = heavy;
    });
    node.data_e = scale_exponent(*std::max_element(largest.begin(), largest.end()));
    node.x = data;
    node.weight = weight;
    if (every && node.data_e == 0) {
        if (weight) scale_weights(heaviest, count, node);
        return;
    }
    node.pr = scratch<double>(static_cast<size_t>(count) * static_cast<size_t>(d));
    if (weight && !every) node.weights = scratch<double>(static_cast<size_t>(count));
    double* const values = node.pr.get();
    double* const weights = node.weights.get();
    const int e = node.data_e;
    team.run(parts, [&](int32_t part) {
        const index_range range = partition(count, parts, part);
        for (int64_t i = range.begin; i < range.end; ++i) {
            const int64_t m = every ? i : members[i];
            const double* x = data.point(m);
            double* to = values + i * d;
            if (e != 0)
                for (int64_t r = 0; r < d; ++r) to[r] = std::ldexp(x[r * data.feature_stride], -e);
            else
                for (int64_t r = 0; r < d; ++r) to[r] = x[r * data.feature_stride];
            if (weights) weights[i] = weight[m];
        }
    });
    node.x = points_in_columns(values, data.d, count);
    if (weights) node.weight = weights;
    if (weight) scale_weights(heaviest, count, node);
}

// `v` where `mask` is all ones, +0 where it is 0: a choice without a branch.
inline double masked(double v, uint64_t mask) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= mask;
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// One point's nearest of the two centers (interleaved: c1[r] at 2r, c2[r]
// at 2r+1) by the Lloyd loop's compared distance (|x|^2 - 2x'c) + |c|^2,
// the dots in storage order from +0, the first on ties, NaN never; then its
// strict rule: a point in a cluster (`own` 0 or 1) keeps it, at its
// distance to it, unless the other is strictly nearer (distances below 0
// taken as 0), and never for a NaN distance to its own. `best` -1: neither
// qualifies.
inline void two_dots(const double* centers, const sparse_columns& x, int32_t i, double* dots) {
    double dot0 = 0.0, dot1 = 0.0;
    for (uint64_t t = x.jc[i]; t < x.jc[i + 1]; ++t) {
        const double v = x.pr[t];
        const double* c = centers + 2 * x.ir[t];
        dot0 += v * c[0];
        dot1 += v * c[1];
    }
    dots[0] = dot0;
    dots[1] = dot1;
}

// Dense points: every feature's product, those with a zero value each +0
// or -0, which leave the running sums (never -0) as they are.
inline void two_dots(const double* centers, const strided_points& x, int32_t i, double* dots) {
    double dot0 = 0.0, dot1 = 0.0;
    const double* p = x.point(i);
    for (int64_t r = 0; r < x.d; ++r) {
        const double v = p[r * x.feature_stride];
        dot0 += v * centers[2 * r];
        dot1 += v * centers[2 * r + 1];
    }
    dots[0] = dot0;
    dots[1] = dot1;
}

template <class Points>
inline void nearest_of_two(const double* centers, double norm0, double norm1, const Points& x,
                           int32_t i, double point_norm, int8_t own, int8_t* best,
                           double* distance) {
    double dots[2];
    two_dots(centers, x, i, dots);
    const double dot0 = dots[0], dot1 = dots[1];
    const double d0 = (point_norm - (dot0 + dot0)) + norm0;
    const double d1 = (point_norm - (dot1 + dot1)) + norm1;
    int8_t b = -1;
    double at = std::numeric_limits<double>::infinity();
    if (d0 < at) {
        b = 0;
        at = d0;
    }
    if (d1 < at) {
        b = 1;
        at = d1;
    }
    if (b >= 0 && own >= 0 && b != own) {
        const double mine = own == 0 ? d0 : d1;
        const double nearer = at > 0.0 ? at : 0.0;
        if (mine == mine && !(nearer < (mine > 0.0 ? mine : 0.0))) {
            b = own;
            at = mine;
        }
    }
    *best = b;
    *distance = at;
}

// The fit of one node.
template <class Points>
class two_means {
    static constexpr bool sparse = std::is_same<Points, sparse_columns>::value;

public:
    two_means(thread_team& team, int32_t parts, const node_points<Points>& node)
        : team_(team),
          parts_(parts),
          x_(node.x),
          weight_(node.weight),
          n_(node.x.n),
          d_(node.x.d),
          centers_(scratch<double>(2 * static_cast<size_t>(d_))),
          point_norms_(scratch<double>(static_cast<size_t>(n_))),
          distance_(scratch<double>(static_cast<size_t>(n_))),
          assignment_(scratch<int8_t>(static_cast<size_t>(n_))),
          has_best_(scratch<uint8_t>(static_cast<size_t>(n_))) {
        cut_points();
        over_chunks([&](int32_t, int32_t begin, int32_t end) {
            for (int32_t i = begin; i < end; ++i)
                point_norms_[static_cast<size_t>(i)] = point_sum_of_squares(x_, i);
        });
        sums_ = scratch<double>(2 * static_cast<size_t>(d_));
        if (parts_ > 1) {
            if constexpr (sparse) build_rows();
            cut_rows();
        }
        if (weight_) {
            total_weight_ = 0.0;
            for (int32_t i = 0; i < n_; ++i) total_weight_ += weight_[i];
        } else {
            total_weight_ = static_cast<double>(n_);
        }
    }

    // The parts from the next pass on (the steps give the same bits for
    // every count): the row layout is built when first needed.
    void set_parts(int32_t parts) {
        if (parts == parts_) return;
        parts_ = parts;
        if constexpr (sparse)
            if (parts_ > 1 && !row_start_) build_rows();
        if (parts_ > 1) cut_rows();
        cut_points();
    }

    // The run from the two chosen points as centers.
    void start_at_points(const int32_t* chosen) {
        std::fill_n(centers_.get(), 2 * static_cast<size_t>(d_), 0.0);
        // The values other than zero (a dense point's -0 too stays +0).
        for (int32_t j = 0; j < 2; ++j)
            for_each_entry(x_, chosen[j], [&](int64_t r, double v) {
                if (v != 0.0) centers_[2 * static_cast<size_t>(r) + static_cast<size_t>(j)] = v;
            });
        for (int32_t i = 0; i < n_; ++i) assignment_[static_cast<size_t>(i)] = -1;
        given_ = true;
    }

    // The run from the random partition of these draws.
    void start_at_partition(c_rand_stream& draws) {
        counts_[0] = counts_[1] = 0;
        for (int32_t i = 0; i < n_; ++i) {
            const int8_t j = static_cast<int8_t>(draws.next() % 2);
            assignment_[static_cast<size_t>(i)] = j;
            if (weighs(i)) ++counts_[j];
        }
        given_ = false;
    }

    // Lloyd's passes by the strict rules, then the centers of the final
    // assignment into `out`, column-major (c1 then c2). Each pass is
    // followed by the update of its assignment: the next pass's centers, or
    // the final ones.
    void run(int32_t maxiter, const stop_poll& stop, spare_threads* spare, int32_t most,
             int64_t work, double* out) {
        if (!given_) sums_of_assignment(nullptr, nullptr);
        finish_centers(!given_);
        double previous_loss = std::numeric_limits<double>::quiet_NaN();
        for (int32_t it = 0; it < maxiter; ++it) {
            stop_if_requested(&stop);
            if (spare) share_threads(*spare, most, work);
            double loss = 0.0, change = 0.0;
            bool repaired = false;
            if (parts_ > 1) {
                threaded_pass(&change);
                if (counts_[0] == 0 || counts_[1] == 0) {
                    // The loss is the pass's, before the repair moves a point.
                    add_loss(&loss, &change);
                    repaired = repair();
                    sums_of_assignment(nullptr, nullptr);
                } else {
                    sums_of_assignment(&loss, &change);
                }
            } else {
                fused_pass(&loss, &change);
                repaired = repair();
                if (repaired) sums_of_assignment(nullptr, nullptr);
            }
            finish_centers(true);
            const bool stalled = it > 0 && change > 0.0 && !(loss < previous_loss);
            const bool done =
                !repaired && (total_weight_ * 1e-10 > change || change == 0.0 || stalled);
            previous_loss = loss;
            if (done) break;
        }
        for (int32_t r = 0; r < d_; ++r) {
            out[r] = centers_[2 * static_cast<size_t>(r)];
            out[static_cast<size_t>(d_) + static_cast<size_t>(r)] =
                centers_[2 * static_cast<size_t>(r) + 1];
        }
    }

    int32_t parts() const { return parts_; }

private:
    // Between passes: up to the node's share of the threads (at most
    // `most`), less what nodes waiting for a thread need.
    void share_threads(spare_threads& spare, int32_t most, int64_t work) {
        int32_t wanted = std::min(most, spare.share(work));
        const int32_t short_by = -spare.count.load(std::memory_order_relaxed);
        if (short_by > 0) wanted = std::min(wanted, std::max(1, parts_ - short_by));
        if (wanted < parts_) {
            spare.give(parts_ - wanted);
            set_parts(wanted);
        } else if (wanted > parts_) {
            set_parts(parts_ + spare.take(wanted - parts_));
        }
    }

    template <class F>
    void over_chunks(F&& body) {
        const int32_t chunks = static_cast<int32_t>(bounds_.size()) - 1;
        std::atomic<int32_t> next{0};
        team_.run(parts_, [&](int32_t) {
            for (int32_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
                 c = next.fetch_add(1, std::memory_order_relaxed))
                body(c, bounds_[static_cast<size_t>(c)], bounds_[static_cast<size_t>(c) + 1]);
        });
    }

    bool weighs(int32_t i) const { return !weight_ || weight_[i] > 0.0; }

    // The stored entries row by row, each row's in point order, for the
    // update on threads: each part counts and then places the entries of a
    // range of points, at cursors that put the ranges one after another
    // within every row.
    void build_rows() {
        const int64_t d = d_;
        const int64_t stored = static_cast<int64_t>(x_.jc[n_]);
        row_start_ = scratch<int64_t>(static_cast<size_t>(d) + 1);
        row_point_ = scratch<int32_t>(static_cast<size_t>(stored));
        row_value_ = scratch<double>(static_cast<size_t>(stored));
        std::unique_ptr<int64_t[]> cursors = scratch<int64_t>(static_cast<size_t>(parts_ * d));
        int64_t* const cursor = cursors.get();
        team_.run(parts_, [&](int32_t part) {
            int64_t* const count = cursor + part * d;
            std::fill(count, count + d, int64_t{0});
            const index_range points = partition(n_, parts_, part);
            for (uint64_t t = x_.jc[points.begin]; t < x_.jc[points.end]; ++t) ++count[x_.ir[t]];
        });
        int64_t at = 0;
        for (int64_t r = 0; r < d; ++r) {
            row_start_[static_cast<size_t>(r)] = at;
            for (int32_t part = 0; part < parts_; ++part) {
                const int64_t count = cursor[part * d + r];
                cursor[part * d + r] = at;
                at += count;
            }
        }
        row_start_[static_cast<size_t>(d)] = at;
        team_.run(parts_, [&](int32_t part) {
            int64_t* const place = cursor + part * d;
            const index_range points = partition(n_, parts_, part);
            for (int64_t i = points.begin; i < points.end; ++i)
                for (uint64_t t = x_.jc[i]; t < x_.jc[i + 1]; ++t) {
                    const int64_t e = place[x_.ir[t]]++;
                    row_point_[static_cast<size_t>(e)] = static_cast<int32_t>(i);
                    row_value_[static_cast<size_t>(e)] = x_.pr[t];
                }
        });
    }

    // Chunks of rows of about equal work, taken by whichever part is free:
    // a row costs its entries and its two center elements.
    // Dense rows all cost the same.
    int64_t rows_work(int32_t r) const {
        if constexpr (sparse)
            return row_start_[static_cast<size_t>(r)] + 2 * int64_t{r};
        else
            return (int64_t{n_} + 2) * r;
    }

    void cut_rows() {
        if constexpr (!sparse) {
            // Dense rows go in blocks of dense_rows (a point's values of a
            // block share its cache lines), the blocks cut evenly.
            const int32_t blocks = (d_ + dense_rows - 1) / dense_rows;
            const int32_t chunks = std::max(1, std::min(blocks, parts_ * chunks_per_part));
            row_chunks_.resize(static_cast<size_t>(chunks) + 1);
            for (int32_t c = 0; c <= chunks; ++c) {
                const int64_t first = c < chunks ? partition(blocks, chunks, c).begin : blocks;
                row_chunks_[static_cast<size_t>(c)] =
                    static_cast<int32_t>(std::min<int64_t>(d_, first * dense_rows));
            }
            return;
        }
        const int32_t chunks = std::max(1, std::min(d_, parts_ * chunks_per_part));
        row_chunks_.assign(static_cast<size_t>(chunks) + 1, d_);
        row_chunks_[0] = 0;
        auto work = [&](int32_t r) { return rows_work(r); };
        for (int32_t c = 1; c < chunks; ++c)
            row_chunks_[static_cast<size_t>(c)] =
                work_cut(d_, chunks, c, work, row_chunks_[static_cast<size_t>(c) - 1]);
    }

    // The work of the points before point i (entries plus points).
    int64_t points_work(int32_t i) const {
        if constexpr (sparse)
            return static_cast<int64_t>(x_.jc[i]) + i;
        else
            return (int64_t{d_} + 1) * i;
    }

    // Chunks of points of about equal work.
    void cut_points() {
        const int32_t chunks = parts_ > 1 ? std::min(n_, parts_ * chunks_per_part) : 1;
        bounds_.assign(static_cast<size_t>(chunks) + 1, n_);
        bounds_[0] = 0;
        auto work = [&](int32_t i) { return points_work(i); };
        for (int32_t c = 1; c < chunks; ++c)
            bounds_[static_cast<size_t>(c)] =
                work_cut(n_, chunks, c, work, bounds_[static_cast<size_t>(c) - 1]);
        chunk_counts_.assign(3 * static_cast<size_t>(chunks), 0);
    }

    // The sums of the update of the assignment into `sums_` and
    // `weight_sum_`: each element the (weighted) sum of its cluster's
    // members' values in point order from +0, each cluster's weight summed
    // in point order. On threads by ranges of rows, the calling thread
    // first adding up the pass's loss (when `loss` is given) and the
    // weights.
    void sums_of_assignment(double* loss, double* change) {
        if (parts_ == 1) {
            std::fill_n(sums_.get(), 2 * static_cast<size_t>(d_), 0.0);
            weight_sum_[0] = weight_sum_[1] = 0.0;
            for (int32_t i = 0; i < n_; ++i) add_point(i, assignment_[static_cast<size_t>(i)]);
            return;
        }
        if (!weight_) {
            // Without weights every point counts: the sums of 1.0 are the
            // clusters' counts, exactly.
            weight_sum_[0] = static_cast<double>(counts_[0]);
            weight_sum_[1] = static_cast<double>(counts_[1]);
        }
        const int8_t* const assignment = assignment_.get();
        const double* const weight = weight_;
        double* const sums = sums_.get();
        const int32_t chunks = static_cast<int32_t>(row_chunks_.size()) - 1;
        std::atomic<int32_t> next{0};
        team_.run(parts_, [&](int32_t part) {
            if (part == 0) {
                if (loss) add_loss(loss, change);
                if (weight) {
                    double w[2] = {0.0, 0.0};
                    for (int32_t i = 0; i < n_; ++i) w[assignment[i]] += weight[i];
                    weight_sum_[0] = w[0];
                    weight_sum_[1] = w[1];
                }
            }
            for (int32_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
                 c = next.fetch_add(1, std::memory_order_relaxed))
                row_sums(row_chunks_[static_cast<size_t>(c)],
                         row_chunks_[static_cast<size_t>(c) + 1], assignment, weight, sums);
        });
    }

    // The sums of rows [r_begin, r_end), each of its cluster's members in
    // point order from +0. Each sum starts at +0 and so is never -0: adding
    // +0 to the other cluster's sum leaves it as it is.
    void row_sums(int32_t r_begin, int32_t r_end, const int8_t* assignment, const double* weight,
                  double* sums) const {
        if constexpr (sparse) {
            const int32_t* const points = row_point_.get();
            const double* const values = row_value_.get();
            for (int32_t r = r_begin; r < r_end; ++r) {
                double s0 = 0.0, s1 = 0.0;
                const int64_t e_end = row_start_[static_cast<size_t>(r) + 1];
                for (int64_t e = row_start_[static_cast<size_t>(r)]; e < e_end; ++e) {
                    const int32_t i = points[e];
                    const double v = weight ? weight[i] * values[e] : values[e];
                    const uint64_t second = uint64_t{0} - (assignment[i] != 0 ? 1u : 0u);
                    s0 += masked(v, ~second);
                    s1 += masked(v, second);
                }
                sums[2 * static_cast<size_t>(r)] = s0;
                sums[2 * static_cast<size_t>(r) + 1] = s1;
            }
        } else {
            // Blocks of rows, each point's values in its cluster's sums and
            // +0 in the other's.
            int32_t r = r_begin;
            for (; r + dense_rows <= r_end; r += dense_rows)
                dense_row_sums<dense_rows>(r, assignment, weight, sums);
            for (; r < r_end; ++r) dense_row_sums<1>(r, assignment, weight, sums);
        }
    }

    // Rows [r0, r0 + rows) of dense points: every point's value, its zeros
    // adding +0 or -0 to sums never -0, as its sparse copy adds only the
    // others; the points in order.
    template <int32_t rows>
    void dense_row_sums(int32_t r0, const int8_t* assignment, const double* weight,
                        double* sums) const {
        double s0[rows], s1[rows];
        for (int32_t r = 0; r < rows; ++r) s0[r] = s1[r] = 0.0;
        const int64_t stride = x_.feature_stride;
        for (int32_t i = 0; i < n_; ++i) {
            const double* x = x_.point(i) + r0 * stride;
            const bool second = assignment[i] != 0;
            // Unrolled, the sums stay in registers.
            if (weight) {
                const double w = weight[i];
#pragma GCC unroll 8
                for (int32_t r = 0; r < rows; ++r) {
                    const double v = w * x[r * stride];
                    s0[r] += second ? 0.0 : v;
                    s1[r] += second ? v : 0.0;
                }
            } else {
#pragma GCC unroll 8
                for (int32_t r = 0; r < rows; ++r) {
                    const double v = x[r * stride];
                    s0[r] += second ? 0.0 : v;
                    s1[r] += second ? v : 0.0;
                }
            }
        }
        for (int32_t r = 0; r < rows; ++r) {
            sums[2 * static_cast<size_t>(r0 + r)] = s0[r];
            sums[2 * static_cast<size_t>(r0 + r) + 1] = s1[r];
        }
    }

    // The centers from the sums (divided by the clusters' weights, 0/0 =
    // NaN for a cluster without weight) or as they are, and their squared
    // lengths in row order from +0.
    void finish_centers(bool divide) {
        double* const centers = centers_.get();
        const double* const sums = sums_.get();
        double norm0 = 0.0, norm1 = 0.0;
        for (size_t e = 0; e < 2 * static_cast<size_t>(d_); e += 2) {
            if (divide) {
                centers[e] = sums[e] / weight_sum_[0];
                centers[e + 1] = sums[e + 1] / weight_sum_[1];
            }
            norm0 += centers[e] * centers[e];
            norm1 += centers[e + 1] * centers[e + 1];
        }
        norm0_ = norm0;
        norm1_ = norm1;
    }

    // Point i's terms into the sums of cluster j, on one thread.
    void add_point(int32_t i, int8_t j) {
        double* const s = sums_.get() + j;
        if (weight_) {
            const double w = weight_[i];
            for_each_entry(x_, i, [&](int64_t r, double v) { s[2 * r] += w * v; });
            weight_sum_[j] += w;
        } else {
            for_each_entry(x_, i, [&](int64_t r, double v) { s[2 * r] += v; });
            weight_sum_[j] += 1.0;
        }
    }

    // One pass on one thread: every point's nearest, its move, the loss and
    // the moved weight in point order, the counts, and the next update's
    // sums in the same sweep (each point's entries are at hand).
    void fused_pass(double* loss, double* change) {
        std::fill_n(sums_.get(), 2 * static_cast<size_t>(d_), 0.0);
        weight_sum_[0] = weight_sum_[1] = 0.0;
        counts_[0] = counts_[1] = 0;
        double l = 0.0, moved = 0.0;
        const double* const centers = centers_.get();
        for (int32_t i = 0; i < n_; ++i) {
            int8_t best;
            double distance;
            int8_t a = assignment_[static_cast<size_t>(i)];
            nearest_of_two(centers, norm0_, norm1_, x_, i, point_norms_[static_cast<size_t>(i)], a,
                           &best, &distance);
            const double w = weight_ ? weight_[i] : 1.0;
            if (best < 0) {
                if (a < 0) a = 0;
                has_best_[static_cast<size_t>(i)] = 0;
            } else {
                has_best_[static_cast<size_t>(i)] = 1;
                if (best != a) {
                    a = best;
                    moved += w;
                }
                l += weight_ ? distance * w : distance;
            }
            assignment_[static_cast<size_t>(i)] = a;
            distance_[static_cast<size_t>(i)] = distance;
            if (weighs(i)) ++counts_[a];
            add_point(i, a);
        }
        *loss = l;
        *change = moved;
    }

    // One pass on the threads, by chunks of points: every point's nearest,
    // its move and the counts; without weights the moved weight is the
    // count of moves, exactly.
    void threaded_pass(double* change) {
        const double* const centers = centers_.get();
        const double norm0 = norm0_, norm1 = norm1_;
        if (weight_ && !moved_) moved_ = scratch<uint8_t>(static_cast<size_t>(n_));
        over_chunks([&](int32_t chunk, int32_t begin, int32_t end) {
            int64_t moves = 0, count[2] = {0, 0};
            for (int32_t i = begin; i < end; ++i) {
                int8_t best;
                double distance;
                int8_t a = assignment_[static_cast<size_t>(i)];
                nearest_of_two(centers, norm0, norm1, x_, i, point_norms_[static_cast<size_t>(i)],
                               a, &best, &distance);
                bool moved = false;
                if (best < 0) {
                    if (a < 0) a = 0;
                    has_best_[static_cast<size_t>(i)] = 0;
                } else {
                    has_best_[static_cast<size_t>(i)] = 1;
                    moved = best != a;
                    a = best;
                }
                moves += moved ? 1 : 0;
                if (moved_) moved_[static_cast<size_t>(i)] = moved ? 1 : 0;
                assignment_[static_cast<size_t>(i)] = a;
                distance_[static_cast<size_t>(i)] = distance;
                if (weighs(i)) ++count[a];
            }
            chunk_counts_[3 * static_cast<size_t>(chunk)] = moves;
            chunk_counts_[3 * static_cast<size_t>(chunk) + 1] = count[0];
            chunk_counts_[3 * static_cast<size_t>(chunk) + 2] = count[1];
        });
        counts_[0] = counts_[1] = 0;
        int64_t moves = 0;
        for (size_t c = 0; c + 1 < bounds_.size(); ++c) {
            moves += chunk_counts_[3 * c];
            counts_[0] += chunk_counts_[3 * c + 1];
            counts_[1] += chunk_counts_[3 * c + 2];
        }
        if (!weight_) *change = static_cast<double>(moves);
    }

    // The threaded pass's loss, its points' best distances (times their
    // weights) added in point order from +0 as the Lloyd loop adds them,
    // and with weights the moved weight, in the same order. A point without
    // a best adds +0, which leaves the sum (never -0) as it is.
    void add_loss(double* loss, double* change) const {
        double l = 0.0;
        const uint8_t* const has_best = has_best_.get();
        const double* const distance = distance_.get();
        if (weight_) {
            double moved = 0.0;
            const uint8_t* const moved_flags = moved_.get();
            for (int32_t i = 0; i < n_; ++i) {
                const uint64_t counted = uint64_t{0} - static_cast<uint64_t>(has_best[i]);
                l += masked(distance[i] * weight_[i], counted);
                moved += masked(weight_[i], uint64_t{0} - static_cast<uint64_t>(moved_flags[i]));
            }
            *change = moved;
        } else {
            for (int32_t i = 0; i < n_; ++i)
                l += masked(distance[i], uint64_t{0} - static_cast<uint64_t>(has_best[i]));
        }
        *loss = l;
    }

    // A cluster left without a point of positive weight takes the point
    // farthest from its center, of a cluster of two or more such points,
    // the first on ties; a point taken is not taken again. True when one
    // was taken.
    bool repair() {
        bool repaired = false;
        for (int8_t j = 0; j < 2; ++j) {
            if (counts_[j] != 0) continue;
            int32_t far = -1;
            double far_distance = -std::numeric_limits<double>::infinity();
            for (int32_t p = 0; p < n_; ++p) {
                if (!has_best_[static_cast<size_t>(p)] ||
                    counts_[assignment_[static_cast<size_t>(p)]] < 2 || !weighs(p))
                    continue;
                if (distance_[static_cast<size_t>(p)] > far_distance) {
                    far = p;
                    far_distance = distance_[static_cast<size_t>(p)];
                }
            }
            if (far < 0) continue;
            --counts_[assignment_[static_cast<size_t>(far)]];
            ++counts_[j];
            assignment_[static_cast<size_t>(far)] = j;
            has_best_[static_cast<size_t>(far)] = 0;
            repaired = true;
        }
        return repaired;
    }

    thread_team& team_;
    int32_t parts_;
    const Points x_;
    const double* const weight_;
    const int32_t n_, d_;
    bool given_ = false;
    double total_weight_ = 0.0;
    double norm0_ = 0.0, norm1_ = 0.0;
    double weight_sum_[2] = {0.0, 0.0};
    int64_t counts_[2] = {0, 0};
    std::unique_ptr<double[]> centers_, sums_;
    std::unique_ptr<double[]> point_norms_, distance_;
    std::unique_ptr<int8_t[]> assignment_;
    std::unique_ptr<uint8_t[]> has_best_, moved_;
    std::vector<int32_t> bounds_;
    std::vector<int64_t> chunk_counts_;
    std::unique_ptr<int64_t[]> row_start_;
    std::unique_ptr<int32_t[]> row_point_;
    std::unique_ptr<double[]> row_value_;
    std::vector<int32_t> row_chunks_;
};

// The sum of the squares of `count` values in order, from +0.
double ordered_sum_of_squares(const double* values, int32_t count) {
    double sum = 0.0;
    for (int32_t r = 0; r < count; ++r) sum += values[r] * values[r];
    return sum;
}

}  // namespace

int32_t spare_threads::take(int32_t wanted) {
    if (wanted <= 0) return 0;
    int32_t have = count.load(std::memory_order_relaxed);
    while (have > 0) {
        const int32_t taken = std::min(have, wanted);
        if (count.compare_exchange_weak(have, have - taken, std::memory_order_relaxed))
            return taken;
    }
    return 0;
}

void spare_threads::give(int32_t threads) {
    if (threads > 0) count.fetch_add(threads, std::memory_order_relaxed);
}

int32_t spare_threads::share(int64_t node_work) const {
    const int64_t total = std::max(work.load(std::memory_order_relaxed), node_work);
    if (total <= 0) return 1;
    const int64_t s = (static_cast<int64_t>(most) * node_work + total / 2) / total;
    return s > 1 ? static_cast<int32_t>(s) : 1;
}

void set_two_means_grain(int64_t work) {
    grain_setting.store(work > 0 ? work : default_grain, std::memory_order_relaxed);
}

namespace {

template <class Points>
bool split_of(const Points& data, const tree_build_options& options, const int32_t* members,
              int32_t count, int64_t work, spare_threads* spare, const stop_poll& stop,
              double* column) {
    const int32_t d = data.d;
    const int64_t grain = grain_setting.load(std::memory_order_relaxed);
    int32_t parts = std::min<int32_t>(threads_for_work(work, grain), count);
    // The most this node may grow to between its passes, taking threads
    // other nodes have given back: a thread for every four grains of work.
    int32_t most = parts;
    if (spare) {
        parts = 1 + spare->take(std::min(parts, spare->share(work)) - 1);
        const int64_t worth = work / (grain * 4);
        most = static_cast<int32_t>(
            std::min<int64_t>({spare->most, count, std::max<int64_t>(worth, 1)}));
        most = std::max(most, parts);
    }
    thread_team team(most - 1);
    // What the node's seeding runs on.
    thread_share_scope share(parts, parts > 1 ? seeding_divisor : 1);
    node_points<Points> node;
    gather(team, parts, data, options.weight, members, count, node);

    std::vector<double> centers(2 * static_cast<size_t>(d));
    {
        two_means<Points> fit(team, parts, node);
        if (options.start == kmeans_start_kind::partition) {
            c_rand_stream draws(static_cast<unsigned>(options.seed));
            fit.start_at_partition(draws);
        } else {
            kmeans_random random(options.seed);
            int32_t chosen[2];
            if (options.start == kmeans_start_kind::plus)
                kmeanspp_points(node.x, 2, node.weight, random, chosen, &stop);
            else
                sample_points(count, 2, random, chosen);
            fit.start_at_points(chosen);
        }
        fit.run(options.maxiter, stop, spare, most, work, centers.data());
        if (spare) spare->give(fit.parts() - 1);
    }
    if (node.data_e != 0)
        for (double& c : centers) c = std::ldexp(c, node.data_e);
    for (double c : centers)
        if (!std::isfinite(c)) return false;
    const double* c1 = centers.data();
    const double* c2 = c1 + d;
    for (int32_t row = 0; row < d; ++row) column[row] = c2[row] - c1[row];
    column[d] = (ordered_sum_of_squares(c2, d) - ordered_sum_of_squares(c1, d)) / 2.0;
    return true;
}

template <class Points>
int32_t sides_of(const Points& data, const int32_t* members, int32_t count, int64_t work,
                 spare_threads* spare, const double* column, int32_t* out) {
    const double threshold = column[data.d];
    int32_t parts =
        std::min<int32_t>(threads_for_work(work, grain_setting.load(std::memory_order_relaxed)),
                          std::max(count, 1));
    if (spare) parts = 1 + spare->take(std::min(parts, spare->share(work)) - 1);
    struct give_back {
        spare_threads* spare;
        int32_t threads;
        ~give_back() {
            if (spare) spare->give(threads);
        }
    } given{spare, parts - 1};
    std::unique_ptr<uint8_t[]> second = scratch<uint8_t>(static_cast<size_t>(count));
    std::vector<int32_t> firsts(static_cast<size_t>(parts) + 1, 0);
    thread_team team(parts - 1);
    team.run(parts, [&](int32_t part) {
        const index_range range = partition(count, parts, part);
        int32_t first = 0;
        for (int64_t i = range.begin; i < range.end; ++i) {
            const double dot = point_dot(data, members[i], [&](int64_t r) { return column[r]; });
            second[static_cast<size_t>(i)] = dot > threshold;
            first += dot > threshold ? 0 : 1;
        }
        firsts[static_cast<size_t>(part) + 1] = first;
    });
    for (int32_t part = 0; part < parts; ++part)
        firsts[static_cast<size_t>(part) + 1] += firsts[static_cast<size_t>(part)];
    const int32_t first_total = firsts[static_cast<size_t>(parts)];
    team.run(parts, [&](int32_t part) {
        const index_range range = partition(count, parts, part);
        int32_t a = firsts[static_cast<size_t>(part)];
        int32_t b = first_total + static_cast<int32_t>(range.begin) - a;
        for (int64_t i = range.begin; i < range.end; ++i)
            out[second[static_cast<size_t>(i)] ? b++ : a++] = members[i];
    });
    return first_total;
}

}  // namespace

bool two_means_split(const sparse_columns& data, const tree_build_options& options,
                     const int32_t* members, int32_t count, int64_t work, spare_threads* spare,
                     const stop_poll& stop, double* column) {
    return split_of(data, options, members, count, work, spare, stop, column);
}

bool two_means_split(const strided_points& data, const tree_build_options& options,
                     const int32_t* members, int32_t count, int64_t work, spare_threads* spare,
                     const stop_poll& stop, double* column) {
    return split_of(data, options, members, count, work, spare, stop, column);
}

int32_t split_members(const sparse_columns& data, const int32_t* members, int32_t count,
                      int64_t work, spare_threads* spare, const double* column, int32_t* out) {
    return sides_of(data, members, count, work, spare, column, out);
}

int32_t split_members(const strided_points& data, const int32_t* members, int32_t count,
                      int64_t work, spare_threads* spare, const double* column, int32_t* out) {
    return sides_of(data, members, count, work, spare, column, out);
}
