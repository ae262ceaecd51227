// fastpredict_info through the stand-in host: the struct it returns is the
// report of the kernels linked into it, and its wrong calls are refused.
// FASTPREDICT_SIMD and FASTPREDICT_THREADS as it reports them are checked
// with every module in tests/modules/host/simd_environment_host_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch.h"
#include "fastpredict_version.h"
#include "kernel_paths.h"
#include "mex_harness.h"
#include "threads.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FastpredictInfo : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = mexhost::live_array_count(); }
    void TearDown() override { EXPECT_EQ(mexhost::live_array_count(), baseline_); }

    mexhost::module module_{MEX_MODULE_PATH("fastpredict_info")};
    size_t baseline_ = 0;
};

TEST_F(FastpredictInfo, ReportsTheVersionTheLevelsAndEachKernelsPath) {
    for (int nlhs : {0, 1}) {
        const mexhost::call_result r = module_.call(nlhs, {});
        EXPECT_EQ(r.printed, "");
        EXPECT_THAT(r.warnings, IsEmpty());
        const mxArray* info = r.outputs[0].get();
        ASSERT_TRUE(info != nullptr && mxIsStruct(info));
        EXPECT_EQ(mxGetM(info), 1u);
        EXPECT_EQ(mxGetN(info), 1u);
        EXPECT_THAT(mexhost::field_names(info),
                    ElementsAre("version", "simd_detected", "simd_active", "kernels", "threads"));
        EXPECT_EQ(mexhost::text(mexhost::field(info, "version")), FASTPREDICT_VERSION);
        EXPECT_EQ(mexhost::text(mexhost::field(info, "simd_detected")),
                  simd_level_name(detected_simd_level()));
        EXPECT_EQ(mexhost::text(mexhost::field(info, "simd_active")),
                  simd_level_name(active_simd_level()));

        // The same report as the kernels give this test program.
        kernel_path_use uses[kernel_count];
        report_kernel_paths(uses);
        const mxArray* kernels = mexhost::field(info, "kernels");
        ASSERT_TRUE(kernels != nullptr && mxIsStruct(kernels));
        EXPECT_THAT(mexhost::field_names(kernels), ElementsAre("scoring", "kmeans", "treeroute"));
        for (const kernel_path_use& use : uses)
            EXPECT_EQ(mexhost::text(mexhost::field(kernels, use.kernel)), use.path) << use.kernel;

        // The count the threaded kernels use: the one this program's
        // kernels see (the same environment, nothing forced), a double.
        const mxArray* threads = mexhost::field(info, "threads");
        ASSERT_TRUE(threads != nullptr && mxIsDouble(threads));
        EXPECT_EQ(mexhost::values(threads),
                  std::vector<double>{static_cast<double>(active_thread_count())});
    }
}

// Unstored, the struct and every value in it are reclaimed by the host (the
// fixture checks that nothing stays alive).
TEST_F(FastpredictInfo, WrongCallsAreRefused) {
    mexhost::array one = mexhost::make_scalar(1);
    struct row {
        int nlhs;
        std::vector<const mxArray*> args;
        const char* id;
        const char* message;
    };
    const row rows[] = {
        {1,
         {one.get()},
         "fastpredict_info:badArguments",
         "fastpredict_info takes no arguments; 1 were given."},
        {2, {}, "fastpredict_info:tooManyOutputs", "at most 1 output can be asked for; 2 were."},
    };
    for (const row& c : rows) {
        try {
            module_.call(c.nlhs, c.args);
            ADD_FAILURE() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, c.id);
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.arrays_created, 0);
        }
    }
}

}  // namespace
