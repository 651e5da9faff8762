// The case server of runtime_alloc_failure_tests (testkit/child_run.h): each line of standard
// input is one case, run in a child process of its own, where one C++ allocation of a session's
// run, batch or stream is refused, or one and every later one until the call returns.
//
// This program replaces the global operator new (every form) so that it can count allocations
// and refuse one: the throwing forms throw std::bad_alloc, the nothrow forms return null. It is
// linked with --wrap=pthread_create, so every thread the code linked into it statically starts
// (ggml's pool workers; the library starts none of its own) is marked as a worker
// (testkit/started_threads.h), and with --wrap=ggml_graph_compute, which marks the calling thread while it
// computes a graph on several threads (while the pool's workers are in that graph too). An
// allocation the thread that called the entry makes has a site (call_site.h): where in the code
// it is, named alike on every machine.
//
// A case line: MODE POINT ENTRY THREADS SECONDS MODEL REFERENCE RESULT
//   MODE       count: refuse nothing; write the reference and the sites of the allocations
//              one: refuse the allocation at POINT
//              persistent: refuse the allocation at POINT and every later one, on every thread,
//              until the call returns (memory that runs out and stays out)
//   POINT      k:K, the K-th allocation of the call, counted on every thread
//              site:S, the first allocation at site S (hexadecimal); site:S:N, its N-th
//              worker, the first allocation made on a pool worker
//              caller, the first allocation the caller makes inside a graph its workers are in
//              (a count: all, or one_cpu to count on the first CPU the process may use alone)
//   ENTRY      run: one run through the model's role (transcribe_run, or the role's call)
//              batch: two utterances (the second half as long) through the family's run_batch
//              gpu_batch: the same on the stand-in GPU (testkit/cpu_as_gpu.h), where some
//              families decode a batch's utterances together rather than one by one
//              stream: a stream begun unfaulted, fed in half seconds and finalized through the
//              family's table; a call that fails ends it (a reset, once the memory is back), and
//              the next stream clears the session's result first, as a stream's caller does
//   SECONDS    the length of the faulted run
//   REFERENCE  what the count case wrote for this model and thread count (read by the others);
//              its sites go to REFERENCE.sites (REFERENCE.sites_one_cpu), a line per site in
//              the order first met: the site, the index of its first allocation and the number
//              of its allocations
//   RESULT     this case's result line, rewritten as it goes (see write_result)
// The case loads MODEL, runs one second through its entry on a session of THREADS threads, arms
// the refusal, runs SECONDS on the same session, disarms, runs one second again and frees the
// session and the model. It exits with an Outcome; a run or free that does not return within its
// time exits with Hung + the phase. A faulted run must answer OUT_OF_MEMORY, or what the
// unfaulted run answered (status, text and numbers): a refusal it absorbed. A batch may also
// answer as the unfaulted one with OUT_OF_MEMORY in the results of some utterances: the ones the
// refusal met, each answering for itself as its single run would. A model without the entry (a
// stream that is not implemented) exits NoEntry.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "backend/device_registry.h"
#include "call_site.h"
#include "child_run.h"
#include "ggml-cpu.h"
#include "role_run.h"
#include "started_threads.h"
#include "runtime/cpu_load.h"
#include "transcribe.h"

