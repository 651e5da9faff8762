// Batched runs give what each utterance gives alone: the same text, status and segment, with
// a status-only result for an empty or too long utterance. Two or more utterances with flash
// attention decode together over the batched cache; without flash, or for one utterance, they
// run one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "canary_qwen_fixture.h"
#include "log_capture.h"
#include "random_weights.h"
#include "scoped_env.h"

namespace {

using namespace canary_qwen_test;
using transcribe::canary_qwen::CanaryQwenSession;
using Result = transcribe_session::ResultSet;

// Seeded noise in [-0.3, 0.3].
std::vector<float> noise(int n, uint64_t seed) { return transcribe::testkit::random_uniform(size_t(n), seed, -0.3f, 0.3f); }

// The keys of the first n positions of one layer in one slot of a cache (layer, slot, position).
std::vector<float> key_rows(const transcribe::causal_lm::KvCache& cache, int row_width, int layer, int slot, int n) {
    // The K tensor is laid out by layer, then slot, then position, each position a row of
    // row_width floats. For example, layer 1, slot 2 with n_batch 3 and n_ctx 1024 starts at row
    // (1*3+2)*1024 = 5120.
    const size_t row = size_t(row_width) * sizeof(float);
    const size_t first = (size_t(layer) * size_t(cache.n_batch) + size_t(slot)) * size_t(cache.n_ctx);
    std::vector<float> out(size_t(n) * size_t(row_width));
    ggml_backend_tensor_get(cache.k, out.data(), first * row, size_t(n) * row);
    return out;
}

// Largest difference relative to the largest magnitude.
double relative_gap(const std::vector<float>& a, const std::vector<float>& b) {
    // scale starts just above zero so an all-zero reference does not divide by zero.
    double gap = 0, scale = 1e-12;
    for (size_t i = 0; i < a.size(); ++i) {
        gap = std::max(gap, double(std::fabs(a[i] - b[i])));
        scale = std::max(scale, double(std::fabs(b[i])));
    }
    return gap / scale;
}

TEST(CanaryQwenBatch, BatchedEqualsSerial) {
    const std::string ok_gu = plan({'o', 'k', ' ', 'g', 'u'}, false);
    const std::string loop = plan({'a', 'b', 'c'}, true);
    constexpr int too_long = 192000; // 12 s: 151 placeholders, 151 + 44 + 256 > 400
    struct Case {
        const char* name;
        std::string plan_json;
        int n_ctx;
        std::vector<int> lengths; // 0: no buffer
        const char* env;          // set while the session is made
        bool together;            // decoded over the batched cache
        std::vector<transcribe_status> want;
    } cases[] = {
        {"random", "", 0, {9000, 0, 16000, 12345}, nullptr, true, {}},
        {"end_and_too_long", ok_gu, 400, {9000, too_long, 16000}, nullptr, true,
         {TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_AUDIO_TOO_LONG, TRANSCRIBE_STATUS_OK}},
        {"all_too_long", ok_gu, 400, {too_long, too_long}, nullptr, false,
         {TRANSCRIBE_STATUS_AUDIO_TOO_LONG, TRANSCRIBE_STATUS_AUDIO_TOO_LONG}},
        {"repetition", loop, 0, {8000, 16000}, nullptr, true,
         {TRANSCRIBE_STATUS_OUTPUT_REPETITION, TRANSCRIBE_STATUS_OUTPUT_REPETITION}},
        {"no_flash", "", 0, {9000, 16000}, "TRANSCRIBE_NO_FLASH", false, {}},
        {"one", ok_gu, 0, {16000}, nullptr, false, {TRANSCRIBE_STATUS_OK}},
    };
    // Cases sharing a plan reuse one model file. The key is the plan JSON, with "" for a model
    // without a plan.
    std::map<std::string, std::string> models; // one file per plan
    for (const Case& c : cases) {
        std::string& path = models[c.plan_json];
        if (path.empty()) {
            ModelRecipe recipe;
            recipe.plan_json = c.plan_json;
            path = make_model(std::string("batch_") + c.name, recipe);
        }
        Loaded l;
        {
            // With no env name, TRANSCRIBE_NO_FLASH is cleared while the session loads; otherwise
            // that variable is set to 1. The block scope restores it before the runs.
            transcribe::testkit::ScopedEnv env(c.env ? c.env : "TRANSCRIBE_NO_FLASH", c.env ? "1" : nullptr);
            ASSERT_EQ(load(path, l, TRANSCRIBE_KV_F32, c.n_ctx), TRANSCRIBE_STATUS_OK) << c.name;
        }
        std::vector<std::vector<float>> audio;
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        // The seed is the index plus one. A length of 0 gives an empty vector, which is passed as
        // a null buffer below.
        for (int n : c.lengths) audio.push_back(noise(n, uint64_t(audio.size()) + 1));
        for (const auto& a : audio) {
            ptrs.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(int(a.size()));
        }
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        // Cleared so result_sets holds only this batch's results, one per utterance.
        l.session->result_sets.clear();
        transcribe::testkit::LogCapture log;
        // run_batch returns OK even when utterances fail. Their own statuses are in result_sets.
        ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs.data(), counts.data(), int(audio.size()), &p),
                  TRANSCRIBE_STATUS_OK)
            << c.name << "\n" << log.all();
        const std::vector<Result> got = l.session->result_sets;
        const auto& s = *static_cast<const CanaryQwenSession*>(l.session);
        // A batched cache exists only when utterances decode together.
        EXPECT_EQ(s.kv_batched.k != nullptr, c.together) << c.name;
        if (c.together) {
            EXPECT_EQ(s.kv_batched.n_batch, int(audio.size())) << c.name;
        }
        ASSERT_EQ(got.size(), audio.size()) << c.name;
        for (size_t i = 0; i < audio.size(); ++i) {
            if (i < c.want.size()) {
                EXPECT_EQ(got[i].status, c.want[i]) << c.name << " " << i;
            }
            // An empty utterance gets INVALID_ARGUMENT and no result, and is not run alone.
            if (audio[i].empty()) {
                EXPECT_EQ(got[i].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT) << c.name;
                EXPECT_FALSE(got[i].has_result);
                continue;
            }
            // The utterance is run alone on the same session, and capture_result then gives the
            // serial result to compare.
            const transcribe_status st = transcribe_run(l.session, audio[i].data(), int(audio[i].size()), &p);
            const Result want = l.session->capture_result(st);
            if (c.together && want.has_result) {
                // The prompt's keys, audio rows included, match what the utterance wrote alone.
                const auto& m = *static_cast<const transcribe::canary_qwen::CanaryQwenModel*>(l.model);
                const int width = m.hparams.dec_n_kv_heads * m.hparams.dec_head_dim;
                // Prompt positions are the audio rows (audio_emb floats divided by the hidden
                // size) plus 44 prompt tokens. This mirrors the 151 + 44 in the too-long message.
                const int n_prompt = int(s.audio_emb.size()) / m.hparams.dec_hidden + 44;
                for (int layer = 0; layer < m.hparams.dec_n_layers; ++layer)
                    EXPECT_LT(relative_gap(key_rows(s.kv_batched, width, layer, int(i), n_prompt),
                                           key_rows(s.kv, width, layer, 0, n_prompt)),
                              1e-5)
                        << c.name << " " << i << " layer " << layer;
            }
            EXPECT_EQ(got[i].status, want.status) << c.name << " " << i;
            EXPECT_EQ(got[i].text, want.text) << c.name << " " << i;
            EXPECT_EQ(got[i].has_result, want.has_result) << c.name << " " << i;
            ASSERT_EQ(got[i].segments.size(), want.segments.size()) << c.name << " " << i;
            if (!want.segments.empty()) {
                EXPECT_EQ(got[i].segments[0].t1_ms, want.segments[0].t1_ms);
            }
            if (c.plan_json == ok_gu && want.status == TRANSCRIBE_STATUS_OK) {
                EXPECT_EQ(got[i].text, "ok gu");
            }
        }
        // Only end_and_too_long uses ok_gu with 400 positions. Its utterance 1 needs 151 + 44 +
        // 256 = 451.
        if (c.plan_json == ok_gu && c.n_ctx == 400) {
            EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 1 input too long \xE2\x80\x94 151 audio + 44 "
                                     "prompt tokens leave no room for output within the 400-token context (need 451)"))
                << log.all();
        }
    }
}

// Runs two utterances twice with the same shape, then three. The utterance count sets the cache's
// batch size.
TEST(CanaryQwenBatch, CacheIsKeptForTheSameShapeAndRemadeForAnother) {
    Loaded l;
    ASSERT_EQ(load(make_model("batch_cache", {}), l), TRANSCRIBE_STATUS_OK);
    const std::vector<float> a = noise(8000, 1), b = noise(12000, 2);
    const float* ptrs[] = {a.data(), b.data(), a.data()};
    const int counts[] = {int(a.size()), int(b.size()), int(a.size())};
    auto& s = *static_cast<CanaryQwenSession*>(l.session);
    // Only the first two entries of the three-element arrays are read here.
    ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    const ggml_tensor* first = s.kv_batched.k;
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    // With the same batch size the cache tensor is reused, not remade.
    EXPECT_EQ(s.kv_batched.k, first);
    ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 3, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.kv_batched.n_batch, 3);
    EXPECT_EQ(s.kv_batched.n_ctx, 1024);
    // result_sets is not cleared between calls, so it holds 2 + 2 + 3 = 7 results.
    EXPECT_EQ(s.result_sets.size(), 7u);
}

} // namespace
