#include "kmeans_seeding.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <type_traits>
#include <vector>

#include "big_scratch.h"
#include "kmeans_points.h"
#include "kmeans_seeding_paths.h"
#include "threads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Points per chunk of the seeding's sums: each chunk's sum is formed in
// point order, the chunks' sums in chunk order, whatever the threads.
constexpr int64_t seeding_chunk = seeding_chunk_points;
static_assert(seeding_chunk <= 65536, "a point's place in its chunk takes two bytes");

// Least multiply-adds worth a thread of their own.
constexpr int64_t seeding_grain = int64_t{1} << 20;

// The seeding's grain as set for tests (0: seeding_grain).
std::atomic<int64_t> seeding_grain_setting{0};

// Whether the vector paths may use the bound (set for tests and benchmarks).
std::atomic<bool> seeding_bound_allowed{true};

// The points the last call on this thread kept by the bound.
thread_local int64_t points_bounded = 0;

int64_t seeding_work_grain() {
    const int64_t set = seeding_grain_setting.load(std::memory_order_relaxed);
    return set > 0 ? set : seeding_grain;
}

// The point whose weighted distance carries the running sum past u, the
// chunks' sums skipping whole chunks; the last point of positive term when
// rounding leaves u out of reach, and -1 when every term is 0.
int32_t locate(int32_t n, const double* weight, const double* nearest,
               const std::vector<double>& chunk_sums, double u) {
    auto term = [&](int64_t i) { return (weight ? weight[i] : 1.0) * nearest[i]; };
    double sum = 0.0;
    const int64_t chunks = static_cast<int64_t>(chunk_sums.size());
    for (int64_t c = 0; c < chunks; ++c) {
        if (c + 1 < chunks && !(sum + chunk_sums[static_cast<size_t>(c)] > u)) {
            sum += chunk_sums[static_cast<size_t>(c)];
            continue;
        }
        const int64_t end = std::min<int64_t>(n, (c + 1) * seeding_chunk);
        for (int64_t i = c * seeding_chunk; i < end; ++i) {
            const double t = term(i);
            if (!(t > 0.0)) continue;
            sum += t;
            if (sum > u) return static_cast<int32_t>(i);
        }
    }
    for (int64_t i = n - 1; i >= 0; --i)
        if (term(i) > 0.0) return static_cast<int32_t>(i);
    return -1;
}

// The candidate of least total, its chunks' sums (chunk_sums[l * chunks +
// ch]) added in chunk order; the first on ties.
int32_t best_candidate(const double* chunk_sums, int32_t count, int64_t chunks) {
    int32_t best = 0;
    double best_total = 0.0;
    for (int32_t l = 0; l < count; ++l) {
        double sum = 0.0;
        for (int64_t ch = 0; ch < chunks; ++ch) sum += chunk_sums[l * chunks + ch];
        if (l == 0 || sum < best_total) {
            best = l;
            best_total = sum;
        }
    }
    return best;
}

// One chunk of points against `count` candidates (COUNT when it is fixed at
// compile time, so that the dots stay in registers; 0: `count`): each
// point's distance to each candidate, the lesser of it and the distance to
// the nearest center so far (`first`: none yet), and the chunk's weighted
// sums of those.
template <int COUNT, class Points>
void seed_chunk(const Points& data, const double* weight, const double* dense,
                const double* point_norms, const double* candidate_norms, const double* nearest,
                bool first, int32_t count, int64_t begin, int64_t end, double* candidate_nearest,
                double* sums) {
    const int32_t lanes = COUNT > 0 ? COUNT : count;
    const size_t n = static_cast<size_t>(data.n);
    double dots[COUNT > 0 ? COUNT : 64];
    for (int32_t l = 0; l < lanes; ++l) sums[l] = 0.0;
    for (int64_t i = begin; i < end; ++i) {
        for (int32_t l = 0; l < lanes; ++l) dots[l] = 0.0;
        for_each_entry(data, i, [&](int64_t r, double x) {
            const double* row = dense + r * lanes;
            for (int32_t l = 0; l < lanes; ++l) dots[l] += x * row[l];
        });
        const double w = weight ? weight[i] : 1.0;
        const double norm = point_norms[i];
        for (int32_t l = 0; l < lanes; ++l) {
            double distance = (norm - (dots[l] + dots[l])) + candidate_norms[l];
            if (!(distance > 0.0)) distance = 0.0;
            const double previous = first ? distance : nearest[i];
            const double m = distance < previous ? distance : previous;
            candidate_nearest[static_cast<size_t>(l) * n + static_cast<size_t>(i)] = m;
            sums[l] += w * m;
        }
    }
}

