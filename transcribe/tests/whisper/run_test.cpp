// Runs through the C interface on models whose decoder emits a planted token script, so that
// timestamps, seeking, prompts, fallback and silence can be checked exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "arch/whisper/whisper_model.h"
#include "whisper_fixture.h"

namespace {

using namespace whisper_test;

constexpr int k_a = 'a', k_b = 'b', k_c = 'c';

transcribe_run_params run_params(int timestamps, const char* language = "en") {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    return p;
}

// Decoding stops at the decoder's last position, so a short context keeps long attempts short.
std::string planted(const std::string& stem, const std::map<int, int>& targets, int default_token = k_eot,
                    double gain = 4.0, int text_ctx = 64) {
    ModelRecipe recipe;
    recipe.plan_json = plan(targets, default_token, gain);
    recipe.text_ctx = text_ctx;
    return make_model(stem, recipe).gguf;
}

const std::vector<float> k_one_second = noise(16000, 7);

// One second of noise through the C interface, without timestamps, with a run extension.
transcribe_status run_one_second(Loaded& m, const transcribe_whisper_run_ext& ext) {
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
    p.ext = &ext;
    return transcribe_run(m.session, k_one_second.data(), int(k_one_second.size()), &p);
}

TEST(WhisperRun, RandomModelTranscribesThroughTheCInterface) {
    ModelRecipe recipe;
    recipe.text_ctx = 64;
    const ModelFiles f = make_model("random", recipe);
    ASSERT_FALSE(f.gguf.empty());
    Loaded m;
    ASSERT_EQ(load(f.gguf, m), TRANSCRIBE_STATUS_OK);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    ASSERT_EQ(run_one_second(m, ext), TRANSCRIBE_STATUS_OK);
    const auto& traces = transcribe::whisper::chunk_traces(m.session);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].fallback_index, 0);
    EXPECT_EQ(traces[0].end_ms, 1000);
}

TEST(WhisperRun, PlantedScriptWithoutTimestamps) {
    // Decoder input: sot, en, transcribe, notimestamps; the first token comes from position 3.
    const std::string path = planted("plain", {{3, 'h'}, {4, 'i'}});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "hi");
    const auto& traces = transcribe::whisper::chunk_traces(m.session);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_GT(traces[0].avg_logprob, -1.0f);
    EXPECT_FALSE(traces[0].silence);
}

TEST(WhisperRun, SegmentTimestampsCutTheWindowAndSeek) {
    // [<|0.00|>, a, b, <|0.50|>, <|0.50|>, c]: one segment of 0-500 ms, then the cursor moves
    // 50 frames and the second (half) window repeats the script from 500 ms.
    const std::string path = planted("timestamps", {{2, k_ts0}, {3, k_a}, {4, k_b}, {5, k_ts0 + 25}, {6, k_ts0 + 25},
                                                    {7, k_c}});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    const auto* s = m.session;
    ASSERT_EQ(s->segments.size(), 2u);
    EXPECT_EQ(s->segments[0].text, "ab");
    EXPECT_EQ(s->segments[0].t0_ms, 0);
    EXPECT_EQ(s->segments[0].t1_ms, 500);
    EXPECT_EQ(s->segments[1].t0_ms, 500);
    EXPECT_EQ(s->segments[1].t1_ms, 1000);
    EXPECT_EQ(s->result_timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    // The first window's c is decoded again by the second window, which runs to the end of the
    // audio and so keeps its own c.
    EXPECT_EQ(s->raw_text, "<|0.00|>ab<|0.50|><|0.50|><|0.00|>ab<|0.50|><|0.50|>c");
    EXPECT_STREQ(transcribe_full_text(m.session), "ababc");
    const auto& traces = transcribe::whisper::chunk_traces(m.session);
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1].start_ms, 500);
}

