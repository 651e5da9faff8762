#include "runtime/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "backend/guarded_compute.h"
#include "ggml-cpu.h"
#include "runtime/session_pool.h"
#include "runtime/team.h"

namespace transcribe {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_threads_in_compute{0};
thread_local int t_threads_in_compute = 0;
thread_local int t_configured = 0; // bounded_threads of the calling thread's last configure; 0 = none

std::atomic<seam::StepChoice> g_step_choice{seam::StepChoice::Timed};
thread_local bool t_next_is_step = false; // set by compute_step for the compute_sched_graph it calls

// The graph observer and its user pointer, set and read together: a reader holds the lock while
// it calls the observer, so one who clears it knows it is not running any more.
struct GraphObserving {
    seam::GraphObserver observer = nullptr;
    void* user = nullptr;
};
std::shared_mutex& observing_lock() {
    static std::shared_mutex& m = *new std::shared_mutex;
    return m;
}
GraphObserving g_observing;                 // under observing_lock()
std::atomic<bool> g_any_observer{false};   // spares every graph the lock while nobody observes

ggml_status observed(ggml_cgraph* graph, bool step, int n_threads, ggml_status status) {
    if (status != GGML_STATUS_SUCCESS || !g_any_observer.load(std::memory_order_acquire)) return status;
    std::shared_lock<std::shared_mutex> lock(observing_lock());
    if (g_observing.observer != nullptr) g_observing.observer(graph, step, n_threads, g_observing.user);
    return status;
}

// The choice of thread counts, one computation at a time. Never destroyed, nor is activities(): a
// session freed from a static destructor may still compute, and threads end after main returns.
std::mutex& choosing() {
    static std::mutex& m = *new std::mutex;
    return m;
}

// When each thread last computed or asked to. A session runs graph after graph with a little host
// work in between: one that computed this long ago is still running and takes its share again soon.
constexpr auto k_active_window = std::chrono::milliseconds(100);
// Guarded by choosing().
std::vector<std::atomic<Clock::rep>*>& activities() {
    static auto& a = *new std::vector<std::atomic<Clock::rep>*>;
    return a;
}

struct ThreadActivity {
    std::atomic<Clock::rep> last{0};
    ThreadActivity() {
        std::lock_guard<std::mutex> lock(choosing());
        activities().push_back(&last);
    }
    ~ThreadActivity() {
        std::lock_guard<std::mutex> lock(choosing());
        std::vector<std::atomic<Clock::rep>*>& a = activities();
        a.erase(std::find(a.begin(), a.end(), &last));
    }
};
thread_local ThreadActivity t_activity;

// The calling thread's entry; the first call adds it to activities(), so never under choosing().
std::atomic<Clock::rep>& my_activity() { return t_activity.last; }

void mark_active(std::atomic<Clock::rep>& mine, Clock::time_point now) {
    mine.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

// Threads other than `mine` that computed lately; under choosing().
int others_active(const std::atomic<Clock::rep>& mine, Clock::time_point now) {
    const Clock::rep since = (now - k_active_window).time_since_epoch().count();
    int n = 0;
    for (const std::atomic<Clock::rep>* a : activities())
        n += a != &mine && a->load(std::memory_order_relaxed) >= since;
    return n;
}

// The calling thread's share of g_threads_in_compute, for as long as a computation runs.
class InCompute {
public:
    InCompute() = default;
    InCompute(const InCompute&) = delete;
    InCompute& operator=(const InCompute&) = delete;
    ~InCompute() {
        // Nothing was claimed when the claim threw (the thread's first entry in activities() may
        // be refused): looking up that entry again would throw out of a destructor.
        if (n_ == 0) return;
        std::atomic<Clock::rep>& mine = my_activity();
        std::lock_guard<std::mutex> lock(choosing());
        add(-n_);
        mark_active(mine, Clock::now());
    }
    void add(int n) {
        n_ += n;
        t_threads_in_compute += n;
        g_threads_in_compute.fetch_add(n, std::memory_order_relaxed);
    }

private:
    int n_ = 0;
};

int cpus_of_set() {
    // The busy count is of the affinity set's CPUs, which a quota may leave partly unused.
    const int set = affinity_cpu_count();
    return set > 0 ? set : allowed_cpus();
}

// Up to `wanted` threads on `cpus` CPUs of which `others` (busy_cpus_now) are busy: no more than
// the CPUs neither other programs nor this process's other computations hold, nor than an even
// share of the CPUs among the threads that compute lately; under choosing().
int threads_now(int wanted, int cpus, int others, const std::atomic<Clock::rep>& mine, Clock::time_point now) {
    const int share = std::max(cpus / (others_active(mine, now) + 1), 1);
    return std::min(threads_for_load(wanted, cpus, busy_cpus_with(others, sibling_threads_in_compute())), share);
}

int threads_for_load_now(int n) {
    if (n <= 1) return 1;
    const int others = busy_cpus_now(); // reads /proc: outside the lock
    std::atomic<Clock::rep>& mine = my_activity();
    std::lock_guard<std::mutex> lock(choosing());
    return threads_now(n, cpus_of_set(), others, mine, Clock::now());
}

// A computation's thread count: up to `wanted`, as many as threads_now allows, registered in
// `lease` before the choice is left, so that sessions choosing at the same moment see the threads
// the earlier ones took. It never waits for a CPU: with none free, the computation runs now on
// the caller's thread alone.
int claim_threads(InCompute& lease, int wanted) {
    std::atomic<Clock::rep>& mine = my_activity();
    if (wanted <= 1) {
        mark_active(mine, Clock::now());
        lease.add(1);
        return 1;
    }
    const int others = busy_cpus_now(); // reads /proc: outside the lock
    const int cpus = cpus_of_set();
    std::lock_guard<std::mutex> lock(choosing());
    const Clock::time_point now = Clock::now();
    mark_active(mine, now);
    const int n = threads_now(wanted, cpus, others, mine, now);
    lease.add(n);
    return n;
}

// A computation's threads: `n` of `pool`'s, or the caller's alone (n = 1, no pool).
struct ComputeThreads {
    SessionPool* pool = nullptr;
    int n = 1;
};

// Up to `wanted` threads of the calling thread's session pool (started if it was not), as many as
// claim_threads allows; the caller alone without a usable pool (none, busy with the computation
// this one runs inside, or not to be started by host work, which `graph` false marks).
ComputeThreads claim_pool_threads(InCompute& lease, int wanted, bool graph) {
    SessionPool* pool = SessionPool::current();
    const bool usable = wanted > 1 && pool != nullptr && !pool->busy() && (graph || pool->host_work_may_start()) &&
                        pool->get() != nullptr && pool->size() > 1;
    const int n = claim_threads(lease, usable ? std::min(wanted, pool->size()) : 1);
    return n > 1 ? ComputeThreads{pool, n} : ComputeThreads{};
}

void set_backend_threads(ggml_backend_t backend, int n) {
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) return;
    auto set_n_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_n_threads) set_n_threads(backend, n);
}