// The seeding with the candidates laid out dense, on either kind of points.
template <class Points>
void seed_against_dense_candidates(const Points& data, int32_t k, const double* weight,
                                   kmeans_random& random, int32_t* chosen, const stop_poll* stop) {
    const int32_t n = data.n;
    const int64_t d = data.d;
    const int64_t stored = stored_entries(data);
    const int32_t most = 2 + static_cast<int32_t>(std::floor(std::log(static_cast<double>(k))));
    const int64_t chunks = (n + seeding_chunk - 1) / seeding_chunk;

    std::vector<double> point_norms(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        point_norms[static_cast<size_t>(i)] = point_sum_of_squares(data, i);
    }
    // Before the first center every point counts 1: a draw by weight.
    std::vector<double> nearest(static_cast<size_t>(n), 1.0);
    std::vector<double> chunk_sums(static_cast<size_t>(chunks), 0.0);
    for (int64_t c = 0; c < chunks; ++c)
        for (int64_t i = c * seeding_chunk; i < std::min<int64_t>(n, (c + 1) * seeding_chunk); ++i)
            chunk_sums[static_cast<size_t>(c)] += weight ? weight[i] : 1.0;

    std::vector<double> dense(static_cast<size_t>(d) * static_cast<size_t>(most), 0.0);
    std::vector<double> candidate_nearest(static_cast<size_t>(n) * static_cast<size_t>(most));
    std::vector<double> candidate_chunk_sums(static_cast<size_t>(chunks) *
                                             static_cast<size_t>(most));
    std::vector<int32_t> candidates(static_cast<size_t>(most));
    std::vector<double> candidate_norms(static_cast<size_t>(most));

    for (int32_t c = 0; c < k; ++c) {
        stop_if_requested(stop);
        const int32_t count = c == 0 ? 1 : most;
        double total = 0.0;
        for (double s : chunk_sums) total += s;
        for (int32_t l = 0; l < count; ++l) {
            int32_t p = locate(n, weight, nearest.data(), chunk_sums, random.uniform() * total);
            if (p < 0) p = static_cast<int32_t>(random.below(static_cast<uint64_t>(n)));
            candidates[static_cast<size_t>(l)] = p;
            candidate_norms[static_cast<size_t>(l)] = point_norms[static_cast<size_t>(p)];
            for_each_entry(data, p, [&](int64_t r, double x) { dense[r * count + l] = x; });
        }
        // Every point against every candidate, by chunks of points.
        const int32_t parts =
            std::min<int64_t>(threads_for_work((stored + n) * count, seeding_work_grain()), chunks);
        run_parts(parts, [&](int32_t part) {
            const index_range range = partition(chunks, parts, part);
            double sums[64];
            for (int64_t ch = range.begin; ch < range.end; ++ch) {
                // The chunk's sums stay local until it is done: the parts'
                // sums lie side by side in memory.
                const int64_t begin = ch * seeding_chunk;
                const int64_t end = std::min<int64_t>(n, begin + seeding_chunk);
                auto chunk = [&](auto fixed) {
                    seed_chunk<decltype(fixed)::value>(data, weight, dense.data(),
                                                       point_norms.data(), candidate_norms.data(),
                                                       nearest.data(), c == 0, count, begin, end,
                                                       candidate_nearest.data(), sums);
                };
                switch (count) {
                    case 1: chunk(std::integral_constant<int, 1>()); break;
                    case 6: chunk(std::integral_constant<int, 6>()); break;
                    case 7: chunk(std::integral_constant<int, 7>()); break;
                    case 8: chunk(std::integral_constant<int, 8>()); break;
                    case 9: chunk(std::integral_constant<int, 9>()); break;
                    case 10: chunk(std::integral_constant<int, 10>()); break;
                    default: chunk(std::integral_constant<int, 0>()); break;
                }
                for (int32_t l = 0; l < count; ++l)
                    candidate_chunk_sums[static_cast<size_t>(l * chunks + ch)] = sums[l];
            }
        });
        const int32_t best = best_candidate(candidate_chunk_sums.data(), count, chunks);
        chosen[c] = candidates[static_cast<size_t>(best)];
        std::copy_n(candidate_nearest.begin() + static_cast<std::ptrdiff_t>(best) * n, n,
                    nearest.begin());
        std::copy_n(candidate_chunk_sums.begin() + static_cast<std::ptrdiff_t>(best) * chunks,
                    chunks, chunk_sums.begin());
        for (int32_t l = 0; l < count; ++l) {
            const int32_t p = candidates[static_cast<size_t>(l)];
            for_each_entry(data, p, [&](int64_t r, double) { dense[r * count + l] = 0.0; });
        }
    }
}

}  // namespace

void kmeanspp_points_dense(const sparse_columns& data, int32_t k, const double* weight,
                           kmeans_random& random, int32_t* chosen, const stop_poll* stop) {
    seed_against_dense_candidates(data, k, weight, random, chosen, stop);
}

void kmeanspp_points(const strided_points& data, int32_t k, const double* weight,
                     kmeans_random& random, int32_t* chosen, const stop_poll* stop) {
    seed_against_dense_candidates(data, k, weight, random, chosen, stop);
}

namespace {

// The features of one step's candidates, merged in increasing order: the
// u-th is feature[u]; row[u * count + l] is candidate l's value there (0 for
// a candidate that lacks it), and the lane_count[u] candidates that have it
// are lanes[u * count + 0 ...].
struct step_features {
    std::vector<uint64_t> feature;
    std::vector<double> row;
    std::vector<int32_t> lanes;
    std::vector<int32_t> lane_count;
    std::vector<uint64_t> heads;

