// Random sparse data as the module tests hand it to the stand-in host: a
// d-by-n matrix as column-major dense values, for make_sparse_from_dense.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

// Each element is nonzero with probability `density`, then drawn from a
// normal distribution of standard deviation 2; the same seed gives the same
// matrix.
inline std::vector<double> random_dense(size_t d, size_t n, double density, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> value(0.0, 2.0);
    std::vector<double> v(d * n, 0.0);
    for (double& x : v)
        if (unit(gen) < density) x = value(gen);
    return v;
}
