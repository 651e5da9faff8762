// Operations failing in numbers in one session's graphs while another session computes beside it:
// each failure belongs to the computation that met it. The faulted session answers "out of
// memory" every time, never success; the healthy one answers its own text every time; and both
// answer as before once memory is back.
//
// This binary refuses (testkit/refusing_new.h) every allocation of the faulted
// session's threads inside its graphs: its caller while in ggml_graph_compute (linked with
// --wrap=ggml_graph_compute) and the workers its pool started (testkit/started_threads.h hands a
// new thread its creator's mark). The model is a conformer deep enough that one of its graphs has far
// more operations that take scratch than any fixed table of failures would hold; the operations that
// failed are counted where the library notes them (transcribe::note_op_failure, linked with --wrap
// under its mangled name), once each however many threads they failed on. The test runs in a child
// process, since a fault here ends a process or leaves it hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "refusing_new.h"
#include "ggml-cpu.h"
#include "role_run.h"
#include "started_threads.h"
#include "runtime/cpu_load.h"
#include "runtime/cpus/allowed_cpus.h"
#include "scratch_dir.h"
#include "tiny_model.h"
#include "transcribe.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_refused{0};
thread_local int t_in_graph = 0;

// A thread of the faulted session: its caller, or a worker its pool started.
bool& faulted_thread() { return transcribe::testkit::inherited_mark(); }

bool refuse_now() {
    const bool in_its_graphs = transcribe::testkit::started_thread() || t_in_graph > 0;
    if (!faulted_thread() || !in_its_graphs || !g_armed.load(std::memory_order_relaxed)) return false;
    ++g_refused;
    return true;
}

// The operations that failed in the faulted session's graph being computed, each once: an open-
// addressed set of their nodes, since a failure is noted on every thread the operation failed on
// and nothing may allocate here. Only the faulted session fails, one graph at a time.
constexpr size_t k_op_slots = 4096;
std::atomic<const ggml_tensor*> g_failed_ops[k_op_slots];
std::atomic<long> g_failed_in_graph{0};
std::atomic<long> g_most_in_one_graph{0};

void count_failed_op(const ggml_tensor* node) {
    size_t slot = (reinterpret_cast<std::uintptr_t>(node) >> 4) % k_op_slots;
    for (size_t probe = 0; probe < k_op_slots; ++probe, slot = (slot + 1) % k_op_slots) {
        const ggml_tensor* there = nullptr;
        if (g_failed_ops[slot].compare_exchange_strong(there, node)) {
            ++g_failed_in_graph;
            return;
        }
        if (there == node) return;
    }
}

} // namespace

bool transcribe::testkit::refuse_allocation(std::size_t) { return refuse_now(); }

extern "C" void __real__ZN10transcribe15note_op_failureEPK11ggml_tensor(const ggml_tensor* node) noexcept;
extern "C" void __wrap__ZN10transcribe15note_op_failureEPK11ggml_tensor(const ggml_tensor* node) noexcept {
    count_failed_op(node);
    __real__ZN10transcribe15note_op_failureEPK11ggml_tensor(node);
}

extern "C" ggml_status __real_ggml_graph_compute(ggml_cgraph* graph, ggml_cplan* plan);
extern "C" ggml_status __wrap_ggml_graph_compute(ggml_cgraph* graph, ggml_cplan* plan) {
    const bool faulted_caller = t_in_graph++ == 0 && faulted_thread();
    if (faulted_caller) {
        for (auto& slot : g_failed_ops) slot = nullptr;
        g_failed_in_graph = 0;
    }
    const ggml_status st = __real_ggml_graph_compute(graph, plan);
    --t_in_graph;
    if (faulted_caller) {
        const long failed = g_failed_in_graph.load();
        long most = g_most_in_one_graph.load();
        while (failed > most && !g_most_in_one_graph.compare_exchange_weak(most, failed)) {
        }
    }
    return st;
}

