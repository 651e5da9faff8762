#include "runtime/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "backend/backend_teardown.h"

namespace transcribe {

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
    if (n > 1) {
        // The busy count is of the affinity set's CPUs, which a quota may leave partly unused.
        const size_t set = affinity_cpu_ids().size();
        n = threads_for_load(n, set > 0 ? int(set) : allowed_cpus(), busy_cpus_now());
    }
    if (sched == nullptr) return n;
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
        ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) continue;
        auto set_n_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set_n_threads) set_n_threads(backend, n);
    }
    return n;
}

void StepThreads::reset(int wanted) {
    wanted = std::max(wanted, 1);
    if (wanted == wanted_) return;
    *this = StepThreads();
    wanted_ = wanted;
}

int StepThreads::next() {
    if (wanted_ <= 1) return 1;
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

ggml_status compute_step(ggml_backend_sched_t sched, ggml_cgraph* graph, StepThreads& threads) {
    configure_sched_n_threads(sched, threads.next());
    const auto t0 = std::chrono::steady_clock::now();
    const ggml_status ok = guarded_compute(sched, graph);
    threads.record(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return ok;
}

void run_on_threads(int n, const std::function<void(int)>& task) {
    if (n < 1) return;
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    std::exception_ptr start_error;
    threads.reserve(size_t(n - 1));
    for (int i = 1; i < n; ++i) {
        try {
            threads.emplace_back([&errors, &task, i] {
                try {
                    task(i);
                } catch (...) {
                    errors[size_t(i)] = std::current_exception();
                }
            });
        } catch (...) {
            start_error = std::current_exception();
            break;
        }
    }
    if (!start_error) {
        try {
            task(0);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (std::thread& t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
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
