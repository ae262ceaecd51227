// Routing sparse points down a complete tree of hyperplanes.
#pragma once

// Sends each of the n sparse points (ir, jc, pr of a d-row compressed-column
// matrix) down the tree of depth k whose 2^k - 1 inner nodes are the columns
// of the column-major (d+1)-row matrix H: rows 0..d-1 the node's weights, row
// d its threshold. Writes each point's 0-based leaf into `leaf` (n ints) and
// its per-level squared distance to the visited node's weights into `levels`
// (k*n doubles, column-major k by n). Needs 0 <= k <= 30, (d+1)*(2^k-1) and
// k*n below 2^31; the caller checks. Throws std::bad_alloc before writing
// anything when the node norms cannot be obtained, and for a k outside 0..30.
//
// Runs the fastest path this processor supports; every path gives the same
// bits as run_hcluster_predict_plain.
void run_hcluster_predict(int n, int d, unsigned long* ir, unsigned long* jc, double* pr, int k,
                          int* leaf, double* H, double* levels);

// The reference: the routing written as plainly as it is defined, one point
// after the other. Same contract as run_hcluster_predict.
void run_hcluster_predict_plain(int n, int d, unsigned long* ir, unsigned long* jc, double* pr,
                                int k, int* leaf, double* H, double* levels);

typedef void (*hcluster_predict_fn)(int n, int d, unsigned long* ir, unsigned long* jc,
                                    double* pr, int k, int* leaf, double* H, double* levels);

struct hcluster_path {
    const char* name;
    hcluster_predict_fn route;
};

// The compiled paths this processor can run, the plain one first, the one
// run_hcluster_predict uses last. Sets *count and returns the array.
const hcluster_path* list_hcluster_paths(int* count);

// The path run_hcluster_predict uses, chosen once, on first use.
const hcluster_path& chosen_hcluster_path();
