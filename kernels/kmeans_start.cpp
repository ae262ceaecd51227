#include "kmeans_start.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <type_traits>
#include <vector>

#include "threads.h"

namespace {

// Points per chunk of the seeding's sums: each chunk's sum is formed in
// point order, the chunks' sums in chunk order, whatever the threads.
constexpr int64_t seeding_chunk = 4096;

// Least multiply-adds worth a thread of their own.
constexpr int64_t seeding_grain = int64_t{1} << 20;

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

// One chunk of points against `count` candidates (COUNT when it is fixed at
// compile time, so that the dots stay in registers; 0: `count`): each
// point's distance to each candidate, the lesser of it and the distance to
// the nearest center so far (`first`: none yet), and the chunk's weighted
// sums of those.
template <int COUNT>
void seed_chunk(const sparse_columns& data, const double* weight, const double* dense,
                const double* point_norms, const double* candidate_norms, const double* nearest,
                bool first, int32_t count, int64_t begin, int64_t end, double* candidate_nearest,
                double* sums) {
    const int32_t lanes = COUNT > 0 ? COUNT : count;
    const size_t n = static_cast<size_t>(data.n);
    double dots[COUNT > 0 ? COUNT : 64];
    for (int32_t l = 0; l < lanes; ++l) sums[l] = 0.0;
    for (int64_t i = begin; i < end; ++i) {
        for (int32_t l = 0; l < lanes; ++l) dots[l] = 0.0;
        for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) {
            const double x = data.pr[t];
            const double* row = dense + data.ir[t] * static_cast<uint64_t>(lanes);
            for (int32_t l = 0; l < lanes; ++l) dots[l] += x * row[l];
        }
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

}  // namespace

void kmeanspp_points(const sparse_columns& data, int32_t k, const double* weight,
                     kmeans_random& random, int32_t* chosen, const stop_poll* stop) {
    const int32_t n = data.n;
    const int64_t d = data.d;
    const int64_t stored = static_cast<int64_t>(data.jc[n]);
    const int32_t most = 2 + static_cast<int32_t>(std::floor(std::log(static_cast<double>(k))));
    const int64_t chunks = (n + seeding_chunk - 1) / seeding_chunk;

    std::vector<double> point_norms(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        double norm = 0.0;
        for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) norm += data.pr[t] * data.pr[t];
        point_norms[static_cast<size_t>(i)] = norm;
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
            for (uint64_t t = data.jc[p]; t < data.jc[p + 1]; ++t)
                dense[data.ir[t] * static_cast<uint64_t>(count) + static_cast<uint64_t>(l)] =
                    data.pr[t];
        }
        // Every point against every candidate, by chunks of points.
        const int32_t parts =
            std::min<int64_t>(threads_for_work((stored + n) * count, seeding_grain), chunks);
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
        int32_t best = 0;
        double best_total = 0.0;
        for (int32_t l = 0; l < count; ++l) {
            double sum = 0.0;
            for (int64_t ch = 0; ch < chunks; ++ch)
                sum += candidate_chunk_sums[static_cast<size_t>(l * chunks + ch)];
            if (l == 0 || sum < best_total) {
                best = l;
                best_total = sum;
            }
        }
        chosen[c] = candidates[static_cast<size_t>(best)];
        std::copy_n(candidate_nearest.begin() + static_cast<std::ptrdiff_t>(best) * n, n,
                    nearest.begin());
        std::copy_n(candidate_chunk_sums.begin() + static_cast<std::ptrdiff_t>(best) * chunks,
                    chunks, chunk_sums.begin());
        for (int32_t l = 0; l < count; ++l) {
            const int32_t p = candidates[static_cast<size_t>(l)];
            for (uint64_t t = data.jc[p]; t < data.jc[p + 1]; ++t)
                dense[data.ir[t] * static_cast<uint64_t>(count) + static_cast<uint64_t>(l)] = 0.0;
        }
    }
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
    std::fill(centers, centers + d * static_cast<size_t>(k), 0.0);
    for (int32_t j = 0; j < k; ++j) {
        const int32_t p = chosen[j];
        for (uint64_t t = data.jc[p]; t < data.jc[p + 1]; ++t)
            centers[static_cast<size_t>(j) * d + data.ir[t]] = data.pr[t];
    }
}

double entry_distance(const sparse_columns& data, int32_t i, const double* center,
                      double center_norm) {
    double stored = 0.0, covered = 0.0;
    for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) {
        const double c = center[data.ir[t]];
        const double difference = data.pr[t] - c;
        stored += difference * difference;
        covered += c * c;
    }
    // The squares of the coordinates the point does not store: never below
    // 0 in exact arithmetic, so a rounding below 0 is taken as 0.
    double rest = center_norm - covered;
    if (rest < 0.0) rest = 0.0;
    return rest + stored;
}

void cluster_sums(const sparse_columns& data, int32_t k, const double* weight,
                  const int32_t* assignment, const double* centers, double* sums, double* terms) {
    const int32_t n = data.n;
    const size_t d = static_cast<size_t>(data.d);
    std::vector<double> center_norms(static_cast<size_t>(k));
    for (int32_t j = 0; j < k; ++j) {
        const double* c = centers + static_cast<size_t>(j) * d;
        double norm = 0.0;
        for (size_t r = 0; r < d; ++r) norm += c[r] * c[r];
        center_norms[static_cast<size_t>(j)] = norm;
    }
    const int32_t parts =
        std::min<int64_t>(threads_for_work(static_cast<int64_t>(data.jc[n]) + n, seeding_grain), n);
    run_parts(parts, [&](int32_t part) {
        const index_range range = partition(n, parts, part);
        for (int64_t i = range.begin; i < range.end; ++i) {
            const double distance =
                entry_distance(data, static_cast<int32_t>(i),
                               centers + static_cast<size_t>(assignment[i]) * d,
                               center_norms[static_cast<size_t>(assignment[i])]);
            terms[i] = weight ? weight[i] * distance : distance;
        }
    });
    for (int32_t j = 0; j < k; ++j) sums[j] = 0.0;
    for (int32_t i = 0; i < n; ++i) sums[assignment[i]] += terms[i];
}

void all_distances(const sparse_columns& data, int32_t k, const double* centers,
                   double* distances) {
    const int32_t n = data.n;
    const size_t d = static_cast<size_t>(data.d);
    std::vector<double> center_norms(static_cast<size_t>(k));
    for (int32_t j = 0; j < k; ++j) {
        const double* c = centers + static_cast<size_t>(j) * d;
        double norm = 0.0;
        for (size_t r = 0; r < d; ++r) norm += c[r] * c[r];
        center_norms[static_cast<size_t>(j)] = norm;
    }
    const int32_t parts = std::min<int64_t>(
        threads_for_work((static_cast<int64_t>(data.jc[n]) + n) * k, seeding_grain), n);
    run_parts(parts, [&](int32_t part) {
        const index_range range = partition(n, parts, part);
        for (int64_t i = range.begin; i < range.end; ++i)
            for (int32_t j = 0; j < k; ++j)
                distances[static_cast<size_t>(i) +
                          static_cast<size_t>(j) * static_cast<size_t>(n)] =
                    entry_distance(data, static_cast<int32_t>(i),
                                   centers + static_cast<size_t>(j) * d,
                                   center_norms[static_cast<size_t>(j)]);
    });
}
