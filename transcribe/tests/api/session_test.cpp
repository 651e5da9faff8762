/*
 * Exercises the recognition-session entry points against scripted fake model families. It covers
 * session creation with its argument and record-size checks, family failures that must leave no
 * session, teardown of a session that owns its model, the size-bounded copy of capabilities, the
 * model's language and translation-pair helpers, and what clearing a result keeps. Each test reads
 * what the fake family saw through test::record() and steers it through test::script().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "core_test_support.h"
#include "fake_families.h"
#include "transcribe.h"

namespace {

using namespace transcribe;

// test::reset_fakes runs before the model is made, so counters a test reads start from what this
// test alone did.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::capture_log();
        testkit::clear_log();
        test::reset_fakes();
        asr_ = test::make_model(&test::fake_asr_arch, TRANSCRIBE_ROLE_ASR);
    }
    void TearDown() override { transcribe_model_free(asr_); }
    test::FakeModel* asr_ = nullptr;
};

TEST_F(Sessions, InitChecksModelRoleAndRecord) {
    // A non-null sentinel, so a rejected call that has an output slot must be seen to clear it to
    // null rather than leave it untouched.
    transcribe_session* s = reinterpret_cast<transcribe_session*>(0x1);
    EXPECT_EQ(transcribe_session_init(asr_, nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);

    // A model of the voice-activity role is refused outright, while a recognition-role model from
    // fake_bare_arch gets past the role check and answers NOT_IMPLEMENTED instead.
    test::FakeModel* vad = test::make_model(&test::fake_vad_arch, TRANSCRIBE_ROLE_VAD);
    EXPECT_EQ(transcribe_session_init(vad, nullptr, &s), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);
    transcribe_model_free(vad);
    test::FakeModel* bare = test::make_model(&test::fake_bare_arch, TRANSCRIBE_ROLE_ASR);
    EXPECT_EQ(transcribe_session_init(bare, nullptr, &s), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
    transcribe_model_free(bare);

    struct Case {
        const char* what;
        std::function<void(transcribe_session_params&)> edit;
        transcribe_status status;
    };
    // 15 bytes is rejected but 16 is accepted, and with 16 the n_ctx of -1 passes unseen, so n_ctx
    // lies at or beyond offset 16. Both kv_type 3 and -1 are refused.
    const Case cases[] = {
        {"defaults", [](auto&) {}, TRANSCRIBE_STATUS_OK},
        {"short record", [](auto& p) { p.struct_size = 15; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {"negative threads", [](auto& p) { p.n_threads = -1; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"kv type 3", [](auto& p) { p.kv_type = 3; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"kv type negative", [](auto& p) { p.kv_type = -1; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"negative n_ctx", [](auto& p) { p.n_ctx = -1; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"16-byte record ignores n_ctx", [](auto& p) { p.struct_size = 16; p.n_ctx = -1; }, TRANSCRIBE_STATUS_OK},
    };
    for (const Case& c : cases) {
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        c.edit(p);
        s = nullptr;
        EXPECT_EQ(transcribe_session_init(asr_, &p, &s), c.status) << c.what;
        if (c.status == TRANSCRIBE_STATUS_OK) {
            // The family is handed the caller's record pointer itself. n_ctx stays 0 even in the
            // 16-byte case, where the caller's -1 sits outside the declared record.
            EXPECT_EQ(test::record().init_params, &p) << "the family reads the caller's own record";
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->n_ctx, 0);
        } else {
            EXPECT_EQ(s, nullptr);
        }
        // Reached on failure too, where s is null, so freeing must accept null.
        transcribe_session_free(s);
    }
    s = nullptr;
    // With no params the library supplies its own default record, which declares 24 bytes.
    ASSERT_EQ(transcribe_session_init(asr_, nullptr, &s), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(test::record().init_params->struct_size, 24u);
    transcribe_session_free(s);
}

TEST_F(Sessions, FamilyFailuresLeaveNoSession) {
    struct Case {
        std::function<void(test::FakeScript&)> setup;
        transcribe_status status;
        const char* line;
    };
    // The first case has the family return failure yet build a session anyway. In the others,
    // thrown kind 1 becomes OUT_OF_MEMORY and kind 2 becomes BACKEND_ERROR, each with its own log
    // line.
    const Case cases[] = {
        {[](auto& s) { s.init_status = TRANSCRIBE_STATUS_OUT_OF_MEMORY; s.init_makes_session_on_failure = true; },
         TRANSCRIBE_STATUS_OUT_OF_MEMORY, nullptr},
        {[](auto& s) { s.init_throws = 1; }, TRANSCRIBE_STATUS_OUT_OF_MEMORY, "transcribe_session_init: out of memory"},
        {[](auto& s) { s.init_throws = 2; }, TRANSCRIBE_STATUS_BACKEND_ERROR,
         "transcribe_session_init: caught backend exception: scripted failure"},
    };
    for (const Case& c : cases) {
        test::record() = {};
        test::script() = {};
        testkit::clear_log();
        c.setup(test::script());
        transcribe_session* s = nullptr;
        EXPECT_EQ(transcribe_session_init(asr_, nullptr, &s), c.status);
        EXPECT_EQ(s, nullptr);
        if (c.line) { EXPECT_TRUE(testkit::logged(c.line, 3)) << c.line; }
    }
    // record() was cleared at the top of the last pass, so this zero covers only the throwing
    // case. The first case is then repeated alone to show that a session built despite a failing
    // init is destroyed exactly once.
    EXPECT_EQ(test::record().sessions_destroyed, 0);
    test::script() = {};
    test::script().init_status = TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    test::script().init_makes_session_on_failure = true;
    transcribe_session* s = nullptr;
    transcribe_session_init(asr_, nullptr, &s);
    EXPECT_EQ(test::record().sessions_destroyed, 1);
}

TEST_F(Sessions, FreeingASessionThatOwnsItsModelFreesBoth) {
    // The test never frees m: once owns_model is set, freeing the session destroys it, as
    // models_destroyed shows.
    test::FakeModel* m = test::make_model(&test::fake_asr_arch, TRANSCRIBE_ROLE_ASR);
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(m, nullptr, &s), TRANSCRIBE_STATUS_OK);
    s->owns_model = true;
    // Gives the session a compute context to release. The no_alloc flag makes the 1024 bytes hold
    // only tensor metadata.
    s->compute_ctx = ggml_init({1024, nullptr, true});
    transcribe_session_free(s);
    EXPECT_EQ(test::record().sessions_destroyed, 1);
    EXPECT_EQ(test::record().models_destroyed, 1);
    // Scratch is released by the session destructor itself, so the family's release hook is never
    // counted.
    EXPECT_EQ(test::record().scratch_released, 0) << "the destructor frees scratch without the family hook";
    transcribe_session_free(nullptr);
}

TEST_F(Sessions, CapabilitiesAreCopiedUpToTheCallersSize) {
    asr_->set_languages({"en", "de"});
    asr_->caps.timestamps = 3;
    asr_->caps.realtime = true;
    asr_->caps.max_audio_ms = 30000;
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    EXPECT_EQ(transcribe_model_get_capabilities(nullptr, &caps), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_model_get_capabilities(asr_, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(transcribe_model_get_capabilities(asr_, &caps), TRANSCRIBE_STATUS_OK);
    // A default-initialised capabilities record declares 56 bytes, and the copy keeps the caller's
    // struct_size.
    EXPECT_EQ(caps.struct_size, 56u);
    EXPECT_EQ(caps.sample_rate, 16000);
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[0], "en");
    EXPECT_EQ(caps.max_audio_ms, 30000);

    // Byte 30 is inside a 31-byte record and is overwritten with the model's value. Byte 31 keeps
    // the 0xEE fill, so the copy stops exactly at the declared size, and the size field still
    // reads 31.
    unsigned char raw[56];
    std::memset(raw, 0xEE, sizeof raw);
    const uint64_t size = 31;
    std::memcpy(raw, &size, sizeof size);
    ASSERT_EQ(transcribe_model_get_capabilities(asr_, reinterpret_cast<transcribe_capabilities*>(raw)),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(raw[30], 0) << "streaming copied";
    EXPECT_EQ(raw[31], 0xEE) << "realtime lies beyond a 31-byte record";
    uint64_t kept;
    std::memcpy(&kept, raw, sizeof kept);
    EXPECT_EQ(kept, 31u);

    // 30 is refused while 31 was accepted, so 31 bytes is the smallest record taken.
    const uint64_t short_size = 30;
    std::memcpy(raw, &short_size, sizeof short_size);
    EXPECT_EQ(transcribe_model_get_capabilities(asr_, reinterpret_cast<transcribe_capabilities*>(raw)),
              TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    // Capabilities belong to the recognition role, so a voice-activity model is refused.
    test::FakeModel* vad = test::make_model(&test::fake_vad_arch, TRANSCRIBE_ROLE_VAD);
    EXPECT_EQ(transcribe_model_get_capabilities(vad, &caps), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);
    transcribe_model_free(vad);
}

TEST_F(Sessions, LanguageListsBackTheCapabilityPointers) {
    // An empty language list is a null pointer with count 0, and setting an empty list returns the
    // fields to that state.
    EXPECT_EQ(asr_->caps.n_languages, 0);
    EXPECT_EQ(asr_->caps.languages, nullptr);
    asr_->set_translate_target_languages({"fr", "es"});
    ASSERT_EQ(asr_->caps.n_translate_targets, 2);
    EXPECT_STREQ(asr_->caps.translate_targets[1], "es");
    asr_->set_translate_target_languages({});
    EXPECT_EQ(asr_->caps.translate_targets, nullptr);
    EXPECT_EQ(asr_->caps.n_translate_targets, 0);
}

TEST_F(Sessions, TranslationPairs) {
    // With no pairs set, every pair passes, even with null or empty sides. Once a list of
    // "src>dst" entries is set, only listed pairs pass and empty or null sides fail.
    EXPECT_TRUE(asr_->allows_translation_pair(nullptr, ""));
    asr_->set_translation_pairs({"en>fr"});
    EXPECT_TRUE(asr_->allows_translation_pair("en", "fr"));
    EXPECT_FALSE(asr_->allows_translation_pair("en", "de"));
    EXPECT_FALSE(asr_->allows_translation_pair("", "fr"));
    EXPECT_FALSE(asr_->allows_translation_pair("en", nullptr));
}

TEST_F(Sessions, ClearAndCaptureResult) {
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(asr_, nullptr, &s), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(s), "");
    EXPECT_STREQ(transcribe_full_text(nullptr), "");
    s->text = "partial";
    s->has_result = true;
    s->tokens.push_back({5, "x", 0.5f, 0, 10, 0, -1});
    s->speaker_segments.push_back({0, 80, 1, NAN});
    s->t_decoder_us = 77;
    s->truncated = true;
    s->revision = 4;
    s->stream_updates = 9;
    s->stream_committed_text = "kept";
    s->result_sets.emplace_back();

    // capture_result snapshots text, tokens, timings and has_result together with the status
    // passed in.
    const transcribe_session::ResultSet r = s->capture_result(TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text, "partial");
    EXPECT_EQ(r.tokens.size(), 1u);
    EXPECT_EQ(r.t_decoder_us, 77);
    EXPECT_TRUE(r.has_result);

    // Clearing resets the visible transcript and the streaming counters. result_sets, truncated,
    // the decoder timing and the committed stream text survive, so none of them may be relied on
    // to reset here.
    s->clear_result();
    EXPECT_STREQ(transcribe_full_text(s), "");
    EXPECT_TRUE(s->tokens.empty());
    EXPECT_TRUE(s->speaker_segments.empty());
    EXPECT_EQ(s->revision, 0);
    EXPECT_EQ(s->stream_updates, 0u);
    EXPECT_EQ(s->result_sets.size(), 1u) << "only transcribe_run empties the batch results";
    EXPECT_TRUE(s->truncated);
    EXPECT_EQ(s->t_decoder_us, 77);
    EXPECT_EQ(s->stream_committed_text, "kept");
    transcribe_session_free(s);
}

} // namespace