    void merge(const sparse_columns& data, const int32_t* candidates, int32_t count) {
        feature.clear();
        row.clear();
        lanes.clear();
        lane_count.clear();
        heads.resize(static_cast<size_t>(count));
        for (int32_t l = 0; l < count; ++l) heads[static_cast<size_t>(l)] = data.jc[candidates[l]];
        for (;;) {
            uint64_t f = UINT64_MAX;
            for (int32_t l = 0; l < count; ++l) {
                const uint64_t t = heads[static_cast<size_t>(l)];
                if (t < data.jc[candidates[l] + 1] && data.ir[t] < f) f = data.ir[t];
            }
            if (f == UINT64_MAX) return;
            const size_t at = feature.size() * static_cast<size_t>(count);
            feature.push_back(f);
            row.resize(at + static_cast<size_t>(count), 0.0);
            lanes.resize(at + static_cast<size_t>(count), 0);
            int32_t have = 0;
            for (int32_t l = 0; l < count; ++l) {
                uint64_t& t = heads[static_cast<size_t>(l)];
                if (t < data.jc[candidates[l] + 1] && data.ir[t] == f) {
                    row[at + static_cast<size_t>(l)] = data.pr[t];
                    lanes[at + static_cast<size_t>(have++)] = l;
                    ++t;
                }
            }
            lane_count.push_back(have);
        }
    }
};

// A feature shared by this many of the candidates or more is added to every
// lane at once (the candidates that lack it add 0s); rarer ones only to the
// lanes that have it.
int32_t all_lanes_from(int32_t count) { return count < 4 ? 1 : count / 2; }

// The features ahead whose first entries a chunk fetches early, and how
// many of their entries.
constexpr size_t prefetch_ahead = 8;
constexpr uint64_t prefetch_entries = 256;

// dot[l] += x * row[l] for every lane, two lanes at a time where SSE2 is
// there (the same products and sums, lane by lane).
template <int COUNT>
inline void add_to_lanes(double* dot, double x, const double* row, int32_t count) {
    const int32_t lanes = COUNT > 0 ? COUNT : count;
    int32_t l = 0;
#if defined(__SSE2__)
    const __m128d xx = _mm_set1_pd(x);
#pragma GCC unroll 16
    for (; l + 2 <= lanes; l += 2)
        _mm_storeu_pd(dot + l,
                      _mm_add_pd(_mm_loadu_pd(dot + l), _mm_mul_pd(xx, _mm_loadu_pd(row + l))));
#endif
    for (; l < lanes; ++l) dot[l] += x * row[l];
}

// Column i's rows strictly increasing and below d (so each point's products
// are added in increasing feature order, a feature at most once) and its
// values finite (so the product with an absent entry is +0 or -0).
inline bool column_by_feature_applies(const sparse_columns& data, int32_t i) {
    const uint64_t d = static_cast<uint64_t>(data.d);
    for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t)
        if (data.ir[t] >= d || (t > data.jc[i] && !(data.ir[t - 1] < data.ir[t])) ||
            !std::isfinite(data.pr[t]))
            return false;
    return true;
}

// k-means++ seeding from the entries by feature. The threads of one call
// (a thread_team kept for the call) run its phases: counting each
// feature's entries and the points' squared lengths, placing the entries,
// and then every step's candidates against every point.
class feature_seeding {
public:
    feature_seeding(const sparse_columns& data, int32_t k, const double* weight)
        : data_(data),
          weight_(weight),
          n_(data.n),
          most_(2 + static_cast<int32_t>(std::floor(std::log(static_cast<double>(k))))),
          chunks_((data.n + seeding_chunk - 1) / seeding_chunk) {
        const int64_t stored = static_cast<int64_t>(data.jc[n_]);
        parts_ = static_cast<int32_t>(std::min<int64_t>(
            threads_for_work((stored + n_) * most_, seeding_work_grain()), chunks_));
        // The entries are counted and placed by blocks of chunks, d counts a
        // block: a block a chunk when those counts take no more room than
        // the entries (each chunk's entries of a feature are then known),
        // otherwise no more blocks than parts or than the entries fill.
        const int64_t d = std::max(1, data.d);
        blocks_ = chunks_ * d <= 4 * stored + 65536
                      ? chunks_
                      : std::max<int64_t>(1, std::min<int64_t>(parts_, stored / d));
        counts_.assign(static_cast<size_t>(blocks_) * static_cast<size_t>(data.d), 0);
        part_valid_.assign(static_cast<size_t>(parts_), 1);
        point_norms_.resize(static_cast<size_t>(n_));
        chunk_sums_.assign(static_cast<size_t>(chunks_), 0.0);
    }

    int32_t parts() const { return parts_; }
    int64_t bounded() const { return bounded_; }

