#include "threads.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Restores the configured count after a test that forces one.
struct forced_count {
    explicit forced_count(int32_t n) { EXPECT_TRUE(force_thread_count(n)); }
    ~forced_count() { clear_forced_thread_count(); }
};

TEST(Partition, CoversTheRangeExactlyInBalancedOrderedPieces) {
    const struct {
        int64_t n;
        int32_t parts;
    } cases[] = {
        {0, 1},
        {0, 4},
        {1, 1},
        {1, 3},
        {5, 7},
        {7, 7},
        {8, 7},
        {10, 3},
        {100, 16},
        {1000003, 15},
        {(int64_t{1} << 40) + 5, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " parts=" + std::to_string(c.parts));
        int64_t expected_begin = 0;
        int64_t largest = 0, smallest = c.n;
        for (int32_t p = 0; p < c.parts; ++p) {
            const index_range r = partition(c.n, c.parts, p);
            ASSERT_EQ(r.begin, expected_begin) << "part " << p;
            ASSERT_LE(r.begin, r.end) << "part " << p;
            if (p > 0) {
                ASSERT_LE(r.size(), partition(c.n, c.parts, p - 1).size()) << "part " << p;
            }
            largest = std::max(largest, r.size());
            smallest = std::min(smallest, r.size());
            expected_begin = r.end;
        }
        EXPECT_EQ(expected_begin, c.n);
        EXPECT_LE(largest - smallest, 1);
    }
}

TEST(Partition, AlignedBoundariesAreMultiplesOfTheGranule) {
    const struct {
        int64_t n;
        int32_t parts;
        int64_t granule;
    } cases[] = {
        {0, 3, 4}, {3, 2, 4}, {4, 2, 4}, {17, 3, 4}, {100, 7, 8}, {100, 200, 8}, {1001, 16, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " parts=" + std::to_string(c.parts) +
                     " granule=" + std::to_string(c.granule));
        int64_t expected_begin = 0;
        for (int32_t p = 0; p < c.parts; ++p) {
            const index_range r = partition_aligned(c.n, c.parts, p, c.granule);
            ASSERT_EQ(r.begin, expected_begin) << "part " << p;
            ASSERT_LE(r.begin, r.end) << "part " << p;
            if (r.begin < c.n) {
                ASSERT_EQ(r.begin % c.granule, 0) << "part " << p;
            }
            if (r.end < c.n) {
                ASSERT_EQ(r.end % c.granule, 0) << "part " << p;
            }
            expected_begin = r.end;
        }
        EXPECT_EQ(expected_begin, c.n);
    }
}

// Threads of this process, from /proc.
int task_count() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++count;
        closedir(d);
    }
    return count;
}

// The threads of this process once those that have ended are gone: a joined
// thread may stay listed for a moment after it ended.
int settled_task_count(int expected) {
    int count = task_count();
    for (int i = 0; i < 100 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = task_count();
    }
    return count;
}

TEST(RunParts, RunsEveryPartOnceWithPartZeroOnTheCallingThreadAndJoinsAll) {
    // A first run, so that threads a runtime starts once (a sanitizer's, say)
    // are there before counting.
    run_parts(2, [](int32_t) {});
    const int before = settled_task_count(1);
    for (int32_t parts : {1, 2, 3, 7, 16, 64}) {
        SCOPED_TRACE("parts=" + std::to_string(parts));
        std::vector<std::atomic<int>> runs(static_cast<size_t>(parts));
        std::vector<std::thread::id> ids(static_cast<size_t>(parts));
        std::atomic<bool> finished_late{false};
        run_parts(parts, [&](int32_t part) {
            // The last part finishes well after the others: run_parts must
            // still wait for it.
            if (part == parts - 1 && parts > 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                finished_late = true;
            }
            runs[static_cast<size_t>(part)]++;
            ids[static_cast<size_t>(part)] = std::this_thread::get_id();
        });
        EXPECT_EQ(finished_late.load(), parts > 1);
        for (int32_t p = 0; p < parts; ++p)
            EXPECT_EQ(runs[static_cast<size_t>(p)], 1) << "part " << p;
        EXPECT_EQ(ids[0], std::this_thread::get_id());
        const std::set<std::thread::id> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), static_cast<size_t>(parts));
        EXPECT_EQ(settled_task_count(before), before) << "a thread outlived run_parts";
    }
}

