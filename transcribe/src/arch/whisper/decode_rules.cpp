/*
 * Applies whisper's per-step decoding rules to one row of logits: suppression and the timestamp
 * rules write -infinity into the row in place, and token choice and probabilities come from the
 * shared runtime helpers. After an attempt, the tokens' zlib compression ratio and the average
 * log-probability feed judge_attempt, which marks the attempt good or silent against the
 * thresholds. temperature_schedule lists the temperatures a window may retry with, and
 * max_initial_timestamp_index turns seconds into the offset the first-step timestamp rule takes.
 * Nothing keeps state apart from the generator that sampling advances.
 */
#include "arch/whisper/decode_rules.h"

#include <cmath>
#include <limits>

#include <zlib.h>

#include "runtime/token_choice.h"

namespace transcribe::whisper {
namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();
// Upper bound on the length of a temperature schedule.
constexpr size_t k_max_attempts = 100;

// Only begin is clamped; callers clamp end to n_vocab themselves.
void fill_neg_inf(float* logits, int32_t begin, int32_t end) {
    for (int32_t i = begin < 0 ? 0 : begin; i < end; ++i) logits[i] = k_neg_inf;
}

} // namespace

void suppress_ids(float* logits, int32_t n_vocab, const std::vector<int32_t>& ids) {
    for (int32_t id : ids)
        if (id >= 0 && id < n_vocab) logits[id] = k_neg_inf;
}

void apply_whisper_timestamp_rules(float* logits, const std::vector<int32_t>& generated, bool want_ts,
                                   int32_t no_ts, int32_t tb, int32_t n_vocab, int32_t eot, int32_t max_initial) {
    if (!want_ts) return;
    if (no_ts >= 0 && no_ts < n_vocab) logits[no_ts] = k_neg_inf;
    const TokenClasses cls{tb, n_vocab};
    const size_t n = generated.size();
    // With fewer than two tokens, penult_ts is true, so a lone first timestamp is treated like a
    // closed pair.
    const bool last_ts = n > 0 && cls.is_timestamp(generated[n - 1]);
    const bool penult_ts = n < 2 || cls.is_timestamp(generated[n - 2]);
    // After a closed pair, the next token cannot be a timestamp; after text followed by one
    // timestamp, every id below eot is blocked, which leaves eot and the ids from eot upward.
    if (last_ts) {
        if (penult_ts)
            fill_neg_inf(logits, tb, n_vocab);
        else
            fill_neg_inf(logits, 0, eot < n_vocab ? eot : n_vocab);
    }
    // Timestamps may not go backwards. If the latest one is tb+50, the next must be at least
    // tb+51, or at least tb+50 right after a lone timestamp.
    for (size_t i = n; i-- > 0;) {
        if (!cls.is_timestamp(generated[i])) continue;
        int32_t limit = (last_ts && !penult_ts) ? generated[i] : generated[i] + 1;
        if (limit > n_vocab) limit = n_vocab;
        fill_neg_inf(logits, tb, limit);
        break;
    }
    // The first token must be a timestamp no later than tb+max_initial; with max_initial 50, only
    // tb..tb+50 stay open.
    if (n == 0) {
        fill_neg_inf(logits, 0, tb < n_vocab ? tb : n_vocab);
        if (max_initial >= 0 && int64_t(tb) + max_initial + 1 < n_vocab) fill_neg_inf(logits, tb + max_initial + 1, n_vocab);
    }
    // Forces a timestamp when the log-sum-exp of all timestamp logits beats the best other logit.
    // The sum is taken relative to the maximum g, NaNs and -infinity are skipped, and if every
    // timestamp is -infinity, lse stays -infinity and nothing is blocked.
    if (tb >= 1 && tb <= n_vocab) {
        float g = k_neg_inf;
        for (int32_t i = tb; i < n_vocab; ++i)
            if (!std::isnan(logits[i]) && logits[i] > g) g = logits[i];
        float lse = k_neg_inf;
        if (std::isfinite(g)) {
            double sum = 0.0;
            for (int32_t i = tb; i < n_vocab; ++i)
                if (std::isfinite(logits[i])) sum += std::exp(double(logits[i]) - double(g));
            if (sum > 0.0) lse = float(double(g) + std::log(sum));
        }
        float h = k_neg_inf;
        for (int32_t i = 0; i < tb; ++i)
            if (logits[i] > h) h = logits[i];
        if (lse > h) fill_neg_inf(logits, 0, tb);
    }
}

