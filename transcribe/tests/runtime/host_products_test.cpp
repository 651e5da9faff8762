// The families that compute matrix products on the host (gigaam's RNN-T and CTC heads, parakeet's
// CTC head) do so on the library's own kernels and on their session's threads: a process that
// loads such models holds one thread and rests (a fresh one, heads_rest_run); a session of one
// thread computes every product on its caller while no other thread of the process spends CPU; a
// session of four shares the products out over its pool's threads, with the bits of one thread;
// sessions computing at once get the answers of one alone.
// Every finished product is seen through the library's product observer, hashed; every member of a
// team through its team observer.
// The gigaam models put the released heads (1,025 classes, predictor and joint of 320) on the test
// encoder, so the products are of the sizes worth sharing.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/model.h"
#include "blocks/host_matrix.h"
#include "idle_cpus.h"
#include "process_usage.h"
#include "result_bits.h"
#include "role_run.h"
#include "runtime/threads.h"
#include "scratch_dir.h"
#include "tensor_bits.h"
#include "tiny_model.h"
#include "transcribe.h"

namespace {

namespace tk = transcribe::testkit;
using tk::cpu_seconds;
using tk::first_difference;
using tk::fnv1a;
using tk::IdleCpus;
using tk::threads_now;

int tid() { return int(syscall(SYS_gettid)); }

// One finished product: its name, shape and a hash of its bits, and the threads that computed it.
struct Product {
    std::string what;
    int64_t rows, cols;
    uint64_t hash;
    int threads;
};

// What the products and teams of one run, or of runs at once, did.
struct Recording {
    std::mutex mutex;
    std::vector<Product> products; // in the order they finished
    std::set<int> members;         // threads that were members of a team of several
    int largest_team = 1;
    int on_caller_only = 0;        // products noted on a thread other than a run's caller
    std::set<int> callers;
};

std::atomic<Recording*> g_recording{nullptr};

void on_product(const char* what, const float* y, int64_t rows, int64_t cols, size_t ld, int threads, void*) {
    Recording* r = g_recording.load();
    if (r == nullptr) return;
    uint64_t h = tk::k_fnv1a_start;
    const size_t stride = ld == 0 ? size_t(cols) : ld;
    for (int64_t i = 0; i < rows; ++i) h = fnv1a(h, y + size_t(i) * stride, size_t(cols) * sizeof(float));
    std::lock_guard<std::mutex> lock(r->mutex);
    r->products.push_back({what, rows, cols, h, threads});
    r->on_caller_only += r->callers.count(tid()) == 0;
}

void on_member(int, int members, void*) {
    Recording* r = g_recording.load();
    if (r == nullptr || members < 2) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    r->members.insert(tid());
    r->largest_team = std::max(r->largest_team, members);
}

// Observes for its scope.
struct Observing {
    explicit Observing(Recording& r) {
        transcribe::blocks::seam::observe_host_products(on_product, nullptr);
        transcribe::seam::observe_teams(on_member, nullptr);
        g_recording = &r;
    }
    ~Observing() {
        g_recording = nullptr;
        transcribe::seam::observe_teams(nullptr, nullptr);
        transcribe::blocks::seam::observe_host_products(nullptr, nullptr);
    }
};

struct Models {
    std::string gigaam_rnnt, gigaam_ctc, parakeet_ctc;
};

// Written once per process by the families' tools.
const Models& models() {
    static const Models m = [] {
        const std::string dir = tk::scratch_dir();
        Models out;
        out.gigaam_rnnt = tk::write_tiny_model(GIGAAM_TOOL, dir, "heads_gigaam_rnnt", {"--dims", "v3_head"});
        out.gigaam_ctc = tk::write_tiny_model(GIGAAM_TOOL, dir, "heads_gigaam_ctc", {"--dims", "v3_head", "--head", "ctc"});
        out.parakeet_ctc = tk::write_tiny_model(PARAKEET_TOOL, dir, "heads_parakeet", {"--head", "ctc"});
        return out;
    }();
    return m;
}

struct Case {
    const char* name;
    std::string Models::*path;
    bool shared; // large enough to share out over four threads
};
constexpr Case k_cases[] = {
    {"gigaam rnnt", &Models::gigaam_rnnt, true},
    {"gigaam ctc", &Models::gigaam_ctc, true},
    {"parakeet ctc", &Models::parakeet_ctc, false},
};

// Twelve seconds: 300 gigaam frames and 150 parakeet frames.
const std::vector<float>& audio() {
    static const std::vector<float> a = tk::signal_of(12.0);
    return a;
}

// What one run answered: its text, and every token's id, confidence bits and times, its words and
// segments.
std::string answer_of(transcribe_session* session) {
    return std::string(transcribe_full_text(session)) + '\n' + tk::result_bits(*session);
}

struct Outcome {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string answer;
    std::vector<Product> products;
    std::set<int> members;
    int largest_team = 1;
    int on_caller_only = 0;
    double process_cpu = 0, caller_cpu = 0;
    int process_threads = 0; // after the run, with the session still open
    std::set<int> threads_after;
};

// One run on a fresh session of `n_threads`, observed.
Outcome run(const std::string& path, int n_threads) {
    Outcome o;
    tk::TinySession s;
    o.status = s.load(path, n_threads);
    if (o.status != TRANSCRIBE_STATUS_OK) return o;
    Recording r;
    r.callers.insert(tid());
    const std::vector<float>& a = audio();
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), caller0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    {
        const Observing observing(r);
        o.status = transcribe_run(s.session, a.data(), int(a.size()), nullptr);
    }
    o.caller_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller0;
    o.process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    o.process_threads = threads_now();
    o.threads_after = tk::thread_ids();
    o.answer = answer_of(s.session);
    o.products = std::move(r.products);
    o.members = std::move(r.members);
    o.largest_team = r.largest_team;
    o.on_caller_only = r.on_caller_only;
    return o;
}