    // Runs the seeding on `team`; false, with nothing chosen, when the
    // entries by feature do not apply.
    bool seed(thread_team& team, int32_t k, kmeans_random& random, int32_t* chosen,
              const stop_poll* stop) {
        team.run(parts_, [this](int32_t part) { count_part(part); });
        for (uint8_t valid : part_valid_)
            if (!valid) return false;
        place_entries(team);

        const size_t per_lane = static_cast<size_t>(n_) * static_cast<size_t>(most_);
        improved_point_ = allocate_big_scratch<int32_t>(per_lane);
        improved_value_ = allocate_big_scratch<double>(per_lane);
        improved_count_.assign(static_cast<size_t>(chunks_) * static_cast<size_t>(most_), 0);
        candidate_chunk_sums_.assign(static_cast<size_t>(chunks_) * static_cast<size_t>(most_),
                                     0.0);
        candidates_.resize(static_cast<size_t>(most_));
        candidate_norms_.resize(static_cast<size_t>(most_));
        // A vector path for the step's lanes when there is one: its dots
        // up to `most_` rounded up to 8 a point, every part's from a 64-byte
        // boundary.
        vector_chunk_ = most_ <= seeding_vector_lanes ? chosen_seeding_path().run : nullptr;
        if (vector_chunk_ && seeding_bound_allowed.load(std::memory_order_relaxed))
            prepare_bound(team);
        const int32_t room = (most_ + 7) / 8 * 8;
        dots_per_part_ =
            static_cast<size_t>(room) * static_cast<size_t>(std::min<int64_t>(n_, seeding_chunk));
        dots_.assign(static_cast<size_t>(parts_) * dots_per_part_ + 8, 0.0);
        dots_base_ = dots_.data();
        while (reinterpret_cast<uintptr_t>(dots_base_) % 64 != 0) ++dots_base_;
        // Before the first center every point counts 1: a draw by weight.
        nearest_.assign(static_cast<size_t>(n_), 1.0);

        for (int32_t c = 0; c < k; ++c) {
            stop_if_requested(stop);
            count_ = c == 0 ? 1 : most_;
            first_ = c == 0;
            double total = 0.0;
            for (double s : chunk_sums_) total += s;
            for (int32_t l = 0; l < count_; ++l) {
                int32_t p =
                    locate(n_, weight_, nearest_.data(), chunk_sums_, random.uniform() * total);
                if (p < 0) p = static_cast<int32_t>(random.below(static_cast<uint64_t>(n_)));
                candidates_[static_cast<size_t>(l)] = p;
                candidate_norms_[static_cast<size_t>(l)] = point_norms_[static_cast<size_t>(p)];
            }
            merged_.merge(data_, candidates_.data(), count_);
            ranges_.resize(static_cast<size_t>(parts_) * 2 * merged_.feature.size());
            begin_step(c);
            next_chunk_.store(0, std::memory_order_relaxed);
            backward_ = c % 2 == 1;
            team.run(parts_, [this](int32_t part) { step_part(part); });
            end_step();
            const int32_t best = best_candidate(candidate_chunk_sums_.data(), count_, chunks_);
            chosen[c] = candidates_[static_cast<size_t>(best)];
            // The best candidate's distances where they are below the
            // nearest so far, chunk by chunk.
            for (int64_t ch = 0; ch < chunks_; ++ch) {
                const size_t at = static_cast<size_t>(best) * static_cast<size_t>(n_) +
                                  static_cast<size_t>(ch * seeding_chunk);
                const int32_t m = improved_count_[static_cast<size_t>(best * chunks_ + ch)];
                for (int32_t j = 0; j < m; ++j)
                    nearest_[static_cast<size_t>(improved_point_[at + static_cast<size_t>(j)])] =
                        improved_value_[at + static_cast<size_t>(j)];
            }
            std::copy_n(candidate_chunk_sums_.begin() + static_cast<std::ptrdiff_t>(best) * chunks_,
                        chunks_, chunk_sums_.begin());
        }
        return true;
    }

private:
    // The bound that lets a step skip the points no candidate can bring
    // nearer (seeding_chunk_args): the features stored for more than a fifth
    // of the points are heavy, the rest light; each point's length in its
    // heavy features. Only where the squared lengths stay far from overflow
    // (below 2^200, so every product, dot and margin is finite and the
    // absolute margin covers underflow).
    void prepare_bound(thread_team& team) {
        const size_t d = static_cast<size_t>(data_.d);
        double largest = 0.0;
        uint64_t most_entries = 0;
        for (int32_t i = 0; i < n_; ++i) {
            largest = std::max(largest, point_norms_[static_cast<size_t>(i)]);
            most_entries = std::max<uint64_t>(most_entries, data_.jc[i + 1] - data_.jc[i]);
        }
        if (!(largest <= 0x1p200) || count_heavy_features() == 0) return;
        // The rounding of each sum of up to most_entries products, of the
        // lengths and of the slack, many times over: 2^12 units of the last
        // place a term.
        margin_scale_ = static_cast<double>(most_entries + 16) * 0x1p-40;
        heavy_norms_.resize(static_cast<size_t>(n_));
        const int32_t parts = parts_;
        team.run(parts, [this, parts](int32_t part) {
            const index_range points = partition(n_, parts, part);
            for (int64_t i = points.begin; i < points.end; ++i) {
                double sum = 0.0;
                for (uint64_t t = data_.jc[i]; t < data_.jc[i + 1]; ++t)
                    if (heavy_[data_.ir[t]]) sum += data_.pr[t] * data_.pr[t];
                heavy_norms_[static_cast<size_t>(i)] = std::sqrt(sum);
            }
        });
        // Each entry's magnitude rounded up to 8 bits of mantissa (the top
        // half of a float's bits): the light sums of the bound read 4 bytes
        // an entry instead of 10, and bound each product within 1%.
        const uint64_t entries = start_[d];
        value_upper_ = allocate_big_scratch<uint16_t>(entries);
        team.run(parts, [this, parts, entries](int32_t part) {
            const index_range range = partition(static_cast<int64_t>(entries), parts, part);
            for (int64_t t = range.begin; t < range.end; ++t) {
                const double a = std::fabs(value_[t]);
                float f = static_cast<float>(a);
                if (static_cast<double>(f) < a) f = std::nextafter(f, HUGE_VALF);
                uint32_t bits;
                std::memcpy(&bits, &f, sizeof bits);
                // Up to the next pattern with the low half 0 (a larger
                // magnitude; past the largest finite one, infinity).
                const uint32_t upper = (bits >> 16) + ((bits & 0xffffu) != 0 ? 1u : 0u);
                value_upper_[t] = static_cast<uint16_t>(upper);
            }
        });
        dense_stride_ = (most_ + 7) / 8 * 8;
        row_of_.assign(d, 0);
        candidate_heavy_.assign(static_cast<size_t>(dense_stride_), 0.0);
        exact_count_.assign(static_cast<size_t>(chunks_), 0);
        bound_ready_ = true;
    }

    // Marks the heavy features; their count.
    size_t count_heavy_features() {
        const size_t d = static_cast<size_t>(data_.d);
        heavy_.assign(d, 0);
        size_t heavy = 0;
        for (size_t r = 0; r < d; ++r)
            if ((start_[r + 1] - start_[r]) * 5 > static_cast<uint64_t>(n_)) {
                heavy_[r] = 1;
                ++heavy;
            }
        return heavy;
    }