int32_t sample_argmax_and_logprob(const float* logits, int32_t n_vocab, float& logprob) {
    return greedy_token(logits, n_vocab, logprob);
}

int32_t sample_from_logits(const float* logits, int32_t n_vocab, std::mt19937& gen, std::vector<float>& scratch,
                           float temperature) {
    return sample_token(logits, n_vocab, temperature, gen, scratch);
}

float logprob_of_token_hf(const float* logits, int32_t n_vocab, int32_t token, float temperature) {
    if (token < 0 || token >= n_vocab) return k_neg_inf;
    // A temperature of zero or below counts as 1; an out-of-range token or a failed log_sum_exp
    // gives -infinity.
    const float s = temperature > 0.0f ? temperature : 1.0f;
    float c;
    double sum;
    if (!log_sum_exp(logits, n_vocab, s, c, sum)) return k_neg_inf;
    return s * logits[token] - (c + float(std::log(sum)));
}

float no_speech_probability(const float* logits, int32_t n_vocab, int32_t ns) {
    return token_probability(logits, n_vocab, ns);
}

float compute_compression_ratio_hf(const std::vector<int32_t>& tokens, int32_t vocab_size) {
    if (tokens.empty()) return 0.0f;
    // Each token is stored little-endian in k bytes, with k = floor(log2(V)/8) + 1; for V = 51865,
    // log2 is about 15.66, times 0.125 is 1.96, so k = 2.
    const int k = vocab_size < 2 ? 1 : int(std::floor(std::log2(double(vocab_size)) * 0.125)) + 1;
    std::vector<unsigned char> bytes;
    bytes.reserve(tokens.size() * size_t(k));
    for (int32_t t : tokens)
        for (int i = 0; i < k; ++i) bytes.push_back(static_cast<unsigned char>((uint32_t(t) >> (8 * i)) & 0xff));
    uLongf out_len = compressBound(uLong(bytes.size()));
    std::vector<unsigned char> out(out_len);
    // Returns raw size over compressed size, so more repetition gives a higher ratio; empty input
    // or a zlib failure gives 0.
    if (compress(out.data(), &out_len, bytes.data(), uLong(bytes.size())) != Z_OK || out_len == 0) return 0.0f;
    return float(bytes.size()) / float(out_len);
}

AttemptVerdict judge_attempt(double logprob_sum, int32_t n_sampled, float ratio, float no_speech_prob,
                             float logprob_threshold, float ratio_threshold, float no_speech_threshold) {
    AttemptVerdict v;
    // With nothing sampled, the average is -infinity: the attempt is never good, and silence then
    // depends only on the no-speech probability.
    v.avg_logprob = n_sampled > 0 ? float(logprob_sum / double(n_sampled)) : k_neg_inf;
    v.silence = no_speech_prob > no_speech_threshold && v.avg_logprob < logprob_threshold;
    v.good = v.avg_logprob >= logprob_threshold && ratio <= ratio_threshold;
    return v;
}

std::vector<float> temperature_schedule(float start, float increment) {
    std::vector<float> out{start};
    if (increment > 0.0f) {
        // A step too small to move the value would never reach the end, and a tiny one
        // would make a window run for ever: the schedule stops at 100 attempts.
        for (float t = start + increment; t <= 1.0001f && t > out.back() && out.size() < k_max_attempts;
             t = increment + t)
            out.push_back(t);
    }
    return out;
}

int32_t max_initial_timestamp_index(float seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
    // One timestamp step is 0.02 s, so 1.0 s gives index 50.
    return int32_t(std::floor(double(seconds) / 0.02));
}

} // namespace transcribe::whisper
