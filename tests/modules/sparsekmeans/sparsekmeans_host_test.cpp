// sparsekmeans_mex, the compiled half of sparsekmeans, sparseassign and
// treebuild, through the stand-in host: the real module file, called with
// the arguments the m-files hand over (5 for a fit, 3 for an assignment, 4
// for a tree).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"
#include "host_interrupt.h"
#include "mex_harness.h"
#include "module_test.h"
#include "random_dense.h"

namespace {

using ::testing::ElementsAre;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The options struct of a fit, as sparsekmeans hands it over: every field
// named, set to a default, changed by name, or left out.
class options {
public:
    options() {
        text("start", "plus");
        number("replicates", 1);
        number("maxiter", 100);
        number("seed", 0);
        text("display", "off");
        text("emptyaction", "repair");
        number("cosine", 0);
        number("wantdistances", 1);
    }
    options& number(const std::string& name, double value) {
        return set(name, [value] { return mexhost::make_scalar(value); });
    }
    options& text(const std::string& name, const std::string& value) {
        return set(name, [value] { return mexhost::make_char(value); });
    }
    options& set(const std::string& name, std::function<mexhost::array()> make) {
        for (auto& f : fields_)
            if (f.first == name) {
                f.second = std::move(make);
                return *this;
            }
        fields_.emplace_back(name, std::move(make));
        return *this;
    }
    options& drop(const std::string& name) {
        for (size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].first == name) fields_.erase(fields_.begin() + static_cast<long>(i));
        return *this;
    }
    mexhost::array make() const {
        std::vector<std::pair<std::string, mexhost::array>> fields;
        for (const auto& f : fields_) fields.emplace_back(f.first, f.second());
        return mexhost::make_struct(std::move(fields));
    }

private:
    std::vector<std::pair<std::string, std::function<mexhost::array()>>> fields_;
};

// Every output of a call as bits, the fields of the info struct included.
std::vector<std::vector<uint64_t>> output_bits(const mexhost::call_result& r) {
    std::vector<std::vector<uint64_t>> all;
    for (const mexhost::array& a : r.outputs) {
        if (!a) {
            all.emplace_back();
        } else if (mxIsStruct(a.get())) {
            for (const std::string& f : mexhost::field_names(a.get()))
                all.push_back(bits_of(mexhost::values(mexhost::field(a.get(), f.c_str()))));
        } else {
            all.push_back(bits_of(mexhost::values(a.get())));
        }
    }
    return all;
}

// The same, with a fit's C given back k by d (points as rows) taken as the
// d by k of points as columns.
std::vector<std::vector<uint64_t>> column_output_bits(const mexhost::call_result& r) {
    std::vector<std::vector<uint64_t>> all = output_bits(r);
    const mxArray* c = r.outputs[1].get();
    const std::vector<double> v = mexhost::values(c);
    const size_t m = mxGetM(c), n = mxGetN(c);
    std::vector<double> t(v.size());
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) t[j + i * n] = v[i + j * m];
    all[1] = bits_of(t);
    return all;
}

// Makes an interrupt pending after `quiet` quiet polls and checks that
// `again` (one call) ends with sparsekmeans:interrupted at that poll, having
// printed nothing and left no scratch behind (the fixture checks the
// arrays), and that the next call gives `whole`, the bits of a call never
// interrupted.
void expect_interrupted_at(int64_t quiet, const std::function<mexhost::call_result()>& again,
                           const std::vector<std::vector<uint64_t>>& whole) {
    SCOPED_TRACE("interrupt after " + std::to_string(quiet) + " quiet polls");
    mexhost::interrupt_after(quiet);
    try {
        again();
        ADD_FAILURE() << "the call was not interrupted";
    } catch (const mexhost::mex_error& e) {
        EXPECT_EQ(e.id, "sparsekmeans:interrupted");
        EXPECT_EQ(e.message, "interrupted; no output was assigned.");
        EXPECT_TRUE(e.faults.empty()) << e.faults.front();
        EXPECT_EQ(e.printed, "");
    }
    EXPECT_EQ(mexhost::interrupt_queries(), quiet + 1);
    mexhost::clear_interrupt();
    EXPECT_EQ(output_bits(again()), whole);
}

class SparsekmeansMex : public module_test {
protected:
    SparsekmeansMex() : module_test(MEX_MODULE_PATH("sparsekmeans_mex"), 1) {}
};

