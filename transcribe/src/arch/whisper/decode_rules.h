#pragma once
// Token-level rules of whisper decoding: timestamp logit rules, token choice, no-speech
// probability, compression ratio and the acceptance verdicts; and turning a window's tokens
// into timed segments and texts. Pure functions, apart from the generator that sampling advances.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/model.h"
#include "text/tokenizer.h"

namespace transcribe::whisper {

// Text tokens are 0..50256 that are not timestamps.
constexpr uint32_t k_last_text_token = 50256;

struct TokenClasses {
    int32_t timestamp_begin = 0;
    int32_t n_vocab = 0;
    bool is_timestamp(int32_t t) const { return t >= timestamp_begin && t < n_vocab; }
    bool is_text(int32_t t) const { return uint32_t(t) <= k_last_text_token && !is_timestamp(t); }
};

void apply_whisper_timestamp_rules(float* logits, const std::vector<int32_t>& generated, bool want_ts,
                                   int32_t no_timestamps_token_id, int32_t tb, int32_t n_vocab, int32_t eot,
                                   int32_t max_initial_ts_index);
// Sets the listed ids that lie in [0, n_vocab) to -infinity.
void suppress_ids(float* logits, int32_t n_vocab, const std::vector<int32_t>& ids);

int32_t sample_argmax_and_logprob(const float* logits, int32_t n_vocab, float& logprob);
int32_t sample_from_logits(const float* logits, int32_t n_vocab, std::mt19937& gen, std::vector<float>& scratch,
                           float temperature);
float logprob_of_token_hf(const float* logits, int32_t n_vocab, int32_t token, float temperature);
float no_speech_probability(const float* logits, int32_t n_vocab, int32_t no_speech_token);
float compute_compression_ratio_hf(const std::vector<int32_t>& tokens, int32_t vocab_size);

struct AttemptVerdict {
    float avg_logprob = 0.0f;
    bool silence = false;
    bool good = false;
};
AttemptVerdict judge_attempt(double logprob_sum, int32_t n_sampled, float ratio, float no_speech_prob,
                             float logprob_threshold, float compression_ratio_threshold, float no_speech_threshold);

struct WhisperSegmentResult {
    std::vector<transcribe_session::SegmentEntry> segments;
    std::vector<std::vector<int32_t>> token_lists;
    int32_t advance = 0;
    // Leading tokens the window commits: all of them, unless the advance leaves the window's tail
    // (the tokens after the last complete timestamp pair) to be decoded again by the next window.
    size_t committed = 0;
};

WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t>& tokens, const Tokenizer& tok,
                                              int64_t offset_ms, int32_t window_frames, bool want_ts,
                                              int32_t tb, int32_t n_vocab);
std::string whisper_decode_raw(const Tokenizer& tok, const std::vector<int32_t>& tokens, int32_t tb);
// Decoded text trimmed of spaces, tabs, line feeds and carriage returns.
std::string decode_trimmed(const Tokenizer& tok, const std::vector<int32_t>& tokens);
std::string trim_blank(const std::string& s);

// The temperatures of one window: start, then start + step while at most 1.0001.
std::vector<float> temperature_schedule(float start, float increment);
// floor(max_initial_timestamp / 0.02) when finite and not negative, else -1.
int32_t max_initial_timestamp_index(float seconds);

} // namespace transcribe::whisper
