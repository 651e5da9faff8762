#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "runtime/cpu_load.h"
#include "runtime/session_pool.h"
#include "runtime/threads.h"

namespace {

using namespace transcribe;

// A session's pool of up to `n` threads made the calling thread's, as a session's call does.
struct ScopedPool {
    explicit ScopedPool(int n) : use(pool, n) {}
    SessionPool pool;
    SessionPool::Use use;
};

// The thread counts asked for, whatever other programs do meanwhile.
struct IdleCpus {
    IdleCpus() { seam::set_busy_cpus(0); }
    ~IdleCpus() { seam::set_busy_cpus(-2); }
};

TEST(Threads, DefaultCounts) {
    const struct {
        int requested, hw, expected;
    } cases[] = {{4, 10, 4}, {0, 10, 10}, {12, 10, 10}, {-1, 10, 10}, {10, 10, 10}, {9, 10, 9}};
    for (const auto& c : cases) EXPECT_EQ(default_n_threads_for(c.requested, c.hw), c.expected) << c.requested;
    EXPECT_GE(default_n_threads(0), 1);
    EXPECT_EQ(configure_sched_n_threads(nullptr, 1), 1);
    // Three at most: fewer when other work holds the cores at this moment.
    EXPECT_GE(configure_sched_n_threads(nullptr, 3), 1);
    EXPECT_LE(configure_sched_n_threads(nullptr, 3), 3);
}

TEST(Threads, NoPoolStartsMoreThreadsThanTheCpusItMayUse) {
    const struct {
        int requested, cap, hw, expected;
    } cases[] = {
        {0, 8, 10, 8},       // the default stops at the cap
        {0, 8, 4, 4},        // and at the CPUs
        {-3, 8, 4, 4},
        {3, 8, 10, 3},       // a request within both is kept
        {12, 8, 10, 10},     // an explicit request is not capped by the default's cap, only by the CPUs
        {12, 8, 4, 4},
        {100000, 8, 6, 6},   // a request no machine has
        {5, 8, 0, 1},        // a platform that reports no CPUs still runs on one
    };
    for (const auto& c : cases)
        EXPECT_EQ(bounded_threads_for(c.requested, c.cap, c.hw), c.expected)
            << c.requested << " (cap " << c.cap << ") on " << c.hw;
    const int cpus = allowed_cpus();
    EXPECT_EQ(bounded_threads(100000), cpus);
    EXPECT_LE(configure_sched_n_threads(nullptr, 100000), cpus);

    const ScopedPool pool(100000);
    EXPECT_LE(pool.pool.size(), cpus);
    std::mutex m;
    std::set<std::thread::id> ids;
    EXPECT_TRUE(parallel_for_all(4000, 100000, [&](int) {
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
        return true;
    }));
    EXPECT_LE(int(ids.size()), cpus);
}

TEST(Threads, GraphsRunOnTheIdleCoresOnly) {
    const struct {
        int wanted, hw, busy, expected;
    } cases[] = {
        {4, 8, 0, 4},  // idle machine
        {4, 8, 3, 4},  // five idle cores
        {4, 8, 6, 2},  // two idle cores
        {4, 8, 8, 1},  // a busy loop on every core: one thread, never fewer
        {4, 8, 30, 1}, // more ready threads than cores
        {1, 8, 0, 1},
        {4, 8, -1, 4}, // the platform does not tell
        {0, 8, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(threads_for_load(c.wanted, c.hw, c.busy), c.expected) << c.wanted << " of " << c.hw << ", busy " << c.busy;
    const int busy = busy_cpus_now();
#if defined(__linux__)
    EXPECT_GE(busy, 0);
#else
    EXPECT_GE(busy, -1);
#endif
}

TEST(Threads, ParallelForAllRunsEveryIndexOnce) {
    const ScopedPool pool(8);
    std::mutex m;
    std::multiset<int> seen;
    std::set<std::thread::id> threads;
    const bool ok = parallel_for_all(50, 8, [&](int i) {
        std::lock_guard<std::mutex> lock(m);
        seen.insert(i);
        threads.insert(std::this_thread::get_id());
        return i != 17;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen.count(i), 1u);
    EXPECT_TRUE(parallel_for_all(0, 4, [](int) { return false; }));
    EXPECT_TRUE(parallel_for_all(3, 1, [](int) { return true; }));
}

TEST(Threads, ParallelForAllUsesAtMostOneWorkerPerItem) {
    const ScopedPool pool(8);
    std::atomic<int> started{0};
    std::set<std::thread::id> ids;
    std::mutex m;
    parallel_for_all(5, 8, [&](int) {
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
        ++started;
        return true;
    });
    EXPECT_EQ(started.load(), 5);
    EXPECT_LE(ids.size(), 5u);
}

TEST(Threads, WorkerExceptionsAreRethrownAfterTheJoin) {
    const ScopedPool pool(4);
    std::atomic<int> ran{0};
    EXPECT_THROW(parallel_for_all(200, 4,
                                  [&](int i) {
                                      ++ran;
                                      if (i == 3) throw std::runtime_error("three");
                                      return true;
                                  }),
                 std::runtime_error);
    // The throwing worker stops; the others, when there are any, take every index left.
    const bool others = std::min(4, allowed_cpus()) > 1;
    EXPECT_EQ(ran.load(), others ? 200 : 4);

    std::vector<int> done(4, 0);
    try {
        run_on_threads(4, [&](int i) {
            done[size_t(i)] = 1;
            if (i >= 2) throw std::runtime_error("index " + std::to_string(i));
        });
        FAIL() << "expected a rethrow";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index 2") << "the lowest index that threw";
    }
    EXPECT_EQ(done, (std::vector<int>{1, 1, 1, 1}));
}

// A graph whose one operation runs on each of the computation's threads and waits there, on each
// thread, until it is released: the computation holds its threads without any of them waiting
// for another.
struct HeldGraph {
    std::atomic<int> entered{0};
    std::atomic<int> threads{0};     // the computation's count, as its first thread saw it
    std::atomic<int> seen_inside{-1}; // sibling_threads_in_compute() on the computing thread
    std::atomic<bool> release{false};

    static void hold(ggml_tensor*, int ith, int nth, void* self) {
        auto& g = *static_cast<HeldGraph*>(self);
        if (ith == 0) {
            g.seen_inside = sibling_threads_in_compute();
            g.threads = nth;
        }
        ++g.entered;
        while (!g.release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Computes the graph on `backend`, on up to `n_threads` threads, on the calling thread.
    ggml_status compute(ggml_backend_t backend, int n_threads) {
        const size_t bytes = ggml_tensor_overhead() * 2 + ggml_graph_overhead_custom(1, false) + 1024;
        ggml_context* ctx = ggml_init({bytes, nullptr, false});
        ggml_tensor* op = ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, nullptr, 0, hold, GGML_N_TASKS_MAX, this);
        ggml_cgraph* graph = ggml_new_graph_custom(ctx, 1, false);
        ggml_build_forward_expand(graph, op);
        const ggml_status status = compute_backend_graph(backend, graph, n_threads);
        ggml_free(ctx);
        return status;
    }
};

// What another session's thread counts: the threads of this thread's computations are its own,
// those of another thread's are its siblings'. The computation gets as many threads as the
// library allows it on this machine (one, on one CPU): each of them counts, however many.
TEST(Threads, AComputationOnAnotherThreadCountsAsBusyForThisOne) {
    const IdleCpus idle;
    const int before = sibling_threads_in_compute();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    HeldGraph held;
    ggml_status status = GGML_STATUS_FAILED;
    std::thread other([&] {
        const ScopedPool pool(2);
        status = held.compute(backend, 2);
    });
    // A computation that never gets its threads going fails here rather than hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((held.threads.load() == 0 || held.entered.load() < held.threads.load()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int threads = held.threads.load();
    const bool all_in = threads > 0 && held.entered.load() == threads;
    const int seen_here = sibling_threads_in_compute();
    held.release = true;
    other.join();
    ggml_backend_free(backend);
    ASSERT_TRUE(all_in) << held.entered.load() << " of " << threads << " threads in the computation after 60 s";
    EXPECT_EQ(status, GGML_STATUS_SUCCESS);
    EXPECT_LE(threads, std::min(2, allowed_cpus()));
    EXPECT_EQ(seen_here, before + threads);
    EXPECT_EQ(held.seen_inside.load(), before) << "a computation's own threads are not its siblings'";
    EXPECT_EQ(sibling_threads_in_compute(), before);
}

// A session's calls run their tasks on the workers its pool started once (none on one CPU), each
// index on the same thread every time; a thread without a pool, or a task inside a task, runs
// them on itself.
TEST(Threads, TasksRunOnTheSessionPoolsWorkers) {
    const IdleCpus idle;
    auto threads_of = [](int n) {
        std::vector<std::thread::id> ids(static_cast<size_t>(n));
        run_on_threads(n, [&](int i) { ids[size_t(i)] = std::this_thread::get_id(); });
        return ids;
    };
    const std::thread::id me = std::this_thread::get_id();
    EXPECT_EQ(threads_of(2), (std::vector<std::thread::id>{me, me})) << "no pool: the caller alone";
    const ScopedPool pool(2);
    const std::vector<std::thread::id> first = threads_of(2);
    EXPECT_EQ(first[0], me);
    if (allowed_cpus() > 1)
        EXPECT_NE(first[1], me) << "a worker of the pool";
    else
        EXPECT_EQ(first[1], me) << "one CPU: the pool starts no worker";
    EXPECT_EQ(threads_of(2), first) << "the same workers, not new ones";
    std::vector<std::thread::id> inner;
    run_on_threads(2, [&](int i) {
        if (i == 0) inner = threads_of(2);
    });
    EXPECT_EQ(inner, (std::vector<std::thread::id>{me, me})) << "a task inside a task";
}

} // namespace

namespace {

// Steps on a simulated machine: `cost(threads, step)` seconds each; returns how many of the
// steps in [from, to) ran on the full count.
int full_count_steps(transcribe::StepThreads& st, int from, int to, double (*cost)(int threads, int step)) {
    int full = 0;
    for (int i = from; i < to; ++i) {
        const int n = st.next();
        full += n == 4;
        st.record(cost(n, i));
    }
    return full;
}

TEST(StepThreads, FollowsWhicheverCountIsFaster) {
    const struct {
        const char* machine;
        double (*cost)(int, int);
        int min_full, max_full; // of 200 steps
    } cases[] = {
        {"quiet: four threads win", [](int n, int) { return n == 4 ? 0.0026 : 0.006; }, 190, 200},
        {"busy: spinning workers lose", [](int n, int) { return n == 4 ? 0.150 : 0.008; }, 0, 12},
        {"noisy but four still win", [](int n, int i) { return (n == 4 ? 0.003 : 0.006) * (i % 7 == 0 ? 3 : 1); }, 170, 200},
    };
    for (const auto& c : cases) {
        transcribe::StepThreads st;
        st.reset(4);
        const int full = full_count_steps(st, 0, 200, c.cost);
        EXPECT_GE(full, c.min_full) << c.machine;
        EXPECT_LE(full, c.max_full) << c.machine;
    }
}

TEST(StepThreads, ReturnsToTheFullCountWhenTheLoadGoes) {
    transcribe::StepThreads st;
    st.reset(4);
    auto busy_then_quiet = [](int n, int i) { return i < 300 ? (n == 4 ? 0.150 : 0.008) : (n == 4 ? 0.0026 : 0.006); };
    EXPECT_LT(full_count_steps(st, 0, 300, busy_then_quiet), 20);
    // The probe interval is at most 256 steps, so the last 200 of 600 quiet steps run on four.
    full_count_steps(st, 300, 700, busy_then_quiet);
    EXPECT_GE(full_count_steps(st, 700, 900, busy_then_quiet), 190);
    transcribe::StepThreads one;
    one.reset(1);
    EXPECT_EQ(one.next(), 1);
}

// A test that compares thread counts forces the choice; the timing resumes where it was.
TEST(StepThreads, TheSeamForcesEveryStepUntilTimedAgain) {
    using transcribe::seam::StepChoice;
    auto one_wins = [](int n, int) { return n == 4 ? 0.150 : 0.008; };
    transcribe::StepThreads st;
    st.reset(4);
    full_count_steps(st, 0, 50, one_wins);
    transcribe::seam::force_step_threads(StepChoice::All);
    EXPECT_EQ(full_count_steps(st, 50, 300, one_wins), 250);
    transcribe::seam::force_step_threads(StepChoice::One);
    EXPECT_EQ(full_count_steps(st, 300, 320, [](int n, int) { return n == 4 ? 0.001 : 0.5; }), 0);
    transcribe::seam::force_step_threads(StepChoice::Timed);
    EXPECT_LT(full_count_steps(st, 320, 520, one_wins), 20);
    transcribe::StepThreads one;
    one.reset(1);
    transcribe::seam::force_step_threads(StepChoice::All);
    EXPECT_EQ(one.next(), 1) << "a session of one thread";
    transcribe::seam::force_step_threads(StepChoice::Timed);
}

// Teams of a session's pool: members run at once and see what the others wrote before each
// meeting; a member that fails breaks the team without leaving the others waiting, and its
// exception reaches the caller; without a pool the caller is a team of one.
TEST(Team, MembersSeeEachOthersWritesAfterEveryMeeting) {
    const IdleCpus idle;
    const ScopedPool pool(4);
    constexpr int k_rounds = 2000;
    std::vector<int> slots(4, 0);
    std::atomic<int> wrong{0}, teams{0};
    run_team(4, [&](const Team& team) {
        if (team.leader()) teams = team.members();
        for (int round = 1; round <= k_rounds; ++round) {
            slots[size_t(team.member())] = round * (team.member() + 1);
            team.sync();
            int sum = 0;
            for (int m = 0; m < team.members(); ++m) sum += slots[size_t(m)];
            if (sum != round * team.members() * (team.members() + 1) / 2) ++wrong;
            team.sync();
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    if (allowed_cpus() >= 2) {
        EXPECT_GT(teams.load(), 1) << "no team of several threads";
    }
}

TEST(Team, AMemberThatFailsBreaksTheTeamAndItsExceptionReachesTheCaller) {
    const IdleCpus idle;
    const ScopedPool pool(4);
    for (const int failing : {0, 1, 3}) {
        SCOPED_TRACE(failing);
        std::atomic<int> left{0};
        int members = 0;
        EXPECT_THROW(run_team(4,
                              [&](const Team& team) {
                                  if (team.leader()) members = team.members();
                                  try {
                                      for (int round = 0; round < 100; ++round) {
                                          if (round == 10 && team.member() == failing % team.members())
                                              throw std::runtime_error("member failed");
                                          team.sync();
                                      }
                                  } catch (const std::runtime_error&) {
                                      ++left;
                                      throw;
                                  } catch (...) {
                                      ++left;
                                      throw;
                                  }
                              }),
                     std::runtime_error);
        EXPECT_EQ(left.load(), members) << "every member left at the failure";
    }
    // The pool serves the next team as before.
    std::atomic<int> ran{0};
    run_team(4, [&](const Team& team) {
        team.sync();
        ++ran;
    });
    EXPECT_GE(ran.load(), 1);
}

TEST(Team, WithoutAPoolTheCallerIsATeamOfOne) {
    const std::thread::id caller = std::this_thread::get_id();
    int members = 0;
    bool on_caller = false;
    run_team(4, [&](const Team& team) {
        team.sync();
        members = team.members();
        on_caller = std::this_thread::get_id() == caller;
    });
    EXPECT_EQ(members, 1);
    EXPECT_TRUE(on_caller);
}

} // namespace
