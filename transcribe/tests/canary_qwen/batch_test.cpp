// Batched runs give what each utterance gives alone, with a status-only result for an empty
// utterance.
#include <gtest/gtest.h>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "canary_qwen_fixture.h"
#include "random_weights.h"

namespace {

using namespace canary_qwen_test;
using Result = transcribe_session::ResultSet;

std::vector<float> noise(int n, uint64_t seed) { return transcribe::testkit::random_uniform(size_t(n), seed, -0.3f, 0.3f); }

TEST(CanaryQwenBatch, BatchedEqualsSerial) {
    ModelSpec spec;
    spec.plan_json = plan({'o', 'k', ' ', 'g', 'u'}, false);
    for (const std::string& plan_json : {std::string(), spec.plan_json}) {
        ModelSpec s;
        s.plan_json = plan_json;
        Loaded l;
        ASSERT_EQ(load(make_model(plan_json.empty() ? "batch_random" : "batch_plant", s), l, TRANSCRIBE_KV_F32),
                  TRANSCRIBE_STATUS_OK);
        const std::vector<std::vector<float>> audio = {noise(9000, 1), {}, noise(16000, 2), noise(12345, 3)};
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (const auto& a : audio) {
            ptrs.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(int(a.size()));
        }
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        l.session->result_sets.clear();
        ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs.data(), counts.data(), int(audio.size()), &p),
                  TRANSCRIBE_STATUS_OK);
        const std::vector<Result> got = l.session->result_sets;
        ASSERT_EQ(got.size(), audio.size());
        EXPECT_EQ(got[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        for (size_t i : {0u, 2u, 3u}) {
            const transcribe_status st = transcribe_run(l.session, audio[i].data(), int(audio[i].size()), &p);
            const Result want = l.session->capture_result(st);
            EXPECT_EQ(got[i].status, want.status) << i;
            EXPECT_EQ(got[i].text, want.text) << i;
            ASSERT_EQ(got[i].segments.size(), 1u);
            EXPECT_EQ(got[i].segments[0].t1_ms, want.segments[0].t1_ms);
            if (!plan_json.empty()) {
                EXPECT_EQ(got[i].text, "ok gu");
            }
        }
    }
}

} // namespace