namespace {

enum class Mode : int { Off, Count, One, Persistent };
enum class Point : int { Nth, Site, Worker, Caller };

std::atomic<int> g_mode{int(Mode::Off)};
Point g_point = Point::Nth;          // set before arming
long g_target = 0;                   // Nth: the allocation's index
uint64_t g_site = 0;                 // Site: the site
long g_occurrence = 1;               // ... and which of its allocations
long g_site_seen = 0;                // its allocations met since arming (on the entry's thread)
std::atomic<bool> g_reached{false};  // Persistent: the point has passed
std::atomic<long> g_seen{0};         // allocations since arming
std::atomic<long> g_on_workers{0};   // allocations since arming made on pool workers
std::atomic<long> g_in_graphs{0};    // ... made by a caller inside a graph on several threads
std::atomic<long> g_graphs_on_several{0}; // graphs computed on several threads since arming
std::atomic<long> g_refused{0};      // allocations refused
thread_local int t_in_graph = 0;     // inside ggml_graph_compute on several threads
// While this thread is inside the entry: a local of the frame that called it (call_site).
thread_local const void* t_entry = nullptr;

// The counting run's sites, in the order first met, with the index of each one's first
// allocation and the number of its allocations; static, as operator new cannot use itself.
constexpr int k_max_sites = 1 << 14;
uint64_t g_sites[k_max_sites];
long g_site_first[k_max_sites];
long g_site_count[k_max_sites];
int g_n_sites = 0;
bool g_sites_overflowed = false;

void note_site(uint64_t site, long index) {
    for (int i = g_n_sites - 1; i >= 0; --i)
        if (g_sites[i] == site) {
            ++g_site_count[i];
            return;
        }
    if (g_n_sites == k_max_sites) {
        g_sites_overflowed = true;
        return;
    }
    g_sites[g_n_sites] = site;
    g_site_first[g_n_sites] = index;
    g_site_count[g_n_sites++] = 1;
}

// For the frames below it on this thread, the entry this frame calls.
class InEntry {
public:
    InEntry() { t_entry = const_cast<const char*>(&marker_); }
    ~InEntry() { t_entry = nullptr; }
    InEntry(const InEntry&) = delete;
    InEntry& operator=(const InEntry&) = delete;

private:
    volatile char marker_ = 0;
};

void arm(Mode mode) {
    g_seen = 0;
    g_on_workers = 0;
    g_in_graphs = 0;
    g_graphs_on_several = 0;
    g_refused = 0;
    g_reached = false;
    g_site_seen = 0;
    g_mode = int(mode);
}

void disarm() { g_mode = int(Mode::Off); }

// Whether this allocation is to be refused; counts it. A refusal of the one-refusal mode
// disarms, so exactly one allocation is refused per arming; the persistent mode refuses from its
// point until disarmed.
bool refuse_now(const void* from) {
    const Mode mode = Mode(g_mode.load(std::memory_order_relaxed));
    if (mode == Mode::Off) return false;
    const long seen = g_seen.fetch_add(1) + 1;
    const bool worker = transcribe::testkit::started_thread();
    if (worker) ++g_on_workers;
    else if (t_in_graph > 0) ++g_in_graphs;
    const bool site_asked = mode == Mode::Count || (g_point == Point::Site && !g_reached.load());
    const uint64_t site = t_entry != nullptr && site_asked ? transcribe::test::call_site(from, t_entry) : 0;
    if (mode == Mode::Count) {
        if (t_entry != nullptr) note_site(site, seen);
        return false;
    }
    bool at = false;
    switch (g_point) {
    case Point::Nth: at = seen == g_target; break;
    case Point::Site: at = t_entry != nullptr && site == g_site && ++g_site_seen == g_occurrence; break;
    case Point::Worker: at = worker; break;
    case Point::Caller: at = !worker && t_in_graph > 0; break;
    }
    if (mode == Mode::Persistent) {
        if (!at && !g_reached.load()) return false;
        g_reached = true;
        ++g_refused;
        return true;
    }
    if (!at) return false;
    int expected = int(mode);
    if (!g_mode.compare_exchange_strong(expected, int(Mode::Off))) return false; // another thread's already
    ++g_refused;
    return true;
}

// Not inlined: a caller of operator new that saw malloc inside would take its delete for a mismatch.
[[gnu::noinline]] void* allocate(std::size_t n) { return std::malloc(n ? n : 1); }

[[gnu::noinline]] void* allocate_aligned(std::size_t n, std::align_val_t al) {
    void* p = nullptr;
    const std::size_t a = std::max(std::size_t(al), sizeof(void*));
    return ::posix_memalign(&p, a, n ? n : 1) == 0 ? p : nullptr;
}

} // namespace

// Each passes where it was called from: the allocation's site begins there.
void* operator new(std::size_t n) {
    void* p = refuse_now(__builtin_return_address(0)) ? nullptr : allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, std::align_val_t al) {
    void* p = refuse_now(__builtin_return_address(0)) ? nullptr : allocate_aligned(n, al);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n, std::align_val_t al) { return ::operator new(n, al); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return refuse_now(__builtin_return_address(0)) ? nullptr : allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return refuse_now(__builtin_return_address(0)) ? nullptr : allocate(n);
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return refuse_now(__builtin_return_address(0)) ? nullptr : allocate_aligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return refuse_now(__builtin_return_address(0)) ? nullptr : allocate_aligned(n, al);
}
// The C++ runtime's operator delete (every form) frees with free(), which is what these need.

