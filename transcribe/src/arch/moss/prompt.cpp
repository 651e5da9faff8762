/*
 * Builds MOSS prompt token sequences and the arrays that place encoder output into them.
 * build_audio_span lays out one placeholder per audio vector, inserting digit tokens that mark
 * elapsed seconds, and records each placeholder's index. build_prompt_tokens wraps that span in
 * the prefix and a suffix. moss_prompt_suffix rebuilds the suffix with fitted hot words.
 * build_injection turns the recorded indices into a dense audio array and a keep mask.
 */
#include "arch/moss/prompt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "text/prompting.h"

namespace transcribe::moss {
namespace {

constexpr const char* k_label_cjk = "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A"; // 热词提示：
constexpr const char* k_label_en = " Hotwords: ";

// Instructions written in CJK script get the CJK label: a lead byte of U+4000..U+9FFF that still
// has its two continuation bytes in the text.
bool written_in_cjk(const std::string& s) {
    if (s.size() <= 2) return false;
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xE4 && c <= 0xE9) return true;
    }
    return false;
}

} // namespace

void build_audio_span(const MossHParams& hp, int n_audio, std::vector<int>& tokens, std::vector<int>& positions) {
    tokens.clear();
    positions.clear();
    // Each placeholder's position is the token count at the moment it is added. Digit tokens
    // appended between groups therefore shift every later position forward.
    auto place = [&](int k) {
        for (int i = 0; i < k; ++i) {
            positions.push_back(int(tokens.size()));
            tokens.push_back(hp.audio_token_id);
        }
    };
    const int n = n_audio;
    const int every = hp.time_marker_every_seconds;
    if (n <= 0 || !hp.enable_time_marker || every <= 0) return place(std::max(n, 0));
    // The file's rate and spacing may be anything finite: compare in floating point first, and
    // convert only values that fit an int (per <= 0 and secs < every both leave a plain span).
    const float tps = hp.audio_tokens_per_second;
    const float per_f = float(every) * tps;
    if (!(per_f >= 1.0f)) return place(n);
    const float secs_f = float(n) / tps;
    if (!(secs_f >= float(every))) return place(n);
    // Here every x tps <= n, so per fits; secs may not.
    const int per = static_cast<int>(std::min<double>(per_f, n));
    const int64_t secs = secs_f < 9.0e18f ? static_cast<int64_t>(secs_f) : INT64_MAX;
    int emitted = 0;
    for (int64_t d = every; d <= secs; d += every) {
        // target is the cumulative number of placeholders due before the marker for d seconds. It
        // stays at or below n because d never exceeds secs.
        const int64_t target = (d / every) * int64_t(per);
        if (target > emitted) {
            place(int(target - emitted));
            emitted = int(target);
        }
        char digits[24];
        std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(d));
        // Each decimal digit of d is looked up in digit_tokens, so that table needs entries for 0
        // through 9.
        for (const char* c = digits; *c; ++c) tokens.push_back(hp.digit_tokens[size_t(*c - '0')]);
    }
    if (n - emitted > 0) place(n - emitted);
}

void build_prompt_tokens(const MossHParams& hp, int n_audio, std::vector<int>& tokens, std::vector<int>& positions,
                         const std::vector<int>* suffix) {
    tokens.assign(hp.prompt_prefix_tokens.begin(), hp.prompt_prefix_tokens.end());
    std::vector<int> span, span_pos;
    build_audio_span(hp, n_audio, span, span_pos);
    const int prefix = int(tokens.size());
    tokens.insert(tokens.end(), span.begin(), span.end());
    positions.clear();
    // Positions are offsets into the whole prompt, so they are shifted by the prefix length. The
    // suffix is appended after the span and does not move them.
    for (int p : span_pos) positions.push_back(p + prefix);
    const std::vector<int32_t>& s = suffix ? *suffix : hp.prompt_suffix_tokens;
    tokens.insert(tokens.end(), s.begin(), s.end());
}

bool moss_supports_hotwords(const MossModel& m) {
    const MossHParams& hp = m.hparams;
    if (hp.prompt_instruction.empty() || !m.vocab.has_encoder()) return false;
    std::vector<int32_t> enc;
    if (m.vocab.encode(hp.prompt_instruction, enc) != TRANSCRIBE_STATUS_OK) return false;
    std::vector<int32_t> joined = hp.prompt_instruction_head_tokens;
    joined.insert(joined.end(), enc.begin(), enc.end());
    joined.insert(joined.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
    // Hot words are supported only when encoding the instruction text between the head and tail
    // tokens reproduces the stored suffix exactly, because moss_prompt_suffix rebuilds the suffix
    // that same way.
    return joined == hp.prompt_suffix_tokens;
}

transcribe_status moss_prompt_suffix(const MossModel& m, const transcribe_run_params* params, int budget,
                                     std::vector<int>& suffix, size_t& n_fit) {
    const MossHParams& hp = m.hparams;
    const std::vector<std::string> terms = prompting::terms(params);
    suffix = hp.prompt_suffix_tokens;
    n_fit = 0;
    if (terms.empty()) return TRANSCRIBE_STATUS_OK;
    const prompting::TermsFormat format{written_in_cjk(hp.prompt_instruction) ? k_label_cjk : k_label_en, ", ", ""};
    prompting::FittedPrompt fit;
    transcribe_status st = prompting::fit_terms_and_context(m.vocab, terms, format, "", budget, "moss run", fit);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // n_fit counts every token the fitter kept, even when no term survived. In that case the
    // stored suffix is returned unchanged.
    n_fit = fit.term_tokens.size() + fit.context_tokens.size();
    if (fit.n_terms == 0) return TRANSCRIBE_STATUS_OK;
    std::vector<int32_t> enc;
    // The labelled, fitted terms text is appended to the instruction and encoded as one string.
    // The head and tail tokens are then put back around it.
    if ((st = m.vocab.encode(hp.prompt_instruction + fit.terms_text, enc)) != TRANSCRIBE_STATUS_OK) return st;
    suffix = hp.prompt_instruction_head_tokens;
    suffix.insert(suffix.end(), enc.begin(), enc.end());
    suffix.insert(suffix.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
    return TRANSCRIBE_STATUS_OK;
}

void build_injection(int H, int T, const std::vector<float>& audio_vectors, const std::vector<int>& positions,
                     std::vector<float>& audio_dense, std::vector<float>& keep_mask) {
    // audio_dense is T rows of H floats, all zero except at audio positions, where row p receives
    // the i-th encoder vector. keep_mask is 1 everywhere except 0 at those positions.
    // audio_vectors must hold at least positions.size()*H floats, and every position must be below
    // T.
    audio_dense.assign(size_t(T) * size_t(H), 0.0f);
    keep_mask.assign(size_t(T), 1.0f);
    for (size_t i = 0; i < positions.size(); ++i) {
        const size_t p = size_t(positions[i]);
        std::copy_n(audio_vectors.begin() + ptrdiff_t(i * size_t(H)), H, audio_dense.begin() + ptrdiff_t(p * size_t(H)));
        keep_mask[p] = 0.0f;
    }
}

} // namespace transcribe::moss