    // The features a step sweeps, and whether it runs with the bound: when
    // the last step with it read fewer bytes than all the entries would
    // take (about), otherwise again after a wait that doubles each time the
    // bound does not pay. The chosen points are the same either way.
    void begin_step(int32_t step) {
        bound_step_ = false;
        if (bound_ready_ && step > 0) {
            if (wait_ > 0)
                --wait_;
            else
                bound_step_ = true;
        }
        swept_feature_.clear();
        swept_row_.clear();
        const size_t count = static_cast<size_t>(count_);
        all_entries_ = 0;
        light_entries_ = 0;
        for (size_t u = 0; u < merged_.feature.size(); ++u) {
            const uint64_t f = merged_.feature[u];
            const uint64_t entries = start_[f + 1] - start_[f];
            all_entries_ += entries;
            if (bound_step_ && heavy_[f]) continue;
            light_entries_ += entries;
            swept_feature_.push_back(f);
            // With the bound, the magnitudes (against those of the entries).
            for (size_t l = 0; l < count; ++l) {
                const double value = merged_.row[u * count + l];
                swept_row_.push_back(bound_step_ ? std::fabs(value) : value);
            }
        }
        if (!bound_step_) return;
        for (int32_t l = 0; l < count_; ++l)
            candidate_heavy_[static_cast<size_t>(l)] =
                heavy_norms_[static_cast<size_t>(candidates_[static_cast<size_t>(l)])];
        // Row u + 1 of dense_rows_ is the u-th merged feature's, row 0 all 0
        // (for the features no candidate has).
        const size_t stride = static_cast<size_t>(dense_stride_);
        const size_t features = merged_.feature.size();
        dense_rows_.assign((features + 1) * stride, 0.0);
        for (size_t u = 0; u < features; ++u) {
            row_of_[merged_.feature[u]] = static_cast<uint32_t>(u + 1);
            std::copy_n(merged_.row.begin() + static_cast<std::ptrdiff_t>(u * count), count,
                        dense_rows_.begin() + static_cast<std::ptrdiff_t>((u + 1) * stride));
        }
    }

    void end_step() {
        if (!bound_step_) return;
        for (uint64_t f : merged_.feature) row_of_[f] = 0;
        uint64_t exact_entries = 0;
        int64_t exact = 0;
        for (int64_t e : exact_count_) exact += e;
        bounded_ += n_ - exact;
        // A point formed again reads its column: 16 bytes an entry against
        // the 10 of an entry by feature; about as many entries as the mean.
        exact_entries = static_cast<uint64_t>(exact) * (data_.jc[n_] / std::max(1, n_) + 1);
        const bool pays = light_entries_ * 6 + exact_entries * 16 < all_entries_ * 10;
        if (pays) {
            wait_after_miss_ = 4;
        } else {
            wait_ = wait_after_miss_;
            wait_after_miss_ = std::min(2 * wait_after_miss_, 64);
        }
    }

    // Block b's points, the points of its chunks.
    index_range block_points(int64_t b) const {
        const index_range chunks =
            partition(chunks_, static_cast<int32_t>(blocks_), static_cast<int32_t>(b));
        return {chunks.begin * seeding_chunk, std::min<int64_t>(n_, chunks.end * seeding_chunk)};
    }

    // Checks the columns of the part's blocks, counts their entries by
    // feature block by block, forms their squared lengths and the sums of
    // their chunks' weights.
    void count_part(int32_t part) {
        const index_range blocks = partition(blocks_, parts_, part);
        for (int64_t b = blocks.begin; b < blocks.end; ++b) {
            const index_range range = block_points(b);
            uint32_t* counts =
                counts_.data() + static_cast<size_t>(b) * static_cast<size_t>(data_.d);
            for (int64_t i = range.begin; i < range.end; ++i) {
                if (!column_by_feature_applies(data_, static_cast<int32_t>(i))) {
                    part_valid_[static_cast<size_t>(part)] = 0;
                    return;
                }
                for (uint64_t t = data_.jc[i]; t < data_.jc[i + 1]; ++t) ++counts[data_.ir[t]];
                point_norms_[static_cast<size_t>(i)] = column_sum_of_squares(data_, i);
            }
            for (int64_t ch = range.begin / seeding_chunk; ch * seeding_chunk < range.end; ++ch) {
                double sum = 0.0;
                for (int64_t i = ch * seeding_chunk;
                     i < std::min<int64_t>(n_, (ch + 1) * seeding_chunk); ++i)
                    sum += weight_ ? weight_[i] : 1.0;
                chunk_sums_[static_cast<size_t>(ch)] = sum;
            }
        }
    }

    // Each feature's first position and each block's place in it, then the
    // entries themselves, each block its own points in order. Afterwards
    // counts_ holds where each block's entries of each feature end.
    void place_entries(thread_team& team) {
        const size_t d = static_cast<size_t>(data_.d);
        start_.assign(d + 1, 0);
        uint64_t at = 0;
        for (size_t r = 0; r < d; ++r) {
            start_[r] = at;
            for (int64_t b = 0; b < blocks_; ++b) {
                uint32_t& c = counts_[static_cast<size_t>(b) * d + r];
                const uint32_t here = c;
                c = static_cast<uint32_t>(at);
                at += here;
            }
        }
        start_[d] = at;
        // With a block a chunk, the points by their place in their chunk
        // (two bytes where four would be): the fewer bytes a step streams.
        if (blocks_ == chunks_)
            local_ = allocate_big_scratch<uint16_t>(at);
        else
            point_ = allocate_big_scratch<int32_t>(at);
        value_ = allocate_big_scratch<double>(at);
        team.run(parts_, [this](int32_t part) { place_part(part); });
        if (blocks_ != chunks_) return;
        // Each feature's chunk bounds side by side: a step reads those of its
        // features only.
        const size_t c = static_cast<size_t>(chunks_);
        bounds_.resize(d * (c + 1));
        for (size_t r = 0; r < d; ++r) {
            uint32_t* b = bounds_.data() + r * (c + 1);
            b[0] = static_cast<uint32_t>(start_[r]);
            for (size_t ch = 0; ch < c; ++ch) b[ch + 1] = counts_[ch * d + r];
        }
        counts_ = std::vector<uint32_t>();
    }