extern "C" ggml_status __real_ggml_graph_compute(ggml_cgraph* graph, ggml_cplan* plan);
extern "C" ggml_status __wrap_ggml_graph_compute(ggml_cgraph* graph, ggml_cplan* plan) {
    const bool several = plan != nullptr && plan->n_threads > 1;
    if (several && Mode(g_mode.load(std::memory_order_relaxed)) != Mode::Off) ++g_graphs_on_several;
    t_in_graph += several;
    const ggml_status st = __real_ggml_graph_compute(graph, plan);
    t_in_graph -= several;
    return st;
}

namespace {

using Clock = std::chrono::steady_clock;

// What a case exits with.
enum Outcome {
    Answered = 0,       // every check held
    NothingRefused = 10, // the run never made the allocation to refuse: nothing was tested
    NotLoaded = 20,
    NoSession = 21,
    NoReference = 22,
    StatusDiffered = 30, // the run after the refusal answered another status than the unfaulted one
    TextDiffered = 31,   // ... another text
    NumbersDiffered = 32, // ... other probabilities or scores
    FaultedAnswerDiffered = 33, // the faulted run answered the unfaulted status with another text or numbers
    FaultedStatusOther = 34,    // the faulted run answered neither OUT_OF_MEMORY nor the unfaulted status
    NoEntry = 23,        // the model has no such entry
    Hung = 40,           // + the phase that did not end in time
};

enum Phase { Loading = 1, FirstRun, FaultedRun, NextRun, FreeSession, FreeModel };

// Ends the process when a phase outlives its time: a hang costs the case a code naming where.
class Watchdog {
public:
    Watchdog() {
        // Past the wrap: the watchdog is not one of the pool's workers.
        started_ = __real_pthread_create(&thread_, nullptr, &Watchdog::watch, this) == 0;
    }
    void enter(int phase, double seconds) {
        deadline_ = (Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)))
                        .time_since_epoch()
                        .count();
        phase_ = phase;
    }
    bool started() const { return started_; }
    void stop() { phase_ = 0; }

private:
    static void* watch(void* self) {
        auto& w = *static_cast<Watchdog*>(self);
        for (;;) {
            ::usleep(10000);
            const int phase = w.phase_;
            if (phase > 0 && Clock::now().time_since_epoch().count() > w.deadline_) ::_exit(Hung + phase);
        }
        return nullptr;
    }
    std::atomic<int> phase_{0};
    std::atomic<Clock::rep> deadline_{0};
    pthread_t thread_{};
    bool started_ = false;
};

// What one run answered; a batch's utterances each have a status and a text of their own.
struct Item {
    int status = -1;
    std::string text;
    bool operator==(const Item&) const = default;
};

struct Answer {
    int status = -1;
    std::string text;
    std::vector<float> numbers;
    std::vector<Item> items;
};

Answer answer_of(transcribe_status st, const transcribe::testkit::RoleSession& s) {
    return {int(st), s.text(), s.numbers(), {}};
}

void write_text(std::ostream& o, const std::string& text) {
    o << text.size() << ' ';
    o.write(text.data(), std::streamsize(text.size()));
}

bool read_text(std::istream& in, std::string& text) {
    size_t n = 0;
    if (!(in >> n)) return false;
    in.get();
    text.resize(n);
    return bool(in.read(text.data(), std::streamsize(n)));
}

void write_answer(std::ostream& o, const Answer& a) {
    o << a.status << ' ';
    write_text(o, a.text);
    // Their bits, which the comparison needs whole.
    o << ' ' << a.numbers.size();
    for (float f : a.numbers) o << ' ' << std::bit_cast<uint32_t>(f);
    o << ' ' << a.items.size();
    for (const Item& i : a.items) {
        o << ' ' << i.status << ' ';
        write_text(o, i.text);
    }
    o << '\n';
}

bool read_answer(std::istream& in, Answer& a) {
    size_t n = 0;
    if (!(in >> a.status) || !read_text(in, a.text)) return false;
    if (!(in >> n)) return false;
    a.numbers.resize(n);
    for (float& f : a.numbers) {
        uint32_t bits = 0;
        if (!(in >> bits)) return false;
        f = std::bit_cast<float>(bits);
    }
    if (!(in >> n)) return false;
    a.items.resize(n);
    for (Item& i : a.items)
        if (!(in >> i.status) || !read_text(in, i.text)) return false;
    return true;
}

