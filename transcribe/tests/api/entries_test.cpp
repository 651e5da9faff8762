// Every computing slot of a family's table keeps what transcribe_run keeps, whoever calls it: the
// family never sees a non-finite sample (1), a thrown bad_alloc answers 7 and anything else 8,
// logged under the slot's name with the scratch released; and a slot called inside transcribe_run
// adds nothing, so the run answers and logs under its own name.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "fake_families.h"
#include "transcribe.h"

namespace {

using namespace transcribe;

class Entries : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::capture_log();
        testkit::clear_log();
        test::reset_fakes();
        model_ = test::make_model(&test::fake_entries_arch, TRANSCRIBE_ROLE_ASR | TRANSCRIBE_ROLE_VAD |
                                                                TRANSCRIBE_ROLE_LANGID | TRANSCRIBE_ROLE_DIARIZE);
        ASSERT_EQ(transcribe_session_init(model_, nullptr, &session_), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_vad_session_init(model_, nullptr, &vad_), TRANSCRIBE_STATUS_OK);
        langid_.reset(test::fake_entries_arch.langid_ops->langid_new_session());
        langid_->model = model_;
        diarize_.reset(test::fake_entries_arch.diarize_ops->diarize_new_session());
        diarize_->model = model_;
    }
    void TearDown() override {
        langid_.reset();
        diarize_.reset();
        transcribe_vad_session_free(vad_);
        transcribe_session_free(session_);
        transcribe_model_free(model_);
    }

    // A slot called through the table on `samples`, and the session it enters.
    struct Slot {
        const char* name;
        std::function<transcribe_status(const std::vector<float>& samples)> call;
        SessionCore* session;
        bool reads_samples;
    };

    std::vector<Slot> slots() {
        const Arch& a = test::fake_entries_arch;
        std::vector<Slot> out;
        out.push_back({"run", [=, this](const std::vector<float>& x) {
                           return a.run(session_, x.data(), int(x.size()), nullptr);
                       },
                       session_, true});
        out.push_back({"run_batch", [=, this](const std::vector<float>& x) {
                           const float* const samples[] = {x.data(), x.data()};
                           const int counts[] = {int(x.size()) / 2, int(x.size())};
                           return a.run_batch(session_, samples, counts, 2, nullptr);
                       },
                       session_, true});
        out.push_back({"stream_begin", [=, this](const std::vector<float>&) {
                           const transcribe_stream_params p{sizeof(transcribe_stream_params), nullptr};
                           return a.stream_begin(session_, nullptr, &p);
                       },
                       session_, false});
        out.push_back({"stream_feed", [=, this](const std::vector<float>& x) {
                           return a.stream_feed(session_, x.data(), int(x.size()), nullptr);
                       },
                       session_, true});
        out.push_back({"stream_finalize", [=, this](const std::vector<float>&) {
                           return a.stream_finalize(session_, nullptr);
                       },
                       session_, false});
        out.push_back({"vad_score", [=, this](const std::vector<float>& x) {
                           std::vector<float> probs(x.size() / 512);
                           return a.vad_ops->vad_score(vad_, x.data(), int64_t(probs.size()), probs.data());
                       },
                       vad_, true});
        out.push_back({"vad_reset", [=, this](const std::vector<float>&) { return a.vad_ops->vad_reset(vad_); },
                       vad_, false});
        out.push_back({"langid_run", [=, this](const std::vector<float>& x) {
                           std::vector<float> scores;
                           return a.langid_ops->langid_run(langid_.get(), x.data(), int(x.size()), scores);
                       },
                       langid_.get(), true});
        out.push_back({"diarize_run", [=, this](const std::vector<float>& x) {
                           const transcribe_diarize_params p{sizeof(transcribe_diarize_params), nullptr};
                           DiarizeProbs probs;
                           return a.diarize_ops->diarize_run(diarize_.get(), x.data(), int(x.size()), &p, probs);
                       },
                       diarize_.get(), true});
        return out;
    }

    test::FakeModel* model_ = nullptr;
    transcribe_session* session_ = nullptr;
    transcribe_vad_session* vad_ = nullptr;
    std::unique_ptr<transcribe_langid_session> langid_;
    std::unique_ptr<transcribe_diarize_session> diarize_;
    // Three frames of the fake's 512 samples.
    std::vector<float> samples_ = std::vector<float>(1536, 0.0f);
};

TEST_F(Entries, NonFiniteSamplesAreRefusedBeforeTheFamilySeesThem) {
    for (const Slot& slot : slots()) {
        if (!slot.reads_samples) continue;
        SCOPED_TRACE(slot.name);
        // In the last frame a voice-activity score reads, and in the first half a batch's first
        // utterance reads.
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
            for (const size_t at : {size_t(5), samples_.size() - 1}) {
                std::vector<float> x = samples_;
                x[at] = bad;
                const int before = test::record().entry_calls;
                EXPECT_EQ(slot.call(x), TRANSCRIBE_STATUS_INVALID_ARGUMENT) << at;
                EXPECT_EQ(test::record().entry_calls, before) << at;
            }
        }
        const int before = test::record().entry_calls;
        EXPECT_EQ(slot.call(samples_), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(test::record().entry_calls, before + 1);
    }
}

TEST_F(Entries, WhatASlotThrowsBecomesAStatusUnderItsNameWithTheScratchReleased) {
    const struct {
        int kind;
        transcribe_status status;
        const char* line;
    } throws[] = {
        {1, TRANSCRIBE_STATUS_OUT_OF_MEMORY, ": out of memory"},
        {2, TRANSCRIBE_STATUS_BACKEND_ERROR, ": caught backend exception: scripted failure"},
        {3, TRANSCRIBE_STATUS_BACKEND_ERROR, ": caught unknown backend exception"},
    };
    for (const Slot& slot : slots()) {
        for (const auto& t : throws) {
            SCOPED_TRACE(std::string(slot.name) + t.line);
            test::script().entry_throws = t.kind;
            testkit::clear_log();
            EXPECT_EQ(slot.call(samples_), t.status);
            EXPECT_TRUE(testkit::logged(slot.name + std::string(t.line), 3)) << testkit::log_text();
            EXPECT_EQ(slot.session->compute_ctx, nullptr);
        }
        // The session answers on.
        test::script().entry_throws = 0;
        EXPECT_EQ(slot.call(samples_), TRANSCRIBE_STATUS_OK) << slot.name;
    }
}

TEST_F(Entries, ASlotInsideTranscribeRunAnswersAndLogsAsTheRun) {
    test::script().run_nests_batch = true;
    const struct {
        int kind;
        transcribe_status status;
        const char* line;
    } throws[] = {
        {0, TRANSCRIBE_STATUS_OK, nullptr},
        {1, TRANSCRIBE_STATUS_OUT_OF_MEMORY, "transcribe_run: out of memory"},
        {2, TRANSCRIBE_STATUS_BACKEND_ERROR, "transcribe_run: caught backend exception: scripted failure"},
    };
    for (const auto& t : throws) {
        test::script().entry_throws = t.kind;
        test::record().entry_calls = 0;
        testkit::clear_log();
        EXPECT_EQ(transcribe_run(session_, samples_.data(), int(samples_.size()), nullptr), t.status);
        EXPECT_EQ(test::record().entry_calls, 1);
        if (t.line != nullptr) {
            EXPECT_TRUE(testkit::logged(t.line, 3)) << testkit::log_text();
        }
        EXPECT_FALSE(testkit::logged("run_batch:")) << testkit::log_text();
        EXPECT_EQ(session_->compute_ctx, nullptr);
    }
}

} // namespace