    void place_part(int32_t part) {
        const index_range blocks = partition(blocks_, parts_, part);
        for (int64_t b = blocks.begin; b < blocks.end; ++b) {
            const index_range range = block_points(b);
            uint32_t* next = counts_.data() + static_cast<size_t>(b) * static_cast<size_t>(data_.d);
            for (int64_t i = range.begin; i < range.end; ++i)
                for (uint64_t t = data_.jc[i]; t < data_.jc[i + 1]; ++t) {
                    const uint32_t at = next[data_.ir[t]]++;
                    if (local_)
                        local_[at] = static_cast<uint16_t>(i % seeding_chunk);
                    else
                        point_[at] = static_cast<int32_t>(i);
                    value_[at] = data_.pr[t];
                }
        }
    }

    // The parts take the chunks one at a time, whichever is next: a chunk's
    // figures do not depend on the part that forms them, and a thread that
    // starts late (on a busy machine) leaves its share to the others. Every
    // other step takes them from the last one back, so that a step starts on
    // the entries the step before read last (those still in the cache).
    void step_part(int32_t part) {
        double* dots = dots_base_ + static_cast<size_t>(part) * dots_per_part_;
        uint64_t* range = ranges_.data() + static_cast<size_t>(part) * 2 * merged_.feature.size();
        for (;;) {
            const int64_t next = next_chunk_.fetch_add(1, std::memory_order_relaxed);
            if (next >= chunks_) return;
            const int64_t ch = backward_ ? chunks_ - 1 - next : next;
            if (vector_chunk_) {
                vector_chunk(ch, dots, range);
                continue;
            }
            switch (count_) {
                case 1: chunk<1>(ch, dots, range); break;
                case 6: chunk<6>(ch, dots, range); break;
                case 7: chunk<7>(ch, dots, range); break;
                case 8: chunk<8>(ch, dots, range); break;
                case 9: chunk<9>(ch, dots, range); break;
                case 10: chunk<10>(ch, dots, range); break;
                default: chunk<0>(ch, dots, range); break;
            }
        }
    }

    // One chunk on the vector path: the same figures as chunk<COUNT>.
    void vector_chunk(int64_t ch, double* dots, uint64_t* range) {
        const size_t features = swept_feature_.size();
        for (size_t u = 0; u < features; ++u)
            chunk_entries(ch, swept_feature_[u], &range[2 * u], &range[2 * u + 1]);
        const int64_t begin = ch * seeding_chunk;
        double sums[seeding_vector_lanes];
        int32_t improved[seeding_vector_lanes];
        seeding_chunk_args a;
        a.values = value_.get();
        a.value_upper = value_upper_.get();
        a.local = local_.get();
        a.point = point_.get();
        a.range = range;
        a.features = features;
        a.row = swept_row_.data();
        a.count = count_;
        a.stride = (count_ + 7) / 8 * 8;
        a.begin = begin;
        a.end = std::min<int64_t>(n_, begin + seeding_chunk);
        a.n = n_;
        a.first = first_;
        a.weight = weight_;
        a.point_norms = point_norms_.data();
        a.nearest = nearest_.data();
        a.candidate_norms = candidate_norms_.data();
        a.dots = dots;
        a.improved_point = improved_point_.get() + begin;
        a.improved_value = improved_value_.get() + begin;
        a.sums = sums;
        a.improved = improved;
        a.heavy_norms = bound_step_ ? heavy_norms_.data() : nullptr;
        a.candidate_heavy = candidate_heavy_.data();
        a.margin_scale = margin_scale_;
        a.jc = data_.jc;
        a.ir = data_.ir;
        a.pr = data_.pr;
        a.dense_rows = dense_rows_.data();
        a.row_of = row_of_.data();
        int64_t exact = 0;
        a.exact = &exact;
        vector_chunk_(a);
        if (bound_step_) exact_count_[static_cast<size_t>(ch)] = exact;
        for (int32_t l = 0; l < count_; ++l) {
            candidate_chunk_sums_[static_cast<size_t>(l * chunks_ + ch)] = sums[l];
            improved_count_[static_cast<size_t>(l * chunks_ + ch)] = improved[l];
        }
    }

    // Chunk ch's entries of feature f: positions [lo, hi).
    void chunk_entries(int64_t ch, uint64_t f, uint64_t* lo, uint64_t* hi) const {
        if (blocks_ == chunks_) {
            const uint32_t* b = bounds_.data() + f * static_cast<uint64_t>(chunks_ + 1) + ch;
            *lo = b[0];
            *hi = b[1];
            return;
        }
        const int32_t* first = point_.get() + start_[f];
        const int32_t* last = point_.get() + start_[f + 1];
        if (ch > 0) first = std::lower_bound(first, last, static_cast<int32_t>(ch * seeding_chunk));
        if (ch + 1 < chunks_)
            last = std::lower_bound(first, last, static_cast<int32_t>((ch + 1) * seeding_chunk));
        *lo = static_cast<uint64_t>(first - point_.get());
        *hi = static_cast<uint64_t>(last - point_.get());
    }

