// Batched runs through the dispatch table: one padded encoder graph gives what one run per
// utterance gives; an invalid utterance sends the batch down the serial path.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/parakeet/parakeet_model.h"
#include "parakeet_fixture.h"
#include "runtime/cpu_load.h"
#include "scoped_env.h"

namespace {

using namespace parakeet_test;
using transcribe::parakeet::ParakeetSession;

using ResultSet = transcribe_session::ResultSet;

// The baseline: one default run per utterance, its result captured from the session. EXPECT, not
// ASSERT, because gtest's ASSERT needs a void function.
ResultSet serial(Loaded& m, const std::vector<float>& audio) {
    EXPECT_EQ(transcribe_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    return m.session->capture_result(TRANSCRIBE_STATUS_OK);
}

// Text, token ids and token start times must match exactly, confidences only within 1e-3. Words
// and segments are compared by count alone.
void expect_same(const ResultSet& got, const ResultSet& want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
    ASSERT_EQ(got.tokens.size(), want.tokens.size());
    for (size_t i = 0; i < got.tokens.size(); ++i) {
        EXPECT_EQ(got.tokens[i].id, want.tokens[i].id) << i;
        EXPECT_EQ(got.tokens[i].t0_ms, want.tokens[i].t0_ms) << i;
        EXPECT_NEAR(got.tokens[i].confidence, want.tokens[i].confidence, 1e-3) << i;
    }
    EXPECT_EQ(got.words.size(), want.words.size());
    EXPECT_EQ(got.segments.size(), want.segments.size());
}

// Three generated models, the default, a chunked_limited RNN-T and a CTC, each run on 1 and 4
// threads.
TEST(ParakeetBatch, BatchedEqualsSerial) {
    // Sets TRANSCRIBE_NO_FLASH to 1 for as long as no_flash lives.
    transcribe::testkit::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    const std::vector<std::string> paths = make_models(
        "batch", {{"--seed", "41"},
                  {"--style", "chunked_limited", "--head", "rnnt", "--att", "8", "1", "--seed", "42"},
                  {"--head", "ctc", "--att", "4", "4", "--seed", "43"}});
    ASSERT_EQ(paths.size(), 3u);
    // One padded graph over all four, masked to each one's length.
    const std::vector<std::vector<float>> audio = {noise(8000, 11, 0.3f), noise(4500, 12, 0.3f),
                                                   noise(16000, 13, 0.3f), noise(15300, 14, 0.3f)};
    // Parallel arrays: utterance i's samples and its sample count.
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& a : audio) {
        ptrs.push_back(a.data());
        counts.push_back(static_cast<int>(a.size()));
    }
    // On four threads too (the machine's load must not take them away).
    transcribe::seam::set_busy_cpus(0);
    // Its destructor resets the busy-CPU setting to -2 however the test leaves, including through
    // a failed ASSERT.
    struct RestoreLoad {
        ~RestoreLoad() { transcribe::seam::set_busy_cpus(-2); }
    } restore;
    for (const std::string& path : paths) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(path + ", threads " + std::to_string(threads));
            Loaded m;
            ASSERT_EQ(load(path, m, 1, threads), TRANSCRIBE_STATUS_OK);
            std::vector<ResultSet> want;
            // The serial results come from the same session before any batch, so both share its
            // model and thread count.
            for (const auto& a : audio) want.push_back(serial(m, a));

            // Mixed lengths (padded, masked) and equal lengths (no masks).
            m.session->result_sets.clear();
            ASSERT_EQ(transcribe::parakeet::arch.run_batch(m.session, ptrs.data(), counts.data(), 4, nullptr),
                      TRANSCRIBE_STATUS_OK);
            ASSERT_EQ(m.session->result_sets.size(), 4u);
            for (size_t i = 0; i < 4; ++i) expect_same(m.session->result_sets[i], want[i]);
            // Equal encoder times for utterances 0 and 2 show they came out of the same encoder
            // pass.
            EXPECT_EQ(m.session->result_sets[0].t_encoder_us, m.session->result_sets[2].t_encoder_us);

            // The same pointer twice, at equal lengths, so the padded graph needs no masks; both
            // results must equal the first serial one.
            const float* same[2] = {audio[0].data(), audio[0].data()};
            const int same_n[2] = {counts[0], counts[0]};
            m.session->result_sets.clear();
            ASSERT_EQ(transcribe::parakeet::arch.run_batch(m.session, same, same_n, 2, nullptr), TRANSCRIBE_STATUS_OK);
            ASSERT_EQ(m.session->result_sets.size(), 2u);
            for (size_t i = 0; i < 2; ++i) expect_same(m.session->result_sets[i], want[0]);

            // One invalid utterance: the batch runs serially and only that one fails.
            std::vector<const float*> with_null = ptrs;
            with_null[1] = nullptr;
            m.session->result_sets.clear();
            // The batch as a whole still returns OK; each utterance's own status is in its result
            // set.
            ASSERT_EQ(transcribe::parakeet::arch.run_batch(m.session, with_null.data(), counts.data(), 4, nullptr),
                      TRANSCRIBE_STATUS_OK);
            ASSERT_EQ(m.session->result_sets.size(), 4u);
            EXPECT_EQ(m.session->result_sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
            // The failed utterance keeps its slot, so the results after it stay aligned with their
            // inputs.
            EXPECT_FALSE(m.session->result_sets[1].has_result);
            expect_same(m.session->result_sets[0], want[0]);
            expect_same(m.session->result_sets[2], want[2]);
            expect_same(m.session->result_sets[3], want[3]);
        }
    }
}

TEST(ParakeetBatch, RefusalsAndAbort) {
    const std::string path = make_model("batch_refuse", {"--seed", "44"});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    const std::vector<float> a = noise(8000, 14, 0.3f);
    const float* p[1] = {a.data()};
    const int n[1] = {8000};
    const auto& arch = transcribe::parakeet::arch;
    // A zero count, null arrays and a null session are each refused before any work.
    EXPECT_EQ(arch.run_batch(m.session, p, n, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(arch.run_batch(m.session, nullptr, n, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(arch.run_batch(m.session, p, nullptr, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(arch.run_batch(nullptr, p, n, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // An abort callback that always answers true makes the run return ABORTED without adding any
    // result set.
    m.session->abort_callback = [](void*) { return true; };
    m.session->result_sets.clear();
    EXPECT_EQ(arch.run_batch(m.session, p, n, 1, nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(m.session->result_sets.empty());
}

} // namespace
