// A stream costs no CPU while it waits for audio, nor after its end: every call into the session
// puts its workers to rest as it returns, a feed as much as a run. Measured as the process's CPU
// time over a pause in the stream and after its end, and seen in the pool's rests (this binary is
// linked with --wrap=ggml_threadpool_pause, through which a session's pool rests): every feed once
// the pool has computed, and the finalize.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "ggml-cpu.h"
#include "idle_cpus.h"
#include "process_usage.h"
#include "role_run.h"
#include "runtime/cpu_load.h"
#include "runtime/cpus/allowed_cpus.h"
#include "runtime/threads.h"
#include "transcribe.h"

namespace {

// The CPU the process spends while the caller sleeps `ms`, after the workers had a moment to
// finish polling.
double cpu_while_idle(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = transcribe::testkit::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return transcribe::testkit::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - before;
}

std::atomic<int> g_most_threads{0};
std::atomic<int> g_rests{0};

void note_threads(ggml_cgraph*, bool, int n_threads, void*) {
    int seen = g_most_threads.load();
    while (n_threads > seen && !g_most_threads.compare_exchange_weak(seen, n_threads)) {
    }
}

} // namespace

extern "C" void __real_ggml_threadpool_pause(ggml_threadpool* pool);
extern "C" void __wrap_ggml_threadpool_pause(ggml_threadpool* pool) {
    ++g_rests;
    __real_ggml_threadpool_pause(pool);
}

namespace {

using transcribe::testkit::IdleCpus;

TEST(StreamRest, WorkersSleepBetweenFeedsAndAfterTheEnd) {
    const IdleCpus idle;
    transcribe_model* model =
        transcribe::testkit::load_on_cpu(std::string(ENTRY_THREADS_SEED_DIR) + "/voxtral_realtime.gguf");
    ASSERT_NE(model, nullptr);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 4;
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
    const transcribe::Arch& arch = *model->arch;

    transcribe::seam::observe_graphs(&note_threads, nullptr);
    ASSERT_EQ(arch.stream_begin(session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = transcribe::testkit::signal_of(2.0);
    int feeds_left_ready = 0;
    for (size_t at = 0; at < audio.size(); at += 1600) {
        const int n = int(std::min<size_t>(1600, audio.size() - at));
        const int rests = g_rests;
        ASSERT_EQ(arch.stream_feed(session, audio.data() + at, n, nullptr), TRANSCRIBE_STATUS_OK);
        if (g_most_threads.load() > 1 && g_rests.load() == rests) ++feeds_left_ready;
    }
    transcribe::seam::observe_graphs(nullptr, nullptr);
    // Without a second CPU there are no workers to keep, and nothing to see.
    const bool workers = transcribe::allowed_cpus() >= 2;
    if (workers) {
        EXPECT_GT(g_most_threads.load(), 1) << "the stream never used its workers";
        EXPECT_EQ(feeds_left_ready, 0) << "feeds that left the stream's workers awake";
    }

    // Between feeds: the workers are there, asleep.
    EXPECT_LT(cpu_while_idle(400), 0.04);
    const int rests_before_end = g_rests;
    ASSERT_EQ(arch.stream_finalize(session, nullptr), TRANSCRIBE_STATUS_OK);
    if (workers) EXPECT_GT(g_rests.load(), rests_before_end) << "the workers were left awake after the stream's end";
    EXPECT_LT(cpu_while_idle(400), 0.04);

    transcribe_session_free(session);
    transcribe_model_free(model);
}

} // namespace
