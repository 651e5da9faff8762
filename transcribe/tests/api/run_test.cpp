/*
 * Tests transcribe_run against a fake ASR family: argument checks, reading the params record, and
 * cleanup around each run. The fixture builds one fake ASR model and session, and run() sends 1600
 * silent samples. The order of checks is observable. Non-finite or missing audio is refused first,
 * with earlier results kept. Then batch results are dropped and the record's size is checked, then
 * the built-in validation, then warnings for unsupported controls, and the family's own validate
 * last. What the family finally receives is read from test::record().run_params. Every run that
 * starts clears the previous result and releases scratch, even when the family throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include "core_test_support.h"
#include "fake_families.h"
#include "gguf_fixture.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace {

using namespace transcribe;

class Run : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::capture_log();
        testkit::clear_log();
        test::reset_fakes();
        model_ = test::make_model(&test::fake_asr_arch, TRANSCRIBE_ROLE_ASR);
        // Every test in this fixture starts with a session that has had no run, so runs and
        // scratch_released begin at zero.
        ASSERT_EQ(transcribe_session_init(model_, nullptr, &session_), TRANSCRIBE_STATUS_OK);
        transcribe_run_params_init(&p_);
    }
    void TearDown() override {
        // The session is freed before the model it was created from.
        transcribe_session_free(session_);
        transcribe_model_free(model_);
    }
    transcribe_status run(const transcribe_run_params* p) {
        return transcribe_run(session_, samples_.data(), int(samples_.size()), p);
    }
    // Feature flags are bit positions in a 64-bit mask; the shift is done in unsigned long long so
    // bits above 31 are valid.
    void set_feature(unsigned bit) { model_->features |= 1ull << bit; }

    test::FakeModel* model_ = nullptr;
    transcribe_session* session_ = nullptr;
    transcribe_run_params p_{};
    // 1600 zero samples are finite and non-empty, so the audio checks pass unless a test changes
    // them.
    std::vector<float> samples_ = std::vector<float>(1600, 0.0f);
};

TEST_F(Run, RefusedArgumentsLeaveThePreviousResult) {
    ASSERT_EQ(run(nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(session_), "hello");
    // An extra result set acts as a marker: it disappears only if a run gets past the audio
    // checks.
    session_->result_sets.emplace_back();

    samples_[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(run(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    samples_[100] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(run(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session_->result_sets.size(), 1u) << "a non-finite sample is refused before anything else";
    samples_[100] = 0.0f;

    EXPECT_EQ(transcribe_run(session_, samples_.data(), 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(session_, nullptr, 10, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session_->result_sets.size(), 1u) << "a call without audio keeps the batch results";
    EXPECT_EQ(transcribe_run(nullptr, samples_.data(), 10, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // A session in streaming mode refuses a batch run.
    session_->streaming = 1;
    EXPECT_EQ(run(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    session_->streaming = 0;
    EXPECT_STREQ(transcribe_full_text(session_), "hello");
    // Only the first call started a run; every refusal above left both counters alone.
    EXPECT_EQ(test::record().runs, 1);
    EXPECT_EQ(test::record().scratch_released, 1) << "only started runs release scratch";
}

TEST_F(Run, OlderShorterRecordsTakeDefaults) {
    unsigned char raw[sizeof(transcribe_run_params)];
    std::memset(raw, 0xFF, sizeof raw);
    transcribe_run_params_init(&p_);
    p_.struct_size = 68;
    p_.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    // Only the first 68 bytes are copied; the rest of raw stays 0xFF. The fields checked below
    // have default values, which shows they are not read from past the declared size.
    std::memcpy(raw, &p_, 68);
    const auto* short_record = reinterpret_cast<const transcribe_run_params*>(raw);
    ASSERT_EQ(run(short_record), TRANSCRIBE_STATUS_OK);
    const transcribe_run_params& seen = test::record().run_params;
    EXPECT_EQ(seen.struct_size, 68u);
    EXPECT_EQ(seen.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(seen.vocabulary, nullptr);
    EXPECT_EQ(seen.n_vocabulary, 0);
    EXPECT_EQ(seen.prompt, nullptr);
    EXPECT_EQ(seen.prefix, nullptr);

    session_->result_sets.emplace_back();
    for (uint64_t size : {60u, 67u}) {
        // struct_size is the record's first field, so overwriting the start of raw changes only
        // the declared size.
        std::memcpy(raw, &size, sizeof size);
        EXPECT_EQ(run(short_record), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE) << size;
    }
    // Sizes 60 and 67 are below the accepted minimum, yet the marker result set is already gone.
    EXPECT_TRUE(session_->result_sets.empty()) << "batch results are dropped before the record is checked";
}

// The first 16 bytes of an extension record: a 64-bit size, then a kind and padding.
struct ExtRecord {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t pad;
};

TEST_F(Run, ExtensionKindMustBeAcceptedByTheFamily) {
    const uint32_t whrn = TRANSCRIBE_EXT_KIND_WHISPER_RUN;
    test::script().accepted_run_kinds = {whrn};
    ExtRecord ext{8, whrn, 0};
    p_.ext = &ext;
    // A size of 8 is too small for this header and is refused as a bad struct size before the kind
    // is considered.
    EXPECT_EQ(run(&p_), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    ext = {16, TRANSCRIBE_EXT_KIND('X', 'X', 'X', 'X'), 0};
    EXPECT_EQ(run(&p_), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    ext = {16, whrn, 0};
    EXPECT_EQ(run(&p_), TRANSCRIBE_STATUS_OK);
    // The family receives the caller's ext pointer itself, not a copy.
    EXPECT_EQ(test::record().run_params.ext, &ext);
}

struct ValidationCase {
    const char* what;
    std::function<void(transcribe_model&)> model;
    std::function<void(transcribe_run_params&)> params;
    transcribe_status status;
    const char* line; // logged at level 3 as "transcribe_run: <line>"
};

// Terms used for vocabulary; the second array has a null entry, which must be refused.
const char* const k_vocab2[] = {"alpha", "beta"};
const char* const k_vocab_null[] = {"alpha", nullptr};

TEST_F(Run, ValidationTable) {
    auto none = [](auto&) {};
    // feature(bit) returns a model setup that turns on that feature bit; ts_cap sets the model's
    // timestamp capability value.
    auto feature = [](unsigned bit) { return [bit](transcribe_model& m) { m.features |= 1ull << bit; }; };
    auto ts_cap = [](int32_t ts) { return [ts](transcribe_model& m) { m.caps.timestamps = ts; }; };
    // Task values from the cases: 1 translates, 2 instructs, and 3 is invalid. Timestamp values: 0
    // none, 1 auto, 2 segment, 3 word, 4 token. For example, a model with capability 2 refuses
    // word timestamps (3) but accepts none. A model with capability 0 still accepts auto. An empty
    // source language passes the list checks, including a translation pair check.
    const ValidationCase cases[] = {
        {"task 3", none, [](auto& p) { p.task = 3; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"timestamps 5", none, [](auto& p) { p.timestamps = 5; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"pnc 3", none, [](auto& p) { p.pnc = 3; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"itn -1", none, [](auto& p) { p.itn = -1; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"diarize 7", none, [](auto& p) { p.diarize = 7; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"word on segment model", ts_cap(2), [](auto& p) { p.timestamps = 3; },
         TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY, nullptr},
        {"none on segment model", ts_cap(2), [](auto& p) { p.timestamps = 0; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"token on token model", ts_cap(4), [](auto& p) { p.timestamps = 4; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"segment on model without", ts_cap(0), [](auto& p) { p.timestamps = 2; },
         TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY, nullptr},
        {"auto on model without", ts_cap(0), [](auto& p) { p.timestamps = 1; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"unlisted language", [](auto& m) { m.set_languages({"en", "de"}); }, [](auto& p) { p.language = "xx"; },
         TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"listed language", [](auto& m) { m.set_languages({"en", "de"}); }, [](auto& p) { p.language = "de"; },
         TRANSCRIBE_STATUS_OK, nullptr},
        {"any language without a list", none, [](auto& p) { p.language = "xx"; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"empty language on a listing model", [](auto& m) { m.set_languages({"en", "de"}); },
         [](auto& p) { p.language = ""; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"empty language in a translation pair",
         [](auto& m) { m.caps.translate = true; m.set_translation_pairs({"en>fr"}); },
         [](auto& p) { p.task = 1; p.language = ""; p.target_language = "fr"; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"pair not stored",
         [](auto& m) { m.caps.translate = true; m.set_translation_pairs({"en>fr"}); },
         [](auto& p) { p.task = 1; p.language = "en"; p.target_language = "de"; },
         TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"listed target without pairs",
         [](auto& m) { m.caps.translate = true; m.set_translate_target_languages({"de"}); },
         [](auto& p) { p.task = 1; p.language = "en"; p.target_language = "de"; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"unlisted target",
         [](auto& m) { m.caps.translate = true; m.set_translate_target_languages({"fr"}); },
         [](auto& p) { p.task = 1; p.target_language = "de"; }, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"translate without capability", none, [](auto& p) { p.task = 1; }, TRANSCRIBE_STATUS_UNSUPPORTED_TASK,
         nullptr},
        {"negative vocabulary count", none, [](auto& p) { p.n_vocabulary = -1; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "vocabulary is NULL or n_vocabulary is negative"},
        {"vocabulary count without list", none, [](auto& p) { p.n_vocabulary = 2; },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative"},
        {"null vocabulary entry", none, [](auto& p) { p.vocabulary = k_vocab_null; p.n_vocabulary = 2; },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "vocabulary has a NULL entry"},
        {"prefix without feature", none, [](auto& p) { p.prefix = "So"; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)"},
        {"empty prefix without feature", none, [](auto& p) { p.prefix = ""; }, TRANSCRIBE_STATUS_OK, nullptr},
        {"prefix with feature", feature(TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX), [](auto& p) { p.prefix = "So"; },
         TRANSCRIBE_STATUS_OK, nullptr},
        {"instruct without feature", none, [](auto& p) { p.task = 2; p.prompt = "sum up"; },
         TRANSCRIBE_STATUS_UNSUPPORTED_TASK,
         "this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)"},
        {"instruct with empty prompt", feature(TRANSCRIBE_FEATURE_INSTRUCT), [](auto& p) { p.task = 2; p.prompt = ""; },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt"},
        {"instruct with target", feature(TRANSCRIBE_FEATURE_INSTRUCT),
         [](auto& p) { p.task = 2; p.prompt = "x"; p.target_language = "de"; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "TRANSCRIBE_TASK_INSTRUCT does not take a target_language"},
        {"instruct with segment times",
         [](auto& m) { m.features |= 1ull << TRANSCRIBE_FEATURE_INSTRUCT; m.caps.timestamps = 2; },
         [](auto& p) { p.task = 2; p.prompt = "x"; p.timestamps = 2; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
        {"instruct with prefix",
         [](auto& m) { m.features |= (1ull << TRANSCRIBE_FEATURE_INSTRUCT) | (1ull << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX); },
         [](auto& p) { p.task = 2; p.prompt = "x"; p.prefix = "y"; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT"},
        {"instruct accepted", feature(TRANSCRIBE_FEATURE_INSTRUCT), [](auto& p) { p.task = 2; p.prompt = "x"; },
         TRANSCRIBE_STATUS_OK, nullptr},
    };
    for (const ValidationCase& c : cases) {
        // A fresh model and session for each case keeps one case's settings from leaking into the
        // next.
        test::FakeModel* m = test::make_model(&test::fake_asr_arch, TRANSCRIBE_ROLE_ASR);
        c.model(*m);
        transcribe_session* s = nullptr;
        ASSERT_EQ(transcribe_session_init(m, nullptr, &s), TRANSCRIBE_STATUS_OK);
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        c.params(p);
        testkit::clear_log();
        test::record().runs = 0;
        EXPECT_EQ(transcribe_run(s, samples_.data(), int(samples_.size()), &p), c.status) << c.what;
        // The family's run is counted only when the status is OK, so every refusal in the table
        // happens before the run starts.
        EXPECT_EQ(test::record().runs, c.status == TRANSCRIBE_STATUS_OK ? 1 : 0) << c.what;
        if (c.line) { EXPECT_TRUE(testkit::logged(std::string("transcribe_run: ") + c.line, 3)) << c.what; }
        transcribe_session_free(s);
        transcribe_model_free(m);
    }
}

TEST_F(Run, AnEmptyLanguageReachesTheFamilyAsNoLanguage) {
    p_.language = "";
    ASSERT_EQ(run(&p_), TRANSCRIBE_STATUS_OK);
    // An empty language is passed to the family as null, meaning no language, while the caller's
    // own string is left as it was.
    EXPECT_EQ(test::record().run_params.language, nullptr);
    EXPECT_EQ(p_.language[0], '\0') << "the caller's record is not changed";
}

TEST_F(Run, FamilyValidationRunsLastAndItsStatusIsReturned) {
    test::script().validate_status = TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT;
    // A status from the family's validate is returned as is, and the run does not go ahead.
    EXPECT_EQ(run(nullptr), TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT);
    EXPECT_EQ(test::record().runs, 0);
    p_.task = 3;
    test::record().validates = 0;
    // An invalid task is refused by the built-in checks, so the family's validate is never
    // reached.
    EXPECT_EQ(run(&p_), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(test::record().validates, 0);
}

TEST_F(Run, UnsupportedControlsAreWarnedAboutAndTheRunGoesOn) {
    // As the log lines below show, pnc 2 is reported as ON and diarize 1 as OFF. Each unsupported
    // control is logged at level 2 and the run still succeeds. An itn left at its default causes
    // no warning.
    p_.pnc = 2;
    p_.diarize = 1;
    ASSERT_EQ(run(&p_), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(testkit::logged("transcribe_run: caller requested pnc=ON but model 'fake_asr' (variant 'default') does "
                             "not support pnc control; output will use the model's default behavior. Use "
                             "transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to pre-check.",
                             2));
    EXPECT_TRUE(testkit::logged("caller requested diarize=OFF", 2));
    EXPECT_FALSE(testkit::logged("itn="));

    testkit::clear_log();
    set_feature(TRANSCRIBE_FEATURE_PNC);
    // An empty variant is shown as '(unknown)' in the warning.
    model_->variant.clear();
    p_.pnc = 1;
    p_.diarize = 0;
    p_.itn = 1;
    ASSERT_EQ(run(&p_), TRANSCRIBE_STATUS_OK);
    // Once the model has the PNC feature, a pnc request is no longer warned about.
    EXPECT_FALSE(testkit::logged("pnc="));
    EXPECT_TRUE(testkit::logged("itn=OFF but model 'fake_asr' (variant '(unknown)')", 2));

    // The warnings come before the translate check refuses the run.
    testkit::clear_log();
    p_.task = 1;
    EXPECT_EQ(run(&p_), TRANSCRIBE_STATUS_UNSUPPORTED_TASK);
    EXPECT_TRUE(testkit::logged("itn=OFF", 2));
}

TEST_F(Run, PromptingTheModelCannotUseIsDropped) {
    p_.vocabulary = k_vocab2;
    p_.n_vocabulary = 2;
    p_.prompt = "context";
    // Without the VOCABULARY and CONTEXT_PROMPT features, the terms and the prompt are removed
    // before the family sees them, and each removal logs a level-2 warning.
    ASSERT_EQ(run(&p_), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(testkit::logged("transcribe_run: model 'fake_asr' does not support vocabulary; ignoring 2 term(s). Use "
                             "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
                             2));
    EXPECT_TRUE(testkit::logged("transcribe_run: model 'fake_asr' has no context-prompt slot; ignoring prompt.", 2));
    EXPECT_EQ(test::record().run_params.n_vocabulary, 0);
    EXPECT_EQ(test::record().run_params.vocabulary, nullptr);
    EXPECT_EQ(test::record().run_params.prompt, nullptr);

    testkit::clear_log();
    set_feature(TRANSCRIBE_FEATURE_VOCABULARY);
    set_feature(TRANSCRIBE_FEATURE_CONTEXT_PROMPT);
    ASSERT_EQ(run(&p_), TRANSCRIBE_STATUS_OK);
    // With both features on, nothing is logged and the family receives the terms in order.
    EXPECT_TRUE(testkit::captured_log().empty());
    EXPECT_EQ(test::record().run_vocabulary, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_STREQ(test::record().run_params.prompt, "context");

    p_.prompt = "";
    ASSERT_EQ(run(&p_), TRANSCRIBE_STATUS_OK);
    // An empty prompt reaches the family as null, just like an absent one.
    EXPECT_EQ(test::record().run_params.prompt, nullptr);
}

// A recogniser whose vocabulary holds a control token ("<|en|>", by its shape) and an
// end-of-text piece (by its id); the letters are ordinary pieces.
class TokenizerModel : public test::FakeModel {
public:
    TokenizerModel() {
        arch = &test::fake_asr_arch;
        roles = TRANSCRIBE_ROLE_ASR;
        variant = "default";
        features = (1ull << TRANSCRIBE_FEATURE_VOCABULARY) | (1ull << TRANSCRIBE_FEATURE_CONTEXT_PROMPT) |
                   (1ull << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX);
        testkit::GgufFixture f;
        f.set_str("tokenizer.ggml.model", "gpt2");
        f.set_arr_str("tokenizer.ggml.tokens", {"a", "b", "<|en|>", "[end]", "<b>"});
        // A token type of 3 marks "<|en|>" as a control token, while every other entry is type 1.
        f.set_arr_i32("tokenizer.ggml.token_type", {1, 1, 3, 1, 1});
        f.set_i32("tokenizer.ggml.eos_token_id", 3);
        // A tokenizer that fails to load throws, so the test fails at construction instead of
        // later through checks that would be skipped.
        if (tok_.load(f.raw()) != TRANSCRIBE_STATUS_OK) throw std::runtime_error("tokenizer did not load");
    }
    // Supplying a tokenizer is what lets transcribe_run check prompting text against its pieces.
    const Tokenizer* tokenizer() const override { return &tok_; }

private:
    Tokenizer tok_;
};

TEST_F(Run, PromptingTextMayNotSpellOutControlTokens) {
    const char* const plain_terms[] = {"alpha <b>", "beta"};
    const char* const control_term[] = {"alpha", "say <|en|>"};
    const char* const not_utf8_term[] = {"alpha", "b\xFFta"};
    struct Case {
        const char* what;
        const char* const* vocabulary;
        int32_t n_vocabulary;
        const char* prompt;
        const char* prefix;
        transcribe_status status;
        const char* line; // logged at level 3; null: nothing at level 3
    } cases[] = {
        {"plain text everywhere", plain_terms, 2, "a <b> b", "so [x]", TRANSCRIBE_STATUS_OK, nullptr},
        {"control token in a term", control_term, 2, "plain", nullptr, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "vocabulary contains the control token \"<|en|>\" (id 2); control tokens are not accepted in prompting text"},
        {"end piece in the prompt", plain_terms, 2, "stop [end] here", nullptr, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"[end]\" (id 3)"},
        {"control token in the prefix", nullptr, 0, "plain", "<|en|>", TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prefix contains the control token \"<|en|>\" (id 2)"},
        {"stray byte in a term", not_utf8_term, 2, "plain", nullptr, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "transcribe_run: vocabulary is not valid UTF-8"},
        {"stray byte in the prompt", plain_terms, 2, "caf\xE9", nullptr, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "transcribe_run: prompt is not valid UTF-8"},
        {"cut-short character in the prefix", nullptr, 0, "plain", "so \xE2\x82", TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "transcribe_run: prefix is not valid UTF-8"},
    };
    // The model is allocated here and released by transcribe_model_free at the end of the test.
    auto* model = new TokenizerModel;
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &s), TRANSCRIBE_STATUS_OK);
    for (const Case& c : cases) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.vocabulary = c.vocabulary;
        p.n_vocabulary = c.n_vocabulary;
        p.prompt = c.prompt;
        p.prefix = c.prefix;
        testkit::clear_log();
        test::record().runs = 0;
        EXPECT_EQ(transcribe_run(s, samples_.data(), int(samples_.size()), &p), c.status) << c.what;
        EXPECT_EQ(test::record().runs, c.status == TRANSCRIBE_STATUS_OK ? 1 : 0) << c.what;
        if (c.line) {
            // Each refusal is logged exactly once, at error level.
            EXPECT_EQ(testkit::count_logged(c.line), 1) << c.what;
            EXPECT_TRUE(testkit::logged(c.line, TRANSCRIBE_LOG_LEVEL_ERROR)) << c.what;
        } else {
            // Whenever no error line is expected, nothing about control tokens may be logged at
            // any level.
            EXPECT_FALSE(testkit::logged("control token")) << c.what;
        }
    }

    // A term the model has no use for is dropped before the check and cannot refuse the run.
    model->features &= ~(1ull << TRANSCRIBE_FEATURE_VOCABULARY);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.vocabulary = control_term;
    p.n_vocabulary = 2;
    EXPECT_EQ(transcribe_run(s, samples_.data(), int(samples_.size()), &p), TRANSCRIBE_STATUS_OK);
    transcribe_session_free(s);
    transcribe_model_free(model);
}

TEST_F(Run, EveryStartedRunClearsTheResultAndReleasesScratch) {
    // The session is given stale state first, so the test can see which parts a new run resets.
    session_->text = "old";
    session_->has_result = true;
    session_->aborted = true;
    session_->repetition_stopped = true;
    session_->t_encoder_us = 5;
    // A family status that is not OK still has its text kept: the run returns OUTPUT_TRUNCATED
    // together with "partial".
    test::script().run_status = TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    test::script().run_text = "partial";
    EXPECT_EQ(run(nullptr), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_STREQ(transcribe_full_text(session_), "partial");
    EXPECT_FALSE(session_->aborted);
    EXPECT_FALSE(session_->repetition_stopped);
    EXPECT_EQ(session_->t_encoder_us, 0);
    EXPECT_EQ(session_->compute_ctx, nullptr);
    EXPECT_EQ(test::record().scratch_released, 1);

    const struct {
        int kind;
        transcribe_status status;
        const char* line;
    } throws[] = {
        {1, TRANSCRIBE_STATUS_OUT_OF_MEMORY, "transcribe_run: out of memory"},
        {2, TRANSCRIBE_STATUS_BACKEND_ERROR, "transcribe_run: caught backend exception: scripted failure"},
        {3, TRANSCRIBE_STATUS_BACKEND_ERROR, "transcribe_run: caught unknown backend exception"},
    };
    // run_throws picks the failure kind, as in the load tests. After a throw the compute context
    // is null, scratch is released once and the text is empty.
    for (const auto& t : throws) {
        test::script().run_throws = t.kind;
        test::record().scratch_released = 0;
        testkit::clear_log();
        EXPECT_EQ(run(nullptr), t.status);
        EXPECT_TRUE(testkit::logged(t.line, 3)) << t.line;
        EXPECT_EQ(session_->compute_ctx, nullptr);
        EXPECT_EQ(test::record().scratch_released, 1);
        EXPECT_STREQ(transcribe_full_text(session_), "");
    }
}

TEST_F(Run, ModelWithoutRunSlotIsNotImplemented) {
    test::FakeModel* m = test::make_model(&test::fake_asr_arch, TRANSCRIBE_ROLE_ASR);
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(m, nullptr, &s), TRANSCRIBE_STATUS_OK);
    // Switching to the bare family after the session exists leaves the run with no run hook.
    m->arch = &test::fake_bare_arch;
    EXPECT_EQ(transcribe_run(s, samples_.data(), 10, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
    // This refusal comes after the run has started, so scratch is still released once.
    EXPECT_EQ(test::record().scratch_released, 1);
    transcribe_session_free(s);
    transcribe_model_free(m);
}

} // namespace