    // One chunk of points against the step's candidates (COUNT of them when
    // it is fixed at compile time, so that the lanes stay in registers; 0:
    // count_). The dots come from the entries by feature, the features in
    // increasing order, into dots[(i - begin) * count + l] (all 0 before and
    // again after): each point gets its products in the order the dense
    // method adds its nonzero ones. Then each point's distance to each
    // candidate, the lesser of it and the nearest so far (first_: none yet),
    // the chunk's weighted sums of those, and the points where a candidate
    // is nearer than the nearest so far.
    template <int COUNT>
    void chunk(int64_t ch, double* dots, uint64_t* range) {
        const int32_t lanes = COUNT > 0 ? COUNT : count_;
        const int32_t all_from = all_lanes_from(lanes);
        const double* values = value_.get();
        const int64_t begin = ch * seeding_chunk;
        const int64_t end = std::min<int64_t>(n_, begin + seeding_chunk);
        // The chunk's entries of every feature first (loads that overlap),
        // then the features in order, the first lines of the entries a few
        // features ahead fetched early: most features' entries in a chunk
        // are too few for the hardware to see the stream before it ends.
        const size_t features = merged_.feature.size();
        for (size_t u = 0; u < features; ++u)
            chunk_entries(ch, merged_.feature[u], &range[2 * u], &range[2 * u + 1]);
        // points[t] - b: the place in the chunk of entry t's point.
        auto sweep = [&](const auto* points, int32_t b) {
            constexpr uint64_t per_line = 64 / sizeof(*points);
            for (size_t u = 0; u < features; ++u) {
                if (u + prefetch_ahead < features) {
                    const uint64_t a = range[2 * (u + prefetch_ahead)];
                    const uint64_t e = range[2 * (u + prefetch_ahead) + 1];
                    const uint64_t len = std::min<uint64_t>(e - a, prefetch_entries);
                    for (uint64_t q = 0; q < len; q += per_line) __builtin_prefetch(points + a + q);
                    for (uint64_t q = 0; q < len; q += 8) __builtin_prefetch(values + a + q);
                }
                const uint64_t lo = range[2 * u];
                const uint64_t hi = range[2 * u + 1];
                const auto* p = points + lo;
                const auto* const last = points + hi;
                const double* v = values + lo;
                const double* row = merged_.row.data() + u * static_cast<size_t>(lanes);
                const int32_t have = merged_.lane_count[u];
                if (have >= all_from) {
                    for (; p < last; ++p, ++v)
                        add_to_lanes<COUNT>(dots + static_cast<int64_t>(*p - b) * lanes, *v, row,
                                            lanes);
                } else if (have == 1) {
                    const int32_t l = merged_.lanes[u * static_cast<size_t>(lanes)];
                    const double c = row[l];
                    for (; p < last; ++p, ++v)
                        dots[static_cast<int64_t>(*p - b) * lanes + l] += *v * c;
                } else {
                    const int32_t* which = merged_.lanes.data() + u * static_cast<size_t>(lanes);
                    for (; p < last; ++p, ++v) {
                        double* dot = dots + static_cast<int64_t>(*p - b) * lanes;
                        for (int32_t j = 0; j < have; ++j) dot[which[j]] += *v * row[which[j]];
                    }
                }
            }
        };
        if (local_)
            sweep(local_.get(), 0);
        else
            sweep(point_.get(), static_cast<int32_t>(begin));
        double sums[COUNT > 0 ? COUNT : 64];
        int32_t improved[COUNT > 0 ? COUNT : 64];
        for (int32_t l = 0; l < lanes; ++l) {
            sums[l] = 0.0;
            improved[l] = 0;
        }
        const bool first = first_;
        const double* nearest = nearest_.data();
        const double* candidate_norms = candidate_norms_.data();
        int32_t* improved_point = improved_point_.get() + begin;
        double* improved_value = improved_value_.get() + begin;
        for (int64_t i = begin; i < end; ++i) {
            const double w = weight_ ? weight_[i] : 1.0;
            const double norm = point_norms_[static_cast<size_t>(i)];
            const double before = nearest[i];
            double* dot = dots + (i - begin) * lanes;
            double distances[COUNT > 0 ? COUNT : 64];
            for (int32_t l = 0; l < lanes; ++l) {
                double distance = (norm - (dot[l] + dot[l])) + candidate_norms[l];
                dot[l] = 0.0;
                if (!(distance > 0.0)) distance = 0.0;
                distances[l] = distance;
            }
            for (int32_t l = 0; l < lanes; ++l) {
                const double distance = distances[l];
                const double previous = first ? distance : before;
                const double m = distance < previous ? distance : previous;
                if (first || distance < previous) {
                    const size_t at = static_cast<size_t>(l) * static_cast<size_t>(n_) +
                                      static_cast<size_t>(improved[l]++);
                    improved_point[at] = static_cast<int32_t>(i);
                    improved_value[at] = m;
                }
                sums[l] += w * m;
            }
        }
        for (int32_t l = 0; l < lanes; ++l) {
            candidate_chunk_sums_[static_cast<size_t>(l * chunks_ + ch)] = sums[l];
            improved_count_[static_cast<size_t>(l * chunks_ + ch)] = improved[l];
        }
    }

    const sparse_columns& data_;
    const double* weight_;
    const int32_t n_;
    const int32_t most_;
    const int64_t chunks_;
    int32_t parts_ = 1;
    int64_t blocks_ = 1;

    // Counting: each block's counts by feature, then its next positions.
    std::vector<uint32_t> counts_;
    std::vector<uint8_t> part_valid_;
    // With a block a chunk: chunk ch's entries of feature r are
    // bounds_[r * (chunks + 1) + ch] .. bounds_[r * (chunks + 1) + ch + 1] - 1.
    std::vector<uint32_t> bounds_;
    // The entries by feature: feature r's are start_[r] .. start_[r + 1] - 1
    // of value_ and of point_ (the points) or, with a block a chunk, local_
    // (each point's place in its chunk), in point order.
    std::vector<uint64_t> start_;
    big_scratch<int32_t> point_;
    big_scratch<uint16_t> local_;
    big_scratch<double> value_;
    big_scratch<uint16_t> value_upper_;

