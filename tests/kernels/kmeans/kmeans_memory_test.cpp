// Without the memory for the copy of the entries sorted by row (what the
// update on several threads works from), a run keeps its update on the
// calling thread and gives the same bits; it does not fail. Large blocks are
// refused here by a replaced operator new while a run is under way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "kmeans_paths.h"
#include "kmeans_runs.h"
#include "threads.h"

namespace {

// While set, every allocation of at least this many bytes fails.
std::size_t refuse_from = 0;
long refused = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (refuse_from != 0 && size >= refuse_from) {
        ++refused;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(KmeansMemory, WithoutTheCopyOfTheEntriesTheUpdateStaysOnTheCallingThread) {
    // 360,000 stored entries: their copy takes 1.4 MB of rows and 2.9 MB of
    // values; the run's other scratch stays below 100 kB.
    const sparse_fixture m = scattered(12000, 6000, 0.005, 61);
    size_t count = 0;
    const simd_path<kmeans_path_fn>* table = kmeans_path_table(&count);
    for (size_t p = 0; p < count; ++p) {
        if (static_cast<int>(table[p].level) > static_cast<int>(detected_simd_level())) continue;
        SCOPED_TRACE(simd_level_name(table[p].level));
        force_thread_count(1);
        const kmeans_run one =
            run_kmeans_with({kmeans_runner::entry, table[p].run}, m, 96, 3, nullptr);
        force_thread_count(8);
        // The outputs (the centers take 9 MB) are allocated before refusing.
        std::vector<int32_t> assignment(static_cast<size_t>(m.n));
        std::vector<double> centers(static_cast<size_t>(m.d) * 96);
        std::vector<double> best(static_cast<size_t>(m.n));
        print_capture<>::text.clear();
        std::srand(0);
        refused = 0;
        refuse_from = 1 << 20;
        double loss = 0.0;
        EXPECT_NO_THROW(loss = table[p].run(m.view(), 96, 3, nullptr, assignment.data(),
                                            centers.data(), c_rand_source(),
                                            print_capture<>::sink(), nullptr, best.data()));
        refuse_from = 0;
        clear_forced_thread_count();
        EXPECT_GT(refused, 0) << "nothing was refused";
        EXPECT_EQ(print_capture<>::text, one.printed);
        EXPECT_EQ(assignment, one.assignment);
        expect_same_bits(centers, one.centers, "center element");
        expect_same_bits(best, one.best, "best distance of point");
        EXPECT_EQ(bits_of(loss), bits_of(one.loss));
    }
}

}  // namespace
