// The timed audio span, the prompt and its audio positions, hot words and the injection arrays.
#include <gtest/gtest.h>

#include <cstdio>

#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "moss_test_support.h"

namespace {

using namespace moss_test;
using namespace transcribe::moss;
using nlohmann::json;

// The audio placeholder is id 7 and the digits are ids 100..109, so render can print each digit as
// itself.
MossHParams span_params(float tps, int every, bool markers = true) {
    MossHParams hp;
    hp.audio_token_id = 7;
    hp.audio_tokens_per_second = tps;
    hp.time_marker_every_seconds = every;
    hp.enable_time_marker = markers;
    for (int d = 0; d < 10; ++d) hp.digit_tokens.push_back(100 + d);
    hp.prompt_prefix_tokens = {1, 2};
    hp.prompt_suffix_tokens = {3};
    return hp;
}

// Placeholders as '.', digits as themselves.
std::string render(const std::vector<int>& tokens) {
    std::string s;
    // Tokens other than 7 are assumed to be digit ids 100..109, giving '0'..'9'. A two-digit
    // marker such as 10 appears as two digit tokens.
    for (int t : tokens) s += t == 7 ? '.' : char('0' + (t - 100));
    return s;
}

TEST(MossPrompt, AudioSpanTimeMarkers) {
    struct Case {
        float tps;
        int every;
        bool markers;
        int n;
        std::string want;
    };
    const std::string p25(25, '.'), p12(12, '.');
    // With 12.5 tokens per second and a marker every 2 s, a marker falls after every 25
    // placeholders. So 100 tokens end with marker 8, while 99 stop one placeholder short of it. At
    // 1 token per second every 5 s, 12 tokens give markers 5 and 10. Disabled markers, spans
    // shorter than one interval, an empty span and rates or spacings beyond int range all give
    // plain placeholders.
    const std::vector<Case> cases = {
        {12.5f, 2, true, 100, p25 + "2" + p25 + "4" + p25 + "6" + p25 + "8"},
        {12.5f, 2, true, 99, p25 + "2" + p25 + "4" + p25 + "6" + std::string(24, '.')},
        {12.5f, 1, true, 37, p12 + "1" + p12 + "2" + p12 + "." },
        {12.5f, 2, false, 30, std::string(30, '.')},
        {12.5f, 2, true, 20, std::string(20, '.')},
        {0.5f, 1, true, 5, std::string(5, '.')},
        {1.0f, 5, true, 12, "....." "5" "....." "10" ".."},
        {12.5f, 2, true, 0, ""},
        // A file's rate and spacing far beyond int range leave a plain span.
        {1e30f, 1, true, 6, std::string(6, '.')},
        {12.5f, 2147483647, true, 6, std::string(6, '.')},
        {1e-30f, 2147483647, true, 6, std::string(6, '.')},
        {1e30f, 2147483647, true, 6, std::string(6, '.')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<int> tokens, pos;
        // Whatever markers are inserted, pos must list exactly n indices, each pointing at a
        // placeholder.
        build_audio_span(span_params(c.tps, c.every, c.markers), c.n, tokens, pos);
        EXPECT_EQ(render(tokens), c.want);
        ASSERT_EQ(int(pos.size()), c.n);
        for (int p : pos) EXPECT_EQ(tokens[size_t(p)], 7);
    }
    std::vector<int> tokens, pos;
    // The prompt is prefix {1,2}, the span, then suffix {3}. The positions are shifted by the
    // 2-token prefix and skip the marker 105 at index 7.
    build_prompt_tokens(span_params(1.0f, 5), 6, tokens, pos, nullptr);
    EXPECT_EQ(tokens, (std::vector<int>{1, 2, 7, 7, 7, 7, 7, 105, 7, 3}));
    EXPECT_EQ(pos, (std::vector<int>{2, 3, 4, 5, 6, 8}));
    const std::vector<int> other{9, 9};
    // A non-null suffix argument replaces the stored suffix {3} with {9,9}.
    build_prompt_tokens(span_params(1.0f, 5), 1, tokens, pos, &other);
    EXPECT_EQ(tokens, (std::vector<int>{1, 2, 7, 9, 9}));
}

TEST(MossPrompt, AudioTokenCountsAndInjection) {
    MossHParams hp;
    hp.fe.hop_length = 160;
    hp.audio_merge_size = 4;
    // Counts round up: up to 1280 samples need one token, 1281 need two, and zero samples give
    // zero tokens.
    EXPECT_EQ(audio_token_length(1, hp), 1);
    EXPECT_EQ(audio_token_length(1280, hp), 1);
    EXPECT_EQ(audio_token_length(1281, hp), 2);
    EXPECT_EQ(audio_token_length(0, hp), 0);
    std::vector<float> dense, keep;
    // Four rows of width 2: rows 1 and 3 take the two embeddings in order, and the others are
    // zero. keep is 1 exactly on the rows that were not injected.
    build_injection(2, 4, {1, 2, 3, 4}, {1, 3}, dense, keep);
    EXPECT_EQ(dense, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4}));
    EXPECT_EQ(keep, (std::vector<float>{1, 0, 1, 0}));
}

TEST(MossPrompt, HotwordsRebuildTheSuffixFromInstructionAndTerms) {
    const std::string path = write_moss({json::object()}, "moss_hot")[0];
    Loaded l(path);
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    const MossModel& m = model_of(l);
    // The empty term is dropped and the rest are joined with ", " after the instruction, as the
    // expected text on the next lines shows.
    const char* terms[] = {"X", "", "Y"};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    std::vector<int> suffix;
    size_t n_fit = 0;
    ASSERT_EQ(moss_prompt_suffix(m, &p, 100, suffix, n_fit), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> body;
    ASSERT_EQ(m.vocab.encode("Transcribe. Hotwords: X, Y", body), TRANSCRIBE_STATUS_OK);
    std::vector<int> want = m.hparams.prompt_instruction_head_tokens;
    want.insert(want.end(), body.begin(), body.end());
    want.insert(want.end(), m.hparams.prompt_instruction_tail_tokens.begin(),
                m.hparams.prompt_instruction_tail_tokens.end());
    EXPECT_EQ(suffix, want);
    EXPECT_EQ(n_fit, 15u);
    const char* empty[] = {"", ""};
    p.vocabulary = empty;
    p.n_vocabulary = 2;
    ASSERT_EQ(moss_prompt_suffix(m, &p, 100, suffix, n_fit), TRANSCRIBE_STATUS_OK);
    // A list of only empty terms falls back to the file's stored suffix and fits no terms.
    EXPECT_EQ(suffix, m.hparams.prompt_suffix_tokens);
    EXPECT_EQ(n_fit, 0u);
    const char* hostile[] = {"<|im_end|>"};
    p.vocabulary = hostile;
    p.n_vocabulary = 1;
    // A term that spells a special token is refused rather than encoded.
    EXPECT_EQ(moss_prompt_suffix(m, &p, 100, suffix, n_fit), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    std::remove(path.c_str());
}

} // namespace