void set_sched_threads(ggml_backend_sched_t sched, int n) {
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) set_backend_threads(ggml_backend_sched_get_backend(sched, i), n);
}

// The threads a computation on `backend` runs on (without a pool, on one thread, ggml starts none).
void set_backend_pool_threads(ggml_backend_t backend, const ComputeThreads& t) {
    set_backend_pool(backend, t.pool ? t.pool->get() : nullptr);
    set_backend_threads(backend, t.n);
}

// Runs `compute` with `t.pool`, if any, marked busy.
template <typename F> ggml_status compute_on(const ComputeThreads& t, F compute) {
    if (t.pool == nullptr) return compute();
    SessionPool::Busy busy(*t.pool);
    return compute();
}

// Host work on one of the pool's threads: ggml runs this custom operation once on each thread of
// the computation, with the thread's index and their count.
using HostShare = std::function<void(int ith, int nth)>;

void run_host_share(ggml_tensor*, int ith, int nth, void* userdata) {
    (*static_cast<const HostShare*>(userdata))(ith, nth);
}

// Runs `share` on `threads` of `pool`'s threads; false, having run nothing, when ggml could not
// plan it. `share` must not throw.
bool run_on_pool(SessionPool& pool, int threads, const HostShare& share) {
    const size_t bytes = ggml_tensor_overhead() + ggml_graph_overhead_custom(1, false) + 1024;
    std::vector<unsigned char> arena(bytes);
    ggml_context* ctx = ggml_init({bytes, arena.data(), true});
    if (ctx == nullptr) return false;
    ggml_tensor* op = ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, nullptr, 0, run_host_share, GGML_N_TASKS_MAX,
                                     const_cast<HostShare*>(&share));
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 1, false);
    ggml_build_forward_expand(graph, op);
    ggml_cplan plan = ggml_graph_plan(graph, threads, pool.get());
    const bool planned = plan.work_size == 0;
    if (planned) {
        SessionPool::Busy busy(pool);
        ggml_graph_compute(graph, &plan);
    }
    ggml_free(ctx);
    return planned;
}

