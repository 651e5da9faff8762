// The paths that run only on GPU kinds, on the CPU standing in for a Vulkan device (the binary
// runs with TRANSCRIBE_TEST_CPU_AS_GPU=vulkan): the single run's reusable step graph against
// the per-step graphs of the CPU path, and the joint batched run against one run per utterance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary/canary_model.h"
#include "canary_fixture.h"
#include "log_capture.h"
#include "random_weights.h"

namespace {

using namespace canary_test;
using transcribe::canary::CanaryModel;
using transcribe::canary::CanarySession;
using Result = transcribe_session::ResultSet;

// Owns one model and its session. The destructor frees the session before the model it was created
// from, and copying is deleted so neither is freed twice. m() and s() cast to the canary types, so
// they assume the loaded file is a canary model.
struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded() {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    const CanaryModel& m() const { return *static_cast<const CanaryModel*>(model); }
    const CanarySession& s() const { return *static_cast<const CanarySession*>(session); }
};

// The session gets one thread and an F32 KV cache. An ASSERT failure only returns from this
// function, so the test goes on with whatever was loaded.
void load(const std::string& path, int backend, Loaded& out) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = backend;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &out.model), TRANSCRIBE_STATUS_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = TRANSCRIBE_KV_F32;
    ASSERT_EQ(transcribe_session_init(out.model, &sp, &out.session), TRANSCRIBE_STATUS_OK);
}

// The same seed gives the same samples, so two sessions decode identical audio.
std::vector<float> noise(int n, uint64_t seed) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -0.3f, 0.3f);
}

// The plan ends with end-of-text, so the decoder writes ring once after the prompt and stops.
std::string planted(const std::string& stem, const std::vector<int32_t>& ring) {
    return make_model(stem, {"--plant", plan_file(stem, ring, false)});
}

// One run per utterance on `one`, captured like a batch result.
Result single(Loaded& one, const std::vector<float>& audio, const transcribe_run_params* p) {
    // capture_result turns the status and the session's last output into the same ResultSet shape
    // that run_batch leaves in result_sets.
    const transcribe_status st = transcribe_run(one.session, audio.data(), int(audio.size()), p);
    return one.session->capture_result(st);
}

std::vector<Result> batch(Loaded& l, const std::vector<std::vector<float>>& audio, const transcribe_run_params* p,
                          transcribe_status want = TRANSCRIBE_STATUS_OK) {
    // An empty utterance is passed as a null pointer with a count of 0. The joint-batch test
    // expects INVALID_ARGUMENT for it.
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& a : audio) {
        ptrs.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(int(a.size()));
    }
    // Cleared first so the returned vector holds only this batch's entries. EXPECT rather than
    // ASSERT lets callers still inspect the results when the status differs from want.
    l.session->result_sets.clear();
    EXPECT_EQ(l.model->arch->run_batch(l.session, ptrs.data(), counts.data(), int(audio.size()), p), want);
    return l.session->result_sets;
}

TEST(CanaryGpuPath, TheStepGraphDecodesAsThePerStepGraphs) {
    // Two configurations: seed 31 with defaults, and seed 32 in the "canary" format with f16
    // matrices. args[1] is the seed, so the two model stems differ.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--seed", "31"}, {"--seed", "32", "--format", "canary", "--matrix", "f16"}}) {
        const std::string path = make_model("steps_" + args[1], args);
        Loaded gpu, cpu;
        load(path, TRANSCRIBE_BACKEND_AUTO, gpu);
        load(path, TRANSCRIBE_BACKEND_CPU, cpu);
        // These checks confirm the two loads took different backend kinds; otherwise the
        // comparison would test one path against itself.
        ASSERT_EQ(gpu.m().plan.kind, transcribe::BackendKind::vulkan);
        ASSERT_EQ(cpu.m().plan.kind, transcribe::BackendKind::cpu);
        const std::vector<float> audio = noise(14000, 9);
        const Result a = single(gpu, audio, nullptr), b = single(cpu, audio, nullptr);
        EXPECT_EQ(a.status, b.status);
        // Token ids are compared as well as text, so a difference that detokenizing would hide
        // still fails.
        EXPECT_EQ(gpu.s().last_tokens, cpu.s().last_tokens);
        EXPECT_EQ(a.text, b.text);
    }
}

