// The ChatML prompt: system header, optional hot-word block, the transcription instruction with
// its language and text-normalisation parts, the audio positions, the assistant header.
#include <cstring>
#include <string>

#include "arch/funasr_nano/funasr_model.h"
#include "debug/log.h"

namespace transcribe::funasr_nano {
namespace {

// ChatML opening that starts every prompt. encode_with_chat_specials turns each chat marker in it
// into a single chat token id rather than encoding the marker as text.
constexpr const char* k_system_header =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr const char* k_assistant_header = "<|im_end|>\n<|im_start|>assistant\n";
// Hot-word preamble. fit_hotwords uses it as the prefix of the term list, with ", " between terms
// and "]\n" as the suffix that closes the bracket this string opens.
constexpr const char* k_hotword_preamble =
    "\xE8\xAF\xB7\xE7\xBB\x93\xE5\x90\x88\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C"
    "\xE6\x9B\xB4\xE5\x8A\xA0\xE5\x87\x86\xE7\xA1\xAE\xE5\x9C\xB0\xE5\xAE\x8C\xE6\x88\x90\xE8\xAF\xAD\xE9\x9F\xB3"
    "\xE8\xBD\xAC\xE5\x86\x99\xE4\xBB\xBB\xE5\x8A\xA1\xE3\x80\x82\xE5\xA6\x82\xE6\x9E\x9C\xE6\xB2\xA1\xE6\x9C\x89"
    "\xE7\x9B\xB8\xE5\x85\xB3\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C\xE6\x88\x91\xE4\xBB\xAC\xE4\xBC\x9A\xE7\x95\x99"
    "\xE7\xA9\xBA\xE3\x80\x82\n\n\n**\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x9A**\n\n\n"
    "\xE7\x83\xAD\xE8\xAF\x8D\xE5\x88\x97\xE8\xA1\xA8\xEF\xBC\x9A[";
constexpr const char* k_transcribe_into = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90"; // 语音转写成
constexpr const char* k_transcribe = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99"; // 语音转写
constexpr const char* k_no_itn = "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84"
                                 "\xE6\x95\xB4"; // ，不进行文本规整
constexpr const char* k_colon = "\xEF\xBC\x9A";  // ：

// A null pointer counts as holding no marker, so an unset language or an unset vocabulary entry
// passes.
bool holds_chat_marker(const char* text) {
    return text != nullptr && (std::strstr(text, k_im_start) != nullptr || std::strstr(text, k_im_end) != nullptr);
}

} // namespace

// itn 1 forces normalisation off and itn 2 forces it on. Any other value, or null params, falls
// back to whether the loaded model's variant equals k_itn_variant.
bool resolve_use_itn(const transcribe_model& model, const transcribe_run_params* params) {
    if (params && params->itn == 1) return false;
    if (params && params->itn == 2) return true;
    return model.variant == k_itn_variant;
}

// Language and vocabulary text is spliced straight into the prompt, where
// encode_with_chat_specials would turn an embedded im_start or im_end marker into a real chat
// token and so change the prompt's structure. Such text is refused here before any work is done.
transcribe_status check_caller_text(const transcribe_run_params* params, const char* label) {
    if (params == nullptr) return TRANSCRIBE_STATUS_OK;
    bool marked = holds_chat_marker(params->language);
    // The scan stops at the first marked entry. A null vocabulary array or a non-positive
    // n_vocabulary skips the loop entirely.
    for (int i = 0; !marked && params->vocabulary && i < params->n_vocabulary; ++i)
        marked = holds_chat_marker(params->vocabulary[i]);
    if (!marked) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: language or vocabulary text holds a chat marker; refused", label);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

transcribe_status fit_hotwords(const Tokenizer& tok, const transcribe_run_params* params, int32_t budget,
                               const char* label, prompting::FittedPrompt& out) {
    // The context string passed next is empty, so only terms are fitted. A negative budget, which
    // happens when the audio alone fills the context, is clamped to 0.
    const prompting::TermsFormat format{k_hotword_preamble, ", ", "]\n"};
    return prompting::fit_terms_and_context(tok, prompting::terms(params), format, "", budget < 0 ? 0 : budget, label,
                                            out);
}

// Appends to `out` without clearing it. If tok.encode fails partway, `out` keeps whatever was
// appended before the failure. An empty text appends nothing and returns OK.
transcribe_status encode_with_chat_specials(const Tokenizer& tok, const ChatTokens& chat, const std::string& text,
                                            std::vector<int32_t>& out) {
    size_t at = 0;
    const size_t start_len = std::strlen(k_im_start), end_len = std::strlen(k_im_end);
    // Splits the text at each marker occurrence: plain runs go through the tokenizer, and each
    // marker becomes one id. For example, "A", then an im_end marker, then "B" gives ids("A"),
    // chat.im_end, ids("B").
    while (at < text.size()) {
        const size_t s = text.find(k_im_start, at), e = text.find(k_im_end, at);
        // When only one marker kind occurs, the other find returns npos, so the minimum picks the
        // marker that was found. When neither occurs, the whole rest of the text is one plain run.
        const size_t next = std::min(s, e);
        const size_t stop = next == std::string::npos ? text.size() : next;
        if (stop > at) {
            std::vector<int32_t> ids;
            const transcribe_status st = tok.encode(std::string_view(text).substr(at, stop - at), ids);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            out.insert(out.end(), ids.begin(), ids.end());
        }
        if (next == std::string::npos) break;
        // Comparing e with s picks whichever marker comes first. If s is npos, then e < s holds
        // and the marker is taken as im_end.
        const bool is_end = e < s;
        out.push_back(is_end ? chat.im_end : chat.im_start);
        // Skips past the marker's characters so the next search starts right after it.
        at = next + (is_end ? end_len : start_len);
    }
    return TRANSCRIBE_STATUS_OK;
}

std::string instruction_text(const char* language, bool use_itn) {
    // A null or empty language gives the generic instruction; otherwise the language text follows
    // k_transcribe_into. For example, language "English" with use_itn false gives
    // k_transcribe_into + "English" + k_no_itn + k_colon.
    std::string text = language && *language ? std::string(k_transcribe_into) + language : std::string(k_transcribe);
    if (!use_itn) text += k_no_itn;
    return text + k_colon;
}

// Layout: system header, fitted hot words, instruction, n_audio placeholder ids, assistant header.
// audio_offset reports where the placeholders start so the prefill can put adapted audio rows
// there.
transcribe_status build_funasr_nano_prompt(const Tokenizer& tok, const ChatTokens& chat, const std::string& hotwords,
                                           const char* language, bool use_itn, int n_audio, std::vector<int32_t>& out,
                                           int& audio_offset) {
    out.clear();
    // Reset first so that a failure in the first encode still leaves audio_offset at 0 and `out`
    // holding only the partial prefix.
    audio_offset = 0;
    transcribe_status st = encode_with_chat_specials(
        tok, chat, std::string(k_system_header) + hotwords + instruction_text(language, use_itn), out);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The offset is the token count of everything before the audio, which depends only on the hot
    // words, language and ITN choice.
    audio_offset = int(out.size());
    // Zero ids are only placeholders whose rows the prefill fills with audio. A negative n_audio
    // inserts none.
    out.insert(out.end(), size_t(n_audio > 0 ? n_audio : 0), 0);
    return encode_with_chat_specials(tok, chat, k_assistant_header, out);
}

// Budget of about 12 output tokens per second of audio. For example, ms_per_audio_token 60 with
// n_audio 100 is 6000 ms, so 72 tokens. It is raised to k_generation_reserve and then capped by
// room.
int output_budget(const FunAsrNanoModel& m, int n_audio, int room) {
    int64_t b = 0;
    if (n_audio > 0) {
        if (m.ms_per_audio_token > 0) {
            const double v = m.ms_per_audio_token * n_audio / 1000.0 * 12.0;
            // The double is clamped into int range before the cast, so very long audio cannot
            // overflow the conversion.
            b = v <= 0 ? 0 : (v >= 2147483647.0 ? 2147483647 : int64_t(v));
        } else {
            // Without a known duration per audio token, the audio token count itself is the
            // estimate.
            b = n_audio;
        }
    }
    // The min is applied after the max, so a room smaller than k_generation_reserve wins. A
    // negative room yields 0.
    const int64_t budget = std::min<int64_t>(std::max<int64_t>(b, k_generation_reserve), room);
    return budget < 0 ? 0 : int(budget);
}

} // namespace transcribe::funasr_nano
