// A session whose runs fail again and again for lack of memory holds no more than after its first
// failures, then runs as before. Memory stays short from a chosen allocation on: the first one made
// in the scheduler's reservation of its buffers (the record of a compute buffer, which ggml's
// graph allocator asks for after freeing the smaller one), or the first one made in a computation
// outside the graph's operations (the CPU back-end's work buffer, freed before the larger one is
// asked for), and every later allocation of the run, on every thread. A hundred 5-second runs so
// faulted must each answer "out of memory"; the process's address space after each must stay
// within a little of what it was after the first two, under an address-space limit set a few
// hundred MB above that; the session's next 5-second run, with memory back, must answer as an
// unfaulted session's does; and the session and the model must free. A session whose own back-end
// objects are refused must answer "out of memory" too, and so must one whose scheduler has two
// back-ends sharing a compute buffer when the larger buffer is refused after the smaller was freed.
//
// This binary replaces operator new (every form: the throwing ones throw std::bad_alloc, the
// nothrow ones return null) and is linked with --wrap for ggml_backend_sched_reserve,
// ggml_backend_sched_graph_compute, ggml_graph_compute and ggml_backend_dev_init, which mark the
// calling thread while it is inside them, and for ggml_aligned_malloc and ggml_aligned_free, which
// ggml's back-end code calls in ggml's base for a CPU buffer's data. It also carries the stand-in
// GPU (cpu_as_gpu.h), listed only where a case switches it on. Each case runs in a child process
// of its own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "backend/device_registry.h"
#include "child_run.h"
#include "refusing_new.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "role_run.h"
#include "runtime/cpu_load.h"
#include "scratch_dir.h"
#include "transcribe.h"

namespace {

// Where memory starts to stay short.
enum class From : int {
    off,
    reservation, // the first allocation inside ggml_backend_sched_reserve
    computation, // the first inside ggml_backend_sched_graph_compute, outside ggml_graph_compute
    backend,     // the first inside ggml_backend_dev_init (a session's own back-end objects)
    regrowth,    // the first inside ggml_backend_sched_reserve once it has freed a compute buffer
                 // (the graph allocator frees the smaller one before asking for the larger)
};

// What is refused: C++ allocations (operator new; after a compute buffer's data, its record), or
// the aligned allocations ggml's back-end code asks of ggml's base (a CPU buffer's data).
enum class Kind : int { record, data };

std::atomic<int> g_from{int(From::off)};
std::atomic<int> g_kind{int(Kind::record)};
std::atomic<bool> g_short{false}; // every allocation is refused
std::atomic<long> g_refused{0};
thread_local int t_in_reserve = 0;
thread_local int t_in_sched_compute = 0;
thread_local int t_in_graph = 0;
thread_local int t_in_backend_init = 0;
// Of the reservation under way on this thread: whether it has freed a CPU buffer, and whether two
// of its scheduler's back-ends share a buffer type (worked out for regrowth only).
thread_local bool t_freed_in_reserve = false;
thread_local bool t_reserve_shares = false;
// Whether the first refusal came inside a reservation whose scheduler shares a buffer type.
std::atomic<bool> g_refused_shared{false};
// The most threads a graph of this process was computed on: what its sessions were given, which
// the library bounds by the CPUs the process may use.
std::atomic<int> g_most_threads{0};

void arm(From from, Kind kind = Kind::record) {
    g_refused = 0;
    g_refused_shared = false;
    g_short = false;
    g_kind = int(kind);
    g_from = int(from);
}

void disarm() {
    g_from = int(From::off);
    g_short = false;
}

bool refuse_now(Kind kind) {
    const From from = From(g_from.load(std::memory_order_relaxed));
    if (from == From::off || kind != Kind(g_kind.load(std::memory_order_relaxed))) return false;
    if (!g_short.load(std::memory_order_relaxed)) {
        const bool here = from == From::reservation   ? t_in_reserve > 0
                          : from == From::computation ? t_in_sched_compute > 0 && t_in_graph == 0
                          : from == From::regrowth    ? t_in_reserve > 0 && t_freed_in_reserve
                                                      : t_in_backend_init > 0;
        if (!here) return false;
        g_refused_shared = t_in_reserve > 0 && t_reserve_shares;
        g_short = true;
    }
    ++g_refused;
    return true;
}

} // namespace

