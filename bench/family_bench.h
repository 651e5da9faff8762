#pragma once
// What the family benchmarks share: writing a random-weight model of released sizes once per
// build tree, and running the PyTorch peer with its best malloc settings, reading "<key> <value>"
// lines and echoing its "# " configuration line; a loaded model with its session, the noise
// the benchmarks feed it, and the machine's copy bandwidth to compare memory-bound steps with;
// the process CPU time of every timed figure beside its wall time, so that a row naming a thread
// count shows how many threads it really computed on.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "peer.h"
#include "runtime/cpu_load.h"
#include "transcribe.h"

namespace family_bench {

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// Runs `tool` (a tiny-model writer) with `args` unless `path` exists; "" on failure.
inline std::string ensure_model(const std::string& tool, const std::string& path, const std::string& args) {
    if (!std::filesystem::exists(path)) {
        const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(tool) + " --out " + quote(path) + " " + args;
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

// Whether to run the PyTorch peers: ORVIK_BENCH_PEER=0 leaves them out (their rows then show no
// torch_* figures), for timing this library alone on a busy machine.
inline bool peer_wanted() {
    const char* v = std::getenv("ORVIK_BENCH_PEER");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

// The peer's numbers by key; its configuration goes to standard error. The peer runs under
// peer::environment (its best kernels and malloc) on this process's cores; `launcher` (a core
// mask, say) goes in front of the interpreter.
inline std::map<std::string, double> run_peer(const std::string& script, const std::string& args, int threads = 0,
                                              const std::string& launcher = "") {
    const std::string cmd = peer::environment(threads) + launcher + ORVIK_REFERENCE_PYTHON + " " +
                            quote(std::string(ORVIK_BENCH_DIR) + "/" + script) + " " + args;
    std::map<std::string, double> out;
    if (!peer_wanted()) return out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512], key[128];
        double value = 0;
        while (std::fgets(line, sizeof line, p)) {
            if (line[0] == '#')
                std::fprintf(stderr, "peer: %s", line + 2);
            else if (std::sscanf(line, "%127s %lf", key, &value) == 2)
                out[key] = value;
        }
        pclose(p);
    }
    return out;
}

// One of the peer's numbers, 0 when it did not print it.
inline double peer_value(const std::map<std::string, double>& times, const char* key) {
    const auto it = times.find(key);
    return it == times.end() ? 0.0 : it->second;
}

// The peer on the first `threads` cores with as many BLAS threads, the cores pin_to_cores gives
// this process.
inline std::map<std::string, double> run_peer_on_cores(const std::string& script, const std::string& args,
                                                       int threads) {
    return run_peer(script, args + " --threads " + std::to_string(threads), std::max(threads, 1),
                    "taskset -c " + peer::cpu_list(std::max(threads, 1)) + " ");
}

// The figures of run_peer_on_cores(script, args, threads), run once per process for each.
inline const std::map<std::string, double>& peer_once(const std::string& script, const std::string& args,
                                                      int threads) {
    static std::map<std::string, std::map<std::string, double>> cache;
    const std::string key = script + " " + args + " " + std::to_string(threads);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, run_peer_on_cores(script, args, threads)).first;
    return it->second;
}

// Whether rows follow the machine's load: ORVIK_BENCH_FOLLOW_LOAD=1 says so; unset, or any other
// value, and every row computes on the threads it names.
inline bool follow_load() {
    const char* follow = std::getenv("ORVIK_BENCH_FOLLOW_LOAD");
    return follow != nullptr && std::strcmp(follow, "1") == 0;
}

// Every row computes on the threads it names. The library's thread counts follow the machine's
// load (fewer threads while other work keeps this process's CPUs busy), which on a shared
// machine makes a 4-thread row a 1- or 2-thread one; report_cpu shows what a row got. On a
// machine whose CPUs are all busy, threads that must meet at every graph node wait for each
// other's turns and a forced 4-thread row can run many times slower than a 1-thread one:
// ORVIK_BENCH_FOLLOW_LOAD=1 keeps the library's own choice, to time what a user would get there.
// Sessions of the same process still share the CPUs among themselves either way.
inline void threads_as_named() {
    if (!follow_load()) transcribe::seam::set_busy_cpus(0);
}

// How rows choose their threads, for a benchmark's first line.
inline const char* load_choice() {
    return follow_load() ? "thread counts follow the load (ORVIK_BENCH_FOLLOW_LOAD=1)"
                         : "rows compute on the threads they name";
}

// Keeps this process on the first `threads` cores.
inline void pin_to_cores(int threads) { peer::pin_cores(std::max(threads, 1)); }

// Pins this process to the first `max_cores` bench cores and returns their list for taskset
// ("" when it cannot pin).
inline std::string pin_cores(int max_cores) {
    return peer::pin_cores(max_cores) ? peer::cpu_list(max_cores) : std::string();
}

// The peer on `threads` BLAS and torch threads, on the same cores as this process.
inline std::map<std::string, double> run_pinned_peer(const std::string& script, const std::string& args, int threads,
                                                     const std::string& cores) {
    return run_peer(script, args + " --threads " + std::to_string(threads), std::max(threads, 1),
                    cores.empty() ? std::string() : "taskset -c " + cores + " ");
}

// The model at `path` with one session on `threads` threads; `model` stays null when it cannot
// be written or loaded.
struct BenchSession {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    BenchSession(const std::string& path, int threads) {
        if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
            model = nullptr;
            return;
        }
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session_init(model, &sp, &session);
    }
    BenchSession(const BenchSession&) = delete;
    BenchSession& operator=(const BenchSession&) = delete;
    ~BenchSession() {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
};

// `samples` of quiet Gaussian noise, the same on every call.
inline std::vector<float> noise(size_t samples) {
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> audio(samples);
    for (float& x : audio) x = n(rng);
    return audio;
}

// `n` values drawn from N(0, sd), the same for the same seed.
inline std::vector<float> gaussian(size_t n, uint32_t seed, float sd) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, sd);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the whole process (every thread of it, the session's workers included), in ms.
inline double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Wall and process CPU time of a timed stretch. A stretch that computes on N threads spends
// about N CPU ms per wall ms (less where it waits on memory or runs host code between graphs).
struct Spent {
    double wall_ms = 0, cpu_ms = 0;
    double cpu_per_wall() const { return wall_ms > 0 ? cpu_ms / wall_ms : 0.0; }
    Spent& operator+=(const Spent& o) {
        wall_ms += o.wall_ms;
        cpu_ms += o.cpu_ms;
        return *this;
    }
};

// Kernel ids of this process's threads now.
inline std::vector<int> thread_ids() {
    std::vector<int> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.push_back(std::atoi(e.path().filename().c_str()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The threads of this process that were not among `before` (a thread_ids() list).
inline std::vector<int> threads_started_since(const std::vector<int>& before) {
    std::vector<int> now = thread_ids(), out;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(out));
    return out;
}

// CPU ms thread `id` of this process has run so far, 0 once it has ended: its kernel CPU clock,
// made from the thread id as pthread_getcpuclockid makes it from a pthread (Linux's encoding:
// the id's complement shifted left by 3, per-thread bit 4, scheduler clock 2). That clock counts
// up to the moment it is read even while the thread runs on another CPU.
inline double thread_cpu_ms(int id) {
    const clockid_t clock = clockid_t((~unsigned(id) << 3) | 4u | 2u);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0.0;
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Started at construction; spent() is the wall and CPU time since.
class Stopwatch {
public:
    // The process's CPU clock: cheap, but of a thread running on another CPU as it is read it has
    // only what the scheduler counted at its last tick there, which can move a few ms of the
    // workers' time from the end of a short stretch to the next one.
    Stopwatch() { restart(); }
    // Every thread of the process but `others` (threads doing other work beside what is timed: a
    // busy sibling session, busy loops), each up to the moment it is read; a thread that ends in
    // between adds nothing. For short stretches, and beside other work.
    static Stopwatch thread_by_thread(std::vector<int> others = {}) { return Stopwatch(std::move(others)); }

    // The CPU clocks are read before the wall clock, as restart() reads them before it: both
    // stretches are as long, however long reading every thread's clock takes.
    Spent spent() const {
        const double cpu = cpu_since();
        return {ms(), cpu};
    }
    void restart() {
        if (by_thread_)
            threads0_ = own_threads_cpu();
        else
            cpu0_ = process_cpu_ms();
        t0_ = std::chrono::steady_clock::now();
    }
    double ms() const { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count(); }

private:
    explicit Stopwatch(std::vector<int> others) : by_thread_(true), others_(std::move(others)) { restart(); }
    // CPU ms of each thread of the process but `others`, by id.
    std::map<int, double> own_threads_cpu() const {
        std::map<int, double> cpu;
        for (const int id : thread_ids())
            if (std::find(others_.begin(), others_.end(), id) == others_.end()) cpu[id] = thread_cpu_ms(id);
        return cpu;
    }
    double cpu_since() const {
        if (!by_thread_) return process_cpu_ms() - cpu0_;
        double ms = 0;
        for (const auto& [id, now] : own_threads_cpu()) {
            const auto then = threads0_.find(id);
            ms += now - (then == threads0_.end() ? 0.0 : then->second);
        }
        return ms;
    }
    bool by_thread_ = false;
    std::vector<int> others_;
    std::chrono::steady_clock::time_point t0_;
    double cpu0_ = 0;
    std::map<int, double> threads0_;
};

// The fastest of the iterations, with the CPU time it took.
struct BestSpent {
    Spent best{1e30, 0};
    void keep(const Spent& s) {
        if (s.wall_ms < best.wall_ms) best = s;
    }
    double ms() const { return best.wall_ms; }
    bool kept() const { return best.wall_ms < 1e30; }
};

// Below this many CPU ms per wall ms, a row asked for several threads computed on about one.
constexpr double k_one_thread_cpu_per_wall = 1.5;

// Whether a figure timed on `threads` threads spent about one CPU ms per wall ms; if so, says so
// on a `WARNING:` line naming the figure (`what`: "" for a row's main one, "enc_" and the like).
inline bool warn_if_one_thread(int threads, const Spent& spent, const std::string& what = "") {
    if (threads <= 1 || spent.wall_ms <= 0 || spent.cpu_per_wall() >= k_one_thread_cpu_per_wall) return false;
    std::printf("WARNING: a row on %d threads spent %.2f CPU ms per wall ms (%scpu_per_wall): it computed on "
                "about one thread\n",
                threads, spent.cpu_per_wall(), what.c_str());
    std::fflush(stdout);
    return true;
}

// `<what>cpu_ms` and `<what>cpu_per_wall` beside a figure of `spent.wall_ms` timed on `threads`
// threads, and the warning (also in the row's label) when a row on several threads spent about
// one CPU ms per wall ms.
inline void report_cpu(benchmark::State& state, int threads, const Spent& spent, const std::string& what = "") {
    state.counters[what + "cpu_ms"] = spent.cpu_ms;
    state.counters[what + "cpu_per_wall"] = spent.cpu_per_wall();
    if (warn_if_one_thread(threads, spent, what))
        state.SetLabel("WARNING: " + what + "cpu_per_wall " + std::to_string(spent.cpu_per_wall()).substr(0, 4) +
                       " on " + std::to_string(threads) + " threads");
}

// The peer's process CPU ms per wall ms over its timed runs (it prints "cpu_per_wall"), beside
// its figures.
inline void report_peer_cpu(benchmark::State& state, const std::map<std::string, double>& peer) {
    if (const auto it = peer.find("cpu_per_wall"); it != peer.end()) state.counters["torch_cpu_per_wall"] = it->second;
}

// GB/s of one large memcpy (read + write), best of three.
inline double copy_bandwidth() {
    static double gbs = 0;
    if (gbs > 0) return gbs;
    std::vector<char> a(size_t(1) << 29, 1), b(a.size());
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), a.size());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        gbs = std::max(gbs, 2.0 * double(a.size()) / s / 1e9);
    }
    return gbs;
}

} // namespace family_bench