// A run's numbers do not depend on the threads it got: the same bits, or a state the fault broke.
Outcome compare(const Answer& expected, const Answer& got) {
    if (expected.status != got.status) return StatusDiffered;
    if (expected.text != got.text) return TextDiffered;
    const auto same_bits = [](float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); };
    if (!std::equal(expected.numbers.begin(), expected.numbers.end(), got.numbers.begin(), got.numbers.end(), same_bits))
        return NumbersDiffered;
    if (expected.items != got.items) return TextDiffered;
    return Answered;
}

// Whether a faulted batch that answered the unfaulted status lost only whole utterances to the
// refusal: each one's result is the unfaulted one's, or OUT_OF_MEMORY.
bool items_out_of_memory_or_same(const Answer& expected, const Answer& got) {
    if (expected.items.size() != got.items.size() || expected.text != got.text) return false;
    for (size_t i = 0; i < got.items.size(); ++i)
        if (got.items[i].status != TRANSCRIBE_STATUS_OUT_OF_MEMORY && !(got.items[i] == expected.items[i])) return false;
    return true;
}

// The first status of a batch's utterances that is not a transcript (one cut short by its
// length or its repetition is), or 0.
int failed_item(const Answer& a) {
    for (const Item& i : a.items)
        if (i.status != TRANSCRIBE_STATUS_OK && i.status != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED &&
            i.status != TRANSCRIBE_STATUS_OUTPUT_REPETITION)
            return i.status;
    return TRANSCRIBE_STATUS_OK;
}

enum class Entry { Run, Batch, Stream };

// The token ids of a recognition's result, after its text.
std::string with_token_ids(const std::string& text, const std::vector<transcribe_session::TokenEntry>& tokens) {
    std::string s = text + " |";
    for (const auto& t : tokens) s += ' ' + std::to_string(t.id);
    return s;
}

// Two utterances, `seconds` and half as long, through the family's batched run, `armed` around
// the call (it returns what disarms).
template <typename Arm> Answer run_batch(transcribe_session* s, double seconds, Arm armed) {
    const std::vector<float> a = transcribe::testkit::signal_of(seconds), b = transcribe::testkit::signal_of(seconds / 2);
    const float* samples[] = {a.data(), b.data()};
    const int counts[] = {int(a.size()), int(b.size())};
    // A batch appends its results to those the session holds: its caller empties them first, as
    // transcribe_run does.
    s->result_sets.clear();
    Answer out;
    {
        const auto disarm_after = armed();
        const InEntry in_entry;
        out.status = s->model->arch->run_batch(s, samples, counts, 2, nullptr);
    }
    for (const auto& r : s->result_sets) out.items.push_back({int(r.status), with_token_ids(r.text, r.tokens)});
    return out;
}

// `seconds` streamed in half seconds, `armed` around the feeds and the finalize (the stream
// begins unfaulted); a call that fails ends the stream and is answered.
template <typename Arm> Answer run_stream(transcribe_session* s, double seconds, Arm armed) {
    const transcribe::Arch& ops = *s->model->arch;
    s->clear_result();
    Answer out;
    const transcribe_stream_params params{sizeof(transcribe_stream_params), nullptr};
    out.status = ops.stream_begin(s, nullptr, &params);
    if (out.status != TRANSCRIBE_STATUS_OK) return out;
    const std::vector<float> audio = transcribe::testkit::signal_of(seconds);
    const size_t piece = 8000;
    {
        const auto disarm_after = armed();
        const InEntry in_entry;
        for (size_t at = 0; at < audio.size() && out.status == TRANSCRIBE_STATUS_OK; at += piece) {
            transcribe_stream_update u{sizeof u, 0, 0, 0, 0, 0};
            out.status = ops.stream_feed(s, audio.data() + at, int(std::min(piece, audio.size() - at)), &u);
        }
        if (out.status == TRANSCRIBE_STATUS_OK) {
            transcribe_stream_update u{sizeof u, 0, 0, 0, 0, 0};
            out.status = ops.stream_finalize(s, &u);
        }
    }
    out.text = with_token_ids(s->text, s->tokens);
    if (out.status != TRANSCRIBE_STATUS_OK) ops.stream_reset(s);
    return out;
}

struct Case {
    std::string mode, point, entry;
    int threads = 1;
    int seconds = 5;
    std::string model, reference, result;
};

