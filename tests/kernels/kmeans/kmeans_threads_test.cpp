// The k-means kernel on several threads: every path the processor runs,
// every fixture of kmeans_cases.h, at 2, 3, 7, 16 and 256 threads (more
// threads than points or clusters in nearly every fixture), bit for bit
// against the same path on one thread: assignment, centers, loss, printed
// lines, draws and each point's best distance of the last pass. The grain
// is lowered to 1 so that even these small inputs are cut into as many
// parts as there are threads, and the pass into rounds of 64 clusters.
// Also: the host's functions (draw, print, stop poll) are called on the
// calling thread only, and the stop poll is asked at places fixed by the
// sizes, with a stop leaving nothing behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dispatch.h"
#include "kmeans_cases.h"
#include "kmeans_paths.h"
#include "kmeans_runs.h"
#include "print_capture.h"
#include "sparse_fixture.h"
#include "stop.h"
#include "threads.h"

namespace {

using namespace kmeans_cases;

bool runs_here(simd_level level) {
    return static_cast<int>(level) <= static_cast<int>(detected_simd_level());
}

// Forced thread count and grain for one scope.
struct thread_setting {
    thread_setting(int32_t threads, int64_t grain) {
        force_thread_count(threads);
        set_kmeans_grain(grain, grain, grain);
    }
    ~thread_setting() {
        clear_forced_thread_count();
        set_kmeans_grain(0, 0, 0);
    }
};

kmeans_run run_on_threads(kmeans_path_fn path, int32_t threads, int64_t grain,
                          const sparse_fixture& m, int32_t k, int32_t maxiter, const double* weight,
                          int offset = -1) {
    const thread_setting setting(threads, grain);
    return run_kmeans_with({kmeans_runner::entry, path}, m, k, maxiter, weight, offset);
}

class ThreadCount
    : public ::testing::TestWithParam<std::tuple<simd_path<kmeans_path_fn>, int32_t>> {
protected:
    void SetUp() override {
        if (!runs_here(path().level))
            GTEST_SKIP() << "this processor cannot run the " << simd_level_name(path().level)
                         << " path";
    }
    const simd_path<kmeans_path_fn>& path() const { return std::get<0>(GetParam()); }
    int32_t threads() const { return std::get<1>(GetParam()); }
};

TEST_P(ThreadCount, EveryFixtureGivesTheBitsOfOneThread) {
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        const sparse_fixture m = c.make();
        const std::vector<double> weight = weights_for(m.n, 99);
        const double* w = c.weighted ? weight.data() : nullptr;
        const kmeans_run one = run_on_threads(path().run, 1, 0, m, c.k, c.maxiter, w);
        const kmeans_run many = run_on_threads(path().run, threads(), 1, m, c.k, c.maxiter, w);
        expect_identical(many, one, true);
    }
}

// The threaded update finds each element's place in the blocks from the
// cluster alone, except in the rows of the last block that overhang the
// caller's array: every place of the array (so every overhang), last blocks
// wider and narrower than the shift, weighted and not.
TEST_P(ThreadCount, EveryPlaceOfTheCentersArrayGivesTheBitsOfOneThread) {
    const path_case chosen[] = {
        {"single_block", [] { return scattered(40, 200, 0.15, 31); }, 13, 4, true},
        {"narrow_last_block", [] { return shared_rows(9, 250, 1.0, 32); }, 70, 3, false},
        {"last_block_below_shift", [] { return lattice(2, 300, 33); }, 65, 3, false},
        {"column_major_sums", [] { return bands(6, 500, 34); }, 66, 3, true},
        {"wide_scattered", [] { return scattered(120, 400, 0.08, 36); }, 40, 4, true},
    };
    for (const path_case& c : chosen) {
        const sparse_fixture m = c.make();
        const std::vector<double> weight = weights_for(m.n, 98);
        const double* w = c.weighted ? weight.data() : nullptr;
        for (int offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset));
            const kmeans_run one = run_on_threads(path().run, 1, 0, m, c.k, c.maxiter, w, offset);
            const kmeans_run many =
                run_on_threads(path().run, threads(), 1, m, c.k, c.maxiter, w, offset);
            expect_identical(many, one, true);
        }
    }
}