// The team observer and its user pointer, as the graph observer's.
struct TeamObserving {
    seam::TeamObserver observer = nullptr;
    void* user = nullptr;
};
TeamObserving g_team_observing;                // under observing_lock()
std::atomic<bool> g_any_team_observer{false};

void observe_member(int member, int members) {
    if (!g_any_team_observer.load(std::memory_order_acquire)) return;
    std::shared_lock<std::shared_mutex> lock(observing_lock());
    if (g_team_observing.observer != nullptr) g_team_observing.observer(member, members, g_team_observing.user);
}

} // namespace

int default_n_threads_for(int requested, int hw) { return (requested > 0 && requested < hw) ? requested : hw; }

int default_n_threads(int requested) { return default_n_threads_for(requested, allowed_cpus()); }

int bounded_threads_for(int requested, int cap, int hw) {
    hw = std::max(hw, 1);
    return std::clamp(requested < 1 ? cap : requested, 1, hw);
}

int bounded_threads(int requested, int cap) { return bounded_threads_for(requested, cap, allowed_cpus()); }

int threads_for_load(int n, int cpus, int busy) {
    if (n <= 1 || busy < 0) return std::max(n, 1);
    return std::clamp(cpus - busy, 1, n);
}

int configure_sched_n_threads(ggml_backend_sched_t sched, int n) {
    n = bounded_threads(n);
    t_configured = n;
    n = threads_for_load_now(n);
    if (sched != nullptr) set_sched_threads(sched, n);
    return n;
}

int sibling_threads_in_compute() {
    return std::max(g_threads_in_compute.load(std::memory_order_relaxed) - t_threads_in_compute, 0);
}

ggml_status compute_sched_graph(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    // Taken at once: a graph computed inside this one's host task is no step.
    const bool step = std::exchange(t_next_is_step, false);
    InCompute lease;
    const ComputeThreads t =
        claim_pool_threads(lease, t_configured > 0 ? t_configured : bounded_threads(GGML_DEFAULT_N_THREADS), true);
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) set_backend_pool_threads(ggml_backend_sched_get_backend(sched, i), t);
    return observed(graph, step, t.n, compute_on(t, [&] { return guarded_compute(sched, graph); }));
}

ggml_status compute_backend_graph(ggml_backend_t backend, ggml_cgraph* graph, int n_threads) {
    const bool step = std::exchange(t_next_is_step, false);
    InCompute lease;
    const ComputeThreads t = claim_pool_threads(lease, bounded_threads(n_threads), true);
    set_backend_pool_threads(backend, t);
    return observed(graph, step, t.n, compute_on(t, [&] { return guarded_compute(backend, graph); }));
}

void StepThreads::reset(int wanted) {
    wanted = std::max(wanted, 1);
    if (wanted == wanted_) return;
    *this = StepThreads();
    wanted_ = wanted;
}

int StepThreads::next() {
    if (wanted_ <= 1) return 1;
    if (const seam::StepChoice forced = g_step_choice.load(std::memory_order_relaxed); forced != seam::StepChoice::Timed) {
        probing_ = false;
        arm_ = forced == seam::StepChoice::All ? 0 : 1;
        return last();
    }
    int best = 0;
    if (seconds_[0] > 0 && seconds_[1] > 0)
        best = seconds_[1] < seconds_[0] ? 1 : 0;
    else if (seconds_[0] > 0)
        best = 1; // the one-thread time is still unknown
    probing_ = seconds_[0] > 0 && seconds_[1] > 0 && ++since_probe_ >= probe_every_;
    if (probing_) {
        since_probe_ = 0;
        best = 1 - best;
    }
    arm_ = best;
    return arm_ == 0 ? wanted_ : 1;
}