// The case's result line: the phase reached, the statuses of the three runs, the allocations
// refused, and the faulted run's counts (all allocations, those on workers, those of a caller
// inside a graph on several threads, and the graphs it computed on several threads). A child
// killed by a signal leaves the phase it died in.
struct Result {
    int phase = 0;
    int st1 = -1, st2 = -1, st3 = -1;
    long refused = 0;
    long seen = 0, on_workers = 0, in_graphs = 0;
    int item2 = 0; // the faulted batch's first utterance status that is not a transcript
    long graphs_on_several = 0;
};

void write_result(const Case& c, const Result& r) {
    FILE* f = std::fopen(c.result.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f, "%d %d %d %d %ld %ld %ld %ld %d %ld\n", r.phase, r.st1, r.st2, r.st3, r.refused, r.seen,
                 r.on_workers, r.in_graphs, r.item2, r.graphs_on_several);
    std::fclose(f);
}

// The point of a case line (POINT above); false when it names none.
bool read_point(const std::string& text) {
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon), value = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (kind == "k") {
        g_point = Point::Nth;
        g_target = std::atol(value.c_str());
    } else if (kind == "site") {
        g_point = Point::Site;
        const size_t second = value.find(':');
        g_site = std::strtoull(value.substr(0, second).c_str(), nullptr, 16);
        g_occurrence = second == std::string::npos ? 1 : std::atol(value.c_str() + second + 1);
    } else if (kind == "worker") {
        g_point = Point::Worker;
    } else if (kind == "caller") {
        g_point = Point::Caller;
    } else {
        return kind == "all" || kind == "one_cpu";
    }
    return true;
}

// The calling thread on the first CPU it may use, alone: what a machine of one CPU gives.
bool keep_to_one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) {
            CPU_ZERO(&set);
            CPU_SET(c, &set);
            return sched_setaffinity(0, sizeof set, &set) == 0;
        }
    return false;
}

void write_sites(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return;
    for (int i = 0; i < g_n_sites; ++i)
        std::fprintf(f, "%016llx %ld %ld\n", (unsigned long long)g_sites[i], g_site_first[i], g_site_count[i]);
    std::fclose(f);
}