std::vector<uint64_t> hashes(const std::vector<Product>& products) {
    std::vector<uint64_t> out;
    for (const Product& p : products) out.push_back(p.hash);
    return out;
}

TEST(HostProducts, AProcessThatLoadsTheModelsHoldsOneThreadAndRests) {
    const Models& m = models();
    ASSERT_FALSE(m.gigaam_rnnt.empty() || m.gigaam_ctc.empty() || m.parakeet_ctc.empty())
        << "the tools did not write the models";
    const std::string command = std::string("'") + HEADS_REST_RUN + "' '" + m.gigaam_rnnt + "' '" + m.gigaam_ctc +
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
// beside it.
TEST(HostProducts, OneThreadComputesEveryProductOnItsCaller) {
    const Models& m = models();
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = m.*c.path;
        ASSERT_FALSE(path.empty()) << "the tool did not write the model";
        const Outcome one = run(path, 1);
        ASSERT_EQ(one.status, TRANSCRIBE_STATUS_OK);
        EXPECT_FALSE(one.products.empty()) << "no product was seen";
        for (const Product& p : one.products) EXPECT_EQ(p.threads, 1) << p.what;
        EXPECT_EQ(one.largest_team, 1) << "a team of several threads";
        EXPECT_EQ(one.on_caller_only, 0) << "products finished on another thread";
        EXPECT_EQ(one.process_threads, 1) << "threads of the process beside a one-thread session";
        EXPECT_LT(one.process_cpu - one.caller_cpu, 0.01)
            << "CPU seconds of other threads during the run; the caller's: " << one.caller_cpu;
    }
}

// A session of four shares the heads' products out over its pool's threads (those that stay with
// the session, none started for the products) and gets every product's bits, and the answer, of a
// session of one.
TEST(HostProducts, FourThreadsShareTheProductsWithTheBitsOfOne) {
    const IdleCpus idle;
    if (transcribe::allowed_cpus() < 2) GTEST_SKIP() << "one CPU: nothing to share out";
    const Models& m = models();
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = m.*c.path;
        ASSERT_FALSE(path.empty()) << "the tool did not write the model";
        const Outcome four = run(path, 4);
        const Outcome one = run(path, 1);
        ASSERT_EQ(four.status, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(one.status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(hashes(four.products), hashes(one.products)) << "the products' bits differ between four threads and one";
        EXPECT_EQ(first_difference(four.answer, one.answer), "") << "tokens, confidences or times";
        if (!c.shared) continue;
        const int most = std::max_element(four.products.begin(), four.products.end(), [](const Product& a, const Product& b) {
                             return a.threads < b.threads;
                         })->threads;
        EXPECT_GT(most, 1) << "no product was shared out";
        if (std::string(c.name) == "gigaam rnnt") {
            EXPECT_GT(four.largest_team, 1) << "the decoder ran without a team";
            EXPECT_EQ(four.members.size(), size_t(four.largest_team)) << "members on other threads than the team's";
        }
        for (int t : four.members) EXPECT_EQ(four.threads_after.count(t), 1u) << "member thread " << t << " is gone";
        EXPECT_LE(four.process_threads, 4) << "threads beside a four-thread session";
    }
}

// Sessions of one model computing at once, each on its own thread, get the answers and products a
// session gets alone.
TEST(HostProducts, SessionsAtOnceGetTheProductsOfOneAlone) {
    constexpr int k_sessions = 4;
    const Models& m = models();
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = m.*c.path;
        ASSERT_FALSE(path.empty()) << "the tool did not write the model";
        const Outcome alone = run(path, 2);
        ASSERT_EQ(alone.status, TRANSCRIBE_STATUS_OK);
        std::vector<tk::TinySession> sessions(k_sessions);
        for (tk::TinySession& s : sessions) ASSERT_EQ(s.load(path, 2), TRANSCRIBE_STATUS_OK);
        Recording r;
        std::vector<transcribe_status> statuses(k_sessions, TRANSCRIBE_STATUS_OK);
        std::latch registered(k_sessions), start(1);
        std::vector<std::thread> threads;
        for (int i = 0; i < k_sessions; ++i)
            threads.emplace_back([&, i] {
                {
                    std::lock_guard<std::mutex> lock(r.mutex);
                    r.callers.insert(tid());
                }
                registered.count_down();
                start.wait();
                const std::vector<float>& a = audio();
                statuses[size_t(i)] = transcribe_run(sessions[size_t(i)].session, a.data(), int(a.size()), nullptr);
            });
        registered.wait();
        {
            const Observing observing(r);
            start.count_down();
            for (std::thread& t : threads) t.join();
        }
        std::vector<uint64_t> expected;
        for (int i = 0; i < k_sessions; ++i) {
            EXPECT_EQ(statuses[size_t(i)], TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(first_difference(answer_of(sessions[size_t(i)].session), alone.answer), "") << "session " << i;
            const std::vector<uint64_t> one = hashes(alone.products);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        std::vector<uint64_t> got = hashes(r.products);
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(r.on_caller_only, 0);
        EXPECT_TRUE(got == expected) << "products computed beside others differ from those computed alone";
    }
}

} // namespace