// `run(parts, body)` (run_parts, or a team's run) with parts 1 and the
// last throwing, the last first in time: every part runs, and part 1's
// failure is rethrown; then a failure of part 0 itself, on the calling
// thread.
template <class Run>
void expect_first_failure_by_part_order(Run run, std::initializer_list<int32_t> part_counts) {
    for (int32_t parts : part_counts) {
        SCOPED_TRACE("parts=" + std::to_string(parts));
        std::atomic<int> ran{0};
        try {
            run(parts, [&](int32_t part) {
                if (part == 1 && parts > 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ran++;
                if (part == 1) throw std::runtime_error("part 1");
                if (part == parts - 1) throw std::bad_alloc();
            });
            ADD_FAILURE() << "nothing rethrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "part 1");
        } catch (const std::bad_alloc&) {
            EXPECT_EQ(parts, 2) << "the later part's failure was rethrown";
        }
        EXPECT_EQ(ran.load(), parts);
    }
    EXPECT_THROW(run(4,
                     [](int32_t part) {
                         if (part == 0) throw std::bad_alloc();
                     }),
                 std::bad_alloc);
}

TEST(RunParts, RethrowsTheFirstFailureByPartOrderAfterEveryPartRan) {
    expect_first_failure_by_part_order(
        [](int32_t parts, const std::function<void(int32_t)>& body) { run_parts(parts, body); },
        {2, 5, 16});
}

// In a child process that may not start threads (no processes left under
// RLIMIT_NPROC), run_parts still runs every part, on the calling thread.
TEST(RunParts, PartsThatGetNoThreadRunOnTheCallingThread) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(2);
        // The limit does not bind the superuser: become nobody.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        bool refused = false;
        try {
            std::thread t([] {});
            t.join();
        } catch (const std::system_error&) {
            refused = true;
        }
        if (!refused) _exit(4);
        std::vector<int> runs(6, 0);
        bool all_here = true;
        const std::thread::id self = std::this_thread::get_id();
        run_parts(6, [&](int32_t part) {
            runs[static_cast<size_t>(part)]++;
            all_here = all_here && std::this_thread::get_id() == self;
        });
        for (int r : runs)
            if (r != 1) _exit(5);
        // A team gets no thread either and runs everything here.
        std::vector<int> team_runs(6, 0);
        {
            thread_team team(5);
            team.run(6, [&](int32_t part) {
                team_runs[static_cast<size_t>(part)]++;
                all_here = all_here && std::this_thread::get_id() == self;
            });
            if (team.started() != 0) _exit(7);
        }
        for (int r : team_runs)
            if (r != 1) _exit(5);
        _exit(all_here ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 4)
        GTEST_SKIP() << "threads could still be started under RLIMIT_NPROC 0";
    if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "could not limit the child's processes (status " << WEXITSTATUS(status)
                     << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "5: a part did not run once; 6: a part ran elsewhere; 7: a team started a thread";
}

// Waits until `count` threads have arrived (each call one), or gives up
// after a few seconds: whether all arrived. Parts that all get there ran
// side by side.
class arrivals {
public:
    explicit arrivals(int count) : count_(count) {}
    bool arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++arrived_ == count_) all_.notify_all();
        return all_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= count_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int count_, arrived_ = 0;
};

