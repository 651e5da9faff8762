// Canary prompts: language and translation-pair look-ups, the two prompt formats, the
// transcript prefix in its language's sub-vocabulary, and the check before a run that the
// prompt fits the decoder.
#include "arch/canary/prompt.h"

#include <cstring>

#include "debug/log.h"
#include "text/prompting.h"

namespace transcribe::canary {
namespace {

constexpr const char* k_word_mark = "\xE2\x96\x81"; // U+2581
// The number of ids build_prompt_canary2 always emits before the prefix: startofcontext,
// startoftranscript, emotion, source, target, punctuation, noitn, notimestamp and nodiarize.
constexpr int32_t k_canary2_fixed = 9;
// Only the value 1 turns punctuation off, so both 0 and 2 keep it on.
constexpr int32_t k_switch_off = 1; // pnc, itn and diarize: 0 default, 1 off, 2 on

// A null params pointer or a null language falls back to "en".
const char* source_code(const transcribe_run_params* p) { return p && p->language ? p->language : "en"; }

bool translating(const transcribe_run_params* p) { return p && p->task == TRANSCRIBE_TASK_TRANSLATE; }

// The language a transcript prefix is written in: the target of a translation, else the source.
const char* prefix_language(const transcribe_run_params* p) {
    // A translation with no target language writes its prefix in the source language.
    return translating(p) && p->target_language ? p->target_language : source_code(p);
}

} // namespace

// A linear scan that returns the first code matching byte for byte.
int32_t find_language_id(const CanaryHParams& hp, const char* code) {
    if (code == nullptr) return -1;
    for (size_t i = 0; i < hp.lang_codes.size(); ++i)
        if (hp.lang_codes[i] == code) return hp.lang_ids[i];
    return -1;
}

// Pairs are stored as "source>target", for example "en>de". An empty or null side is refused only
// when a list exists.
bool translation_pair_allowed(const CanaryHParams& hp, const char* source, const char* target) {
    if (hp.translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    const std::string pair = std::string(source) + ">" + target;
    for (const std::string& p : hp.translation_pairs)
        if (p == pair) return true;
    return false;
}

transcribe_status resolve_request(const CanaryHParams& hp, const transcribe_run_params* p, bool log, Request& r) {
    // Resetting first leaves no ids from a previous request. When not translating, target equals
    // source, so both lookups use the same code.
    r = Request{};
    r.source = source_code(p);
    r.translate = translating(p);
    r.task = r.translate ? "translate" : "asr";
    r.target = r.translate && p->target_language ? p->target_language : r.source;
    r.pnc = !(p && p->pnc == k_switch_off);
    r.source_id = find_language_id(hp, r.source.c_str());
    r.target_id = find_language_id(hp, r.target.c_str());
    const auto refuse = [&](const char* which, const std::string& code) {
        if (log)
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: %s language '%s' has no token id (model supports %zu langs)",
                    which, code.c_str(), hp.lang_codes.size());
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    };
    // Source is checked before target, so when both are unknown the refusal names the source.
    if (r.source_id < 0) return refuse("source", r.source);
    if (r.target_id < 0) return refuse("target", r.target);
    if (r.translate && !translation_pair_allowed(hp, r.source.c_str(), r.target.c_str())) {
        if (log)
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: translation pair '%s>%s' is not advertised",
                    r.source.c_str(), r.target.c_str());
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status encode_canary2_prefix(const CanaryModel& m, const char* prefix, const char* language,
                                        std::vector<int32_t>& out) {
    out.clear();
    if (prefix == nullptr || *prefix == '\0') return TRANSCRIBE_STATUS_OK;
    transcribe_status st = prompting::check_plain_text(m.tok, prefix, "prefix");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const CanaryHParams& hp = m.hparams;
    // With one tokenizer, the prefix is encoded against the whole vocabulary; 0 and -1 give no
    // range.
    if (hp.single_sp) return m.tok.encode_sentencepiece_bpe(prefix, out, 0, -1, false);
    int found = -1;
    // The loop does not stop at a match, so with repeated codes the last one is used.
    for (size_t i = 0; i < hp.sub_codes.size(); ++i)
        if (language != nullptr && hp.sub_codes[i] == language) found = int(i);
    // A negative offset counts the same as no sub-vocabulary for the language.
    if (found < 0 || hp.sub_offsets[size_t(found)] < 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: no tokenizer for prefix language '%s'",
                language ? language : "");
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    const int64_t begin = hp.sub_offsets[size_t(found)];
    // Computed in 64 bits so that a large offset plus size cannot wrap. For example, offset 1000
    // and size 500 give an end of 1500.
    const int64_t end = begin + hp.sub_sizes[size_t(found)];
    // An end beyond the vocabulary means the vocabulary's end to the encoder.
    const int32_t end_id = end > INT32_MAX ? -1 : int32_t(end);
    st = m.tok.encode_sentencepiece_bpe(prefix, out, int32_t(begin), end_id, true);
    // On failure the output is cleared so no partial prefix reaches a prompt.
    if (st != TRANSCRIBE_STATUS_OK) out.clear();
    return st;
}

std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t source_id, int32_t target_id,
                                         const char* task, bool pnc) {
    const SpecialTokens& s = hp.special;
    const bool translate_task = task != nullptr && std::strcmp(task, "translate") == 0;
    // The translate id is chosen when the task says translate or the languages differ, provided
    // the file has that id. So en to en as asr gives transcribe, and en to de gives translate.
    const int32_t task_id = s.translate >= 0 && (translate_task || source_id != target_id) ? s.translate : s.transcribe;
    const int32_t pnc_id = pnc ? s.pnc : s.nopnc;
    if (s.startoftranscript < 0 || task_id < 0 || pnc_id < 0) return {};
    return {s.startoftranscript, source_id, task_id, target_id, pnc_id};
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, const CanaryHParams& hp, int32_t source_id,
                                          int32_t target_id, const char*, bool pnc,
                                          const std::vector<int32_t>& prefix) {
    const SpecialTokens& s = hp.special;
    if (s.startofcontext < 0 || s.startoftranscript < 0) return {};
    // The emotion piece is found by its text. Without it, the canary2 prompt cannot be built and
    // comes back empty.
    const int32_t emotion = m.tok.find("<|emo:undefined|>");
    if (emotion < 0) return {};
    const int32_t mark = hp.single_sp ? m.tok.find(k_word_mark) : -1;
    if (hp.single_sp && mark < 0) return {};
    const int32_t pnc_id = pnc ? s.pnc : s.nopnc;
    if (pnc_id < 0 || s.noitn < 0 || s.notimestamp < 0 || s.nodiarize < 0) return {};
    std::vector<int32_t> ids;
    if (hp.single_sp) ids.push_back(mark);
    ids.insert(ids.end(), {s.startofcontext, s.startoftranscript, emotion, source_id, target_id, pnc_id, s.noitn,
                           s.notimestamp, s.nodiarize});
    // The prefix follows the fixed ids, so decoding continues from the prefix text.
    ids.insert(ids.end(), prefix.begin(), prefix.end());
    return ids;
}

std::vector<int32_t> build_prompt(const CanaryModel& m, const Request& r, const std::vector<int32_t>& prefix) {
    const CanaryHParams& hp = m.hparams;
    if (hp.prompt_format == "canary2")
        return build_prompt_canary2(m, hp, r.source_id, r.target_id, r.task, r.pnc, prefix);
    if (hp.prompt_format == "canary") return build_prompt_canary(hp, r.source_id, r.target_id, r.task, r.pnc);
    // An unknown format gives an empty prompt, though validate admits only the two handled above.
    return {};
}

// Applies only to canary2 runs with a prefix. It encodes the prefix the same way the prompt will,
// in prefix_language, so it reports unencodable text or an unsupported language before a run.
transcribe_status run_validate(const transcribe_session* session, const transcribe_run_params* p) {
    if (session == nullptr || session->model == nullptr || p == nullptr || p->prefix == nullptr)
        return TRANSCRIBE_STATUS_OK;
    const auto* m = dynamic_cast<const CanaryModel*>(session->model);
    if (m == nullptr || m->hparams.prompt_format != "canary2") return TRANSCRIBE_STATUS_OK;
    std::vector<int32_t> prefix;
    const transcribe_status st = encode_canary2_prefix(*m, p->prefix, prefix_language(p), prefix);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Counted without building the prompt. For example, a 20-token prefix with one tokenizer gives
    // 20 + 1 + 9 = 30, which fails against a 16-token decoder context.
    const int64_t n_prompt = int64_t(prefix.size()) + (m->hparams.single_sp ? 1 : 0) + k_canary2_fixed;
    const int32_t n_ctx = decoder_context(m->hparams, session->n_ctx);
    if (n_prompt > n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                "transcript prefix or raise transcribe_session_params.n_ctx",
                int(n_prompt), n_ctx);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::canary