int run_case(const std::string& line) {
    Case c;
    {
        std::istringstream in(line);
        if (!(in >> c.mode >> c.point >> c.entry >> c.threads >> c.seconds >> c.model >> c.reference >> c.result))
            return NoReference;
    }
    const bool on_gpu = c.entry == "gpu_batch";
    const Entry entry = c.entry == "batch" || on_gpu ? Entry::Batch : c.entry == "stream" ? Entry::Stream : Entry::Run;
    if (entry == Entry::Run && c.entry != "run") return NoReference;
    const Mode mode = c.mode == "count"        ? Mode::Count
                      : c.mode == "one"        ? Mode::One
                      : c.mode == "persistent" ? Mode::Persistent
                                               : Mode::Off;
    if (mode == Mode::Off || !read_point(c.point)) return NoReference;
    const bool one_cpu = mode == Mode::Count && c.point == "one_cpu";
    if (one_cpu && !keep_to_one_cpu()) return NoSession;
    // The reference: the unfaulted faulted run, and the run that follows it.
    Answer unfaulted, after_unfaulted;
    if (mode != Mode::Count) {
        std::ifstream in(c.reference);
        Answer first;
        if (!read_answer(in, first) || !read_answer(in, after_unfaulted) || !read_answer(in, unfaulted))
            return NoReference;
    }
    // The unwinder's tables are read once, before any allocation is counted.
    {
        const InEntry in_entry;
        (void)transcribe::test::call_site(nullptr, t_entry);
    }
    // Never destroyed: its thread runs until the child exits.
    Watchdog& watchdog = *new Watchdog;
    if (!watchdog.started()) return NoSession;
    Result r;
    auto enter = [&](int phase, double seconds) {
        r.phase = phase;
        write_result(c, r);
        watchdog.enter(phase, seconds);
    };
    constexpr double k_run_seconds = 30.0, k_free_seconds = 5.0;
    // The thread count the case asks for, whatever else runs on the machine.
    transcribe::seam::set_busy_cpus(0);
    const std::vector<float>& second = transcribe::testkit::one_second_signal();
    const std::vector<float> faulted = transcribe::testkit::signal_of(c.seconds);
    // One call through the case's entry over `seconds`, armed as `arm` says.
    auto run = [&](transcribe::testkit::RoleSession& s, double seconds, bool armed) {
        const auto armed_around = [&] {
            if (armed) arm(mode);
            struct Disarm {
                ~Disarm() { disarm(); }
            };
            return Disarm{};
        };
        if (entry == Entry::Batch) return run_batch(s.recognition(), seconds, armed_around);
        if (entry == Entry::Stream) return run_stream(s.recognition(), seconds, armed_around);
        transcribe_status st;
        {
            const auto disarm_after = armed_around();
            const InEntry in_entry;
            st = s.run(seconds == 1.0 ? second : faulted);
        }
        return answer_of(st, s);
    };

    enter(Loading, k_run_seconds);
    if (on_gpu) {
        // The registry is built anew, now with the stand-in: [CPU as CUDA, CPU].
        ::setenv("TRANSCRIBE_TEST_CPU_AS_GPU", "cuda", 1);
        transcribe::set_device_registry(nullptr);
    }
    transcribe_model* model = on_gpu ? transcribe::testkit::load_on(c.model, TRANSCRIBE_BACKEND_CUDA)
                                     : transcribe::testkit::load_on_cpu(c.model);
    if (model == nullptr) return NotLoaded;
    auto session = std::make_unique<transcribe::testkit::RoleSession>(model, c.threads);
    if (session->status() != TRANSCRIBE_STATUS_OK) return NoSession;
    if (entry != Entry::Run && (session->recognition() == nullptr ||
                                (entry == Entry::Batch ? !model->arch->run_batch : !model->arch->stream_begin)))
        return NoEntry;

    enter(FirstRun, k_run_seconds);
    const Answer first = run(*session, 1.0, false);
    r.st1 = first.status;
    // A model without a streaming mode.
    if (entry == Entry::Stream && first.status == TRANSCRIBE_STATUS_NOT_IMPLEMENTED) return NoEntry;

    enter(FaultedRun, k_run_seconds);
    const Answer faulted_answer = run(*session, double(c.seconds), true);
    r.st2 = faulted_answer.status;
    r.item2 = failed_item(faulted_answer);
    r.refused = g_refused;
    r.seen = g_seen;
    r.on_workers = g_on_workers;
    r.in_graphs = g_in_graphs;
    r.graphs_on_several = g_graphs_on_several;

    enter(NextRun, k_run_seconds);
    const Answer next = run(*session, 1.0, false);
    r.st3 = next.status;

    enter(FreeSession, k_free_seconds);
    session.reset();
    enter(FreeModel, k_free_seconds);
    transcribe_model_free(model);
    watchdog.stop();
    r.phase = 0;
    write_result(c, r);

    if (mode == Mode::Count) {
        if (g_sites_overflowed) return NoReference;
        write_sites(c.reference + (one_cpu ? ".sites_one_cpu" : ".sites"));
        if (one_cpu) return Answered;
        std::ofstream out(c.reference);
        write_answer(out, first);
        write_answer(out, next);
        write_answer(out, faulted_answer);
        return out ? Answered : NoReference;
    }
    // A faulted run that answers as the unfaulted one did (a refusal absorbed) must have its
    // text and numbers: a failure is never reported as that status.
    const bool absorbed = r.st2 == unfaulted.status;
    if (absorbed && compare(unfaulted, faulted_answer) != Answered &&
        !(entry == Entry::Batch && items_out_of_memory_or_same(unfaulted, faulted_answer)))
        return FaultedAnswerDiffered;
    if (!absorbed && r.st2 != TRANSCRIBE_STATUS_OUT_OF_MEMORY) return FaultedStatusOther;
    // A faulted run that failed leaves a session whose next run is that of a fresh one (a voice
    // activity stream starts again); one that answered went on as the unfaulted run did.
    const Outcome o = compare(r.st2 == TRANSCRIBE_STATUS_OK ? after_unfaulted : first, next);
    if (o != Answered) return o;
    return r.refused > 0 ? Answered : NothingRefused;
}

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    // ggml's abort forks a child to print its backtrace; two threads aborting at once leave
    // children that wait on each other's pipe for ever.
    ::setenv("GGML_NO_BACKTRACE", "1", 1);
    if (argc != 4 || std::strcmp(argv[1], "--serve") != 0) {
        std::fprintf(stderr, "usage: alloc_failure_run --serve SECONDS ADDRESS_SPACE_MB\n");
        return 2;
    }
    transcribe::testkit::ChildLimits limits;
    limits.wall_seconds = std::atof(argv[2]);
    limits.address_space_bytes = size_t(std::atoll(argv[3])) << 20;
    return transcribe::testkit::serve_cases(run_case, limits);
}
