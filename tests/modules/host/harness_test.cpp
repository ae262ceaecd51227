// The harness must report every breach of the host rules, or module tests
// built on it prove nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "mex_harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Harness : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = mexhost::live_array_count(); }
    void TearDown() override { EXPECT_EQ(mexhost::live_array_count(), baseline_); }

    mexhost::call_result run(int behaviour, int nlhs, mexhost::call_options options = {}) {
        mexhost::array code = mexhost::make_scalar(behaviour);
        return module_.call_unchecked(nlhs, {code.get()}, options);
    }

    mexhost::module module_{std::string(TEST_MODULE_DIR) + "/misbehaving_module.mexa64"};
    size_t baseline_ = 0;
};

TEST_F(Harness, WellBehavedCallGivesSlotsAndPrintedText) {
    for (int nlhs : {0, 1, 3}) {
        const mexhost::call_result r = run(0, nlhs);
        EXPECT_THAT(r.faults, IsEmpty());
        EXPECT_EQ(r.printed, "asked for " + std::to_string(nlhs) + ", given 1\n");
        ASSERT_EQ(r.outputs.size(), static_cast<size_t>(nlhs > 1 ? nlhs : 1));
        for (size_t s = 0; s < r.outputs.size(); ++s)
            EXPECT_THAT(mexhost::values(r.outputs[s].get()), ElementsAre(s + 1.0));
        EXPECT_EQ(r.reclaimed, 0);
    }
}

TEST_F(Harness, ReportsEachBrokenRule) {
    struct broken_rule {
        int behaviour;
        int nlhs;
        const char* fault;
    };
    const broken_rule cases[] = {
        {1, 1, "slot 2 written, but only 1 output(s) requested"},
        {2, 1, "slot 1 holds an array the call did not create"},
        {3, 1, "1 block(s) of scratch not released"},
        {5, 1, "exception escaped mexFunction: escaped"},
        {8, 2, "slot 2 holds an array stored in another slot too"},
        {9, 1, "mxDestroyArray on an array the call did not create"},
        {12, 1, "mxSetN beyond the elements the array was created with"},
    };
    for (const broken_rule& c : cases) {
        if (c.behaviour == 3 && !mexhost::allocation_tracking_works()) continue;
        SCOPED_TRACE("behaviour " + std::to_string(c.behaviour));
        const mexhost::call_result r = run(c.behaviour, c.nlhs);
        EXPECT_THAT(r.faults, ElementsAre(HasSubstr(c.fault)));
        mexhost::array code = mexhost::make_scalar(c.behaviour);
        EXPECT_THROW(module_.call(c.nlhs, {code.get()}), mexhost::host_fault);
    }
}

TEST_F(Harness, HostErrorCarriesIdentifierMessageAndPrintedText) {
    mexhost::array code = mexhost::make_scalar(4);
    try {
        module_.call(1, {code.get()});
        FAIL() << "no error raised";
    } catch (const mexhost::mex_error& e) {
        EXPECT_EQ(e.id, "test:raised");
        EXPECT_EQ(e.message, "value 7");
        EXPECT_EQ(e.printed, "before\n");
        EXPECT_THAT(e.faults, IsEmpty());
    }
}

TEST_F(Harness, ScratchLeftOnTheErrorPathIsAFault) {
    if (!mexhost::allocation_tracking_works()) GTEST_SKIP() << "operator new is replaced";
    mexhost::array code = mexhost::make_scalar(10);
    EXPECT_THROW(module_.call(1, {code.get()}), mexhost::host_fault);
}

TEST_F(Harness, ReclaimsArraysNotStored) {
    const mexhost::call_result r = run(6, 1);
    EXPECT_THAT(r.faults, IsEmpty());
    EXPECT_EQ(r.reclaimed, 1);
}