TEST_F(SparsekmeansMex, WrongCallsAreRefusedBeforeAnythingIsDone) {
    using mexhost::make_full;
    using mexhost::make_scalar;
    const char* bad = "sparsekmeans:badCall";
    const char* large = "sparsekmeans:tooLarge";
    // 2 by 3 points, k = 2.
    mexhost::array x = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, 2, 3, 3});
    mexhost::array k = make_scalar(2);
    mexhost::array s = options().make();
    mexhost::array none = mexhost::make_empty();
    mexhost::array c = make_full(2, 2, {0, 0, 3, 3});
    mexhost::array zero = make_scalar(0);

    mexhost::array full_nan_x = make_full(2, 3, {1, 0, 0, 2, nan, 3});
    mexhost::array single_x = mexhost::make_single(2, 3, {1, 0, 0, 2, 3, 3});
    mexhost::array logical_x = mexhost::make_sparse_logical(2, 3, {1, 0, 0, 1, 1, 1});
    mexhost::array complex_x =
        mexhost::make_complex(2, 3, {1, 0, 0, 2, 3, 3}, {0, 0, 0, 1, 0, 0}, true);
    mexhost::array nan_x = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, nan, 3, 3});
    mexhost::array inf_x = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, 2, 3, -inf});
    mexhost::array tall_x = mexhost::make_sparse(size_t{1} << 31, 3, {0, 1, 1, 1}, {5}, {1});
    // 2^30 rows: the centers for k = 2 would hold 2^31 elements.
    mexhost::array half_tall_x = mexhost::make_sparse(size_t{1} << 30, 3, {0, 1, 1, 1}, {5}, {1});

    mexhost::array k_vector = make_full(1, 2, {2, 2}), k_text = mexhost::make_char("2"),
                   k_complex = mexhost::make_complex(1, 1, {2}, {1}), k_four = make_scalar(4),
                   k_half = make_scalar(1.5), k_nan = make_scalar(nan);
    // OPTIONS: not one struct, a field missing, a value of the wrong class,
    // or out of its range (NaN included: checked before it is converted).
    mexhost::array vector_options = make_full(1, 8, {1, 1, 100, 0, 0, 2, 0, 1});
    std::vector<mexhost::array> bad_options;
    for (const char* field : {"start", "replicates", "maxiter", "seed", "display", "emptyaction",
                              "cosine", "wantdistances"})
        bad_options.push_back(options().drop(field).make());
    for (const char* start : {"", "none", "PLUS", "plus ", "a name far too long for a start"})
        bad_options.push_back(options().text("start", start).make());
    bad_options.push_back(options().number("start", 1).make());
    for (double r : {0.0, 0.5, 2e6, nan, -inf, inf})
        bad_options.push_back(options().number("replicates", r).make());
    bad_options.push_back(options().text("replicates", "1").make());
    bad_options.push_back(options()
                              .set("replicates",
                                   [] {
                                       return mexhost::make_full(1, 2, {1, 1});
                                   })
                              .make());
    for (double m : {0.0, -1.0, 2.5, nan, -inf})
        bad_options.push_back(options().number("maxiter", m).make());
    for (double seed : {-1.0, 0.5, 1e16, nan, inf})
        bad_options.push_back(options().number("seed", seed).make());
    bad_options.push_back(options().text("display", "loud").make());
    bad_options.push_back(options().number("display", 1).make());
    bad_options.push_back(options().text("emptyaction", "keep").make());
    bad_options.push_back(options().number("emptyaction", 2).make());
    for (double flag : {2.0, 0.5, -1.0, nan}) {
        bad_options.push_back(options().number("cosine", flag).make());
        bad_options.push_back(options().number("wantdistances", flag).make());
        bad_options.push_back(options().number("pointsasrows", flag).make());
        bad_options.push_back(options().number("wantcenters", flag).make());
    }
    bad_options.push_back(options().text("cosine", "1").make());
    mexhost::array given_centers = options().text("start", "centers").make(),
                   given_clusters = options().text("start", "clusters").make();
    mexhost::array c_short = make_full(2, 1, {0, 0}), c_rows = make_full(3, 2, {0, 0, 0, 3, 3, 3}),
                   c_nan = make_full(2, 2, {0, nan, 3, 3}),
                   c_sparse = mexhost::make_sparse_from_dense(2, 2, {0, 1, 3, 3});
    mexhost::array clusters = make_full(3, 1, {1, 2, 2}), clusters_3 = make_full(3, 1, {1, 3, 2}),
                   clusters_0 = make_full(3, 1, {1, 0, 2}),
                   clusters_half = make_full(3, 1, {1, 1.5, 2}),
                   clusters_short = make_full(2, 1, {1, 2});
    mexhost::array w = make_full(3, 1, {1, 2, 1}), w_short = make_full(2, 1, {1, 1}),
                   w_negative = make_full(3, 1, {1, -1, 1}), w_nan = make_full(3, 1, {1, nan, 1}),
                   w_inf = make_full(3, 1, {1, 1, inf}), w_zero = make_full(3, 1, {0, 0, 0}),
                   w_one = make_full(3, 1, {0, 1, 0}),
                   w_single = mexhost::make_single(3, 1, {1, 1, 1}),
                   w_sparse = mexhost::make_sparse_from_dense(3, 1, {1, 1, 1});
    mexhost::array cos_vector = make_full(1, 3, {0, 1, 0}), cos_text = mexhost::make_char("1");

    struct row {
        std::vector<const mxArray*> args;
        const char* id;
        int nlhs;
    };
    const row rows[] = {
        // Argument counts other than 1 (a check of values:
        // FirstNonfiniteValue below), 3, 4 (a tree: TreeCallsAreChecked
        // below) and 5; one argument that is no real double matrix.
        {{}, bad, 1},
        {{k_text.get()}, bad, 1},
        {{complex_x.get()}, bad, 1},
        {{w_single.get()}, bad, 1},
        {{x.get()}, bad, 3},
        {{x.get(), c.get()}, bad, 1},
        {{x.get(), k.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), s.get(), none.get(), none.get(), none.get()}, bad, 1},
        // Too many outputs.
        {{x.get(), k.get(), s.get(), none.get(), none.get()}, bad, 6},
        {{x.get(), c.get(), zero.get()}, bad, 3},
        // X, for a fit and for an assignment.
        {{full_nan_x.get(), k.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{single_x.get(), k.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{logical_x.get(), k.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{complex_x.get(), k.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{nan_x.get(), k.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{inf_x.get(), k.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{tall_x.get(), k.get(), s.get(), none.get(), none.get()}, large, 1},
        {{half_tall_x.get(), k.get(), s.get(), none.get(), none.get()}, large, 1},
        {{full_nan_x.get(), c.get(), zero.get()}, bad, 1},
        {{single_x.get(), c.get(), zero.get()}, bad, 1},
        {{nan_x.get(), c.get(), zero.get()}, bad, 1},
        {{tall_x.get(), c.get(), zero.get()}, large, 1},
        // K.
        {{x.get(), k_vector.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), k_text.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), k_complex.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), zero.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), k_four.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), k_half.get(), s.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), k_nan.get(), s.get(), none.get(), none.get()}, bad, 1},
        // OPTIONS of the wrong class (the others: bad_options below).
        {{x.get(), k.get(), vector_options.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), none.get(), none.get(), none.get()}, bad, 1},
        // START: centers, clusters.
        {{x.get(), k.get(), given_centers.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), given_centers.get(), c_short.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), given_centers.get(), c_rows.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), given_centers.get(), c_nan.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), given_centers.get(), c_sparse.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), given_clusters.get(), none.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), given_clusters.get(), clusters_3.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), given_clusters.get(), clusters_0.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), given_clusters.get(), clusters_half.get(), none.get()}, bad, 1},
        {{x.get(), k.get(), given_clusters.get(), clusters_short.get(), none.get()}, bad, 1},
        // WEIGHTS.
        {{x.get(), k.get(), s.get(), none.get(), w_short.get()}, bad, 1},
        {{x.get(), k.get(), s.get(), none.get(), w_negative.get()}, bad, 1},
        {{x.get(), k.get(), s.get(), none.get(), w_nan.get()}, bad, 1},
        {{x.get(), k.get(), s.get(), none.get(), w_inf.get()}, bad, 1},
        {{x.get(), k.get(), s.get(), none.get(), w_zero.get()}, bad, 1},
        {{x.get(), k.get(), s.get(), none.get(), w_one.get()}, bad, 1},  // fewer than k above 0
        {{x.get(), k.get(), s.get(), none.get(), w_single.get()}, bad, 1},
        {{x.get(), k.get(), s.get(), none.get(), w_sparse.get()}, bad, 1},
        // C and COSINE of an assignment.
        {{x.get(), c_rows.get(), zero.get()}, bad, 1},
        {{x.get(), none.get(), zero.get()}, bad, 1},
        {{x.get(), c_nan.get(), zero.get()}, bad, 1},
        {{x.get(), c_sparse.get(), zero.get()}, bad, 1},
        {{x.get(), c.get(), cos_vector.get()}, bad, 1},
        {{x.get(), c.get(), cos_text.get()}, bad, 1},
    };
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(error_id(rows[r].args, rows[r].nlhs), rows[r].id);
    }
    for (size_t r = 0; r < bad_options.size(); ++r) {
        SCOPED_TRACE("bad options " + std::to_string(r));
        EXPECT_EQ(error_id({x.get(), k.get(), bad_options[r].get(), none.get(), none.get()}), bad);
    }
    // Every name of every named option, and Inf for maxiter, passes.
    std::vector<mexhost::array> good_options;
    for (const char* start : {"plus", "sample", "partition"})
        good_options.push_back(options().text("start", start).make());
    for (const char* display : {"off", "iter", "final"})
        good_options.push_back(options().text("display", display).make());
    for (const char* empty : {"singleton", "repair", "error", "drop"})
        good_options.push_back(options().text("emptyaction", empty).make());
    good_options.push_back(options().number("maxiter", inf).number("cosine", 1).make());
    good_options.push_back(options().number("seed", 9007199254740992.0).make());
    for (size_t r = 0; r < good_options.size(); ++r) {
        SCOPED_TRACE("good options " + std::to_string(r));
        EXPECT_EQ(error_id({x.get(), k.get(), good_options[r].get(), none.get(), none.get()}), "");
    }

    // The right calls next to them pass.
    EXPECT_EQ(error_id({x.get(), k.get(), s.get(), none.get(), w.get()}, 5), "");
    EXPECT_EQ(error_id({x.get(), k.get(), given_centers.get(), c.get(), none.get()}), "");
    EXPECT_EQ(error_id({x.get(), k.get(), given_clusters.get(), clusters.get(), none.get()}), "");
    EXPECT_EQ(error_id({x.get(), c.get(), zero.get()}, 2), "");
}

