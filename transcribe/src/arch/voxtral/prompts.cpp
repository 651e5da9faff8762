// Prompt token sequences of the transcription, translation and instruction tasks.
#include "arch/voxtral/prompts.h"

#include <cstring>
#include <stdexcept>

#include "debug/log.h"
#include "text/prompting.h"

namespace transcribe::voxtral {
namespace {

// Translation targets the instruction names in English; other codes are written as given.
constexpr std::pair<const char*, const char*> k_lang_names[] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

// A null or empty target gives English. An unlisted code is used verbatim, so "ja" yields
// "Translate this to ja.".
std::string target_name(const char* target) {
    if (target == nullptr || target[0] == '\0') return "English";
    for (const auto& [code, name] : k_lang_names)
        if (std::strcmp(code, target) == 0) return name;
    return target;
}

// Writes bos, [INST], [BEGIN_AUDIO], then n_audio copies of the audio placeholder. prefix is
// always 3, and a negative n_audio adds no placeholders.
void open_with_audio(const VoxtralModel& m, int32_t n_audio, Prompt& out) {
    const PromptSpecials& s = m.specials;
    out.ids.clear();
    out.ids = {s.bos, s.inst, s.begin_audio};
    out.prefix = 3;
    out.ids.insert(out.ids.end(), size_t(std::max(0, n_audio)), m.hparams.audio_token_id);
}

// Caller text as plain text: naming a control token or malformed UTF-8 is refused with 1.
transcribe_status encode_text(const VoxtralModel& m, const std::string& text, const char* label,
                              std::vector<int32_t>& ids) {
    // Only std::invalid_argument becomes INVALID_ARGUMENT; any other exception from the encoder
    // propagates.
    try {
        return prompting::encode_plain(m.vocab, text, ids, label);
    } catch (const std::invalid_argument&) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
}

// Counts the ids after the placeholders. For example, 20 ids with prefix 3 and n_audio 10 give
// suffix 7.
void close(Prompt& out, int32_t n_audio) { out.suffix = int32_t(out.ids.size()) - n_audio - out.prefix; }

} // namespace

// An instruct task with a null prompt returns false, so build_prompt falls back to a transcription
// prompt. Translate always returns true and is then built as an instruction.
bool instruct_instruction(const transcribe_run_params* params, std::string& out) {
    if (params == nullptr) return false;
    if (params->task == TRANSCRIBE_TASK_INSTRUCT) {
        if (params->prompt == nullptr) return false;
        out = params->prompt;
        return true;
    }
    if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
        out = "Translate this to " + target_name(params->target_language) + ".";
        return true;
    }
    return false;
}

transcribe_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                             Prompt& out) {
    open_with_audio(m, n_audio, out);
    // In the transcription layout, [/INST] comes right after the audio and before the optional
    // language text and [TRANSCRIBE]. With "en" encoded as k tokens, the suffix is k + 2.
    out.ids.push_back(m.specials.inst_end);
    if (language != nullptr && language[0] != '\0') {
        // Caller text: a language that spells a control token is refused, never turned into it.
        const std::string text = std::string("lang:") + language;
        std::vector<int32_t> ids;
        const transcribe_status st = encode_text(m, text, "language", ids);
        if (st != TRANSCRIBE_STATUS_OK) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
            return st;
        }
        // The encoded language text is appended only after it has encoded without error, so a
        // refused language leaves no partial text; out still holds the opening.
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    }
    out.ids.push_back(m.specials.transcribe);
    close(out, n_audio);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status build_instruct_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                        Prompt& out) {
    // In the instruction layout, the instruction text comes before [/INST], so the suffix is the
    // instruction's token count plus 1.
    open_with_audio(m, n_audio, out);
    std::vector<int32_t> ids;
    const transcribe_status st = encode_text(m, instruction, "prompt", ids);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: failed to encode instruction text");
        return st;
    }
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    out.ids.push_back(m.specials.inst_end);
    close(out, n_audio);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status build_prompt(const VoxtralModel& m, const transcribe_run_params* params, int32_t n_audio,
                               Prompt& out) {
    std::string instruction;
    if (instruct_instruction(params, instruction)) return build_instruct_prompt(m, instruction, n_audio, out);
    return build_transcription_prompt(m, params ? params->language : nullptr, n_audio, out);
}

} // namespace transcribe::voxtral