// A team runs each part once, part 0 on the calling thread, the others on
// its own threads (or on the calling thread once part 0 is done), which it
// starts once and keeps from run to run; parts may run side by side on all
// of them. Nothing outlives the team.
TEST(ThreadTeam, RunsEveryPartOnceOnThreadsKeptFromRunToRunAndJoinsThemAtTheEnd) {
    run_parts(2, [](int32_t) {});
    const int before = settled_task_count(1);
    {
        thread_team team(4);
        EXPECT_EQ(team.started(), 0);
        team.run(1, [](int32_t) {});
        EXPECT_EQ(team.started(), 0) << "one part needs no thread";
        std::set<std::thread::id> all_ids;
        for (int32_t parts : {2, 5, 3, 9, 1, 16, 5}) {
            SCOPED_TRACE("parts=" + std::to_string(parts));
            std::vector<std::atomic<int>> runs(static_cast<size_t>(parts));
            std::vector<std::thread::id> ids(static_cast<size_t>(parts));
            std::atomic<bool> finished_late{false};
            team.run(parts, [&](int32_t part) {
                if (part == parts - 1 && parts > 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    finished_late = true;
                }
                runs[static_cast<size_t>(part)]++;
                ids[static_cast<size_t>(part)] = std::this_thread::get_id();
            });
            EXPECT_EQ(finished_late.load(), parts > 1) << "run returned before its last part";
            for (int32_t p = 0; p < parts; ++p)
                EXPECT_EQ(runs[static_cast<size_t>(p)], 1) << "part " << p;
            EXPECT_EQ(ids[0], std::this_thread::get_id());
            const std::set<std::thread::id> distinct(ids.begin(), ids.end());
            EXPECT_LE(distinct.size(), static_cast<size_t>(std::min(parts, 5)));
            for (const std::thread::id& id : ids)
                if (id != std::this_thread::get_id()) all_ids.insert(id);
            EXPECT_LE(team.started(), 4);
        }
        // Five parts that each wait for all five: they ran side by side.
        arrivals five(5);
        std::vector<std::thread::id> ids(5);
        std::atomic<int> met{0};
        team.run(5, [&](int32_t part) {
            ids[static_cast<size_t>(part)] = std::this_thread::get_id();
            if (five.arrive_and_wait()) met++;
        });
        EXPECT_EQ(met.load(), 5) << "the parts did not run side by side";
        all_ids.insert(ids.begin() + 1, ids.end());
        EXPECT_EQ(team.started(), 4);
        EXPECT_EQ(all_ids.size(), 4u) << "the team started more threads than it keeps";
        EXPECT_EQ(settled_task_count(before + 4), before + 4);
    }
    EXPECT_EQ(settled_task_count(before), before) << "a thread outlived its team";
}

// Runs that follow each other at once and runs after the workers fell
// asleep (a pause longer than they watch for the next run) both run every
// part, the calling thread's writes before a run seen by its parts and the
// parts' writes seen after it.
TEST(ThreadTeam, BackToBackRunsAndRunsAfterAPauseSeeEachOthersWrites) {
    thread_team team(6);
    std::vector<int64_t> values(64, 0);
    for (int round = 0; round < 400; ++round) {
        for (int64_t& v : values) v += 1;  // the calling thread's write
        if (round % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int32_t parts = 2 + round % 7;
        team.run(parts, [&](int32_t part) {
            const index_range r = partition(64, parts, part);
            for (int64_t i = r.begin; i < r.end; ++i) values[static_cast<size_t>(i)] *= 2;
        });
        for (int64_t& v : values) {
            ASSERT_EQ(v, 2) << "round " << round;
            v = 0;
        }
    }
}

// A team that ends right after a run, while its workers may still be
// coming out of it, joins them all (the end must not be missed by a worker
// that is just looking for the next run).
TEST(ThreadTeam, EndsRightAfterARunWithoutWaitingForever) {
    for (int round = 0; round < 500; ++round) {
        thread_team team(3);
        std::atomic<int> ran{0};
        team.run(4, [&](int32_t) { ran++; });
        if (round % 2) team.run(2, [&](int32_t) { ran++; });
        ASSERT_EQ(ran.load(), round % 2 ? 6 : 4);
    }
}

// While a scope lends a team, teams made on that thread and run_parts run
// on the lent team's threads and start none of their own; other threads,
// and the lent team's own parts, are unaffected; the scope ends with the
// team it lent before.
TEST(ThreadTeam, AScopeLendsItsTeamToTeamsAndRunPartsOnItsThread) {
    run_parts(2, [](int32_t) {});
    const int before = settled_task_count(1);
    {
        thread_team lent(5);
        thread_team_scope scope(lent);
        std::vector<std::atomic<int>> runs(8);
        run_parts(8, [&](int32_t part) { runs[static_cast<size_t>(part)]++; });
        for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_EQ(lent.started(), 5) << "run_parts did not run on the lent team";
        {
            thread_team borrowing(2);
            arrivals three(3);
            std::atomic<int> met{0};
            std::vector<std::atomic<int>> team_runs(7);
            borrowing.run(3, [&](int32_t) {
                if (three.arrive_and_wait()) met++;
            });
            EXPECT_EQ(met.load(), 3);
            borrowing.run(7, [&](int32_t part) { team_runs[static_cast<size_t>(part)]++; });
            for (const std::atomic<int>& r : team_runs) EXPECT_EQ(r.load(), 1);
            EXPECT_EQ(borrowing.started(), 2);
            // A run of the lent team whose part 0 runs kernels of its own:
            // those get threads of their own, and every part still runs.
            std::vector<std::atomic<int>> inner(4 * 6);
            lent.run(4, [&](int32_t outer) {
                run_parts(6, [&](int32_t part) { inner[static_cast<size_t>(outer * 6 + part)]++; });
                thread_team nested(3);
                nested.run(2, [](int32_t) {});
            });
            for (const std::atomic<int>& r : inner) EXPECT_EQ(r.load(), 1);
        }
        EXPECT_EQ(settled_task_count(before + 5), before + 5)
            << "threads besides the lent team's were kept";
        // Another thread has no team lent to it.
        int32_t started_elsewhere = -1;
        std::thread other([&] {
            thread_team own(2);
            own.run(3, [](int32_t) {});
            started_elsewhere = own.started();
        });
        other.join();
        EXPECT_EQ(started_elsewhere, 2);
        EXPECT_EQ(thread_team::lent(), &lent);
    }
    EXPECT_EQ(thread_team::lent(), nullptr);
    EXPECT_EQ(settled_task_count(before), before) << "a thread outlived its team";
}

TEST(ThreadTeam, RethrowsTheFirstFailureByPartOrderAndStaysUsable) {
    thread_team team(3);
    expect_first_failure_by_part_order(
        [&team](int32_t parts, const std::function<void(int32_t)>& body) { team.run(parts, body); },
        {2, 4, 7});
    // Many parts (beyond the team's inline record of failures) after that.
    std::vector<std::atomic<int>> runs(40);
    try {
        team.run(40, [&](int32_t part) {
            runs[static_cast<size_t>(part)]++;
            if (part >= 30) throw std::runtime_error("part " + std::to_string(part));
        });
        ADD_FAILURE() << "nothing rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 30");
    }
    for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
}

