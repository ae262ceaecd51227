// The sparse column files of gen_data.py for the k-means harnesses: the
// magic "SPCOLS1\0", then d, n and the stored entries as int64, then jc
// (n + 1), ir and pr (stored entries each) as uint64, uint64 and double.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct sparse_file {
    int32_t d = 0, n = 0;
    std::vector<uint64_t> jc, ir;
    std::vector<double> pr;
};

// The file at `path`; on a fault prints "<program>: <what>" and exits 1.
inline sparse_file read_sparse(const char* program, const char* path) {
    auto fail = [program](const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", program, message.c_str());
        std::exit(1);
    };
    FILE* f = std::fopen(path, "rb");
    if (!f) fail(std::string("cannot open ") + path);
    char magic[8];
    int64_t header[3];
    if (std::fread(magic, 1, 8, f) != 8 || std::memcmp(magic, "SPCOLS1\0", 8) != 0 ||
        std::fread(header, sizeof(int64_t), 3, f) != 3)
        fail(std::string(path) + ": not a sparse column file");
    sparse_file m;
    m.d = static_cast<int32_t>(header[0]);
    m.n = static_cast<int32_t>(header[1]);
    const size_t nnz = static_cast<size_t>(header[2]);
    m.jc.resize(static_cast<size_t>(m.n) + 1);
    m.ir.resize(nnz);
    m.pr.resize(nnz);
    if (std::fread(m.jc.data(), sizeof(uint64_t), m.jc.size(), f) != m.jc.size() ||
        std::fread(m.ir.data(), sizeof(uint64_t), nnz, f) != nnz ||
        std::fread(m.pr.data(), sizeof(double), nnz, f) != nnz)
        fail(std::string(path) + ": truncated");
    std::fclose(f);
    return m;
}
