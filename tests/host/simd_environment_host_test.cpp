// FASTPREDICT_SIMD and FASTPREDICT_THREADS as every module meets them,
// through the stand-in host: a value that names no level (no count) is
// ignored with the warning fastpredict:badSimd (fastpredict:badThreads),
// once per call; a level name lowers the level the kernels use, a count sets
// the threads, silently.
//
// A module reads the variables once, on its first call, so each case loads a
// fresh copy of the module file, with the variables set before that call.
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

const char* const modules[] = {"sparsecluster", "treeroute", "Prediction", "sparsekmeans_mex",
                               "fastpredict_info"};

// The environment variable `name` set to `value` for the life of the object.
struct env_setting {
    env_setting(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~env_setting() { unsetenv(name_); }
    env_setting(const env_setting&) = delete;
    env_setting& operator=(const env_setting&) = delete;

private:
    const char* name_;
};

struct simd_setting : env_setting {
    explicit simd_setting(const char* value) : env_setting("FASTPREDICT_SIMD", value) {}
};
struct threads_setting : env_setting {
    explicit threads_setting(const char* value) : env_setting("FASTPREDICT_THREADS", value) {}
};

// A call of `name` that every module answers cheaply; the warnings it gave.
std::vector<mexhost::warning> warnings_of_a_call(mexhost::module& m, const std::string& name) {
    if (name == "Prediction") {
        mexhost::array x = mexhost::make_full(1, 1, {1.0});
        mexhost::array n = mexhost::make_scalar(1);
        return m.call(1, {x.get(), x.get(), n.get()}).warnings;
    }
    if (name == "sparsekmeans_mex") {  // sparseassign's call: one point, one center
        mexhost::array x = mexhost::make_sparse_from_dense(1, 1, {1.0});
        mexhost::array c = mexhost::make_full(1, 1, {0.0});
        mexhost::array cosine = mexhost::make_scalar(0);
        return m.call(1, {x.get(), c.get(), cosine.get()}).warnings;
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
    // The thread count a fresh copy of fastpredict_info reports.
    double reported_threads() {
        mexhost::module info(copy_of("fastpredict_info"));
        const mexhost::call_result r = info.call(1, {});
        const mxArray* threads = mexhost::field(r.outputs[0].get(), "threads");
        EXPECT_NE(threads, nullptr);
        return threads != nullptr ? mexhost::values(threads).at(0) : -1.0;
    }
    // Every module, loaded afresh, warns `id` with `message` once per call.
    void expect_one_warning_per_call(const char* id, const std::string& message) {
        for (const char* name : modules) {
            SCOPED_TRACE(name);
            mexhost::module m(copy_of(name));
            for (int call = 0; call < 2; ++call) {
                const std::vector<mexhost::warning> warnings = warnings_of_a_call(m, name);
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_EQ(warnings[0].id, id);
                EXPECT_EQ(warnings[0].message, message);
            }
        }
    }
    scratch_dir dir_{"simd_environment"};
    int copies_ = 0;
};

TEST_F(SimdEnvironment, AValueThatNamesNoLevelGivesOneWarningPerCall) {
    simd_setting setting("avx3\nx");
    expect_one_warning_per_call(
        "fastpredict:badSimd",
        "FASTPREDICT_SIMD=\"avx3?x\" is not one of plain, sse2, avx2, avx512; ignored");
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
            static_cast<int>(asked) < static_cast<int>(detected_simd_level())
                ? asked
                : detected_simd_level();
        EXPECT_EQ(mexhost::text(mexhost::field(r.outputs[0].get(), "simd_active")),
                  simd_level_name(expected));
    }
}

TEST_F(SimdEnvironment, AThreadsValueThatIsNoCountGivesOneWarningPerCallAndIsIgnored) {
    const double unset = reported_threads();
    EXPECT_GE(unset, 1.0);
    struct row {
        const char* value;
        const char* shown;  // as the message quotes it
    };
    const row rows[] = {{"abc", "abc"}, {"0", "0"},   {"-2", "-2"},
                        {"4x", "4x"},   {" 3", " 3"}, {"2\t", "2?"}};
    for (const row& c : rows) {
        SCOPED_TRACE(std::string("FASTPREDICT_THREADS=") + c.value);
        threads_setting setting(c.value);
        expect_one_warning_per_call("fastpredict:badThreads",
                                    std::string("FASTPREDICT_THREADS=\"") + c.shown +
                                        "\" is not a positive integer; ignored");
        // Ignored: the count is the one without the variable.
        EXPECT_EQ(reported_threads(), unset);
    }
}

TEST_F(SimdEnvironment, ACountGivesNoWarningAndSetsTheThreads) {
    struct row {
        const char* value;
        double threads;
    };
    for (const row c : {row{"1", 1}, row{"3", 3}, row{"0007", 7}, row{"100000", 256}}) {
        SCOPED_TRACE(std::string("FASTPREDICT_THREADS=") + c.value);
        threads_setting setting(c.value);
        for (const char* name : modules) {
            mexhost::module m(copy_of(name));
            EXPECT_THAT(warnings_of_a_call(m, name), IsEmpty()) << name;
        }
        EXPECT_EQ(reported_threads(), c.threads);
    }
}

TEST_F(SimdEnvironment, BothVariablesWrongGiveBothWarningsSimdFirst) {
    simd_setting simd("fast");
    threads_setting threads("many");
    for (const char* name : modules) {
        SCOPED_TRACE(name);
        mexhost::module m(copy_of(name));
        const std::vector<mexhost::warning> warnings = warnings_of_a_call(m, name);
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(warnings[0].id, "fastpredict:badSimd");
        EXPECT_EQ(warnings[1].id, "fastpredict:badThreads");
    }
}

}  // namespace