TEST(WhisperRun, TheTailLeftToTheNextWindowReachesTheTextOnce) {
    // With timestamps every window says [<|0.00|>, a, <|15.00|>, <|15.00|>, c]; without them the
    // no-timestamps token moves the script one position on, to [a, <|15.00|>, <|15.00|>, c]. Either
    // way the cursor moves 15 s, so c is decoded again by the next window and must not reach the
    // text from this one. The second window runs to the end of the audio and keeps its c.
    const int k_ts15 = k_ts0 + 750;
    ModelRecipe recipe;
    recipe.short_window = false; // the legacy container knows only 30-second windows
    recipe.with_bin = true;
    recipe.text_ctx = 64;
    recipe.plan_json = plan({{2, k_ts0}, {3, k_a}, {4, k_ts15}, {5, k_ts15}, {6, k_c}}, k_eot);
    const ModelFiles files = make_model("tail", recipe);
    ASSERT_FALSE(files.bin.empty());
    const struct {
        int timestamps;
        const char* raw;
    } modes[] = {
        {TRANSCRIBE_TIMESTAMPS_AUTO, "<|0.00|>a<|15.00|><|15.00|><|0.00|>a<|15.00|><|15.00|>c"},
        {TRANSCRIBE_TIMESTAMPS_NONE, "a<|15.00|><|15.00|>a<|15.00|><|15.00|>c"},
    };
    const std::vector<float> audio = noise(16000, 5);
    for (const std::string& path : {files.gguf, files.bin}) {
        Loaded m;
        ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
        for (const auto& mode : modes) {
            SCOPED_TRACE(path + " timestamps " + std::to_string(mode.timestamps));
            transcribe_run_params p = run_params(mode.timestamps);
            ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_OK);
            EXPECT_STREQ(transcribe_full_text(m.session), "aac");
            EXPECT_EQ(m.session->raw_text, mode.raw);
            if (mode.timestamps == TRANSCRIBE_TIMESTAMPS_NONE) continue;
            const auto& segments = m.session->segments;
            ASSERT_EQ(segments.size(), 2u);
            for (size_t i = 0; i < segments.size(); ++i) {
                EXPECT_EQ(segments[i].text, "a");
                EXPECT_EQ(segments[i].t0_ms, int64_t(i) * 15000);
                EXPECT_EQ(segments[i].t1_ms, int64_t(i + 1) * 15000);
            }
        }
    }
}

TEST(WhisperRun, TimestampRulesOverrideAPlantedBackwardTimestamp) {
    // The script asks for <|0.40|> after <|0.50|> a: timestamps never go backwards, so something
    // else is taken. Without a closed pair the one segment runs from the window start to the
    // last timestamp.
    const std::string path = planted("backwards", {{2, k_ts0 + 25}, {3, k_a}, {4, k_ts0 + 20}, {5, k_b}});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    const std::string raw = m.session->raw_text;
    EXPECT_EQ(raw.rfind("<|0.50|>a", 0), 0u) << raw;
    EXPECT_EQ(raw.find("<|0.40|>"), std::string::npos) << raw;
    ASSERT_EQ(m.session->segments.size(), 1u) << raw;
    EXPECT_EQ(m.session->segments[0].t0_ms, 0);
    EXPECT_EQ(m.session->segments[0].t1_ms, 500);
}

TEST(WhisperRun, LowConfidenceFallsBackThroughTheWholeSchedule) {
    // A head without gain gives flat distributions: every attempt fails the log-probability test.
    const std::string path = planted("flat", {}, k_eot, 0.05);
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 42;
    ASSERT_EQ(run_one_second(m, ext), TRANSCRIBE_STATUS_OK);
    const auto traces = transcribe::whisper::chunk_traces(m.session);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].fallback_index, 5);
    EXPECT_FLOAT_EQ(traces[0].temperature, 1.0f);
    EXPECT_LT(traces[0].avg_logprob, -1.0f);
    const std::string first = transcribe_full_text(m.session);
    // A fixed seed repeats the sampled attempts exactly.
    ASSERT_EQ(run_one_second(m, ext), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(first, transcribe_full_text(m.session));
}

TEST(WhisperRun, ASingleAttemptWhenTheIncrementIsZero) {
    const std::string path = planted("flat_once", {}, k_eot, 0.05);
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    ASSERT_EQ(run_one_second(m, ext), TRANSCRIBE_STATUS_OK);
    const auto& traces = transcribe::whisper::chunk_traces(m.session);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].fallback_index, 0);
    EXPECT_FLOAT_EQ(traces[0].temperature, 0.0f);
}

