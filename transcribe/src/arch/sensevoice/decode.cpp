// Query rows from the run parameters, and greedy CTC decoding of the log-probabilities into
// the session's result (tags kept in the raw text, dropped from the text unless asked for).
#include <cmath>
#include <cstring>
#include <string>

#include "arch/sensevoice/sensevoice_model.h"
#include "blocks/ctc_greedy.h"

namespace transcribe::sensevoice {
namespace {

// A null pointer, an empty string and "auto" all select automatic language detection.
bool is_auto(const char* language) {
    return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

// Only one leading space is removed.
std::string drop_leading_space(std::string s) {
    if (!s.empty() && s[0] == ' ') s.erase(0, 1);
    return s;
}

// "<|en|>" -> "en" for the five languages the model names; "" otherwise.
std::string language_of_tag(const std::string& tag) {
    // The tag must start with "<|" and end with "|>". The inner text must then be one of the
    // listed codes, so "<|nospeech|>" or any other tag yields "".
    if (tag.size() < 5 || tag.compare(0, 2, "<|") != 0 || tag.compare(tag.size() - 2, 2, "|>") != 0) return {};
    const std::string inside = tag.substr(2, tag.size() - 4);
    for (const char* code : {"zh", "en", "yue", "ja", "ko"})
        if (inside == code) return inside;
    return {};
}

} // namespace

// Codes that are not listed fall back to the automatic row, just as a null or "auto" language
// does. "nospeech" is accepted here even though language_of_tag never reports it.
int32_t resolve_lid_idx(const SenseVoiceHParams& hp, const char* language) {
    if (is_auto(language)) return hp.lang_auto;
    const struct {
        const char* code;
        int32_t row;
    } table[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
                 {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
    for (const auto& e : table)
        if (std::strcmp(language, e.code) == 0) return e.row;
    return hp.lang_auto;
}

QueryRows query_rows(const SenseVoiceHParams& hp, const transcribe_run_params* params) {
    QueryRows q;
    q.language = params ? resolve_lid_idx(hp, params->language) : hp.lang_auto;
    // Only itn == 1 selects hp.woitn; any other value or null params selects hp.withitn.
    q.textnorm = (params && params->itn == 1) ? hp.woitn : hp.withitn;
    return q;
}

void decode_and_populate(SenseVoiceSession& s, const SenseVoiceModel& model, const transcribe_run_params* params,
                         const float* log_probs, int64_t rows, int64_t vocab, const char* language, int64_t n_samples) {
    const int64_t start = ggml_time_us();
    s.collapsed.clear();
    ctc::greedy_collapse(log_probs, rows, vocab, 0, s.collapsed);
    // An empty collapse records only the decoder time, so tokens, text, segments and has_result
    // keep whatever clear_result left.
    if (s.collapsed.empty()) {
        s.t_decoder_us = ggml_time_us() - start;
        return;
    }
    const Tokenizer& tok = model.tok;
    // Detection runs only for an automatic language and only from the first collapsed token, and
    // only if that token is a control token. The decoded piece may begin with a space, which is
    // dropped before the tag is matched.
    if (is_auto(language) && tok.is_control(s.collapsed.front())) {
        const int32_t first = s.collapsed.front();
        const std::string detected = language_of_tag(drop_leading_space(tok.decode(&first, 1)));
        if (!detected.empty()) s.detected_language = detected;
    }
    const bool keep_tags = params != nullptr && params->keep_special_tokens;
    std::vector<int32_t> text_ids;
    s.tokens.clear();
    // Every collapsed id, tags included, goes into `s.tokens`. Only `text_ids` leaves control ids
    // out, unless tags were asked for.
    for (int32_t id : s.collapsed) {
        transcribe_session::TokenEntry e;
        e.id = id;
        e.text = tok.decode(&id, 1);
        s.tokens.push_back(std::move(e));
        if (keep_tags || !tok.is_control(id)) text_ids.push_back(id);
    }
    s.text = drop_leading_space(tok.decode(text_ids.data(), int(text_ids.size())));
    s.raw_text = tok.decode(s.collapsed.data(), int(s.collapsed.size()));
    transcribe_session::SegmentEntry seg;
    seg.text = s.text;
    // There is one segment covering the whole input. For example, 24000 samples at 16000 Hz round
    // to t1 = 1500 ms.
    seg.t1_ms = std::llround(double(n_samples) * 1000.0 / double(model.hparams.frontend.sample_rate));
    seg.n_tokens = int32_t(s.tokens.size());
    s.segments.assign(1, std::move(seg));
    s.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    s.t_decoder_us = ggml_time_us() - start;
}

} // namespace transcribe::sensevoice