// A module may destroy arrays it made in the call (the harness reclaims
// only the others, once each, whatever addresses recur) and cut a full
// array to its first columns, which it then hands back.
TEST_F(Harness, ModulesDestroyAndCutTheirOwnArrays) {
    const mexhost::call_result destroyed = run(11, 1);
    EXPECT_THAT(destroyed.faults, IsEmpty());
    EXPECT_EQ(destroyed.reclaimed, 0);
    const mexhost::call_result cut = run(13, 1);
    EXPECT_THAT(cut.faults, IsEmpty());
    ASSERT_EQ(mxGetM(cut.outputs[0].get()), 3u);
    ASSERT_EQ(mxGetN(cut.outputs[0].get()), 2u);
    EXPECT_THAT(mexhost::values(cut.outputs[0].get()), ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST_F(Harness, InjectsAllocationFailures) {
    if (!mexhost::allocation_tracking_works()) GTEST_SKIP() << "operator new is replaced";
    const mexhost::call_result counted = run(7, 1);
    EXPECT_THAT(counted.faults, IsEmpty());
    EXPECT_EQ(counted.allocations, 3);  // host arrays are not counted
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        mexhost::array code = mexhost::make_scalar(7);
        try {
            module_.call(1, {code.get()}, mexhost::call_options{n});
            FAIL() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "test:outOfMemory");
            EXPECT_THAT(e.faults, IsEmpty());  // blocks before the failure were released
        }
    }
}

TEST(HostArrays, ClassesAndShapesAsTheModulesSeeThem) {
    mexhost::array sparse = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, 0, 0, 2});
    EXPECT_TRUE(mxIsSparse(sparse.get()) && mxIsDouble(sparse.get()));
    EXPECT_EQ(mxGetM(sparse.get()), 2u);
    EXPECT_EQ(mxGetN(sparse.get()), 3u);
    const mwIndex* jc = mxGetJc(sparse.get());
    const mwIndex* ir = mxGetIr(sparse.get());
    EXPECT_THAT(std::vector<mwIndex>(jc, jc + 4), ElementsAre(0, 1, 1, 2));
    EXPECT_THAT(std::vector<mwIndex>(ir, ir + 2), ElementsAre(0, 1));
    EXPECT_EQ(mxGetPr(sparse.get())[1], 2.0);

    mexhost::array logical = mexhost::make_sparse_logical(2, 2, {1, 0, 0, 1});
    EXPECT_TRUE(mxIsSparse(logical.get()));
    EXPECT_FALSE(mxIsDouble(logical.get()));
    EXPECT_FALSE(mxIsNumeric(logical.get()));

    mexhost::array complex = mexhost::make_complex(1, 2, {1, 2}, {0, 1});
    EXPECT_TRUE(mxIsComplex(complex.get()) && mxIsDouble(complex.get()));

    EXPECT_EQ(mxGetScalar(mexhost::make_single(1, 1, {2.5f}).get()), 2.5);
    EXPECT_EQ(mxGetScalar(mexhost::make_int32(1, 1, {-3}).get()), -3.0);
    EXPECT_FALSE(mxIsNumeric(mexhost::make_char("ab").get()));
    EXPECT_EQ(mxGetPr(mexhost::make_single(1, 1, {1.0f}).get()), nullptr);
    EXPECT_EQ(mxGetNumberOfElements(mexhost::make_empty().get()), 0u);
}

// A struct owns the values stored in it: they are no longer arrays of their
// own, and go with the struct. A value that is not a free live array is
// refused as a fault.
TEST(HostArrays, StructsOwnTheirValues) {
    const size_t before = mexhost::live_array_count();
    {
        const char* names[] = {"a", "b"};
        mexhost::array s(mxCreateStructMatrix(1, 1, 2, names));
        mxSetField(s.get(), 0, "a", mxCreateString("text"));
        mxSetField(s.get(), 0, "b", mxCreateDoubleScalar(2.0));
        EXPECT_EQ(mexhost::live_array_count(), before + 1);
        EXPECT_THAT(mexhost::field_names(s.get()), ElementsAre("a", "b"));
        EXPECT_EQ(mexhost::text(mexhost::field(s.get(), "a")), "text");
        EXPECT_THAT(mexhost::values(mexhost::field(s.get(), "b")), ElementsAre(2.0));
        EXPECT_EQ(mexhost::field(s.get(), "c"), nullptr);
        // Stored again, the old value goes.
        mxSetField(s.get(), 0, "b", mxCreateDoubleScalar(3.0));
        EXPECT_EQ(mexhost::live_array_count(), before + 1);
        mxArray* owned = mxGetField(s.get(), 0, "a");
        mxSetField(s.get(), 0, "b", owned);  // already owned: a fault, ignored
        EXPECT_THAT(mexhost::values(mexhost::field(s.get(), "b")), ElementsAre(3.0));
    }
    EXPECT_EQ(mexhost::live_array_count(), before);
}

}  // namespace