    std::vector<double> point_norms_;
    std::vector<double> nearest_;
    std::vector<double> chunk_sums_;

    // A step: its candidates, their merged features, each part's dots, and
    // per candidate and chunk the weighted sum and the points
    // it brings nearer (at l * n + the chunk's first point, improved_count_
    // of them).
    int32_t count_ = 1;
    bool first_ = true;
    std::vector<int32_t> candidates_;
    std::vector<double> candidate_norms_;
    step_features merged_;
    std::atomic<int64_t> next_chunk_{0};
    bool backward_ = false;
    seeding_chunk_fn vector_chunk_ = nullptr;  // nullptr: chunk<COUNT>
    // The bound (prepare_bound): heavy_[r] for a heavy feature, each point's
    // length in those, the margin's scale; a step's candidates laid out
    // dense (dense_rows_, dense_stride_ a feature, row_of_[r] the row of
    // feature r) and their heavy lengths; the points
    // each chunk formed again. The features a step sweeps and their rows.
    bool bound_ready_ = false;
    int64_t bounded_ = 0;
    bool bound_step_ = false;
    int32_t wait_ = 0;
    int32_t wait_after_miss_ = 4;
    uint64_t all_entries_ = 0;
    uint64_t light_entries_ = 0;
    std::vector<uint8_t> heavy_;
    std::vector<double> heavy_norms_;
    double margin_scale_ = 0.0;
    int32_t dense_stride_ = 8;
    std::vector<uint32_t> row_of_;
    std::vector<double> dense_rows_;
    std::vector<double> candidate_heavy_;
    std::vector<int64_t> exact_count_;
    std::vector<uint64_t> swept_feature_;
    std::vector<double> swept_row_;
    size_t dots_per_part_ = 0;
    std::vector<double> dots_;
    double* dots_base_ = nullptr;
    // Each part's entries of the step's features in the chunk it works on:
    // [2 * u, 2 * u + 1] for the u-th merged feature.
    std::vector<uint64_t> ranges_;
    std::vector<double> candidate_chunk_sums_;
    big_scratch<int32_t> improved_point_;
    big_scratch<double> improved_value_;
    std::vector<int32_t> improved_count_;
};

}  // namespace

void kmeanspp_points(const sparse_columns& data, int32_t k, const double* weight,
                     kmeans_random& random, int32_t* chosen, const stop_poll* stop) {
    bool seeded = false;
    {
        feature_seeding seeding(data, k, weight);
        // The call's threads, kept from step to step and joined when it ends
        // (also on a stop or an exception).
        thread_team team(seeding.parts() - 1);
        points_bounded = 0;
        seeded = seeding.seed(team, k, random, chosen, stop);
        points_bounded = seeding.bounded();
    }
    if (!seeded) kmeanspp_points_dense(data, k, weight, random, chosen, stop);
}

bool seeding_by_feature_applies(const sparse_columns& data) {
    for (int32_t i = 0; i < data.n; ++i)
        if (!column_by_feature_applies(data, i)) return false;
    return true;
}

int64_t seeding_points_bounded() { return points_bounded; }

void set_seeding_bound(bool allowed) {
    seeding_bound_allowed.store(allowed, std::memory_order_relaxed);
}

void set_seeding_grain(int64_t grain) {
    seeding_grain_setting.store(grain > 0 ? grain : 0, std::memory_order_relaxed);
}

void sample_points(int32_t n, int32_t k, kmeans_random& random, int32_t* chosen) {
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    for (int32_t t = 0; t < k; ++t) {
        const int32_t r = t + static_cast<int32_t>(random.below(static_cast<uint64_t>(n - t)));
        std::swap(order[static_cast<size_t>(t)], order[static_cast<size_t>(r)]);
        chosen[t] = order[static_cast<size_t>(t)];
    }
}

void points_as_centers(const sparse_columns& data, int32_t k, const int32_t* chosen,
                       double* centers) {
    const size_t d = static_cast<size_t>(data.d);
    // By clusters on threads: each column is cleared and filled by one.
    const int32_t parts = static_cast<int32_t>(
        std::min<int64_t>(threads_for_work(static_cast<int64_t>(d) * k, int64_t{1} << 19), k));
    run_parts(parts, [&](int32_t part) {
        const index_range clusters = partition(k, parts, part);
        std::fill(centers + static_cast<size_t>(clusters.begin) * d,
                  centers + static_cast<size_t>(clusters.end) * d, 0.0);
        for (int64_t j = clusters.begin; j < clusters.end; ++j) {
            const int32_t p = chosen[j];
            for (uint64_t t = data.jc[p]; t < data.jc[p + 1]; ++t)
                centers[static_cast<size_t>(j) * d + data.ir[t]] = data.pr[t];
        }
    });
}

namespace {

const simd_path<seeding_chunk_fn> seeding_paths[] = {
    {simd_level::plain, nullptr},
#if defined(__x86_64__)
    {simd_level::avx2, seeding_chunk_avx2},
    {simd_level::avx512, seeding_chunk_avx512},
#endif
};

}  // namespace

const simd_path<seeding_chunk_fn>* seeding_path_table(std::size_t* count) {
    *count = sizeof seeding_paths / sizeof seeding_paths[0];
    return seeding_paths;
}

const simd_path<seeding_chunk_fn>& chosen_seeding_path() { return choose_simd_path(seeding_paths); }