TEST(WhisperRun, ASampledAttemptIsJudgedByTheModelsOwnLogProbability) {
    // A confident script sampled at 0.2 keeps its tokens; its acceptance figure is the
    // log-probability at temperature 1, not the one of logits scaled by the temperature,
    // which would flatten the distribution and fail every sampled attempt.
    const std::string path = planted("sampled", {{3, 'h'}, {4, 'i'}});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature = 0.2f;
    ext.seed = 11;
    ASSERT_EQ(run_one_second(m, ext), TRANSCRIBE_STATUS_OK);
    const auto& traces = transcribe::whisper::chunk_traces(m.session);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].fallback_index, 0);
    EXPECT_FLOAT_EQ(traces[0].temperature, 0.2f);
    EXPECT_GT(traces[0].avg_logprob, -0.5f);
    EXPECT_STREQ(transcribe_full_text(m.session), "hi");
}

TEST(WhisperRun, RepetitiveOutputFailsTheCompressionRatio) {
    std::map<int, int> script;
    for (int pos = 3; pos < 300; ++pos) script[pos] = k_a;
    // 256 decoder positions: the attempt ends after 256 steps (257 sampled, 256 recorded)
    // just as the context fills.
    const std::string path = planted("repeat", script, k_eot, 4.0, 448);
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 1.0f;
    ext.seed = 3;
    ASSERT_EQ(run_one_second(m, ext), TRANSCRIBE_STATUS_OK);
    const auto& traces = transcribe::whisper::chunk_traces(m.session);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_GT(traces[0].compression_ratio, 2.4f);
    EXPECT_GT(traces[0].avg_logprob, -1.0f);
    EXPECT_EQ(traces[0].fallback_index, 1); // 0 and 1.0 both fail; the last is kept
    EXPECT_EQ(std::string(transcribe_full_text(m.session)), std::string(256, 'a'));
}

TEST(WhisperRun, ConfidentNoSpeechMakesTheWindowSilent) {
    // The start token's row favours <|nospeech|>; a log-probability threshold above any
    // average makes the confident text count as unsure. With the prompt " xyz" (sop and four
    // tokens) the start token sits at position 5, after prompt rows that favour end of text.
    struct Case {
        const char* stem;
        int start_row;
        const char* initial_prompt;
    };
    const Case cases[] = {{"silence", 0, nullptr}, {"silence_prompted", 5, "xyz"}};
    for (const Case& c : cases) {
        const std::string path = planted(c.stem, {{c.start_row, k_nospeech}, {c.start_row + 3, 'h'}});
        Loaded m;
        ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
        transcribe_whisper_run_ext ext;
        transcribe_whisper_run_ext_init(&ext);
        ext.logprob_threshold = 0.5f;
        ext.initial_prompt = c.initial_prompt;
        transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
        p.ext = &ext;
        ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK) << c.stem;
        const auto& traces = transcribe::whisper::chunk_traces(m.session);
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_TRUE(traces[0].silence) << c.stem;
        EXPECT_GT(traces[0].no_speech_prob, 0.6f) << c.stem;
        EXPECT_STREQ(transcribe_full_text(m.session), "") << c.stem;
        // The same run with the default threshold keeps the planted text.
        ext.logprob_threshold = -1.0f;
        ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK) << c.stem;
        EXPECT_STREQ(transcribe_full_text(m.session), "h") << c.stem;
    }
}

TEST(WhisperRun, DetectsTheLanguageFromTheStartTokenRow) {
    // Position 0 (the start token) favours <|de|>, the third language.
    const std::string path = planted("langid", {{0, k_en + 2}, {3, 'o'}, {4, 'k'}});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    // An empty language is no language.
    for (const char* language : {static_cast<const char*>(nullptr), ""}) {
        transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE, language);
        ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(m.session->detected_language, "de");
        EXPECT_STREQ(transcribe_full_text(m.session), "ok");
    }
}

TEST(WhisperRun, InitialPromptAndPrefixMoveTheDecoderInput) {
    // Without a prompt the first token comes from position 3; with " xyz" (sop and four
    // tokens) from position 8; with the prefix " zz" from position 6.
    const std::string path = planted("prompt", {{3, 'A'}, {8, 'P'}, {6, 'Q'}});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "A");

    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.initial_prompt = "  xyz \n";
    p.ext = &ext;
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "P");

    transcribe_run_params q = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
    q.prefix = "zz";
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &q), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "Q");
    EXPECT_EQ(m.session->raw_text, " zzQ");
}