// The options struct of a tree, as treebuild hands it over.
mexhost::array tree_options(const char* start = "plus", double maxiter = 100, double seed = 0) {
    std::vector<std::pair<std::string, mexhost::array>> fields;
    fields.emplace_back("start", mexhost::make_char(start));
    fields.emplace_back("maxiter", mexhost::make_scalar(maxiter));
    fields.emplace_back("seed", mexhost::make_scalar(seed));
    return mexhost::make_struct(std::move(fields));
}

// treebuild's call (4 arguments): wrong ones are refused before anything is
// done, right ones give (d+1) by (2^depth-1) hyperplanes and n leaves.
TEST_F(SparsekmeansMex, TreeCallsAreChecked) {
    using mexhost::make_full;
    using mexhost::make_scalar;
    const char* bad = "sparsekmeans:badCall";
    mexhost::array x = mexhost::make_sparse_from_dense(2, 4, {0, 0, 0, 1, 10, 0, 11, 0});
    mexhost::array full_x = make_full(2, 4, {0, 0, 0, 1, 10, 0, 11, 0});
    mexhost::array full_rows = make_full(4, 2, {0, 0, 10, 11, 0, 1, 0, 0});
    mexhost::array single_x = mexhost::make_single(2, 4, {0, 0, 0, 1, 10, 0, 11, 0});
    mexhost::array nan_x = mexhost::make_sparse_from_dense(2, 4, {0, 0, 0, nan, 10, 0, 11, 0});
    mexhost::array tall_x = mexhost::make_sparse(size_t{1} << 31, 3, {0, 1, 1, 1}, {5}, {1});
    // 2^30 rows: a node's two centers would hold 2^31 elements.
    mexhost::array half_tall_x = mexhost::make_sparse(size_t{1} << 30, 3, {0, 1, 1, 1}, {5}, {1});
    mexhost::array depth = make_scalar(2), s = tree_options(), none = mexhost::make_empty();
    mexhost::array w = make_full(4, 1, {1, 2, 0, 1});
    std::vector<mexhost::array> bad_depths, bad_options, bad_weights;
    for (double v : {-1.0, 31.0, 1.5, nan, inf}) bad_depths.push_back(make_scalar(v));
    bad_depths.push_back(make_full(1, 2, {1, 1}));
    bad_depths.push_back(mexhost::make_char("2"));
    for (const char* field : {"start", "maxiter", "seed"}) {
        std::vector<std::pair<std::string, mexhost::array>> fields;
        for (const char* f : {"start", "maxiter", "seed"})
            if (std::string(f) != field)
                fields.emplace_back(f, std::string(f) == "start" ? mexhost::make_char("plus")
                                                                 : make_scalar(1));
        bad_options.push_back(mexhost::make_struct(std::move(fields)));
    }
    for (const char* start : {"centers", "clusters", "", "PLUS"})
        bad_options.push_back(tree_options(start));
    for (double m : {0.0, 2.5, nan}) bad_options.push_back(tree_options("plus", m));
    for (double seed : {-1.0, 0.5, 1e16, nan}) bad_options.push_back(tree_options("plus", 1, seed));
    bad_options.push_back(tree_options("partition", 1, 4294967296.0));
    bad_options.push_back(make_full(1, 3, {1, 1, 1}));
    bad_weights.push_back(make_full(3, 1, {1, 1, 1}));
    bad_weights.push_back(make_full(4, 1, {1, -1, 1, 1}));
    bad_weights.push_back(make_full(4, 1, {1, inf, 1, 1}));
    bad_weights.push_back(make_full(4, 1, {0, 0, 0, 0}));
    bad_weights.push_back(mexhost::make_single(4, 1, {1, 1, 1, 1}));

    EXPECT_EQ(error_id({single_x.get(), depth.get(), s.get(), none.get()}), bad);
    EXPECT_EQ(error_id({nan_x.get(), depth.get(), s.get(), none.get()}), bad);
    EXPECT_EQ(error_id({tall_x.get(), depth.get(), s.get(), none.get()}), "sparsekmeans:tooLarge");
    EXPECT_EQ(error_id({half_tall_x.get(), depth.get(), s.get(), none.get()}),
              "treebuild:tooLarge");
    EXPECT_EQ(error_id({x.get(), depth.get(), s.get(), none.get()}, 3), bad);
    for (size_t r = 0; r < bad_depths.size(); ++r) {
        SCOPED_TRACE("bad depth " + std::to_string(r));
        EXPECT_EQ(error_id({x.get(), bad_depths[r].get(), s.get(), none.get()}), bad);
    }
    for (size_t r = 0; r < bad_options.size(); ++r) {
        SCOPED_TRACE("bad options " + std::to_string(r));
        EXPECT_EQ(error_id({x.get(), depth.get(), bad_options[r].get(), none.get()}), bad);
    }
    for (size_t r = 0; r < bad_weights.size(); ++r) {
        SCOPED_TRACE("bad weights " + std::to_string(r));
        EXPECT_EQ(error_id({x.get(), depth.get(), s.get(), bad_weights[r].get()}), bad);
    }

    // Two groups on a line, (10,0) of weight 0: the root's centers are
    // (0, 2/3) and (11, 0), its weights (11, -2/3) and its threshold
    // (121 - (2/3)^2)/2. Node 3 keeps zero weights: its first cluster holds
    // only (10,0), of no weight, so its center is not finite.
    const mexhost::call_result r =
        call(2,
             {x.get(), depth.get(), tree_options("partition", inf, 4294967295.0).get(), w.get()});
    ASSERT_EQ(mxGetM(r.outputs[0].get()), 3u);
    ASSERT_EQ(mxGetN(r.outputs[0].get()), 3u);
    const std::vector<double> h = mexhost::values(r.outputs[0].get());
    const double third = 2.0 / 3.0;
    EXPECT_EQ(std::vector<double>(h.begin(), h.begin() + 3),
              (std::vector<double>{11.0, -third, (121.0 - third * third) / 2.0}));
    EXPECT_EQ(std::vector<double>(h.begin() + 6, h.end()), std::vector<double>(3, 0.0));
    EXPECT_EQ(mexhost::values(r.outputs[1].get()), (std::vector<double>{2, 1, 3, 3}));
    // The same points full, as columns and as rows: the same bits.
    mexhost::array columns_options = tree_options("partition", inf, 4294967295.0);
    std::vector<std::pair<std::string, mexhost::array>> fields;
    fields.emplace_back("start", mexhost::make_char("partition"));
    fields.emplace_back("maxiter", make_scalar(inf));
    fields.emplace_back("seed", make_scalar(4294967295.0));
    fields.emplace_back("rows", make_scalar(1));
    mexhost::array rows_options = mexhost::make_struct(std::move(fields));
    EXPECT_EQ(output_bits(call(2, {full_x.get(), depth.get(), columns_options.get(), w.get()})),
              output_bits(r));
    EXPECT_EQ(output_bits(call(2, {full_rows.get(), depth.get(), rows_options.get(), w.get()})),
              output_bits(r));
    const mexhost::call_result empty =
        call(1, {x.get(), make_scalar(0).get(), s.get(), none.get()});
    EXPECT_EQ(mxGetM(empty.outputs[0].get()), 3u);
    EXPECT_EQ(mxGetN(empty.outputs[0].get()), 0u);
}

