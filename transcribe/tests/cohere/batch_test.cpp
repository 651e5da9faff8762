// Batched runs give what each utterance gives alone, on the CPU (one utterance after another)
// and on a GPU kind (the joint decode, with the CPU standing in for the GPU); empty and too-long
// utterances get status-only results.
#include <gtest/gtest.h>

#include "arch/cohere/cohere_model.h"
#include "cohere_fixture.h"
#include "log_capture.h"
#include "scoped_env.h"

namespace {

using namespace cohere_test;
using transcribe::testkit::TinySession;
using Result = transcribe_session::ResultSet;

struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    explicit Batch(std::vector<std::vector<float>> a) : audio(std::move(a)) {
        for (const auto& x : audio) {
            ptrs.push_back(x.empty() ? nullptr : x.data());
            counts.push_back(int(x.size()));
        }
    }
};

transcribe_status run_batch(TinySession& t, const Batch& b) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    t.session->result_sets.clear();
    t.session->truncated = false;
    return t.model->arch->run_batch(t.session, b.ptrs.data(), b.counts.data(), int(b.ptrs.size()), &p);
}

void expect_batched_equals_serial(const std::string& path, const char* stand_in, bool expect_joint) {
    GpuStandIn env(stand_in);
    TinySession t;
    // 48 positions: a random decoder rarely finds its end token, so each decode runs to it.
    ASSERT_EQ(t.load(path, 1, 48, TRANSCRIBE_KV_F32), TRANSCRIBE_STATUS_OK);
    const Batch b({noise(9000, 1), {}, noise(16000, 2), noise(12345, 3)});
    transcribe::testkit::LogCapture log;
    ASSERT_EQ(run_batch(t, b), TRANSCRIBE_STATUS_OK);
    const std::vector<Result> got = t.session->result_sets;
    // The joint decode builds one batched cache for all four streams.
    EXPECT_EQ(static_cast<transcribe::cohere::CohereSession&>(*t.session).cache.n_batch, expect_joint ? 4 : 1);
    ASSERT_EQ(got.size(), b.audio.size());
    EXPECT_EQ(got[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(got[1].has_result);
    for (size_t i : {0u, 2u, 3u}) {
        const transcribe_status st = run_direct(t, b.audio[i]);
        const Result want = t.session->capture_result(st);
        EXPECT_EQ(got[i].status, want.status) << i;
        EXPECT_EQ(got[i].text, want.text) << i;
        EXPECT_EQ(got[i].raw_text, want.raw_text) << i;
        EXPECT_TRUE(got[i].has_result) << i;
        EXPECT_EQ(got[i].segments.size(), 1u) << i;
    }
}

TEST(CohereBatch, BatchedEqualsSerialOnBothPaths) {
    for (const std::string& path : {tiny(Tiny::random), tiny(Tiny::sentence)}) {
        expect_batched_equals_serial(path, nullptr, false);
        expect_batched_equals_serial(path, "vulkan", true);
    }
}

TEST(CohereBatch, JointDecodeMarksTooLongAndEmptyUtterances) {
    GpuStandIn env("vulkan");
    TinySession t;
    ASSERT_EQ(t.load(tiny(Tiny::short_enc)), TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    const Batch mixed({noise(16000, 1), noise(32000, 2), {}});
    ASSERT_EQ(run_batch(t, mixed), TRANSCRIBE_STATUS_OK);
    const std::vector<Result>& got = t.session->result_sets;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(got[0].text, "hello world!");
    EXPECT_EQ(got[1].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_FALSE(got[1].has_result);
    EXPECT_TRUE(log.contains("cohere run_batch: utterance 1 too long"));
    EXPECT_EQ(got[2].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    const Batch too_long({noise(32000, 3), noise(40000, 4)});
    ASSERT_EQ(run_batch(t, too_long), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(t.session->result_sets.size(), 2u);
    for (const Result& r : t.session->result_sets) EXPECT_EQ(r.status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
}

TEST(CohereBatch, JointDecodeStopsEachUtteranceOnItsOwn) {
    // The first token of every stream ends it at once or not at all: a planted decoder writes
    // the same tokens for all, so a repetition stop marks each truncated with status 19.
    GpuStandIn env("vulkan");
    TinySession t;
    ASSERT_EQ(t.load(tiny(Tiny::repeats)), TRANSCRIBE_STATUS_OK);
    const Batch b({noise(8000, 1), noise(12000, 2)});
    ASSERT_EQ(run_batch(t, b), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(t.session->result_sets.size(), 2u);
    for (const Result& r : t.session->result_sets) {
        EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_REPETITION);
        EXPECT_EQ(r.text, "the");
    }
    EXPECT_TRUE(t.session->truncated);
}

} // namespace
