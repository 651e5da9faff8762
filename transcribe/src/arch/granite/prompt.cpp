// Prompts: the task (transcription, translation, word times, speaker turns), vocabulary and a
// transcript prefix become the token ids before and after the audio tokens.
#include <algorithm>
#include <cctype>

#include "arch/granite/granite_model.h"
#include "debug/log.h"
#include "text/prompting.h"

namespace transcribe::granite {
namespace {

constexpr const char* k_plain = "can you transcribe the speech into a written format?";
constexpr const char* k_plain_space = " can you transcribe the speech into a written format?";
constexpr const char* k_plain_capital = " Can you transcribe the speech into a written format?";
constexpr const char* k_punctuation = "transcribe the speech with proper punctuation and capitalization.";
constexpr const char* k_word_times =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
constexpr const char* k_saa_instruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";
constexpr const char* k_system_plus =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
constexpr const char* k_system =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
constexpr const char* k_prefix_only_plain =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";

struct Target {
    const char* name;
    std::vector<const char*> codes;
};
const Target k_targets[] = {
    {"German", {"de", "ger", "deu", "german"}},
    {"French", {"fr", "fra", "fre", "french"}},
    {"Spanish", {"es", "spa", "spanish"}},
    {"Portuguese", {"pt", "por", "portuguese"}},
    {"Japanese", {"ja", "jpn", "japanese"}},
    {"Italian", {"it", "ita", "italian"}},
    {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
    {"English", {"en", "eng", "english"}},
};

const char* target_name(const char* target) {
    std::string t(target);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const Target& e : k_targets)
        for (const char* code : e.codes)
            if (t == code) return e.name;
    return nullptr;
}

// Appends the ids of each text, encoded on its own.
transcribe_status encode_all(const Tokenizer& tok, std::initializer_list<std::string> texts, std::vector<int32_t>& out) {
    for (const std::string& t : texts) {
        std::vector<int32_t> ids;
        const transcribe_status st = tok.encode(t, ids);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        out.insert(out.end(), ids.begin(), ids.end());
    }
    return TRANSCRIBE_STATUS_OK;
}

bool word_times_requested(const GraniteModel& m, const transcribe_run_params* p) {
    return p && m.caps.timestamps == TRANSCRIBE_TIMESTAMPS_WORD && p->task == TRANSCRIBE_TASK_TRANSCRIBE &&
           p->timestamps == TRANSCRIBE_TIMESTAMPS_WORD;
}

} // namespace

bool diarize_requested(const transcribe_model* model, const transcribe_run_params* params) {
    return model && params && model->has_feature(TRANSCRIBE_FEATURE_DIARIZATION) && params->diarize == 2;
}

transcribe_status run_validate(const transcribe_session* session, const transcribe_run_params* params) {
    if (!session || !session->model || !params) return TRANSCRIBE_STATUS_OK;
    const bool diarize = diarize_requested(session->model, params);
    if (params->prefix != nullptr && (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD || diarize)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", k_prefix_only_plain);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (!diarize) return TRANSCRIBE_STATUS_OK;
    if (params->task != TRANSCRIBE_TASK_TRANSCRIBE) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (params->timestamps >= TRANSCRIBE_TIMESTAMPS_SEGMENT) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status build_granite_affixes(const GraniteModel& m, const transcribe_run_params* p, int budget,
                                        std::vector<int32_t>& prefix, std::vector<int32_t>& suffix,
                                        int* n_vocab_tokens) {
    const std::string& variant = m.hparams.variant;
    const bool is_2b = variant == "granite-speech-4.1-2b", plus = variant == "granite-speech-4.1-2b-plus";
    std::string instruction = is_2b ? k_punctuation : plus ? k_plain_space : k_plain;
    bool plain = true;
    const bool translate = p && p->task == TRANSCRIBE_TASK_TRANSLATE;
    if (translate) {
        if (p->target_language == nullptr || p->target_language[0] == '\0') {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: translate task requires --target-language");
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        const char* name = target_name(p->target_language);
        if (name == nullptr) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: target_language '%s' is not advertised", p->target_language);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        instruction = std::string("translate the speech to ") + name + ".";
        plain = false;
    } else if (p) {
        if (word_times_requested(m, p)) {
            if (diarize_requested(&m, p)) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                        "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
            instruction = k_word_times;
            plain = false;
        } else if (diarize_requested(&m, p)) {
            instruction = k_saa_instruction;
            plain = false;
        }
    }
    const std::vector<std::string> terms = prompting::terms(p);
    if (!terms.empty()) {
        const bool use = translate ? is_2b : plain;
        if (!use) {
            log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                    translate ? "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)"
                              : "granite: vocabulary applies to plain transcription only (not word timestamps or "
                                "speaker attribution); ignoring %zu term(s)",
                    terms.size());
        } else {
            prompting::FittedPrompt fitted;
            const prompting::TermsFormat format{" Keywords: ", ", ", ""};
            const transcribe_status st =
                prompting::fit_terms_and_context(m.tok, terms, format, "", std::max(budget, 0), "granite", fitted);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            if (fitted.n_terms > 0) {
                if (plus && !translate) instruction = k_plain_capital;
                instruction += fitted.terms_text;
            }
            if (n_vocab_tokens) *n_vocab_tokens = int(fitted.term_tokens.size() + fitted.context_tokens.size());
        }
    }
    const ChatTokens& c = m.chat;
    const bool roles = m.chat_template.find("<|start_of_role|>") != std::string::npos && c.start_of_role >= 0 &&
                       c.end_of_role >= 0;
    const Tokenizer& tok = m.tok;
    if (!roles) {
        if (encode_all(tok, {"USER: "}, prefix) != TRANSCRIBE_STATUS_OK) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: tokenize(prefix) failed");
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        if (encode_all(tok, {instruction + "\n ASSISTANT:"}, suffix) != TRANSCRIBE_STATUS_OK) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: tokenize(suffix) failed");
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        return TRANSCRIBE_STATUS_OK;
    }
    transcribe_status st;
    prefix.push_back(c.start_of_role);
    if ((st = encode_all(tok, {"system"}, prefix)) != TRANSCRIBE_STATUS_OK) return st;
    prefix.push_back(c.end_of_role);
    if ((st = encode_all(tok, {plus ? k_system_plus : k_system}, prefix)) != TRANSCRIBE_STATUS_OK) return st;
    prefix.push_back(c.end_of_text);
    if ((st = encode_all(tok, {"\n"}, prefix)) != TRANSCRIBE_STATUS_OK) return st;
    prefix.push_back(c.start_of_role);
    if ((st = encode_all(tok, {"user"}, prefix)) != TRANSCRIBE_STATUS_OK) return st;
    prefix.push_back(c.end_of_role);

    if ((st = encode_all(tok, {instruction}, suffix)) != TRANSCRIBE_STATUS_OK) return st;
    suffix.push_back(c.end_of_text);
    if ((st = encode_all(tok, {"\n"}, suffix)) != TRANSCRIBE_STATUS_OK) return st;
    suffix.push_back(c.start_of_role);
    if ((st = encode_all(tok, {"assistant"}, suffix)) != TRANSCRIBE_STATUS_OK) return st;
    suffix.push_back(c.end_of_role);
    if (p && p->prefix != nullptr) {
        if (!plain) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", k_prefix_only_plain);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        std::vector<int32_t> ids;
        const transcribe_status st_prefix = prompting::encode_plain(tok, p->prefix, ids, "prefix");
        suffix.insert(suffix.end(), ids.begin(), ids.end());
        return st_prefix;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::granite