TEST(WhisperRun, RefusesWhatTheRunCannotHonour) {
    const std::string path = planted("refusals", {{3, 'h'}});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_whisper_run_ext ext;
    struct Case {
        const char* what;
        void (*edit)(transcribe_run_params&, transcribe_whisper_run_ext&);
        transcribe_status expected;
    };
    static const int32_t k_sop_first[] = {k_prev, 5};
    static const int32_t k_out_of_vocab[] = {5, 60000};
    const Case cases[] = {
        {"word timestamps", [](auto& p, auto&) { p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; },
         TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY},
        {"unknown language", [](auto& p, auto&) { p.language = "xx"; }, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE},
        {"prefix with segment timestamps",
         [](auto& p, auto&) {
             p.prefix = "hello";
             p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"generic prompt with the extension's prompt",
         [](auto& p, auto& e) {
             p.prompt = "context";
             e.initial_prompt = "words";
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"all segments without conditioning", [](auto&, auto& e) { e.prompt_condition = 1; },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"prompt tokens led by startofprev",
         [](auto&, auto& e) {
             e.prompt_tokens = k_sop_first;
             e.n_prompt_tokens = 2;
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"prompt token outside the vocabulary",
         [](auto&, auto& e) {
             e.prompt_tokens = k_out_of_vocab;
             e.n_prompt_tokens = 2;
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"special piece in the initial prompt", [](auto&, auto& e) { e.initial_prompt = "say <|en|> now"; },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"NaN temperature", [](auto&, auto& e) { e.temperature = std::nanf(""); }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"infinite threshold",
         [](auto&, auto& e) { e.logprob_threshold = -std::numeric_limits<float>::infinity(); },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        transcribe_whisper_run_ext_init(&ext);
        transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
        p.ext = &ext;
        c.edit(p, ext);
        EXPECT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), c.expected) << c.what;
    }
}

TEST(WhisperRun, PromptTextThatIsNotUtf8IsRefusedBeforeTheRunStarts) {
    const std::string path = planted("not_utf8", {{3, 'h'}});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    ASSERT_STREQ(transcribe_full_text(m.session), "h");
    const struct {
        const char* initial_prompt;
        const char* prompt;
    } cases[] = {{"caf\xE9 au lait", nullptr}, {"cut \xF0\x9F", nullptr}, {nullptr, "caf\xE9"}};
    for (const auto& c : cases) {
        transcribe_whisper_run_ext ext;
        transcribe_whisper_run_ext_init(&ext);
        ext.initial_prompt = c.initial_prompt;
        transcribe_run_params q = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
        q.ext = &ext;
        q.prompt = c.prompt;
        EXPECT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &q), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_STREQ(transcribe_full_text(m.session), "h") << "the previous result stays";
    }
}

TEST(WhisperRun, SpecialIdsOutsideTheVocabularyAreRefusedBeforeTheDecoderSeesThem) {
    // Ids a file states for the decoder input must index the embedding; the start token is
    // also the input of language detection, which runs before the window's decoder input.
    struct Case {
        const char* set;
        const char* language;
        int timestamps;
        transcribe_status expected;
    };
    const Case cases[] = {
        {"stt.whisper.decoder_start_token_id=60000", nullptr, TRANSCRIBE_TIMESTAMPS_NONE,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"stt.whisper.decoder_start_token_id=60000", "en", TRANSCRIBE_TIMESTAMPS_NONE,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"stt.whisper.transcribe_token_id=60000", "en", TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"stt.whisper.no_timestamps_token_id=2147483647", "en", TRANSCRIBE_TIMESTAMPS_NONE,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        // Without timestamps in the input the id only says there are no timestamp tokens.
        {"stt.whisper.no_timestamps_token_id=2147483647", "en", TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_STATUS_OK},
    };
    ModelRecipe recipe;
    recipe.plan_json = plan({{3, 'h'}, {4, 'i'}}, k_eot);
    recipe.text_ctx = 64;
    for (const Case& c : cases) recipe.variants.push_back({c.set});
    const ModelFiles f = make_model("special_ids", recipe);
    ASSERT_FALSE(f.gguf.empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = f.gguf.substr(0, f.gguf.size() - 5) + ".v" + std::to_string(i) + ".gguf";
        Loaded m;
        ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK) << cases[i].set;
        transcribe_run_params p = run_params(cases[i].timestamps, cases[i].language);
        EXPECT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), cases[i].expected) << cases[i].set;
    }
}