// A team may start no threads at all: everything then runs on the caller.
TEST(ThreadTeam, WithoutWorkersEveryPartRunsOnTheCallingThread) {
    thread_team team(0);
    std::vector<std::thread::id> ids(5);
    team.run(5, [&](int32_t part) { ids[static_cast<size_t>(part)] = std::this_thread::get_id(); });
    for (const std::thread::id& id : ids) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(team.started(), 0);
}

TEST(ThreadCount, ForcedCountsAreCappedAndZeroIsRefused) {
    const int32_t configured = configured_thread_count();
    EXPECT_GE(configured, 1);
    EXPECT_LE(configured, max_thread_count);
    EXPECT_EQ(active_thread_count(), configured);
    EXPECT_FALSE(force_thread_count(0));
    EXPECT_FALSE(force_thread_count(-3));
    EXPECT_EQ(active_thread_count(), configured);
    {
        forced_count f(100000);
        EXPECT_EQ(active_thread_count(), max_thread_count);
    }
    {
        forced_count f(3);
        EXPECT_EQ(active_thread_count(), 3);
        EXPECT_EQ(configured_thread_count(), configured);
    }
    EXPECT_EQ(active_thread_count(), configured);
}

TEST(ThreadCount, WorkDecidesHowManyOfTheThreadsAreUsed) {
    forced_count f(8);
    const struct {
        int64_t items, per_thread;
        int32_t expected;
    } cases[] = {
        {0, 1000, 1},    {-5, 1000, 1},   {999, 1000, 1},
        {1000, 1000, 1}, {1999, 1000, 1}, {2000, 1000, 2},
        {7999, 1000, 7}, {8000, 1000, 8}, {int64_t{1} << 50, 1000, 8},
        {5, 0, 5},       {5, -1, 5},      {3, 1, 3},
        {100, 1, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(threads_for_work(c.items, c.per_thread), c.expected)
            << "items " << c.items << ", per thread " << c.per_thread;
    forced_count one(1);
    EXPECT_EQ(threads_for_work(int64_t{1} << 40, 1), 1);
}

// A share scope sets the count and the grain on its own thread only, nests,
// and restores what was in force before it.
TEST(ThreadCount, ShareScopesHoldOnTheirThreadAndNest) {
    forced_count f(8);
    {
        thread_share_scope outer(3, 4);
        EXPECT_EQ(active_thread_count(), 3);
        EXPECT_EQ(threads_for_work(8000, 4000), 3);  // 4000 / 4 a thread
        int32_t elsewhere = 0;
        std::thread other([&] { elsewhere = threads_for_work(8000, 4000); });
        other.join();
        EXPECT_EQ(elsewhere, 2);
        {
            thread_share_scope inner(1);
            EXPECT_EQ(active_thread_count(), 1);
            EXPECT_EQ(threads_for_work(8000, 1000), 1);
        }
        EXPECT_EQ(active_thread_count(), 3);
        EXPECT_EQ(threads_for_work(2000, 1000), 3);
    }
    EXPECT_EQ(active_thread_count(), 8);
    EXPECT_EQ(threads_for_work(2000, 1000), 2);
}

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

struct report {
    int count = -1;
    std::string problem;
};

// Runs the report program with FASTPREDICT_THREADS set to `value` (unset for
// nullptr) on the first `cpus` allowed CPUs (all for 0).
report run_report(const char* value, size_t cpus) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const std::vector<int> allowed = allowed_cpus();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        if (value)
            setenv("FASTPREDICT_THREADS", value, 1);
        else
            unsetenv("FASTPREDICT_THREADS");
        if (cpus > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < cpus && i < allowed.size(); ++i) CPU_SET(allowed[i], &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        }
        execl(THREAD_COUNT_REPORT, THREAD_COUNT_REPORT, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    report r;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
    std::istringstream in(out);
    std::string word;
    in >> word >> r.count >> word;
    std::getline(in >> std::ws, r.problem);
    return r;
}

TEST(ThreadCount, DefaultIsTheAffinityMask) {
    const std::vector<int> allowed = allowed_cpus();
    ASSERT_FALSE(allowed.empty());
    for (size_t cpus : {size_t{1}, size_t{2}, size_t{3}}) {
        if (cpus > allowed.size()) {
            std::cout << "[ SKIPPED ] " << cpus << " CPUs: only " << allowed.size() << " allowed\n";
            continue;
        }
        const report r = run_report(nullptr, cpus);
        EXPECT_EQ(r.count, static_cast<int>(cpus)) << "on " << cpus << " CPUs";
        EXPECT_EQ(r.problem, "none");
    }
    const report all = run_report(nullptr, 0);
    EXPECT_EQ(all.count, std::min<int>(static_cast<int>(allowed.size()), max_thread_count));
}

TEST(ThreadCount, EnvironmentVariableSetsTheCountAndOtherTextIsIgnored) {
    const size_t cpus = std::min<size_t>(2, allowed_cpus().size());
    const int mask = static_cast<int>(cpus);
    const struct {
        const char* value;
        int count;
        const char* problem;
    } cases[] = {
        {"1", 1, "none"},
        {"5", 5, "none"},  // more than the mask: asked for explicitly
        {"007", 7, "none"},
        {"256", 256, "none"},
        {"257", 256, "none"},
        {"99999999999999999999999999", 256, "none"},
        {"", mask, "none"},
        {"0", mask, "FASTPREDICT_THREADS=\"0\" is not a positive integer; ignored"},
        {"-2", mask, "FASTPREDICT_THREADS=\"-2\" is not a positive integer; ignored"},
        {"+4", mask, "FASTPREDICT_THREADS=\"+4\" is not a positive integer; ignored"},
        {" 4", mask, "FASTPREDICT_THREADS=\" 4\" is not a positive integer; ignored"},
        {"4x", mask, "FASTPREDICT_THREADS=\"4x\" is not a positive integer; ignored"},
        {"1.5", mask, "FASTPREDICT_THREADS=\"1.5\" is not a positive integer; ignored"},
        {"all", mask, "FASTPREDICT_THREADS=\"all\" is not a positive integer; ignored"},
        {"a\tb\x7f", mask, "FASTPREDICT_THREADS=\"a?b?\" is not a positive integer; ignored"},
        {"0123456789012345678901234567890123456789xyz", mask,
         "FASTPREDICT_THREADS=\"0123456789012345678901234567890123456789...\" is not a positive "
         "integer; ignored"},
    };
    for (const auto& c : cases) {
        const report r = run_report(c.value, cpus);
        EXPECT_EQ(r.count, c.count) << "FASTPREDICT_THREADS=\"" << c.value << "\"";
        EXPECT_EQ(r.problem, c.problem) << "FASTPREDICT_THREADS=\"" << c.value << "\"";
    }
}

}  // namespace