namespace {

using transcribe::testkit::RoleSession;
using transcribe::testkit::Transcript;

// Child exit codes: what went wrong first.
enum Outcome {
    ok = 0,
    not_loaded = 10,
    unfaulted_run_failed,
    healthy_run_differed,  // the healthy session answered another status or text beside the faults
    faulted_run_succeeded, // a run whose operations failed answered success
    faulted_status_not_oom,
    few_failures_in_a_graph,
    faulted_run_after_differed,
    healthy_run_after_differed,
};

constexpr int k_faulted_runs = 6;

int failures_stay_with_their_session(const std::string& path, int faulted_threads) {
    transcribe::seam::set_busy_cpus(0);
    transcribe_model* model = transcribe::testkit::load_on_cpu(path);
    if (model == nullptr) return not_loaded;
    const std::vector<float>& audio = transcribe::testkit::one_second_signal();
    int outcome = ok;
    {
        RoleSession healthy(model, 1);
        // Marked before its first run, so that the workers its pool starts are marked too.
        faulted_thread() = true;
        RoleSession faulted(model, faulted_threads);
        const Transcript expected = faulted.transcript(audio);
        faulted_thread() = false;
        if (healthy.status() != TRANSCRIBE_STATUS_OK || faulted.status() != TRANSCRIBE_STATUS_OK ||
            expected.status != TRANSCRIBE_STATUS_OK || expected.text.empty())
            return unfaulted_run_failed;

        std::atomic<bool> faulting{true};
        std::atomic<int> healthy_outcome{ok};
        std::atomic<int> healthy_runs{0};
        std::thread beside([&] {
            while (faulting.load() || healthy_runs.load() < 2) {
                const Transcript a = healthy.transcript(audio);
                ++healthy_runs;
                if (a.status != expected.status || a.text != expected.text) healthy_outcome = healthy_run_differed;
            }
        });
        faulted_thread() = true;
        g_armed = true;
        for (int i = 0; i < k_faulted_runs && outcome == ok; ++i) {
            const transcribe_status st = faulted.run(audio);
            if (st == TRANSCRIBE_STATUS_OK) outcome = faulted_run_succeeded;
            else if (st != TRANSCRIBE_STATUS_OUT_OF_MEMORY) outcome = faulted_status_not_oom;
        }
        g_armed = false;
        faulted_thread() = false;
        faulting = false;
        beside.join();
        if (outcome == ok) outcome = healthy_outcome.load();
        if (outcome == ok && g_most_in_one_graph.load() <= 64) outcome = few_failures_in_a_graph;
        if (outcome == ok) {
            const Transcript f = faulted.transcript(audio);
            if (f.status != expected.status || f.text != expected.text) outcome = faulted_run_after_differed;
        }
        if (outcome == ok) {
            const Transcript h = healthy.transcript(audio);
            if (h.status != expected.status || h.text != expected.text) outcome = healthy_run_after_differed;
        }
    }
    transcribe_model_free(model);
    return outcome;
}

const char* outcome_name(int code) {
    switch (code) {
    case ok: return "ok";
    case not_loaded: return "the model did not load";
    case unfaulted_run_failed: return "an unfaulted run failed or said nothing";
    case healthy_run_differed: return "the healthy session answered another status or text beside the faults";
    case faulted_run_succeeded: return "a faulted run answered success";
    case faulted_status_not_oom: return "a faulted run answered another status than out of memory";
    case few_failures_in_a_graph: return "no graph had more than 64 failed operations: the model is too shallow";
    case faulted_run_after_differed: return "the faulted session's next run differed from its unfaulted one";
    case healthy_run_after_differed: return "the healthy session's last run differed";
    default: return "?";
    }
}

TEST(OpFailures, ManyFailedOperationsInOneSessionNeverReachAnotherComputingBesideIt) {
    // Forty conformer layers, each with two operations that take scratch every time they run: some
    // eighty of them in the encoder's graph.
    const std::string model = transcribe::testkit::write_tiny_model(
        PARAKEET_TOOL, transcribe::testkit::scratch_dir(), "deep_parakeet", {"--layers", "40", "--head", "ctc"});
    ASSERT_FALSE(model.empty());
    const int several = std::min(2, transcribe::allowed_cpus());
    transcribe::testkit::ChildLimits limits;
    limits.wall_seconds = 120.0;
    for (const int threads : {1, several}) {
        const transcribe::testkit::ChildResult r =
            transcribe::testkit::run_forked([&] { return failures_stay_with_their_session(model, threads); }, limits);
        const bool exited = r.end == transcribe::testkit::ChildResult::Exited;
        EXPECT_TRUE(exited && r.code == ok) << "faulted session on " << threads << " thread(s): " << r.describe()
                                            << (exited ? std::string(": ") + outcome_name(r.code) : "");
        if (several == 1) break;
    }
}

} // namespace
