/*
 * Checks run parameters against a model before any family code runs. validate_common rejects
 * out-of-range enumerations, timestamp granularities above the model's, and languages or pairs
 * outside the model's lists, then applies validate_prompting's vocabulary, prefix and instruct
 * rules. warn_unsupported_controls only logs. prepare_prompting edits the parameters, dropping
 * vocabulary and prompts the model has no slot for and turning empty strings into null, before the
 * tokenizer checks the remaining texts. An empty language list in the model means no restriction.
 */
#include "api/run_validation.h"

#include <cstdio>
#include <cstring>

#include "arch/arch.h"
#include "debug/log.h"
#include "api/model.h"

namespace transcribe {
namespace {

// Requests and capabilities share one scale; AUTO and unknown values are -1 (a request for
// AUTO is never compared).
int timestamp_level(int32_t ts) { return ts == 0 ? 0 : (ts >= 2 && ts <= 4) ? ts - 1 : -1; }

// Exact, case-sensitive string comparison.
bool in_list(const std::vector<std::string>& list, const char* code) {
    for (const std::string& s : list)
        if (s == code) return true;
    return false;
}

const char* model_name(const transcribe_model& m) {
    return m.arch && m.arch->name ? m.arch->name : "(unknown)";
}

bool non_empty(const char* s) { return s != nullptr && *s != '\0'; }

// Logs one error line and passes the status through, so each refusal reads as a single return.
transcribe_status refuse(const char* reason, transcribe_status st) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_run: %s", reason);
    return st;
}

} // namespace