// A tree's call, interrupted at a chosen poll, ends with treebuild:interrupted
// at that poll, leaves no array or scratch behind, and the next call gives
// the bits of a call never interrupted.
TEST_F(SparsekmeansMex, AnInterruptAtAChosenPollEndsATree) {
    mexhost::array x = mexhost::make_sparse_from_dense(20, 120, random_dense(20, 120, 0.3, 4));
    mexhost::array depth = mexhost::make_scalar(4), none = mexhost::make_empty();
    for (const char* start : {"plus", "partition"}) {
        SCOPED_TRACE(start);
        mexhost::array s = tree_options(start, 30, 2);
        const std::vector<const mxArray*> args = {x.get(), depth.get(), s.get(), none.get()};
        mexhost::clear_interrupt();
        const mexhost::call_result whole = call(2, args);
        const int64_t polls = mexhost::interrupt_queries();
        ASSERT_GE(polls, 3);
        for (int64_t quiet : {int64_t{0}, polls / 2, polls - 1}) {
            SCOPED_TRACE("interrupt after " + std::to_string(quiet) + " quiet polls");
            mexhost::interrupt_after(quiet);
            try {
                call(2, args);
                ADD_FAILURE() << "the call was not interrupted";
            } catch (const mexhost::mex_error& e) {
                EXPECT_EQ(e.id, "treebuild:interrupted");
                EXPECT_EQ(e.message, "interrupted; no output was assigned.");
                EXPECT_TRUE(e.faults.empty()) << e.faults.front();
            }
            EXPECT_EQ(mexhost::interrupt_queries(), quiet + 1);
            mexhost::clear_interrupt();
            EXPECT_EQ(output_bits(call(2, args)), output_bits(whole));
        }
    }
}

// The one-argument call: the first Inf or NaN of a sparse or full matrix,
// as its column or its linear index from 1, and its value; 0 when every
// value is finite. Long arrays are scanned on threads: the first one wins
// whichever part holds it.
TEST_F(SparsekmeansMex, FirstNonfiniteValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> long_values(3u << 20, 0.5);
    long_values[(3u << 20) - 7] = -inf;
    long_values[(2u << 20) + 3] = nan;
    struct row {
        const char* name;
        mexhost::array a;
        double place, value;
    };
    const row rows[] = {
        {"finite sparse", mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, 2, 3, 3}), 0, 0},
        {"sparse NaN", mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, nan, inf, 3}), 2, nan},
        {"sparse -Inf", mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, 2, 3, -inf}), 3, -inf},
        {"full Inf", mexhost::make_full(2, 2, {0, 1, inf, nan}), 3, inf},
        {"empty", mexhost::make_empty(), 0, 0},
        {"long full", mexhost::make_full(3u << 20, 1, long_values), (2u << 20) + 4, nan},
    };
    for (const row& r : rows) {
        const mexhost::call_result out = call(2, {r.a.get()});
        ASSERT_EQ(out.outputs.size(), 2u) << r.name;
        EXPECT_EQ(mexhost::values(out.outputs[0].get()), std::vector<double>{r.place}) << r.name;
        const double value = mexhost::values(out.outputs[1].get()).at(0);
        if (std::isnan(r.value))
            EXPECT_TRUE(std::isnan(value)) << r.name;
        else
            EXPECT_EQ(value, r.value) << r.name;
    }
}