TEST(WhisperRun, PromptTokensAreCutToTheBudget) {
    // 300 caller tokens keep their last 223 (sop + 223 + four start tokens: the first token
    // comes from position 227); with a 10-token prefix the first window keeps 213, which puts
    // the first generated token at the same position.
    const std::string path = planted("budget", {{227, 'K'}}, k_eot, 4.0, 256);
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> tokens(300);
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = int32_t('a' + i % 20);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.prompt_tokens = tokens.data();
    ext.n_prompt_tokens = tokens.size();
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
    p.ext = &ext;
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "K");
    p.prefix = "abcdefghi"; // a space and nine letters
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "K");
}

TEST(WhisperRun, TheToolCanMakeAModelThatSaysAGivenText) {
    ModelRecipe recipe;
    recipe.say = "hello world";
    recipe.text_ctx = 64;
    const std::string path = make_model("say", recipe).gguf;
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE, nullptr);
    ASSERT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "hello world");
}

bool stop_now(void*) { return true; }

TEST(WhisperRun, AnAbortedRunKeepsWhatWasCommitted) {
    const std::string path = planted("abort", {{3, 'h'}});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    m.session->abort_callback = &stop_now;
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(transcribe_run(m.session, k_one_second.data(), 16000, &p), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(m.session->aborted);
    EXPECT_STREQ(transcribe_full_text(m.session), "");
}

TEST(WhisperRun, ExtensionDefaultsAndAcceptance) {
    transcribe_whisper_run_ext ext;
    std::memset(&ext, 0xff, sizeof ext);
    transcribe_whisper_run_ext_init(&ext);
    EXPECT_EQ(ext.struct_size, 80u);
    EXPECT_EQ(ext.kind, 0x4E524857u);
    EXPECT_EQ(ext.max_prompt_tokens, 223);
    EXPECT_FLOAT_EQ(ext.temperature_increment, 0.2f);
    EXPECT_FLOAT_EQ(ext.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(ext.logprob_threshold, -1.0f);
    EXPECT_FLOAT_EQ(ext.no_speech_threshold, 0.6f);
    EXPECT_FLOAT_EQ(ext.max_initial_timestamp, 1.0f);
    EXPECT_FALSE(ext.condition_on_prev_tokens);
    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    EXPECT_EQ(trace.struct_size, 48u);
    transcribe_whisper_run_ext_init(nullptr);
    EXPECT_TRUE(transcribe::whisper::whisper_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_RUN, 0x4E524857u));
    EXPECT_FALSE(transcribe::whisper::whisper_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_STREAM, 0x4E524857u));
}

} // namespace

namespace {

using namespace whisper_test;

TEST(WhisperBatch, EachUtteranceGetsItsOwnResultInOrder) {
    ModelRecipe recipe;
    recipe.plan_json = plan({{3, 'o'}, {4, 'k'}}, k_eot);
    recipe.text_ctx = 64;
    const std::string path = make_model("batch", recipe).gguf;
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    const std::vector<float> a = noise(16000, 1), c = noise(20000, 2);
    const float* samples[] = {a.data(), nullptr, c.data()};
    const int counts[] = {16000, 16000, 20000};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    ASSERT_EQ(m.model->arch->run_batch(m.session, samples, counts, 3, &p), TRANSCRIBE_STATUS_OK);
    const auto& r = m.session->result_sets;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r[0].text, "ok");
    EXPECT_EQ(r[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(r[1].has_result);
    EXPECT_EQ(r[2].status, TRANSCRIBE_STATUS_OK);
    // 20000 samples are longer than the 1-second window: decoded in two windows.
    EXPECT_EQ(r[2].text, "okok");
}

TEST(WhisperRun, ConditioningFeedsTheFirstWindowBackIntoTheSecond) {
    // Two windows of 1 s. The second window's input starts with sop and the first window's
    // tokens, which moves its first generated position from 3 to 3 + 1 + 1 = 5.
    ModelRecipe recipe;
    recipe.plan_json = plan({{3, 'x'}, {5, 'y'}}, k_eot);
    recipe.text_ctx = 64;
    const std::string path = make_model("condition", recipe).gguf;
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(32000, 9);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "xx");
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.condition_on_prev_tokens = true;
    p.ext = &ext;
    ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "xy");
}

} // namespace

