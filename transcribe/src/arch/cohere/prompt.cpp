// The fixed task prompt, the decoder context and token budget, and the result a decode leaves.
#include <algorithm>
#include <cmath>

#include "arch/cohere/cohere_model.h"
#include "debug/log.h"

namespace transcribe::cohere {
namespace {

// The language becomes part of a control-token text ("<|xx|>"), so only a plain code may
// reach it: otherwise a caller's text could select any other control token.
bool plain_language_code(const std::string& code) {
    if (code.empty() || code.size() > 32) return false;
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

} // namespace

bool prompt_pieces(const CohereModel& m, const char* language, std::vector<std::string>& pieces) {
    const std::string lang = language && *language ? language : "en";
    if (!plain_language_code(lang)) return false;
    if (!m.languages.empty() && std::find(m.languages.begin(), m.languages.end(), lang) == m.languages.end())
        return false;
    const std::string tag = "<|" + lang + "|>";
    pieces = {"\xE2\x96\x81",     "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
              "<|pnc|>",          "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
    return true;
}

transcribe_status prompt_ids(const CohereModel& m, const char* language, const char* label, std::vector<int32_t>& ids) {
    std::vector<std::string> pieces;
    if (!prompt_pieces(m, language, pieces)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: unsupported language code (letters and '-' only%s)", label,
                m.languages.empty() ? "" : ", from the model's language list");
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    ids.clear();
    for (const std::string& p : pieces) {
        const int32_t id = m.tok.find(p);
        if (id < 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: unknown prompt token '%s'", label, p.c_str());
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        ids.push_back(id);
    }
    return TRANSCRIBE_STATUS_OK;
}

int32_t decoder_context(const CohereModel& m, int32_t session_n_ctx) {
    const int32_t limit = m.hparams.dec_max_seq_len > 0 ? m.hparams.dec_max_seq_len : 1024;
    return session_n_ctx > 0 && session_n_ctx < limit ? session_n_ctx : limit;
}

int32_t token_budget(const CohereModel& m, int32_t t_enc, int32_t n_ctx) {
    return encdec::token_budget(m.decoder_profile.ms_per_frame, t_enc, n_ctx, k_prompt_tokens, k_min_token_budget);
}

void transcript_texts(const CohereModel& m, const std::vector<int32_t>& tokens, std::string& raw, std::string& text) {
    raw = m.tok.decode(tokens.data(), int(tokens.size()));
    text = raw;
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
}

void write_result(transcribe_session& s, const CohereModel& m, const std::vector<int32_t>& tokens) {
    std::string text;
    transcript_texts(m, tokens, s.raw_text, text);
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    s.segments.push_back(std::move(seg));
    s.text = std::move(text);
    s.result_timestamps = 0;
    s.has_result = true;
}

} // namespace transcribe::cohere