// Two groups on a line, one point without stored entries: from the centers
// (0, 0) and (10, 0) the run ends with {(0,0), (0,1)} and {(10,0), (11,0)},
// centers (0, 0.5) and (10.5, 0), every point 0.25 from its center. All
// these numbers are exact in binary.
TEST_F(SparsekmeansMex, HandCheckedFitAndAssign) {
    mexhost::array x = mexhost::make_sparse_from_dense(2, 4, {0, 0, 0, 1, 10, 0, 11, 0});
    mexhost::array k = mexhost::make_scalar(2);
    mexhost::array none = mexhost::make_empty();
    mexhost::array start = mexhost::make_full(2, 2, {0, 0, 10, 0});
    mexhost::array s = options().text("start", "centers").number("seed", 7).make();
    const mexhost::call_result fit = call(5, {x.get(), k.get(), s.get(), start.get(), none.get()});
    EXPECT_EQ(fit.printed, "");
    ASSERT_EQ(fit.outputs.size(), 5u);
    const mxArray* idx = fit.outputs[0].get();
    ASSERT_EQ(mxGetM(idx), 4u);
    ASSERT_EQ(mxGetN(idx), 1u);
    EXPECT_THAT(mexhost::values(idx), ElementsAre(1, 1, 2, 2));
    ASSERT_EQ(mxGetM(fit.outputs[1].get()), 2u);
    ASSERT_EQ(mxGetN(fit.outputs[1].get()), 2u);
    EXPECT_THAT(mexhost::values(fit.outputs[1].get()), ElementsAre(0, 0.5, 10.5, 0));
    ASSERT_EQ(mxGetM(fit.outputs[2].get()), 2u);
    EXPECT_THAT(mexhost::values(fit.outputs[2].get()), ElementsAre(0.5, 0.5));
    // D: n by k, |x|^2 - 2x'c + |c|^2.
    ASSERT_EQ(mxGetM(fit.outputs[3].get()), 4u);
    ASSERT_EQ(mxGetN(fit.outputs[3].get()), 2u);
    EXPECT_THAT(mexhost::values(fit.outputs[3].get()),
                ElementsAre(0.25, 0.25, 100.25, 121.25, 110.25, 111.25, 0.25, 0.25));
    const mxArray* info = fit.outputs[4].get();
    ASSERT_TRUE(mxIsStruct(info));
    EXPECT_THAT(mexhost::field_names(info),
                ElementsAre("iterations", "converged", "loss", "replicate", "totals", "seed",
                            "distinct", "undecided"));
    EXPECT_THAT(mexhost::values(mexhost::field(info, "converged")), ElementsAre(1));
    EXPECT_THAT(mexhost::values(mexhost::field(info, "replicate")), ElementsAre(1));
    EXPECT_THAT(mexhost::values(mexhost::field(info, "totals")), ElementsAre(1));
    EXPECT_THAT(mexhost::values(mexhost::field(info, "seed")), ElementsAre(7));

    // Without D wanted, the 4th output is n by 0; display 'final' prints one
    // line.
    mexhost::array quiet_d = options()
                                 .text("start", "centers")
                                 .number("seed", 7)
                                 .text("display", "final")
                                 .number("wantdistances", 0)
                                 .make();
    const mexhost::call_result no_d =
        call(4, {x.get(), k.get(), quiet_d.get(), start.get(), none.get()});
    EXPECT_EQ(mxGetM(no_d.outputs[3].get()), 4u);
    EXPECT_EQ(mxGetN(no_d.outputs[3].get()), 0u);
    EXPECT_THAT(no_d.printed, ::testing::StartsWith("sparsekmeans: "));
    EXPECT_THAT(no_d.printed, ::testing::HasSubstr(
                                  "total sum of squared distances 1.000000 (replicate 1 of 1)\n"));

    // k-means++ from any seed finds the same two groups, in some order.
    mexhost::array plus = options().number("replicates", 3).number("seed", 11).make();
    const std::vector<double> drawn = mexhost::values(
        call(1, {x.get(), k.get(), plus.get(), none.get(), none.get()}).outputs[0].get());
    ASSERT_EQ(drawn.size(), 4u);
    EXPECT_EQ(drawn[0], drawn[1]);
    EXPECT_EQ(drawn[2], drawn[3]);
    EXPECT_NE(drawn[0], drawn[2]);

    // The assignment to those centers, and the reclaimed dist of nlhs 1.
    mexhost::array zero = mexhost::make_scalar(0);
    mexhost::array points = mexhost::make_sparse_from_dense(2, 3, {0, 0.5, 11, 0, 10.5, 0});
    const mexhost::call_result assign = call(2, {points.get(), fit.outputs[1].get(), zero.get()});
    ASSERT_EQ(mxGetM(assign.outputs[0].get()), 3u);
    ASSERT_EQ(mxGetN(assign.outputs[0].get()), 1u);
    EXPECT_THAT(mexhost::values(assign.outputs[0].get()), ElementsAre(1, 2, 2));
    EXPECT_THAT(mexhost::values(assign.outputs[1].get()), ElementsAre(0, 0.25, 0));
    const mexhost::call_result idx_only = call(1, {points.get(), fit.outputs[1].get(), zero.get()});
    EXPECT_EQ(idx_only.reclaimed, 1);
    EXPECT_EQ(bits_of(mexhost::values(idx_only.outputs[0].get())),
              bits_of(mexhost::values(assign.outputs[0].get())));
}