namespace {

using namespace whisper_test;

// The decoder graphs a GPU back-end uses (fixed step graph, batched lock-step decoding) are
// plain tensor-library graphs: running them on the CPU under a GPU back-end kind checks them
// against the CPU path.
void pretend_gpu(transcribe_model* model, bool on) {
    auto* m = dynamic_cast<transcribe::whisper::WhisperModel*>(model);
    ASSERT_NE(m, nullptr);
    m->plan.kind = on ? transcribe::BackendKind::metal : transcribe::BackendKind::cpu;
}

struct Decoded {
    transcribe_status status;
    std::string raw;
};

Decoded run_once(transcribe_session* s, const std::vector<float>& audio, int timestamps) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = &ext;
    p.language = "en";
    p.timestamps = timestamps;
    const transcribe_status st = transcribe_run(s, audio.data(), int(audio.size()), &p);
    return {st, s->raw_text};
}

TEST(WhisperGpuGraphs, StepGraphMatchesTheRebuiltStep) {
    ModelRecipe recipe;
    recipe.seed = 31;
    recipe.text_ctx = 96;
    const std::string path = make_model("stepgraph", recipe).gguf;
    for (int kv : {TRANSCRIBE_KV_F32, TRANSCRIBE_KV_F16}) {
        Loaded m;
        ASSERT_EQ(load(path, m, kv), TRANSCRIBE_STATUS_OK);
        const std::vector<float> audio = noise(16000, 4, 0.4f);
        const Decoded cpu = run_once(m.session, audio, TRANSCRIBE_TIMESTAMPS_NONE);
        pretend_gpu(m.model, true);
        const Decoded gpu = run_once(m.session, audio, TRANSCRIBE_TIMESTAMPS_NONE);
        ASSERT_EQ(cpu.status, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(gpu.status, TRANSCRIBE_STATUS_OK);
        EXPECT_FALSE(cpu.raw.empty());
        EXPECT_EQ(cpu.raw, gpu.raw) << "kv type " << kv;
    }
}

TEST(WhisperGpuGraphs, BatchedDecodingMatchesSerialRuns) {
    ModelRecipe recipe;
    recipe.seed = 32;
    recipe.text_ctx = 96;
    const std::string path = make_model("batched", recipe).gguf;
    Loaded m;
    ASSERT_EQ(load(path, m, TRANSCRIBE_KV_F16), TRANSCRIBE_STATUS_OK);
    const std::vector<float> a = noise(16000, 11, 0.4f), c = noise(9000, 12, 0.4f), d = noise(20000, 13, 0.4f);
    std::vector<Decoded> serial;
    for (const auto* x : {&a, &c, &d}) serial.push_back(run_once(m.session, *x, TRANSCRIBE_TIMESTAMPS_NONE));

    pretend_gpu(m.model, true);
    const float* samples[] = {a.data(), nullptr, c.data(), d.data()};
    const int counts[] = {int(a.size()), 5, int(c.size()), int(d.size())};
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = &ext;
    p.language = "en";
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    ASSERT_EQ(m.model->arch->run_batch(m.session, samples, counts, 4, &p), TRANSCRIBE_STATUS_OK);
    const auto& r = m.session->result_sets;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[0].raw_text, serial[0].raw);
    EXPECT_EQ(r[2].raw_text, serial[1].raw);
    EXPECT_EQ(r[3].raw_text, serial[2].raw); // longer than a window: decoded alone
    for (size_t i : {0u, 2u, 3u}) EXPECT_EQ(r[i].status, TRANSCRIBE_STATUS_OK);
}

} // namespace
