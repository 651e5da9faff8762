/*
 * Turns a language code into the token run that forces the answer's language, fits hint terms and
 * a free-text prompt into the system turn's token budget, lays out the full chat prompt around the
 * audio placeholders, and splits a decoded answer into heard language and transcript. The prefix
 * and system tokens are built first and passed into build_prompt_tokens. read_answer later parses
 * the decoded text with the same marker and language word that the prefix encodes, and maps names
 * back to codes through the same table.
 */
#include "arch/qwen3_asr/prompt.h"

#include <cstring>

#include "debug/log.h"
#include "text/prompting.h"

namespace transcribe::qwen3_asr {
namespace {

// Serves two roles: its vocabulary id closes the forced prefix, and its text is where read_answer
// splits the answer.
constexpr const char* k_marker = "<asr_text>";
// Must equal strlen(k_marker), which is 10; read_answer skips this many characters past the
// marker.
constexpr size_t k_marker_len = 10;
// The trailing space is part of the word, so the language name follows it with no further
// separator.
constexpr const char* k_language_word = "language ";
constexpr size_t k_language_word_len = 9;

} // namespace

// out is cleared first, so every early return leaves it empty. Example: code "en" finds "English",
// encodes "language English" and appends the marker id.
transcribe_status encode_language_prefix(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
    out.clear();
    if (code == nullptr || code[0] == '\0') return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const char* name = nullptr;
    // Exact, case-sensitive match on the code, so "EN" or "en-US" finds no row.
    for (const LanguageName& row : k_qwen3_asr_language_names)
        if (std::strcmp(row.code, code) == 0) {
            name = row.name;
            break;
        }
    if (name == nullptr) {
        log_msg(3, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.has_encoder()) {
        log_msg(3, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // A negative id means the vocabulary has no such token.
    const int32_t marker = tok.find(k_marker);
    if (marker < 0) {
        log_msg(3, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // out is cleared again so a caller never receives tokens from a failed encode.
    if (transcribe_status st = tok.encode(std::string(k_language_word) + name, out); st != TRANSCRIBE_STATUS_OK) {
        out.clear();
        return st;
    }
    // The marker comes after the name, matching the order read_answer expects.
    out.push_back(marker);
    return TRANSCRIBE_STATUS_OK;
}

// A null params gives an empty system turn and OK. Term tokens come first and prompt tokens follow
// them in out.
transcribe_status encode_system_context(const Tokenizer& tok, const transcribe_run_params* params, int budget,
                                        std::vector<int32_t>& out) {
    out.clear();
    if (params == nullptr) return TRANSCRIBE_STATUS_OK;
    const std::vector<std::string> terms = prompting::terms(params);
    std::string context = params->prompt ? params->prompt : "";
    // The space is added only when both parts exist. Example: terms {"A","B"} with prompt "hello"
    // gives context " hello"; with no terms it stays "hello".
    if (!terms.empty() && !context.empty()) context.insert(context.begin(), ' ');
    const prompting::TermsFormat format{"", " ", ""};
    prompting::FittedPrompt fit;
    // A non-positive budget is passed as 0, never as a negative count.
    transcribe_status st = prompting::fit_terms_and_context(tok, terms, format, context, budget > 0 ? budget : 0,
                                                            "qwen3_asr run", fit);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    out = fit.term_tokens;
    out.insert(out.end(), fit.context_tokens.begin(), fit.context_tokens.end());
    return TRANSCRIBE_STATUS_OK;
}

// Fixed tokens total 15 (3, then 6 before the audio, then 6 after), matching
// k_fixed_prompt_tokens. Example: empty system and n_audio 2 give placeholders at 9 and 10 and 17
// tokens in all.
void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& ct, int n_audio,
                         const std::vector<int32_t>& system, const std::vector<int32_t>* prefix,
                         std::vector<int32_t>& tokens, std::vector<int64_t>& audio_positions) {
    tokens = {ct.im_start, ct.system, ct.newline};
    tokens.insert(tokens.end(), system.begin(), system.end());
    tokens.insert(tokens.end(), {ct.im_end, ct.newline, ct.im_start, ct.user, ct.newline, hp.audio_start_token_id});
    audio_positions.clear();
    for (int i = 0; i < n_audio; ++i) {
        // The index is taken before the push, so each entry is the placeholder's own index. The
        // first entry equals the count of tokens before the audio.
        audio_positions.push_back(int64_t(tokens.size()));
        tokens.push_back(hp.audio_token_id);
    }
    tokens.insert(tokens.end(), {hp.audio_end_token_id, ct.im_end, ct.newline, ct.im_start, ct.assistant, ct.newline});
    // A null prefix leaves the assistant turn open, so the model names the language itself.
    if (prefix) tokens.insert(tokens.end(), prefix->begin(), prefix->end());
}

// Example: "language English<asr_text>Hello" unforced gives language "en" and transcript "Hello";
// forced gives the same transcript and an empty language.
Answer read_answer(const std::string& raw, bool language_forced) {
    Answer a;
    const size_t p = raw.find(k_marker);
    if (p == std::string::npos) {
        a.transcript = raw;
        return a;
    }
    if (!language_forced) {
        const size_t l = raw.find(k_language_word);
        // The language word counts only when it comes before the marker.
        if (l != std::string::npos && l < p) {
            std::string name = raw.substr(l + k_language_word_len, p - (l + k_language_word_len));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
            for (const LanguageName& row : k_qwen3_asr_language_names)
                if (name == row.name) {
                    a.language = row.code;
                    break;
                }
        }
    }
    // Everything after the first marker, kept as is, including any leading whitespace.
    a.transcript = raw.substr(p + k_marker_len);
    return a;
}

} // namespace transcribe::qwen3_asr