// A full double X, d by n or (pointsasrows) n by d, is read where it is:
// every output of a fit, and an assignment, are the bits of its sparse copy;
// so are those of a sparse n by d X (pointsasrows), transposed in the call.
// With pointsasrows, given centers and C are k by d.
TEST_F(SparsekmeansMex, FullPointsGiveTheBitsOfTheirSparseCopy) {
    const size_t d = 7, n = 90;
    std::vector<double> values = random_dense(d, n, 0.4, 5);
    for (size_t e = 3; e < values.size(); e += 11)
        if (values[e] == 0.0) values[e] = -0.0;
    std::vector<double> transposed(values.size());
    for (size_t i = 0; i < n; ++i)
        for (size_t r = 0; r < d; ++r) transposed[r * n + i] = values[i * d + r];
    mexhost::array sparse_x = mexhost::make_sparse_from_dense(d, n, values);
    mexhost::array columns_x = mexhost::make_full(d, n, values);
    mexhost::array rows_x = mexhost::make_full(n, d, transposed);
    mexhost::array sparse_rows_x = mexhost::make_sparse_from_dense(n, d, transposed);
    mexhost::array k = mexhost::make_scalar(6);
    mexhost::array none = mexhost::make_empty();
    mexhost::array w = mexhost::make_full(n, 1, std::vector<double>(n, 2.5));
    const options fits[] = {
        options().number("wantundecided", 1),
        options().text("start", "sample").number("replicates", 3).text("emptyaction", "drop"),
        options().text("start", "partition").number("maxiter", 5),
        options().number("cosine", 1).text("emptyaction", "singleton"),
    };
    for (size_t f = 0; f < sizeof fits / sizeof fits[0]; ++f) {
        SCOPED_TRACE("fit " + std::to_string(f));
        for (const mxArray* weights : {none.get(), w.get()}) {
            mexhost::array plain = fits[f].make();
            mexhost::array by_rows = options(fits[f]).number("pointsasrows", 1).make();
            const auto want =
                output_bits(call(5, {sparse_x.get(), k.get(), plain.get(), none.get(), weights}));
            EXPECT_EQ(output_bits(
                          call(5, {columns_x.get(), k.get(), plain.get(), none.get(), weights})),
                      want);
            EXPECT_EQ(column_output_bits(
                          call(5, {rows_x.get(), k.get(), by_rows.get(), none.get(), weights})),
                      want);
            EXPECT_EQ(column_output_bits(call(5, {sparse_rows_x.get(), k.get(), by_rows.get(),
                                                  none.get(), weights})),
                      want);
        }
    }
    mexhost::array c =
        mexhost::make_full(d, 3, std::vector<double>(values.begin(), values.begin() + 3 * d));
    std::vector<double> c_values(3 * d);
    for (size_t j = 0; j < 3; ++j)
        for (size_t r = 0; r < d; ++r) c_values[j + r * 3] = values[r + j * d];
    mexhost::array c_rows = mexhost::make_full(3, d, c_values);
    mexhost::array three = mexhost::make_scalar(3);
    for (const char* empty : {"singleton", "drop"}) {
        SCOPED_TRACE(std::string("given centers, ") + empty);
        const options given = options().text("start", "centers").text("emptyaction", empty);
        mexhost::array plain = given.make();
        mexhost::array by_rows = options(given).number("pointsasrows", 1).make();
        const auto want =
            output_bits(call(5, {sparse_x.get(), three.get(), plain.get(), c.get(), none.get()}));
        EXPECT_EQ(column_output_bits(call(5, {rows_x.get(), three.get(), by_rows.get(),
                                              c_rows.get(), none.get()})),
                  want);
        EXPECT_EQ(column_output_bits(call(5, {sparse_rows_x.get(), three.get(), by_rows.get(),
                                              c_rows.get(), none.get()})),
                  want);
    }
    for (double cosine : {0.0, 1.0}) {
        mexhost::array flag = mexhost::make_scalar(cosine);
        mexhost::array columns_flags = mexhost::make_full(1, 2, {cosine, 0});
        mexhost::array rows_flags = mexhost::make_full(1, 2, {cosine, 1});
        const auto want = output_bits(call(2, {sparse_x.get(), c.get(), flag.get()}));
        EXPECT_EQ(output_bits(call(2, {columns_x.get(), c.get(), flag.get()})), want);
        EXPECT_EQ(output_bits(call(2, {columns_x.get(), c.get(), columns_flags.get()})), want);
        EXPECT_EQ(output_bits(call(2, {rows_x.get(), c_rows.get(), rows_flags.get()})), want);
        EXPECT_EQ(output_bits(call(2, {sparse_rows_x.get(), c_rows.get(), rows_flags.get()})),
                  want);
    }
}

// With wantcenters 0, C comes back 0 by 0 and every other output is the
// bits of the call that returns C, whether the fit worked in the array it
// would have returned (singleton, repair) or in its own (drop, error).
TEST_F(SparsekmeansMex, CentersLeftOutOnRequest) {
    const size_t d = 6, n = 70;
    const std::vector<double> values = random_dense(d, n, 0.5, 9);
    mexhost::array x = mexhost::make_sparse_from_dense(d, n, values);
    mexhost::array dense_x = mexhost::make_full(d, n, values);
    mexhost::array k = mexhost::make_scalar(5);
    mexhost::array none = mexhost::make_empty();
    const options fits[] = {
        options().number("wantundecided", 1),
        options().text("emptyaction", "singleton").number("maxiter", 2),
        options().text("start", "sample").number("replicates", 3).text("emptyaction", "drop"),
        options().text("start", "partition").text("emptyaction", "error").number("cosine", 1),
    };
    for (size_t f = 0; f < sizeof fits / sizeof fits[0]; ++f) {
        SCOPED_TRACE("fit " + std::to_string(f));
        for (const mxArray* points : {x.get(), dense_x.get()}) {
            mexhost::array with = options(fits[f]).number("wantcenters", 1).make();
            mexhost::array without = options(fits[f]).number("wantcenters", 0).make();
            auto want = output_bits(call(5, {points, k.get(), with.get(), none.get(), none.get()}));
            const mexhost::call_result r =
                call(5, {points, k.get(), without.get(), none.get(), none.get()});
            EXPECT_EQ(mxGetM(r.outputs[1].get()), 0u);
            EXPECT_EQ(mxGetN(r.outputs[1].get()), 0u);
            auto got = output_bits(r);
            ASSERT_FALSE(want[1].empty());
            want.erase(want.begin() + 1);
            got.erase(got.begin() + 1);
            EXPECT_EQ(got, want);
        }
    }
}

