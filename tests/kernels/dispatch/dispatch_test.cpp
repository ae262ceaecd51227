// The one instruction-set choice of every kernel. This program runs once per
// value of FASTPREDICT_SIMD (tests/kernels/dispatch/CMakeLists.txt) and expects, from
// the value it was started with, the level that a valid name caps the
// processor's level at and that anything else leaves alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dispatch.h"

namespace {

int rank(simd_level level) { return static_cast<int>(level); }

simd_level lower(simd_level a, simd_level b) { return rank(a) < rank(b) ? a : b; }

// The level this run should see from its environment alone.
simd_level expected_environment_level() {
    const char* value = std::getenv("FASTPREDICT_SIMD");
    simd_level level;
    if (value != nullptr && parse_simd_level(value, &level))
        return lower(level, detected_simd_level());
    return detected_simd_level();
}

typedef int (*fake_fn)();
int plain_fn() { return 0; }
int sse2_fn() { return 1; }
int avx2_fn() { return 2; }
int avx512_fn() { return 3; }

TEST(Dispatch, EnvironmentCapsTheDetectedLevel) {
    clear_forced_simd_level();
    EXPECT_EQ(active_simd_level(), expected_environment_level())
        << "FASTPREDICT_SIMD="
        << (std::getenv("FASTPREDICT_SIMD") ? std::getenv("FASTPREDICT_SIMD") : "(unset)");
    EXPECT_LE(rank(active_simd_level()), rank(detected_simd_level()));
}

TEST(Dispatch, OnlyAValueThatIsNoLevelNameIsAProblem) {
    const char* value = std::getenv("FASTPREDICT_SIMD");
    simd_level level;
    const bool bad = value != nullptr && *value != '\0' && !parse_simd_level(value, &level);
    const char* problem = simd_environment_problem();
    if (!bad) {
        EXPECT_EQ(problem, nullptr) << problem;
        return;
    }
    ASSERT_NE(problem, nullptr);
    EXPECT_NE(std::strstr(problem, "FASTPREDICT_SIMD"), nullptr) << problem;
    EXPECT_EQ(std::strchr(problem, '\n'), nullptr) << "the message is one line without its end";
}

// A call takes the entry of the highest level at most the active one; a
// table without the level runs its best entry below it.
TEST(Dispatch, ChoiceFallsBackToTheBestEntryBelow) {
    const simd_path<fake_fn> full[] = {{simd_level::plain, plain_fn},
                                       {simd_level::sse2, sse2_fn},
                                       {simd_level::avx2, avx2_fn},
                                       {simd_level::avx512, avx512_fn}};
    const simd_path<fake_fn> gaps[] = {{simd_level::plain, plain_fn}, {simd_level::avx2, avx2_fn}};
    const simd_path<fake_fn> only_plain[] = {{simd_level::plain, plain_fn}};
    const struct {
        simd_level at;
        int full, gaps, only_plain;
    } rows[] = {
        {simd_level::plain, 0, 0, 0},
        {simd_level::sse2, 1, 0, 0},
        {simd_level::avx2, 2, 2, 0},
        {simd_level::avx512, 3, 2, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(simd_level_name(r.at));
        EXPECT_EQ(choose_simd_path(full, 4, r.at).run(), r.full);
        EXPECT_EQ(choose_simd_path(gaps, 2, r.at).run(), r.gaps);
        EXPECT_EQ(choose_simd_path(only_plain, 1, r.at).run(), r.only_plain);
    }
}

// Forcing overrides the environment for every level the processor has, is
// refused above it (changing nothing), and clearing it goes back to the
// environment's level. The table's choice follows the active level.
TEST(Dispatch, ForcingPicksTheLevelAndItsEntry) {
    const simd_path<fake_fn> gaps[] = {{simd_level::plain, plain_fn}, {simd_level::avx2, avx2_fn}};
    for (int k = 0; k < simd_level_count; ++k) {
        const simd_level level = static_cast<simd_level>(k);
        SCOPED_TRACE(simd_level_name(level));
        ASSERT_TRUE(force_simd_level(simd_level::plain));
        if (k > rank(detected_simd_level())) {
            EXPECT_FALSE(force_simd_level(level));
            EXPECT_EQ(active_simd_level(), simd_level::plain)
                << "a refused force changed the level";
            continue;
        }
        ASSERT_TRUE(force_simd_level(level));
        EXPECT_EQ(active_simd_level(), level);
        EXPECT_EQ(choose_simd_path(gaps).run(), k >= rank(simd_level::avx2) ? 2 : 0);
    }
    clear_forced_simd_level();
    EXPECT_EQ(active_simd_level(), expected_environment_level());
}

cpu_description cpu(const char* vendor, int family, int model) {
    cpu_description c{};
    std::snprintf(c.vendor, sizeof c.vendor, "%s", vendor);
    c.family = family;
    c.model = model;
    return c;
}

// A table of measured preferences: a row caps its kernel on the processors
// it matches (vendor, family, model range) and only there; a level below the
// cap (forced or from the environment) stays as it is; the first matching
// row counts; other vendors, families, models and kernels keep the active
// level.
TEST(Dispatch, MeasuredPreferencesCapOnlyTheirKernelAndProcessors) {
    const measured_preference rows[] = {
        {"AuthenticAMD", 0x1a, 0x00, 0x0f, kernel_kind::scoring, simd_level::avx2},
        {"AuthenticAMD", 0x1a, 0x00, 0xff, kernel_kind::scoring, simd_level::sse2},
        {"GenuineIntel", 0x06, 0x8f, 0x8f, kernel_kind::kmeans, simd_level::sse2},
        {"AuthenticAMD", 0x19, 0x10, 0x1f, kernel_kind::treeroute, simd_level::avx512},
    };
    const cpu_description zen5 = cpu("AuthenticAMD", 0x1a, 0x02);
    const cpu_description zen5_later = cpu("AuthenticAMD", 0x1a, 0x44);
    const cpu_description zen4 = cpu("AuthenticAMD", 0x19, 0x11);
    const cpu_description intel = cpu("GenuineIntel", 0x06, 0x8f);
    const cpu_description intel_other = cpu("GenuineIntel", 0x06, 0x8e);
    const cpu_description other_vendor = cpu("HygonGenuine", 0x1a, 0x02);
    const cpu_description unknown = cpu("", 0, 0);
    const struct {
        const cpu_description* cpu;
        kernel_kind kernel;
        simd_level active, expected;
    } cases[] = {
        {&zen5, kernel_kind::scoring, simd_level::avx512, simd_level::avx2},
        {&zen5, kernel_kind::scoring, simd_level::avx2, simd_level::avx2},
        {&zen5, kernel_kind::scoring, simd_level::sse2, simd_level::sse2},
        {&zen5, kernel_kind::scoring, simd_level::plain, simd_level::plain},
        {&zen5, kernel_kind::kmeans, simd_level::avx512, simd_level::avx512},
        {&zen5, kernel_kind::treeroute, simd_level::avx512, simd_level::avx512},
        {&zen5_later, kernel_kind::scoring, simd_level::avx512, simd_level::sse2},
        {&zen4, kernel_kind::scoring, simd_level::avx512, simd_level::avx512},
        {&zen4, kernel_kind::treeroute, simd_level::avx2, simd_level::avx2},
        {&intel, kernel_kind::kmeans, simd_level::avx512, simd_level::sse2},
        {&intel, kernel_kind::scoring, simd_level::avx512, simd_level::avx512},
        {&intel_other, kernel_kind::kmeans, simd_level::avx512, simd_level::avx512},
        {&other_vendor, kernel_kind::scoring, simd_level::avx512, simd_level::avx512},
        {&unknown, kernel_kind::scoring, simd_level::avx512, simd_level::avx512},
        {&unknown, kernel_kind::scoring, simd_level::sse2, simd_level::sse2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cpu->vendor) + " family " + std::to_string(c.cpu->family) +
                     " model " + std::to_string(c.cpu->model) + " kernel " +
                     std::to_string(static_cast<int>(c.kernel)) + " at " +
                     simd_level_name(c.active));
        EXPECT_EQ(preferred_simd_level(c.kernel, *c.cpu, c.active, rows, 4), c.expected);
    }
    // The toolkit's own table never raises a level either.
    for (int k = 0; k < simd_level_count; ++k)
        for (const cpu_description* d : {&zen5, &zen4, &intel, &unknown})
            EXPECT_LE(rank(preferred_simd_level(kernel_kind::scoring, *d,
                                                static_cast<simd_level>(k))),
                      k);
}

// A kernel's choice on this processor goes through the table: its entry is
// the one of the level the table allows here at the active level, and with
// forcing that level follows the forced one.
TEST(Dispatch, KernelChoiceFollowsTheTableForThisProcessor) {
    const simd_path<fake_fn> full[] = {{simd_level::plain, plain_fn},
                                       {simd_level::sse2, sse2_fn},
                                       {simd_level::avx2, avx2_fn},
                                       {simd_level::avx512, avx512_fn}};
    for (int k = 0; k <= rank(detected_simd_level()); ++k) {
        const simd_level level = static_cast<simd_level>(k);
        SCOPED_TRACE(simd_level_name(level));
        ASSERT_TRUE(force_simd_level(level));
        for (kernel_kind kernel :
             {kernel_kind::scoring, kernel_kind::kmeans, kernel_kind::treeroute}) {
            const simd_level taken = preferred_simd_level(kernel, detected_cpu(), level);
            EXPECT_LE(rank(taken), k);
            EXPECT_EQ(choose_kernel_path(kernel, full).run(), rank(taken));
        }
    }
    clear_forced_simd_level();
#if defined(__x86_64__)
    EXPECT_EQ(std::strlen(detected_cpu().vendor), 12u) << detected_cpu().vendor;
    EXPECT_GT(detected_cpu().family, 0);
#endif
}

TEST(Dispatch, LevelNamesRoundTrip) {
    for (int k = 0; k < simd_level_count; ++k) {
        simd_level level = simd_level::plain;
        ASSERT_TRUE(parse_simd_level(simd_level_name(static_cast<simd_level>(k)), &level));
        EXPECT_EQ(rank(level), k);
    }
    simd_level untouched = simd_level::avx2;
    for (const char* bad : {"", "AVX2", "avx", "avx2 ", "avx1024"}) {
        EXPECT_FALSE(parse_simd_level(bad, &untouched)) << bad;
        EXPECT_EQ(untouched, simd_level::avx2);
    }
    EXPECT_FALSE(parse_simd_level(nullptr, &untouched));
}

}  // namespace