bool transcribe::testkit::refuse_allocation(std::size_t) { return refuse_now(Kind::record); }

namespace {

// Marks the thread for as long as it is inside, an exception leaving included.
struct Inside {
    int& depth;
    explicit Inside(int& d) : depth(d) { ++depth; }
    ~Inside() { --depth; }
};

bool shares_buffer_type(ggml_backend_sched_t sched) {
    const int n = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (ggml_backend_sched_get_buffer_type(sched, ggml_backend_sched_get_backend(sched, i)) ==
                ggml_backend_sched_get_buffer_type(sched, ggml_backend_sched_get_backend(sched, j)))
                return true;
    return false;
}

} // namespace

extern "C" bool __real_ggml_backend_sched_reserve(ggml_backend_sched_t sched, ggml_cgraph* graph);
extern "C" bool __wrap_ggml_backend_sched_reserve(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    const Inside inside(t_in_reserve);
    t_freed_in_reserve = false;
    t_reserve_shares = From(g_from.load()) == From::regrowth && shares_buffer_type(sched);
    return __real_ggml_backend_sched_reserve(sched, graph);
}

extern "C" void* __real_ggml_aligned_malloc(size_t size);
extern "C" void* __wrap_ggml_aligned_malloc(size_t size) {
    if (refuse_now(Kind::data)) return nullptr;
    return __real_ggml_aligned_malloc(size);
}

extern "C" void __real_ggml_aligned_free(void* ptr, size_t size);
extern "C" void __wrap_ggml_aligned_free(void* ptr, size_t size) {
    if (t_in_reserve > 0) t_freed_in_reserve = true;
    __real_ggml_aligned_free(ptr, size);
}

extern "C" ggml_status __real_ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, ggml_cgraph* graph);
extern "C" ggml_status __wrap_ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    const Inside inside(t_in_sched_compute);
    return __real_ggml_backend_sched_graph_compute(sched, graph);
}

extern "C" ggml_backend_t __real_ggml_backend_dev_init(ggml_backend_dev_t device, const char* params);
extern "C" ggml_backend_t __wrap_ggml_backend_dev_init(ggml_backend_dev_t device, const char* params) {
    const Inside inside(t_in_backend_init);
    return __real_ggml_backend_dev_init(device, params);
}

extern "C" ggml_status __real_ggml_graph_compute(ggml_cgraph* graph, ggml_cplan* plan);
extern "C" ggml_status __wrap_ggml_graph_compute(ggml_cgraph* graph, ggml_cplan* plan) {
    const Inside inside(t_in_graph);
    for (int most = g_most_threads.load(); plan->n_threads > most;)
        if (g_most_threads.compare_exchange_weak(most, plan->n_threads)) break;
    return __real_ggml_graph_compute(graph, plan);
}

namespace {

constexpr int k_failures = 100;
// The limit set after the first failure, above the address space the process had then: a
// scheduler kept for good per failure (tens of MB each) reaches it well before the hundredth.
constexpr size_t k_headroom_bytes = size_t(384) << 20;
// What the address space may grow past the larger of its sizes after the first two failures to the
// last: a scheduler kept per failure adds some 40 MB at once, and anything kept per failure adds up
// over a hundred.
constexpr size_t k_growth_allowed_bytes = size_t(8) << 20;

// The C allocator left to itself moves its mmap threshold to the largest block freed so far and
// keeps up to twice that at the top of its heap, and gives a thread that finds the others' arenas
// locked an arena of its own (64 MB of address space). Which of these happens, and when, depends on
// the order the session's threads allocate and free in, so the address space could step by 10 to
// 17 MB at some failure on one machine and never on another. Fixed thresholds and one arena make
// it count what the process holds.
void fix_allocator_policy() {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
}

// Child exit codes.
enum Outcome {
    held = 0,
    not_loaded = 20,
    no_session,
    first_run_differed, // the faulted session's first run answered otherwise than an unfaulted one
    not_out_of_memory,  // a faulted run answered another status
    nothing_refused,    // a faulted run never reached the allocation to refuse
    grew,               // the address space grew past the allowance
    next_run_differed,  // the run with memory back answered otherwise than an unfaulted session's
    no_vm_size,
    not_shared,         // the refusal came in a scheduler whose back-ends have buffer types of their own
};

size_t vm_size_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return size_t(std::strtoull(line.c_str() + 7, nullptr, 10)) << 10;
    return 0;
}

