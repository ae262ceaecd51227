// Tree routing transcribed step by step from its definition, as simply as it
// can be written, for the kernel paths to be compared with bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

inline void reference_route(int n, int d, const unsigned long* ir, const unsigned long* jc,
                            const double* pr, int k, int* leaf, const double* H, double* levels) {
    const int m = static_cast<int>(std::pow(2.0, k)) - 1;
    std::vector<double> norm(m, 0.0);
    for (int v = 0; v < m; ++v)
        for (int r = 0; r < d; ++r) norm[v] = norm[v] + H[v * (d + 1) + r] * H[v * (d + 1) + r];

    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int t = jc[i]; static_cast<unsigned long>(t) < jc[i + 1]; ++t) s = s + pr[t] * pr[t];
        int p = 0;
        int B = 1;
        for (int l = 0; l < k; ++l) {
            const int v = B - 1 + p;
            double value;
            if (norm[v] == 0.0) {
                value = 0.0;
                p = 2 * p;
            } else {
                double dot = 0.0;
                for (int t = jc[i]; static_cast<unsigned long>(t) < jc[i + 1]; ++t)
                    dot = dot + pr[t] * H[v * (d + 1) + ir[t]];
                value = (norm[v] + s) - (dot + dot);
                const int bit = dot > H[v * (d + 1) + d] ? 1 : 0;
                p = 2 * p + bit;
            }
            levels[i * k + l] = value;
            B = 2 * B;
        }
        leaf[i] = p;
    }
}