// With 'drop', C and D hold the kept clusters only, d by kept or (points
// as rows) kept by d: two points at each of three places, five start
// centers, three of them at the first place, so that two clusters empty.
TEST_F(SparsekmeansMex, DroppedClustersLeaveCAndD) {
    mexhost::array x = mexhost::make_sparse_from_dense(2, 6, {0, 0, 0, 0, 5, 0, 5, 0, 9, 4, 9, 4});
    mexhost::array x_rows =
        mexhost::make_sparse_from_dense(6, 2, {0, 0, 5, 5, 9, 9, 0, 0, 0, 0, 4, 4});
    mexhost::array start = mexhost::make_full(2, 5, {0, 0, 0, 0, 0, 0, 5, 0, 9, 4});
    mexhost::array start_rows = mexhost::make_full(5, 2, {0, 0, 0, 5, 9, 0, 0, 0, 0, 4});
    mexhost::array k = mexhost::make_scalar(5), none = mexhost::make_empty();
    const options drop = options().text("start", "centers").text("emptyaction", "drop");
    mexhost::array columns = drop.make();
    mexhost::array rows = options(drop).number("pointsasrows", 1).make();
    const std::vector<double> distances = {0, 0,  25, 25, 97, 97, 25, 25, 0,
                                           0, 32, 32, 97, 97, 32, 32, 0,  0};
    const mexhost::call_result by_columns =
        call(4, {x.get(), k.get(), columns.get(), start.get(), none.get()});
    ASSERT_EQ(mxGetM(by_columns.outputs[1].get()), 2u);
    ASSERT_EQ(mxGetN(by_columns.outputs[1].get()), 3u);
    EXPECT_THAT(mexhost::values(by_columns.outputs[1].get()), ElementsAre(0, 0, 5, 0, 9, 4));
    ASSERT_EQ(mxGetN(by_columns.outputs[3].get()), 3u);
    EXPECT_EQ(mexhost::values(by_columns.outputs[3].get()), distances);
    const mexhost::call_result by_rows =
        call(4, {x_rows.get(), k.get(), rows.get(), start_rows.get(), none.get()});
    ASSERT_EQ(mxGetM(by_rows.outputs[1].get()), 3u);
    ASSERT_EQ(mxGetN(by_rows.outputs[1].get()), 2u);
    EXPECT_THAT(mexhost::values(by_rows.outputs[1].get()), ElementsAre(0, 5, 9, 0, 0, 4));
    EXPECT_EQ(mexhost::values(by_rows.outputs[3].get()), distances);
    EXPECT_THAT(mexhost::values(by_rows.outputs[0].get()), ElementsAre(1, 1, 2, 2, 3, 3));
}

// Points without features (sparsekmeans(sparse(0, 6), 3)): every output
// has its shape, the centers none of their elements, and no copy is made
// from or to an empty array (the sanitizer builds check that).
TEST_F(SparsekmeansMex, PointsWithoutFeatures) {
    mexhost::array x = mexhost::make_sparse(0, 6, {0, 0, 0, 0, 0, 0, 0}, {}, {});
    mexhost::array k = mexhost::make_scalar(3);
    mexhost::array none = mexhost::make_empty();
    for (const char* start : {"plus", "sample", "partition"}) {
        SCOPED_TRACE(start);
        mexhost::array s = options().text("start", start).text("display", "final").make();
        const mexhost::call_result fit =
            call(5, {x.get(), k.get(), s.get(), none.get(), none.get()});
        EXPECT_EQ(mxGetM(fit.outputs[0].get()), 6u);
        EXPECT_EQ(mxGetM(fit.outputs[1].get()), 0u);
        EXPECT_EQ(mxGetN(fit.outputs[1].get()), 3u);
        EXPECT_THAT(mexhost::values(fit.outputs[2].get()), ElementsAre(0, 0, 0));
        EXPECT_EQ(mexhost::values(fit.outputs[3].get()), std::vector<double>(18, 0.0));
        EXPECT_THAT(fit.printed, ::testing::EndsWith("total sum of squared distances 0.000000 "
                                                     "(replicate 1 of 1)\n"));
    }
    mexhost::array c = mexhost::make_full(0, 2, {});
    mexhost::array zero = mexhost::make_scalar(0);
    const mexhost::call_result assign = call(2, {x.get(), c.get(), zero.get()});
    EXPECT_EQ(mexhost::values(assign.outputs[0].get()), std::vector<double>(6, 1.0));
    EXPECT_EQ(mexhost::values(assign.outputs[1].get()), std::vector<double>(6, 0.0));
}

// 'EmptyAction', 'error': a start center no point is nearest to ends the
// fit with the identifier, nothing created.
TEST_F(SparsekmeansMex, AnEmptyClusterWithTheErrorActionIsAnError) {
    mexhost::array x = mexhost::make_sparse_from_dense(2, 4, {0, 0, 0, 1, 10, 0, 11, 0});
    mexhost::array k = mexhost::make_scalar(2);
    mexhost::array none = mexhost::make_empty();
    mexhost::array start = mexhost::make_full(2, 2, {0, 0, 100, 100});
    mexhost::array s = options().text("start", "centers").text("emptyaction", "error").make();
    EXPECT_EQ(error_id({x.get(), k.get(), s.get(), start.get(), none.get()}, 5),
              "sparsekmeans:emptyCluster");
}