std::vector<std::string> mappings() {
    std::vector<std::string> lines;
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// For the message of a failure: the mappings that came (+) and went (-) since `before`.
void write_mapping_changes(const std::string& path, const std::vector<std::string>& before) {
    const std::vector<std::string> now = mappings();
    std::vector<std::string> came, went;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(came));
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(went));
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& l : came) out << "+ " << l << '\n';
    for (const std::string& l : went) out << "- " << l << '\n';
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
    const char* seed;
    From from;
    int threads;
};

// What the child found: where it stopped, the address space after the first and the last
// failure (written as it goes, so a child that dies leaves what it had), and the threads its
// graphs were computed on.
struct Figures {
    int failures = 0;
    int last_status = -1;
    size_t after_first = 0, after_last = 0; // after_first: the larger after the first two
    int threads = 0;
};

void write_figures(const std::string& path, const Figures& f) {
    std::ofstream out(path, std::ios::trunc);
    out << f.failures << ' ' << f.last_status << ' ' << f.after_first << ' ' << f.after_last << ' ' << f.threads
        << '\n';
}

Figures read_figures(const std::string& path) {
    Figures f;
    std::ifstream in(path);
    in >> f.failures >> f.last_status >> f.after_first >> f.after_last >> f.threads;
    return f;
}

int run_case(const Case& c, const std::string& figures_path) {
    fix_allocator_policy();
    transcribe_log_set(nullptr, nullptr);
    transcribe::seam::set_busy_cpus(0);
    const std::string path = std::string(REPEATED_SEED_DIR) + "/" + c.seed + ".gguf";
    transcribe_model* model = transcribe::testkit::load_on_cpu(path);
    if (model == nullptr) return not_loaded;
    const std::vector<float>& second = transcribe::testkit::one_second_signal();
    const std::vector<float> five = transcribe::testkit::signal_of(5);

    // What an unfaulted session answers: one second, then five.
    transcribe::testkit::Transcript unfaulted_one, unfaulted_five;
    {
        transcribe::testkit::RoleSession fresh(model, c.threads);
        if (fresh.status() != TRANSCRIBE_STATUS_OK) return no_session;
        unfaulted_one = fresh.transcript(second);
        unfaulted_five = fresh.transcript(five);
    }

    // The faulted session has run one second, so its buffers are those of a short graph.
    auto session = std::make_unique<transcribe::testkit::RoleSession>(model, c.threads);
    if (session->status() != TRANSCRIBE_STATUS_OK) return no_session;
    if (!(session->transcript(second) == unfaulted_one)) return first_run_differed;
    Figures f;
    std::vector<std::string> mapped_after_first;
    for (int i = 0; i < k_failures; ++i) {
        arm(c.from);
        const transcribe_status st = session->run(five);
        disarm();
        f.failures = i + 1;
        f.last_status = int(st);
        f.after_last = vm_size_bytes();
        if (i < 2) f.after_first = std::max(f.after_first, f.after_last);
        f.threads = g_most_threads;
        write_figures(figures_path, f);
        if (f.after_last == 0) return no_vm_size;
        if (i >= 2 && f.after_last > f.after_first + k_growth_allowed_bytes) {
            write_mapping_changes(figures_path + ".maps", mapped_after_first);
            return grew;
        }
        if (g_refused == 0) return nothing_refused;
        if (st != TRANSCRIBE_STATUS_OUT_OF_MEMORY) return not_out_of_memory;
        if (i == 1) {
            mapped_after_first = mappings();
            const rlimit as{f.after_first + k_headroom_bytes, f.after_first + k_headroom_bytes};
            ::setrlimit(RLIMIT_AS, &as);
        }
    }

    // With memory back: as the unfaulted session did.
    if (!(session->transcript(five) == unfaulted_five)) return next_run_differed;
    session.reset();
    transcribe_model_free(model);
    return held;
}