void StepThreads::record(double seconds) {
    if (wanted_ <= 1 || !(seconds > 0)) return;
    double& mine = seconds_[arm_];
    const double other = seconds_[1 - arm_];
    if (probing_) {
        // A probe speaks for the machine as it is now: its time replaces the old one.
        mine = seconds;
        probe_every_ = other > 0 && seconds < other ? 8 : std::min(probe_every_ * 2, 256);
    } else {
        mine = mine > 0 ? 0.7 * mine + 0.3 * seconds : seconds;
    }
}

namespace {
// Runs compute(n) with the count n `threads` chooses, after set_up(n), and records the time compute
// took.
template <typename S, typename F> ggml_status timed_step(StepThreads& threads, S set_up, F compute) {
    const int n = threads.next();
    set_up(n);
    const auto t0 = std::chrono::steady_clock::now();
    t_next_is_step = true;
    const ggml_status ok = compute(n);
    threads.record(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return ok;
}
} // namespace

ggml_status compute_step(ggml_backend_sched_t sched, ggml_cgraph* graph, StepThreads& threads) {
    return timed_step(
        threads, [](int n) { configure_sched_n_threads(nullptr, n); },
        [&](int) { return compute_sched_graph(sched, graph); });
}

ggml_status compute_step(ggml_backend_t backend, ggml_cgraph* graph, StepThreads& threads) {
    return timed_step(threads, [](int) {}, [&](int n) { return compute_backend_graph(backend, graph, n); });
}

namespace seam {
void force_step_threads(StepChoice choice) { g_step_choice.store(choice); }
void observe_graphs(GraphObserver observer, void* user) {
    std::unique_lock<std::shared_mutex> lock(observing_lock());
    g_observing = {observer, user};
    g_any_observer.store(observer != nullptr, std::memory_order_release);
}
void observe_teams(TeamObserver observer, void* user) {
    std::unique_lock<std::shared_mutex> lock(observing_lock());
    g_team_observing = {observer, user};
    g_any_team_observer.store(observer != nullptr, std::memory_order_release);
}
} // namespace seam

namespace {

// `share` on up to `wanted` threads of the calling thread's session pool, as many as a computation
// would get (claim_pool_threads), or on the caller alone; returns how many it ran on. The caller's
// own share counts as busy too, for as long as it lasts.
int run_shares(int wanted, const HostShare& share) {
    InCompute lease;
    const ComputeThreads t = claim_pool_threads(lease, std::max(wanted, 1), false);
    if (t.pool && run_on_pool(*t.pool, t.n, share)) return t.n;
    share(0, 1);
    return 1;
}

void rethrow_first(const std::vector<std::exception_ptr>& errors) {
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

} // namespace

int run_on_threads(int n, const std::function<void(int)>& task) {
    if (n < 1) return 1;
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    const int used = run_shares(n, [&](int ith, int nth) {
        for (int i = ith; i < n; i += nth) {
            try {
                task(i);
            } catch (...) {
                errors[size_t(i)] = std::current_exception();
            }
        }
    });
    rethrow_first(errors);
    return used;
}

void run_team(int wanted, const std::function<void(const Team&)>& body) {
    TeamBarrier barrier;
    // A team has no more members than it asked for.
    std::vector<std::exception_ptr> errors(size_t(std::max(wanted, 1)));
    run_shares(wanted, [&](int ith, int nth) {
        try {
            const Team team(ith, nth, &barrier);
            observe_member(ith, nth);
            body(team);
        } catch (const TeamBroken&) {
            // Another member failed first: its exception is the one to report.
        } catch (...) {
            errors[size_t(ith)] = std::current_exception();
            barrier.break_team();
        }
    });
    rethrow_first(errors);
}

bool parallel_for_all(int n_items, int n_threads, const std::function<bool(int)>& task) {
    if (n_items < 1) return true;
    const int hw = allowed_cpus();
    n_threads = bounded_threads_for(n_threads, hw, hw);
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto loop = [&] {
        for (;;) {
            const int index = next.fetch_add(1);
            if (index >= n_items) return;
            if (!task(index)) ok.store(false);
        }
    };
    const int workers = std::min(n_threads, n_items);
    if (workers <= 1) {
        loop();
        return ok.load();
    }
    run_on_threads(workers, [&](int) { loop(); });
    return ok.load();
}

} // namespace transcribe
