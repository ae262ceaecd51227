// Loaders for densebench's two text files.
//
// Both files are streams of tokens separated by white space (blanks, tabs,
// line breaks in any mix); line structure carries no meaning.
//
//   test data file:  n d, then for each point its integer label and its d
//                    feature values: 2 + n*(1 + d) tokens in all
//   model file:      d weights (d comes from the test data file)
//
// Tokens after the last expected one are never parsed, in either file. A
// value is exactly what strtod gives for its token (inf, nan, hex floats and
// a leading '+' included); a token must convert as a whole, and a token of
// more than 1 MiB is refused without being buffered whole.
// The path "-" reads standard input.
//
// Any fault (a file that cannot be opened or read, a token that does not
// convert, a file that ends early, a negative or too large count, memory that
// cannot be obtained) throws std::runtime_error whose what() is one line
// naming the file, what is wrong, and where: the line number (a line ends at
// LF, CR or CR LF) and the offending token. The loaders print nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "types.h"

// Limits of the in-memory layout: points and positions are counted with
// signed 32-bit integers, so at most 2^31 - 1 points and 2^31 values in all.
constexpr int64_t max_points = INT32_MAX;
constexpr int64_t max_feature_values = int64_t{1} << 31;

// Bytes asked from the operating system per read. Tests pass tiny chunks to
// put token boundaries at every offset of a read.
constexpr size_t default_read_chunk = size_t{1} << 20;

// A regular file is read whole and its points converted on several threads
// (threads.h: FASTPREDICT_THREADS, the affinity mask), a thread for every
// this many bytes at most; a smaller file, standard input and pipes are
// read in chunks on the calling thread. Every thread count gives the same
// values, and the same first fault with the same message. Tests pass tiny
// pieces to cut small files at every place.
constexpr int64_t default_piece_bytes = int64_t{4} << 20;

struct dense_test_set {
    int64_t n = 0;                      // point count, as read
    int32_t d = 0;                      // features per point, as read
    std::unique_ptr<int32_t[]> labels;  // n labels, in file order
    std::unique_ptr<double[]> points;   // n*d values, feature j of point i at i*d + j
};

// The points of a loaded test set as the scoring kernel takes them.
dense_points points_of(const dense_test_set& set);

// Reads the test data file at `path`. Labels are integers with an optional
// sign; a label written with an all-zero fraction ("1.0", "-1.000", "1.")
// reads as that integer, any other fraction is an error.
dense_test_set load_test_data(const char* path, size_t read_chunk = default_read_chunk,
                              int64_t min_piece_bytes = default_piece_bytes);

// Reads the first d weights of the model file at `path`. With d = 0 the file
// is opened and closed without a token being read.
std::unique_ptr<double[]> load_model_weights(const char* path, int32_t d,
                                             size_t read_chunk = default_read_chunk);