std::string outcome_text(const transcribe::testkit::ChildResult& r, const Figures& f) {
    using transcribe::testkit::ChildResult;
    const std::string at = " (failure " + std::to_string(f.failures) + ")";
    if (r.end != ChildResult::Exited) return r.describe() + at;
    switch (r.code) {
    case held: return {};
    case not_loaded: return "the model did not load";
    case no_session: return "no session";
    case first_run_differed: return "the first run answered otherwise than a fresh session's";
    case not_out_of_memory: return "a faulted run answered " + std::to_string(f.last_status) + at;
    case nothing_refused: return "a faulted run refused nothing" + at;
    case grew: return "the address space grew by " + std::to_string((f.after_last - f.after_first) >> 20) + " MB" + at;
    case next_run_differed: return "the run with memory back answered otherwise than an unfaulted session";
    case no_vm_size: return "no VmSize in /proc/self/status";
    case not_shared: return "the refused reservation's back-ends did not share a buffer type";
    default: return r.describe();
    }
}

TEST(RepeatedFailure, ASessionFailingAgainAndAgainHoldsNoMoreThanAfterItsFirstFailure) {
    // Each session makes its scheduler anew for every run, so every faulted run reserves compute
    // buffers; its back-ends stay, and granite_speech5_ctc's 5 s graph needs a larger work buffer
    // than its 1 s graph. On several threads the session's pool runs beside the failures (a
    // machine with fewer CPUs gives it fewer).
    const Case cases[] = {
        {"parakeet", From::reservation, 1},
        {"canary", From::reservation, 1},
        {"granite_speech5_ctc", From::computation, 1},
        {"parakeet", From::reservation, 4},
        {"granite_speech5_ctc", From::computation, 4},
    };
    const std::string dir = transcribe::testkit::scratch_dir();
    for (const Case& c : cases) {
        const std::string name = std::string(c.seed) + (c.from == From::reservation ? ", scheduler buffer, " : ", work buffer, ") +
                                 std::to_string(c.threads) + (c.threads == 1 ? " thread asked" : " threads asked");
        const std::string figures_path = dir + "/repeated_failure_figures";
        std::remove(figures_path.c_str());
        std::remove((figures_path + ".maps").c_str());
        transcribe::testkit::ChildLimits limits;
        limits.wall_seconds = 120.0;
        const auto r = transcribe::testkit::run_forked([&] { return run_case(c, figures_path); }, limits);
        const Figures f = read_figures(figures_path);
        const std::string given = name + ", computed on " + (f.threads > 0 ? std::to_string(f.threads) : "?");
        std::printf("%-64s %d failures, address space %.1f MB after the first two, %.1f MB after the last\n",
                    given.c_str(), f.failures, double(f.after_first) / 1e6, double(f.after_last) / 1e6);
        const std::string why = outcome_text(r, f);
        EXPECT_TRUE(why.empty()) << name << ": " << why << '\n' << read_text(figures_path + ".maps");
    }
}

// A session makes its own back-end objects for its first computation. When their memory is refused
// the run answers "out of memory" (not "back-end error"), and the next one, with memory back, makes
// them and answers as an unfaulted session.
int run_refused_backends(const char* seed) {
    transcribe_log_set(nullptr, nullptr);
    transcribe::seam::set_busy_cpus(0);
    const std::string path = std::string(REPEATED_SEED_DIR) + "/" + seed + ".gguf";
    transcribe_model* model = transcribe::testkit::load_on_cpu(path);
    if (model == nullptr) return not_loaded;
    const std::vector<float>& second = transcribe::testkit::one_second_signal();
    transcribe::testkit::Transcript unfaulted;
    {
        transcribe::testkit::RoleSession fresh(model, 1);
        unfaulted = fresh.transcript(second);
    }
    transcribe::testkit::RoleSession session(model, 1);
    if (session.status() != TRANSCRIBE_STATUS_OK) return no_session;
    arm(From::backend);
    const transcribe_status st = session.run(second);
    disarm();
    if (g_refused == 0) return nothing_refused;
    if (st != TRANSCRIBE_STATUS_OUT_OF_MEMORY) return 100 + int(st);
    if (!(session.transcript(second) == unfaulted)) return next_run_differed;
    return held;
}