// Every allocation of a call, made to fail in turn, ends it with the
// out-of-memory error and no scratch left behind (call() checks that,
// TearDown the arrays).
TEST_F(SparsekmeansMex, OutOfMemoryAtEveryAllocation) {
    if (!mexhost::allocation_tracking_works()) GTEST_SKIP() << "operator new is replaced";
    mexhost::array x = mexhost::make_sparse_from_dense(6, 20, random_dense(6, 20, 0.5, 9));
    mexhost::array k = mexhost::make_scalar(3);
    mexhost::array none = mexhost::make_empty();
    mexhost::array w = mexhost::make_full(20, 1, std::vector<double>(20, 2.0));
    mexhost::array plus_cosine = options()
                                     .number("replicates", 2)
                                     .number("maxiter", 20)
                                     .number("seed", 3)
                                     .number("cosine", 1)
                                     .make();
    mexhost::array partition = options()
                                   .text("start", "partition")
                                   .number("maxiter", 20)
                                   .number("seed", 3)
                                   .text("emptyaction", "drop")
                                   .make();
    mexhost::array c = mexhost::make_full(6, 3, random_dense(6, 3, 1.0, 2));
    mexhost::array zero = mexhost::make_scalar(0), one = mexhost::make_scalar(1);
    struct row {
        std::vector<const mxArray*> args;
        int nlhs;
        const char* message;
    };
    const char* fit_message = "not enough memory to cluster 20 points into 3 clusters.";
    const char* assign_message = "not enough memory to assign 20 points to 3 centers.";
    const row rows[] = {
        {{x.get(), k.get(), plus_cosine.get(), none.get(), w.get()}, 5, fit_message},
        {{x.get(), k.get(), partition.get(), none.get(), none.get()}, 5, fit_message},
        {{x.get(), c.get(), zero.get()}, 2, assign_message},
        {{x.get(), c.get(), one.get()}, 2, assign_message},
    };
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
        // The first call of the process may make one-time allocations.
        call(rows[r].nlhs, rows[r].args);
        const mexhost::call_result whole = call(rows[r].nlhs, rows[r].args);
        const int allocations = whole.allocations;
        ASSERT_GE(allocations, 1) << "row " << r;
        int failed = 0;
        for (int n = 1; n <= allocations; ++n) {
            SCOPED_TRACE("row " + std::to_string(r) + ", failing allocation " + std::to_string(n));
            try {
                // Some allocations only buy speed (a worker thread, say):
                // without them the call gives the same bits.
                const mexhost::call_result r2 =
                    call(rows[r].nlhs, rows[r].args, mexhost::call_options{n});
                EXPECT_EQ(output_bits(r2), output_bits(whole));
            } catch (const mexhost::mex_error& e) {
                EXPECT_EQ(e.id, "sparsekmeans:outOfMemory");
                // The fit's last allocations are those of the distances D.
                if (e.message != "not enough memory for the distances.") {
                    EXPECT_EQ(e.message, rows[r].message);
                }
                EXPECT_TRUE(e.faults.empty()) << e.faults.front();
                ++failed;
            }
        }
        EXPECT_GE(failed, 1) << "row " << r;
    }
}

// An interrupt made pending at a chosen poll ends the call with
// sparsekmeans:interrupted at that poll, leaves no array or scratch behind,
// and the next call gives the bits of a call never interrupted.
TEST_F(SparsekmeansMex, AnInterruptAtAChosenPollEndsTheCallAndTheNextIsUnchanged) {
    mexhost::array x = mexhost::make_sparse_from_dense(20, 60, random_dense(20, 60, 0.3, 8));
    mexhost::array k = mexhost::make_scalar(4);
    mexhost::array none = mexhost::make_empty();
    mexhost::array plus =
        options().number("replicates", 2).number("maxiter", 30).number("seed", 5).make();
    mexhost::array clusters_start = options()
                                        .text("start", "clusters")
                                        .number("maxiter", 30)
                                        .number("seed", 5)
                                        .number("cosine", 1)
                                        .make();
    std::vector<double> given(60);
    for (size_t i = 0; i < 60; ++i) given[i] = static_cast<double>(i % 4 + 1);
    mexhost::array clusters = mexhost::make_full(60, 1, given);
    struct row {
        std::vector<const mxArray*> args;
        int nlhs;
    };
    const row rows[] = {
        {{x.get(), k.get(), plus.get(), none.get(), none.get()}, 5},
        {{x.get(), k.get(), clusters_start.get(), clusters.get(), none.get()}, 5},
    };
    // An assignment asks only between rounds of a long pass (some 2^28
    // multiply-adds): SparsekmeansMexSmallRounds below has it.
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        mexhost::clear_interrupt();
        const mexhost::call_result whole = call(rows[r].nlhs, rows[r].args);
        const int64_t polls = mexhost::interrupt_queries();
        ASSERT_GE(polls, 3) << "too few iterations to choose a poll";
        for (int64_t quiet : {int64_t{0}, polls / 2, polls - 1})
            expect_interrupted_at(
                quiet, [&] { return call(rows[r].nlhs, rows[r].args); }, output_bits(whole));
    }
}

// The same gateway and kernels, with every assignment pass in rounds of 64
// clusters (small_rounds.cpp): a small call polls between rounds as a long
// one does.
class SparsekmeansMexSmallRounds : public module_test {
protected:
    SparsekmeansMexSmallRounds()
        : module_test(std::string(TEST_MODULE_DIR) + "/sparsekmeans_mex_small_rounds.mexa64", 1) {}
};

// sparseassign's call, interrupted at each poll of its pass (between the
// rounds of 256 centers, so three), with both distances, ends with
// sparsekmeans:interrupted at that poll, leaves no array or scratch behind,
// and the next call gives the bits of a call never interrupted.
TEST_F(SparsekmeansMexSmallRounds, AnInterruptBetweenRoundsEndsAnAssignment) {
    mexhost::array x = mexhost::make_sparse_from_dense(20, 60, random_dense(20, 60, 0.3, 8));
    mexhost::array c = mexhost::make_full(20, 256, random_dense(20, 256, 1.0, 3));
    for (const double cosine : {0.0, 1.0}) {
        SCOPED_TRACE(cosine != 0.0 ? "cosine" : "sqeuclidean");
        mexhost::array flag = mexhost::make_scalar(cosine);
        const std::vector<const mxArray*> args = {x.get(), c.get(), flag.get()};
        mexhost::clear_interrupt();
        const mexhost::call_result whole = call(2, args);
        ASSERT_EQ(mexhost::interrupt_queries(), 3);
        // The rounds change no result: the module as built gives the same bits.
        mexhost::module built(MEX_MODULE_PATH("sparsekmeans_mex"));
        EXPECT_EQ(output_bits(built.call(2, args)), output_bits(whole));
        for (int64_t quiet = 0; quiet < 3; ++quiet)
            expect_interrupted_at(
                quiet, [&] { return call(2, args); }, output_bits(whole));
    }
}

}  // namespace
