#pragma once
// The chat prompt around the audio placeholders, the forced language prefix, and reading the
// heard language and transcript out of the model's answer.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"

namespace transcribe::qwen3_asr {

struct LanguageName {
    const char* code;
    const char* name;
};
inline constexpr LanguageName k_qwen3_asr_language_names[] = {
    {"zh", "Chinese"},   {"en", "English"},    {"yue", "Cantonese"}, {"ar", "Arabic"},    {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},    {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},    {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},     {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},     {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},      {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"},
};

transcribe_status encode_language_prefix(const Tokenizer& tok, const char* code, std::vector<int32_t>& out);
transcribe_status encode_system_context(const Tokenizer& tok, const transcribe_run_params* params, int budget,
                                        std::vector<int32_t>& out);
void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& ct, int n_audio,
                         const std::vector<int32_t>& system, const std::vector<int32_t>* prefix,
                         std::vector<int32_t>& tokens, std::vector<int64_t>& audio_positions);

// The transcript after the first "<asr_text>" (the whole answer without one), and, when no
// language was forced, the code of the language the answer names before it.
struct Answer {
    std::string transcript;
    std::string language;
};
Answer read_answer(const std::string& raw, bool language_forced);

} // namespace transcribe::qwen3_asr
