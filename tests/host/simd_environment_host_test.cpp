// FASTPREDICT_SIMD as every module meets it, through the stand-in host: a
// value that names no level is ignored with the warning fastpredict:badSimd,
// once per call; a level name lowers the level the kernels use, silently.
//
// A module reads the variable once, on its first call, so each case loads a
// fresh copy of the module file, with the variable set before that call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dispatch.h"
#include "mex_harness.h"
#include "scratch_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char* const modules[] = {"sparsecluster", "treeroute", "Prediction", "fastpredict_info"};

// FASTPREDICT_SIMD set to `value` for the life of the object.
struct simd_setting {
    explicit simd_setting(const char* value) { setenv("FASTPREDICT_SIMD", value, 1); }
    ~simd_setting() { unsetenv("FASTPREDICT_SIMD"); }
};

// A call of `name` that every module answers cheaply; the warnings it gave.
std::vector<mexhost::warning> warnings_of_a_call(mexhost::module& m, const std::string& name) {
    if (name == "Prediction") {
        mexhost::array x = mexhost::make_full(1, 1, {1.0});
        mexhost::array n = mexhost::make_scalar(1);
        return m.call(1, {x.get(), x.get(), n.get()}).warnings;
    }
    return m.call(1, {}).warnings;  // the usage text, or fastpredict_info's report
}

class SimdEnvironment : public ::testing::Test {
protected:
    // A fresh copy of the module file, loaded as a module of its own.
    std::string copy_of(const std::string& name) {
        const std::string copy = dir_.path() + "/" + name + std::to_string(copies_++) + ".mexa64";
        std::filesystem::copy_file(MEX_MODULE_PATH(name), copy);
        return copy;
    }
    scratch_dir dir_{"simd_environment"};
    int copies_ = 0;
};

TEST_F(SimdEnvironment, AValueThatNamesNoLevelGivesOneWarningPerCall) {
    simd_setting setting("avx3\nx");
    for (const char* name : modules) {
        SCOPED_TRACE(name);
        mexhost::module m(copy_of(name));
        for (int call = 0; call < 2; ++call) {
            const std::vector<mexhost::warning> warnings = warnings_of_a_call(m, name);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].id, "fastpredict:badSimd");
            EXPECT_EQ(warnings[0].message,
                      "FASTPREDICT_SIMD=\"avx3?x\" is not one of plain, sse2, avx2, avx512; "
                      "ignored");
        }
    }
}

TEST_F(SimdEnvironment, ALevelNameGivesNoWarningAndLowersTheLevel) {
    for (const char* level : {"plain", "sse2", "avx2", "avx512"}) {
        SCOPED_TRACE(level);
        simd_setting setting(level);
        for (const char* name : modules) {
            mexhost::module m(copy_of(name));
            EXPECT_THAT(warnings_of_a_call(m, name), IsEmpty()) << name;
        }
        // What fastpredict_info then reports: the level asked for, capped at
        // what the processor has.
        mexhost::module info(copy_of("fastpredict_info"));
        const mexhost::call_result r = info.call(1, {});
        simd_level asked = simd_level::plain;
        ASSERT_TRUE(parse_simd_level(level, &asked));
        const simd_level expected =
            static_cast<int>(asked) < static_cast<int>(detected_simd_level()) ? asked
                                                                              : detected_simd_level();
        EXPECT_EQ(mexhost::text(mexhost::field(r.outputs[0].get(), "simd_active")),
                  simd_level_name(expected));
    }
}

}  // namespace