TEST(CanaryGpuPath, JointBatchEqualsOneRunPerUtterance) {
    const std::string random = make_model("joint_random", {"--seed", "33"});
    // The planted ring decodes to "hello world" for any audio, as checked below.
    const std::string chain = planted("joint_chain", {25, 17, 26});
    // Utterance 1 is empty: it must get its own error status while the others still decode.
    const std::vector<std::vector<float>> audio = {noise(16000, 1), {}, noise(24000, 2), noise(9000, 3)};
    for (const std::string& path : {random, chain}) {
        SCOPED_TRACE(path);
        // joint runs the batched GPU path and serial runs run_batch on the CPU kind. one is a
        // separate session that supplies the single-run reference for each utterance.
        Loaded joint, serial, one;
        load(path, TRANSCRIBE_BACKEND_AUTO, joint);
        load(path, TRANSCRIBE_BACKEND_CPU, serial);
        load(path, TRANSCRIBE_BACKEND_CPU, one);
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.prefix = "hello"; // joint decoding carries no prefix; the single runs get none either
        transcribe_run_params plain;
        transcribe_run_params_init(&plain);
        const std::vector<Result> got = batch(joint, audio, &p);
        const std::vector<Result> serial_got = batch(serial, audio, &plain);
        ASSERT_EQ(got.size(), audio.size());
        ASSERT_EQ(serial_got.size(), audio.size());
        EXPECT_EQ(got[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(got[1].has_result);
        EXPECT_EQ(serial_got[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        // Only the non-empty utterances are compared; each needs exactly one segment carrying the
        // full text.
        for (size_t i : {0u, 2u, 3u}) {
            const Result want = single(one, audio[i], &plain);
            for (const Result* r : {&got[i], &serial_got[i]}) {
                EXPECT_EQ(r->status, want.status) << i;
                EXPECT_EQ(r->text, want.text) << i;
                EXPECT_EQ(r->raw_text, want.raw_text) << i;
                ASSERT_EQ(r->segments.size(), 1u);
                EXPECT_EQ(r->segments[0].text, want.text);
            }
            if (path == chain) {
                EXPECT_EQ(got[i].text, "hello world");
            }
        }
    }
}

TEST(CanaryGpuPath, JointBatchStatusOnlyResults) {
    Loaded l;
    // The planted ring holds only end-of-text, so decoding ends at the first token.
    load(planted("joint_eot", {k_eot}), TRANSCRIBE_BACKEND_AUTO, l);
    // An utterance whose first token ends it still has a (empty) result in a joint batch.
    std::vector<Result> got = batch(l, {noise(8000, 4), noise(12000, 5)}, nullptr);
    ASSERT_EQ(got.size(), 2u);
    for (const Result& r : got) {
        EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OK);
        EXPECT_TRUE(r.has_result);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.segments.size(), 1u);
    }
    // One utterance is never joint: the single run writes nothing for it.
    got = batch(l, {noise(8000, 4)}, nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].has_result);

    Loaded short_range;
    // Capping pos_emb_max_len at 10 makes 16000 samples too long (the log reports 13 encoder
    // frames), while 4000 samples still fit.
    load(make_model("joint_range", {"--set", "stt.canary.encoder.pos_emb_max_len=10"}), TRANSCRIBE_BACKEND_AUTO,
         short_range);
    // The capture is opened before the batch so it catches the run's log line.
    transcribe::testkit::LogCapture log;
    got = batch(short_range, {noise(16000, 6), noise(4000, 7)}, nullptr);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_FALSE(got[0].has_result);
    EXPECT_TRUE(got[1].has_result);
    // The escaped bytes in the expected text must match the logged UTF-8 byte for byte.
    EXPECT_TRUE(log.contains("canary run_batch: utterance 0 too long \xE2\x80\x94 13 encoder frames exceed the 10"))
        << log.all();
    // All too long: the batch succeeds with a status for each.
    got = batch(short_range, {noise(16000, 6), noise(20000, 8)}, nullptr);
    ASSERT_EQ(got.size(), 2u);
    for (const Result& r : got) EXPECT_EQ(r.status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    // A language without a token refuses the whole joint batch.
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "es";
    // run_batch returns UNSUPPORTED_LANGUAGE, and because batch() cleared result_sets, no entry is
    // left.
    got = batch(short_range, {noise(4000, 6), noise(4000, 8)}, &p, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(got.empty());
}

} // namespace