// Large enough for threads at the default grain: every step of the update
// and the pass has work for several threads.
TEST_P(ThreadCount, DefaultGrainGivesTheBitsOfOneThread) {
    const sparse_fixture m = scattered(12000, 6000, 0.005, 61);
    const std::vector<double> weight = weights_for(m.n, 97);
    for (const double* w : {static_cast<const double*>(nullptr), weight.data()}) {
        SCOPED_TRACE(w ? "weighted" : "unweighted");
        const kmeans_run one = run_on_threads(path().run, 1, 0, m, 96, 3, w);
        const kmeans_run many = run_on_threads(path().run, threads(), 0, m, 96, 3, w);
        expect_identical(many, one, true);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreadCount,
    ::testing::Combine(::testing::ValuesIn(table_entries()),
                       ::testing::Values(2, 3, 7, 16, max_thread_count)),
    [](const ::testing::TestParamInfo<std::tuple<simd_path<kmeans_path_fn>, int32_t>>& info) {
        return std::string(simd_level_name(std::get<0>(info.param).level)) + "_" +
               std::to_string(std::get<1>(info.param)) + "_threads";
    });

// ---- The host's functions: on the calling thread only ----------------------

std::thread::id caller;
bool off_caller = false;  // written by the calling thread only, when right

void note_thread() {
    if (std::this_thread::get_id() != caller) off_caller = true;
}
int noting_rand(void*) {
    note_thread();
    return std::rand();
}
int noting_print(void*, const char*) {
    note_thread();
    return 0;
}

struct counted_stop {
    long polls = 0;
    long stop_at = -1;  // the poll (0-based) that reports a stop; -1: none
    static bool pending(void* context) {
        note_thread();
        counted_stop& s = *static_cast<counted_stop*>(context);
        return s.polls++ == s.stop_at;
    }
    stop_poll poll() { return stop_poll{&counted_stop::pending, this}; }
};

TEST(KmeansThreads, DrawPrintAndStopPollStayOnTheCallingThread) {
    const sparse_fixture m = shared_rows(25, 400, 0.3, 14);
    for (const auto& entry : table_entries()) {
        if (!runs_here(entry.level)) continue;
        SCOPED_TRACE(simd_level_name(entry.level));
        const thread_setting setting(7, 1);
        caller = std::this_thread::get_id();
        off_caller = false;
        std::vector<int32_t> assignment(static_cast<size_t>(m.n));
        std::vector<double> centers(static_cast<size_t>(m.d) * 40);
        counted_stop stop;
        const stop_poll poll = stop.poll();
        std::srand(0);
        entry.run(m.view(), 40, 6, nullptr, assignment.data(), centers.data(),
                  draw_source{&noting_rand, nullptr}, print_sink{&noting_print, nullptr}, &poll,
                  nullptr);
        EXPECT_FALSE(off_caller);
        EXPECT_GT(stop.polls, 0);
    }
}

// ---- The stop poll ---------------------------------------------------------

struct stopped_run {
    bool interrupted = false;
    long polls = 0;
    std::string printed;
    kmeans_run done;  // when not interrupted
};

stopped_run run_with_stop(kmeans_path_fn path, const sparse_fixture& m, int32_t k, int32_t maxiter,
                          long stop_at) {
    stopped_run r;
    counted_stop stop;
    stop.stop_at = stop_at;
    const stop_poll poll = stop.poll();
    std::vector<int32_t> assignment(static_cast<size_t>(m.n));
    std::vector<double> centers(static_cast<size_t>(m.d) * k);
    print_capture<>::text.clear();
    std::srand(0);
    try {
        path(m.view(), k, maxiter, nullptr, assignment.data(), centers.data(), c_rand_source(),
             print_capture<>::sink(), &poll, nullptr);
    } catch (const kernel_interrupted&) {
        r.interrupted = true;
    }
    r.polls = stop.polls;
    r.printed = print_capture<>::text;
    return r;
}

// Before every iteration, and between the rounds of 64 clusters that the
// lowest round work gives: k = 150 makes 3 rounds, so 3 polls an iteration,
// on every path and at every thread count.
TEST(KmeansThreads, PollsBeforeEachIterationAndBetweenRounds) {
    const sparse_fixture m = scattered(300, 1200, 0.05, 6);
    for (const auto& entry : table_entries()) {
        if (!runs_here(entry.level)) continue;
        for (int32_t threads : {1, 3, 16}) {
            SCOPED_TRACE(std::string(simd_level_name(entry.level)) + ", " +
                         std::to_string(threads) + " threads");
            {
                const thread_setting setting(threads, 0);
                const stopped_run r = run_with_stop(entry.run, m, 150, 3, -1);
                EXPECT_FALSE(r.interrupted);
                EXPECT_EQ(r.polls, 3) << "one round per pass at the default round work";
            }
            const thread_setting setting(threads, 1);
            const stopped_run r = run_with_stop(entry.run, m, 150, 3, -1);
            EXPECT_FALSE(r.interrupted);
            EXPECT_EQ(r.polls, 9);
        }
    }
}

// A stop at any poll ends the run there: kernel_interrupted, not one poll
// more, the lines printed so far those of the whole run up to that point;
// the next run gives the bits of a run never stopped. (Scratch left behind
// would show under the sanitizers and in the stand-in host's count.)
TEST(KmeansThreads, AStopAtAnyPollEndsTheRunThere) {
    const sparse_fixture m = scattered(300, 1200, 0.05, 6);
    for (const auto& entry : table_entries()) {
        if (!runs_here(entry.level)) continue;
        SCOPED_TRACE(simd_level_name(entry.level));
        const thread_setting setting(7, 1);
        const kmeans_run whole =
            run_kmeans_with({kmeans_runner::entry, entry.run}, m, 150, 3, nullptr);
        for (long stop_at = 0; stop_at < 9; ++stop_at) {
            SCOPED_TRACE("stop at poll " + std::to_string(stop_at));
            const stopped_run r = run_with_stop(entry.run, m, 150, 3, stop_at);
            EXPECT_TRUE(r.interrupted);
            EXPECT_EQ(r.polls, stop_at + 1);
            EXPECT_EQ(whole.printed.compare(0, r.printed.size(), r.printed), 0) << r.printed;
            // Iteration `it` prints "iter" after its first poll.
            const long iterations_started = stop_at / 3 + (stop_at % 3 != 0 ? 1 : 0);
            size_t lines = 0;
            for (size_t at = r.printed.find("iter "); at != std::string::npos;
                 at = r.printed.find("iter ", at + 1))
                ++lines;
            EXPECT_EQ(static_cast<long>(lines), iterations_started);
            expect_identical(run_kmeans_with({kmeans_runner::entry, entry.run}, m, 150, 3, nullptr),
                             whole, true);
        }
    }
}

}  // namespace
