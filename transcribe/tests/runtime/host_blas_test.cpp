// The families that compute on the host with the BLAS (gigaam's RNN-T and CTC heads, parakeet's
// CTC head) do so on their session's caller and nowhere else, and give each product the same bits
// however many threads the session has and whatever computes beside it. A process that loads such
// models holds one thread and rests (a fresh one, blas_rest_run: a BLAS that starts a pool does so
// as the process loads); a session of one thread or of four computes every product on its caller,
// and during a one-thread run no other thread of the process spends CPU; sessions computing at
// once get the products one gets alone (the serial BLAS is not safe from several threads at once).
// Every BLAS call of this binary goes through the wraps below (-Wl,--wrap=cblas_sgemm and
// cblas_sgemv), which note the calling thread and hash what the call wrote.
// The gigaam models put the released heads (1,025 classes, predictor and joint of 320) on the test
// encoder, so the products are of the sizes a threaded BLAS would share among its own threads.
#include <gtest/gtest.h>

#include <cblas.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/model.h"
#include "idle_cpus.h"
#include "role_run.h"
#include "runtime/cpu_load.h"
#include "scratch_dir.h"
#include "process_usage.h"
#include "result_bits.h"
#include "tensor_bits.h"
#include "tiny_model.h"
#include "transcribe.h"

namespace {

namespace tk = transcribe::testkit;
using tk::cpu_seconds;
using tk::IdleCpus;
using tk::first_difference;
using tk::fnv1a;
using tk::threads_now;

// One BLAS call: its kind, the rows it wrote and a hash of their bits.
struct Product {
    char kind;
    int rows;
    uint64_t hash;
    auto operator<=>(const Product&) const = default;
};

// What the BLAS calls of one run, or of runs at once, did.
struct Recording {
    std::set<std::thread::id> callers;
    std::mutex mutex;
    std::vector<Product> products;
    int off_caller = 0; // calls on a thread that is not a run's caller
};

std::atomic<Recording*> g_recording{nullptr};

void note(char kind, int rows, uint64_t hash) {
    Recording* r = g_recording.load();
    if (r == nullptr) return;
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(r->mutex);
    r->products.push_back({kind, rows, hash});
    r->off_caller += r->callers.count(me) == 0;
}

} // namespace