TEST(RepeatedFailure, RefusedBackEndObjectsAreOutOfMemory) {
    for (const char* seed : {"parakeet", "whisper"}) {
        transcribe::testkit::ChildLimits limits;
        limits.wall_seconds = 60.0;
        const auto r = transcribe::testkit::run_forked([&] { return run_refused_backends(seed); }, limits);
        using transcribe::testkit::ChildResult;
        if (r.end == ChildResult::Exited && r.code >= 100)
            ADD_FAILURE() << seed << ": the run answered " << r.code - 100;
        else if (r.end == ChildResult::Exited && r.code == next_run_differed)
            ADD_FAILURE() << seed << ": the next run answered otherwise than an unfaulted session";
        else
            EXPECT_TRUE(r.end == ChildResult::Exited && r.code == held) << seed << ": " << outcome_text(r, Figures{});
    }
}

// A scheduler over two back-ends on one buffer type (the CPU standing in for a GPU beside the CPU
// itself, as ggml's BLAS back-end beside the CPU's would be) gives both one compute buffer. A run
// that outgrows it frees it and asks for a larger one; refused (its record or its data), the run
// answers "out of memory", the session's next run answers as an unfaulted session's does, and the
// session and the model free. The short run first gives the session buffers that the long one
// must grow.
constexpr int k_long_seconds = 20;

struct SharedCase {
    const char* seed;
    Kind refused;
};

int run_shared_buffer_case(const SharedCase& c) {
    transcribe_log_set(nullptr, nullptr);
    transcribe::seam::set_busy_cpus(0);
    // The registry is built anew, now with the stand-in: [CPU as CUDA, CPU].
    ::setenv("TRANSCRIBE_TEST_CPU_AS_GPU", "cuda", 1);
    transcribe::set_device_registry(nullptr);
    const std::string path = std::string(REPEATED_SEED_DIR) + "/" + c.seed + ".gguf";
    transcribe_model* model = transcribe::testkit::load_on(path, TRANSCRIBE_BACKEND_CUDA);
    if (model == nullptr) return not_loaded;
    const std::vector<float>& second = transcribe::testkit::one_second_signal();
    const std::vector<float> long_signal = transcribe::testkit::signal_of(k_long_seconds);

    transcribe::testkit::Transcript unfaulted_one, unfaulted_long;
    {
        transcribe::testkit::RoleSession fresh(model, 1);
        if (fresh.status() != TRANSCRIBE_STATUS_OK) return no_session;
        unfaulted_one = fresh.transcript(second);
        unfaulted_long = fresh.transcript(long_signal);
    }

    auto session = std::make_unique<transcribe::testkit::RoleSession>(model, 1);
    if (session->status() != TRANSCRIBE_STATUS_OK) return no_session;
    if (!(session->transcript(second) == unfaulted_one)) return first_run_differed;
    arm(From::regrowth, c.refused);
    const transcribe_status st = session->run(long_signal);
    disarm();
    if (g_refused == 0) return nothing_refused;
    if (!g_refused_shared) return not_shared;
    if (st != TRANSCRIBE_STATUS_OUT_OF_MEMORY) return 100 + int(st);
    if (!(session->transcript(long_signal) == unfaulted_long)) return next_run_differed;
    session.reset();
    transcribe_model_free(model);
    return held;
}

TEST(RepeatedFailure, ARefusedComputeBufferSharedByTwoBackEndsIsOutOfMemory) {
    // The families whose long run, after the short one, grows a compute buffer in a reservation;
    // no reservation of the corpus's other families frees one there.
    const SharedCase cases[] = {
        {"qwen3_asr", Kind::record},
        {"qwen3_asr", Kind::data},
        {"granite_speech", Kind::record},
        {"granite_speech", Kind::data},
        {"moss", Kind::record},
        {"moss", Kind::data},
    };
    for (const SharedCase& c : cases) {
        const std::string name = std::string(c.seed) + (c.refused == Kind::record ? ", record" : ", data");
        transcribe::testkit::ChildLimits limits;
        limits.wall_seconds = 60.0;
        const auto r = transcribe::testkit::run_forked([&] { return run_shared_buffer_case(c); }, limits);
        using transcribe::testkit::ChildResult;
        if (r.end != ChildResult::Exited)
            ADD_FAILURE() << name << ": " << r.describe();
        else if (r.code >= 100)
            ADD_FAILURE() << name << ": the faulted run answered " << r.code - 100;
        else if (r.code == nothing_refused)
            ADD_FAILURE() << name << ": no reservation of the long run freed a compute buffer";
        else
            EXPECT_EQ(r.code, held) << name << ": " << outcome_text(r, Figures{});
    }
}

} // namespace