transcribe_status validate_common(const transcribe_model& m, const transcribe_run_params& p) {
    // The unsigned cast rejects negative values along with values above the top enumerator: task
    // up to 2, timestamps up to 4, and pnc, itn and diarize up to 2.
    if (uint32_t(p.task) > 2 || uint32_t(p.timestamps) > 4 || uint32_t(p.pnc) > 2 || uint32_t(p.itn) > 2 ||
        uint32_t(p.diarize) > 2)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Both sides go through timestamp_level: 0→0, 2→1, 3→2, 4→3. A request of 4 against a model
    // capability of 3 compares 3 > 2 and is refused.
    if (p.timestamps != TRANSCRIBE_TIMESTAMPS_AUTO &&
        timestamp_level(p.timestamps) > timestamp_level(m.caps.timestamps))
        return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
    // A null language is not checked here; the family picks one.
    if (p.language != nullptr && !m.languages.empty() && !in_list(m.languages, p.language))
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    // Target checks apply only to translation with an explicit target; the pair is checked only
    // when a source language is also given.
    if (p.task == TRANSCRIBE_TASK_TRANSLATE && p.target_language != nullptr) {
        if (!m.translate_targets.empty() && !in_list(m.translate_targets, p.target_language))
            return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
        if (p.language != nullptr && !m.allows_translation_pair(p.language, p.target_language))
            return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    return validate_prompting(m, p);
}

transcribe_status validate_prompting(const transcribe_model& m, const transcribe_run_params& p) {
    // A count of 0 with a null vocabulary is accepted.
    if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr))
        return refuse("vocabulary is NULL or n_vocabulary is negative", TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    for (int32_t i = 0; i < p.n_vocabulary; ++i)
        if (p.vocabulary[i] == nullptr) return refuse("vocabulary has a NULL entry", TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Outside the instruct task only the prefix needs a feature check here; prompts are handled in
    // prepare_prompting.
    if (p.task != TRANSCRIBE_TASK_INSTRUCT) {
        if (non_empty(p.prefix) && !m.has_feature(TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX))
            return refuse("this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)",
                          TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        return TRANSCRIBE_STATUS_OK;
    }
    if (!m.has_feature(TRANSCRIBE_FEATURE_INSTRUCT))
        return refuse("this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)",
                      TRANSCRIBE_STATUS_UNSUPPORTED_TASK);
    if (!non_empty(p.prompt))
        return refuse("TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt", TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    if (p.target_language != nullptr)
        return refuse("TRANSCRIBE_TASK_INSTRUCT does not take a target_language", TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Every granularity from SEGMENT upward is refused for instruct.
    if (p.timestamps >= TRANSCRIBE_TIMESTAMPS_SEGMENT)
        return refuse("TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only",
                      TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    if (non_empty(p.prefix))
        return refuse("a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT",
                      TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    return TRANSCRIBE_STATUS_OK;
}

void warn_unsupported_controls(const transcribe_model& m, const transcribe_run_params& p) {
    struct Control {
        int32_t value;
        unsigned bit;
        const char* format;
    };
    // Each control is a requested value, the feature bit that honours it, and the warning's
    // format.
    const Control controls[] = {
        {p.pnc, TRANSCRIBE_FEATURE_PNC,
         "transcribe_run: caller requested pnc=%s but model '%s' (variant '%s') does not support pnc control; "
         "output will use the model's default behavior. Use transcribe_model_supports(model, "
         "TRANSCRIBE_FEATURE_PNC) to pre-check."},
        {p.itn, TRANSCRIBE_FEATURE_ITN,
         "transcribe_run: caller requested itn=%s but model '%s' (variant '%s') does not support itn control; "
         "output will use the model's default behavior. Use transcribe_model_supports(model, "
         "TRANSCRIBE_FEATURE_ITN) to pre-check."},
        {p.diarize, TRANSCRIBE_FEATURE_DIARIZATION,
         "transcribe_run: caller requested diarize=%s but model '%s' (variant '%s') does not support diarization "
         "control; output will use the model's default behavior. Use transcribe_model_supports(model, "
         "TRANSCRIBE_FEATURE_DIARIZATION) to pre-check."},
    };
    const char* variant = m.variant.empty() ? "(unknown)" : m.variant.c_str();
    for (const Control& c : controls) {
        // A value of 0 means nothing was requested; 2 prints ON, and the remaining in-range value
        // prints OFF.
        if (c.value == 0 || m.has_feature(c.bit)) continue;
        char line[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The format comes only from the fixed table above; snprintf truncates a line beyond 512
        // bytes.
        std::snprintf(line, sizeof line, c.format, c.value == 2 ? "ON" : "OFF", model_name(m), variant);
#pragma GCC diagnostic pop
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN, "%s", line);
    }
}

transcribe_status prepare_prompting(const transcribe_model& m, transcribe_run_params& p) {
    // Dropping unsupported vocabulary before the tokenizer loop means the dropped terms are never
    // checked.
    if (p.n_vocabulary >= 1 && !m.has_feature(TRANSCRIBE_FEATURE_VOCABULARY)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "transcribe_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
                model_name(m), p.n_vocabulary);
        p.vocabulary = nullptr;
        p.n_vocabulary = 0;
    }
    // An empty prompt becomes null before the feature test, so it never triggers the warning.
    if (p.prompt != nullptr && *p.prompt == '\0') p.prompt = nullptr;
    if (p.prompt != nullptr && p.task != TRANSCRIBE_TASK_INSTRUCT && !m.has_feature(TRANSCRIBE_FEATURE_CONTEXT_PROMPT)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "transcribe_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                "transcribe_model_supports(model, TRANSCRIBE_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                "TRANSCRIBE_TASK_INSTRUCT on models with TRANSCRIBE_FEATURE_INSTRUCT.",
                model_name(m));
        p.prompt = nullptr;
    }
    if (p.prefix != nullptr && *p.prefix == '\0') p.prefix = nullptr;
    // Without a tokenizer no prompting text is checked at all.
    if (m.tokenizer() == nullptr) return TRANSCRIBE_STATUS_OK;
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
        const transcribe_status st = check_prompting_text(m, p.vocabulary[i], "vocabulary");
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    if (p.prompt != nullptr) {
        const transcribe_status st = check_prompting_text(m, p.prompt, "prompt");
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    if (p.prefix != nullptr) return check_prompting_text(m, p.prefix, "prefix");
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