extern "C" {
void __real_cblas_sgemm(CBLAS_ORDER order, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k,
                        float alpha, const float* a, blasint lda, const float* b, blasint ldb, float beta, float* c,
                        blasint ldc);
void __wrap_cblas_sgemm(CBLAS_ORDER order, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k,
                        float alpha, const float* a, blasint lda, const float* b, blasint ldb, float beta, float* c,
                        blasint ldc) {
    __real_cblas_sgemm(order, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    // Row-major, as every call of the library is.
    uint64_t h = tk::k_fnv1a_start;
    for (blasint i = 0; i < m; ++i) h = fnv1a(h, c + size_t(i) * size_t(ldc), size_t(n) * sizeof(float));
    note('m', int(m), h);
}

void __real_cblas_sgemv(CBLAS_ORDER order, CBLAS_TRANSPOSE trans, blasint m, blasint n, float alpha, const float* a,
                        blasint lda, const float* x, blasint incx, float beta, float* y, blasint incy);
void __wrap_cblas_sgemv(CBLAS_ORDER order, CBLAS_TRANSPOSE trans, blasint m, blasint n, float alpha, const float* a,
                        blasint lda, const float* x, blasint incx, float beta, float* y, blasint incy) {
    __real_cblas_sgemv(order, trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
    const blasint len = trans == CblasNoTrans ? m : n;
    uint64_t h = tk::k_fnv1a_start;
    for (blasint i = 0; i < len; ++i) h = fnv1a(h, y + size_t(i) * size_t(incy), sizeof(float));
    note('v', 1, h);
}
}

namespace {

struct Models {
    std::string gigaam_rnnt, gigaam_ctc, parakeet_ctc;
};

// Written once per process by the families' tools.
const Models& models() {
    static const Models m = [] {
        const std::string dir = tk::scratch_dir();
        Models out;
        out.gigaam_rnnt = tk::write_tiny_model(GIGAAM_TOOL, dir, "blas_gigaam_rnnt", {"--dims", "v3_head"});
        out.gigaam_ctc = tk::write_tiny_model(GIGAAM_TOOL, dir, "blas_gigaam_ctc", {"--dims", "v3_head", "--head", "ctc"});
        out.parakeet_ctc = tk::write_tiny_model(PARAKEET_TOOL, dir, "blas_parakeet", {"--head", "ctc"});
        return out;
    }();
    return m;
}

struct Case {
    const char* name;
    std::string Models::*path;
};
constexpr Case k_cases[] = {
    {"gigaam rnnt", &Models::gigaam_rnnt},
    {"gigaam ctc", &Models::gigaam_ctc},
    {"parakeet ctc", &Models::parakeet_ctc},
};

// Twelve seconds: 300 gigaam frames and 150 parakeet frames, several blocks of rows each.
const std::vector<float>& audio() {
    static const std::vector<float> a = tk::signal_of(12.0);
    return a;
}

// What one run answered: its text, and every token's id, confidence bits and times, its words and
// segments.
std::string answer_of(transcribe_session* session) {
    return std::string(transcribe_full_text(session)) + '\n' + tk::result_bits(*session);
}

// One run on a fresh session of `n_threads`, with its BLAS calls recorded.
struct Outcome {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string answer;
    std::vector<Product> products; // sorted
    int off_caller = 0;
    double process_cpu = 0, caller_cpu = 0;
    int process_threads = 0; // after the run, with the session still open
};

Outcome run(const std::string& path, int n_threads) {
    Outcome o;
    tk::TinySession s;
    o.status = s.load(path, n_threads);
    if (o.status != TRANSCRIBE_STATUS_OK) return o;
    Recording r;
    r.callers.insert(std::this_thread::get_id());
    const std::vector<float>& a = audio();
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), caller0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    g_recording = &r;
    o.status = transcribe_run(s.session, a.data(), int(a.size()), nullptr);
    g_recording = nullptr;
    o.caller_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller0;
    o.process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    o.process_threads = threads_now();
    o.answer = answer_of(s.session);
    o.products = std::move(r.products);
    std::sort(o.products.begin(), o.products.end());
    o.off_caller = r.off_caller;
    return o;
}

TEST(HostBlas, AProcessThatLoadsTheModelsHoldsOneThreadAndRests) {
    const Models& m = models();
    ASSERT_FALSE(m.gigaam_rnnt.empty() || m.gigaam_ctc.empty() || m.parakeet_ctc.empty())
        << "the tools did not write the models";
    const std::string command = std::string("'") + BLAS_REST_RUN + "' '" + m.gigaam_rnnt + "' '" + m.gigaam_ctc +
                                "' '" + m.parakeet_ctc + "'";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    int at_start = 0, loaded = 0;
    double cpu_ms = 0;
    const int got = std::fscanf(child, "%d %d %lf", &at_start, &loaded, &cpu_ms);
    ASSERT_EQ(pclose(child), 0);
    ASSERT_EQ(got, 3);
    EXPECT_EQ(at_start, 1) << "threads as main began";
    EXPECT_EQ(loaded, 1) << "threads after loading gigaam (both heads) and parakeet (CTC)";
    EXPECT_LT(cpu_ms, 100.0) << "CPU milliseconds over the second after loading";
}

// On a session of one thread every product runs on the caller, and the process spends no CPU
// beside it (a BLAS with threads of its own would, on every call it shares out, and while its
// threads wait for the next one).
TEST(HostBlas, OneThreadComputesEveryProductOnItsCaller) {
    const Models& m = models();
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = m.*c.path;
        ASSERT_FALSE(path.empty()) << "the tool did not write the model";
        const Outcome one = run(path, 1);
        ASSERT_EQ(one.status, TRANSCRIBE_STATUS_OK);
        EXPECT_FALSE(one.products.empty()) << "no BLAS call was seen";
        EXPECT_EQ(one.off_caller, 0) << "BLAS calls on another thread";
        EXPECT_EQ(one.process_threads, 1) << "threads of the process beside a one-thread session";
        EXPECT_LT(one.process_cpu - one.caller_cpu, 0.01)
            << "CPU seconds of other threads during the run; the caller's: " << one.caller_cpu;
    }
}

// A session of four threads computes its products on its caller too, with the bits of one thread.
TEST(HostBlas, FourThreadsComputeTheProductsOnTheCallerWithTheBitsOfOne) {
    const IdleCpus idle;
    const Models& m = models();
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = m.*c.path;
        ASSERT_FALSE(path.empty()) << "the tool did not write the model";
        const Outcome four = run(path, 4);
        const Outcome one = run(path, 1);
        ASSERT_EQ(four.status, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(one.status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(four.off_caller, 0) << "BLAS calls on another thread";
        EXPECT_TRUE(four.products == one.products) << "the products' rows or bits differ between four threads and one";
        EXPECT_EQ(first_difference(four.answer, one.answer), "") << "tokens, confidences or times";
    }
}

// Sessions of one model computing at once, each on its own thread, get the products and answers a
// session gets alone.
TEST(HostBlas, SessionsAtOnceGetTheProductsOfOneAlone) {
    constexpr int k_sessions = 4;
    const Models& m = models();
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = m.*c.path;
        ASSERT_FALSE(path.empty()) << "the tool did not write the model";
        const Outcome alone = run(path, 1);
        ASSERT_EQ(alone.status, TRANSCRIBE_STATUS_OK);
        std::vector<tk::TinySession> sessions(k_sessions);
        for (tk::TinySession& s : sessions) ASSERT_EQ(s.load(path, 1), TRANSCRIBE_STATUS_OK);
        Recording r;
        std::vector<transcribe_status> statuses(k_sessions, TRANSCRIBE_STATUS_OK);
        std::latch registered(k_sessions), start(1);
        std::vector<std::thread> threads;
        for (int i = 0; i < k_sessions; ++i)
            threads.emplace_back([&, i] {
                {
                    std::lock_guard<std::mutex> lock(r.mutex);
                    r.callers.insert(std::this_thread::get_id());
                }
                registered.count_down();
                start.wait();
                const std::vector<float>& a = audio();
                statuses[size_t(i)] = transcribe_run(sessions[size_t(i)].session, a.data(), int(a.size()), nullptr);
            });
        registered.wait();
        g_recording = &r;
        start.count_down();
        for (std::thread& t : threads) t.join();
        g_recording = nullptr;
        std::vector<Product> expected;
        for (int i = 0; i < k_sessions; ++i) {
            EXPECT_EQ(statuses[size_t(i)], TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(first_difference(answer_of(sessions[size_t(i)].session), alone.answer), "") << "session " << i;
            expected.insert(expected.end(), alone.products.begin(), alone.products.end());
        }
        std::sort(expected.begin(), expected.end());
        std::sort(r.products.begin(), r.products.end());
        EXPECT_EQ(r.off_caller, 0);
        EXPECT_TRUE(r.products == expected) << "products computed beside others differ from those computed alone";
    }
}

} // namespace
