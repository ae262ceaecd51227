// A small d-by-n sparse matrix in compressed-column form that owns its
// storage, for kernel tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "types.h"

struct sparse_fixture {
    int32_t d = 0;
    int32_t n = 0;
    std::vector<uint64_t> jc{0};
    std::vector<uint64_t> ir;
    std::vector<double> pr;

    // Appends a column given as (row, value) pairs in increasing row order.
    void add_column(const std::vector<std::pair<int, double>>& entries) {
        for (const auto& e : entries) {
            ir.push_back(static_cast<uint64_t>(e.first));
            pr.push_back(e.second);
        }
        jc.push_back(ir.size());
        ++n;
    }
    // Appends a column given as its rows (increasing) and their values.
    void add_column(const std::vector<int>& rows, const std::vector<double>& values) {
        for (size_t e = 0; e < rows.size(); ++e) {
            ir.push_back(static_cast<uint64_t>(rows[e]));
            pr.push_back(values[e]);
        }
        jc.push_back(ir.size());
        ++n;
    }
    sparse_columns view() const { return sparse_columns{d, n, jc.data(), ir.data(), pr.data()}; }
};
