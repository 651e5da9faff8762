/*
 * Builds the token ids that go before a whisper window's start token, and checks every piece of
 * caller text that reaches them. setup_prompts runs once per run: it resolves the
 * "<|startofprev|>" id and the token budget, turns the extension's prompt tokens or initial prompt
 * into ids, encodes the prefix, and fits the first-window and later-window prompts. A generic
 * vocabulary or prompt from the run parameters takes the place of the extension prompt.
 * window_prompt_part then reads that PromptState for each window, mixing in the text of earlier
 * windows when conditioning is on. batch_shared_prompt is a separate path that keeps no state and
 * yields one prompt for a batched run.
 */
#include "arch/whisper/prompts.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "arch/whisper/decode_rules.h"
#include "api/c_records.h"
#include "debug/log.h"
#include "text/prompting.h"
#include "text/unicode.h"

namespace transcribe::whisper {
namespace {

transcribe_status refuse(transcribe_status st, const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return st;
}

bool has_prompt_tokens(const transcribe_whisper_run_ext& ext) {
    return ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0;
}

bool has_initial_prompt(const transcribe_whisper_run_ext& ext) {
    return ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0';
}

// A piece "<|...|>" of the prompt text that names a special token of the vocabulary.
transcribe_status scan_special_pieces(const Tokenizer& tok, const std::string& text, int32_t eot) {
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "<|") == 0) {
            const size_t close = text.find("|>", i + 2);
            if (close != std::string::npos) {
                const std::string piece = text.substr(i, close + 2 - i);
                const int32_t id = tok.find(piece);
                if (id >= eot) {
                    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                            "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                            piece.c_str(), id);
                    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
                }
                i = close + 2;
                continue;
            }
        }
        ++i;
    }
    return TRANSCRIBE_STATUS_OK;
}

// prompt_tokens take precedence: when they are given, initial_prompt is ignored. Raw tokens need
// only lie in 0..dec_vocab_size-1, while text from initial_prompt must encode to ids in 0..eot-1.
// An empty or all-blank initial prompt leaves P empty and returns success.
transcribe_status prompt_from_ext(const WhisperModel& model, const transcribe_whisper_run_ext& ext, int32_t sop,
                                  std::vector<int32_t>& P) {
    P.clear();
    const int32_t n_vocab = model.hparams.dec_vocab_size;
    if (has_prompt_tokens(ext)) {
        if (ext.prompt_tokens[0] == sop) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                    "prepends it. See transcribe_whisper_run_ext docs.",
                    sop);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        P.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        for (size_t i = 0; i < P.size(); ++i)
            if (P[i] < 0 || P[i] >= n_vocab) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                        "whisper run: prompt token %d at index %zu lies outside the vocabulary (0..%d)", P[i], i,
                        n_vocab - 1);
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
        return TRANSCRIBE_STATUS_OK;
    }
    if (!has_initial_prompt(ext)) return TRANSCRIBE_STATUS_OK;
    if (transcribe_status st = check_initial_prompt_text(ext); st != TRANSCRIBE_STATUS_OK) return st;
    const std::string cut = trim_blank(ext.initial_prompt);
    if (cut.empty()) return TRANSCRIBE_STATUS_OK;
    // One leading space is added after trimming, so "Hello" is encoded as " Hello".
    const std::string text = " " + cut;
    const int32_t eot = model.eot();
    transcribe_status st = scan_special_pieces(model.tok, text, eot);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (model.tok.encode(text, P) != TRANSCRIBE_STATUS_OK)
        return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
    // This second check, on the encoded ids, rejects any special or negative id the tokenizer
    // produced, not only the pieces scan_special_pieces found.
    for (int32_t id : P)
        if (id >= eot || id < 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: initial_prompt contains disallowed special token id %d",
                    id);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    return TRANSCRIBE_STATUS_OK;
}

// Copies the last n ids of v. For v of 5 ids and n = 3 it is v[2..4]; an n of at least v.size()
// copies all of v; an n of zero or less gives an empty vector.
std::vector<int32_t> last_n(const std::vector<int32_t>& v, int64_t n) {
    if (n < 0) n = 0;
    if (size_t(n) >= v.size()) return v;
    return std::vector<int32_t>(v.end() - long(n), v.end());
}

// A generic prompt from the run parameters replaces P entirely; otherwise P is cut to its last
// budget ids. A negative budget is treated as zero, which gives an empty prompt.
transcribe_status fit_window_prompt(const WhisperModel& model, const transcribe_run_params* params, int32_t sop,
                                    const std::vector<int32_t>& P, int32_t budget, std::vector<int32_t>& out) {
    if (budget < 0) budget = 0;
    if (has_generic_prompt(params)) {
        if (sop < 0)
            return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                          "whisper run: model has no <|startofprev|> token; prompting unavailable");
        return whisper_generic_prompt_ids(model, params, budget, model.eot(), out);
    }
    out = last_n(P, budget);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// The record is first set to the library defaults, and then only its first struct_size bytes are
// copied from the caller, so a shorter record keeps the defaults for the fields it lacks.
// condition_on_prev_tokens is then replaced by normalised_bool's reading of the copied field.
transcribe_whisper_run_ext read_run_ext(const transcribe_run_params* params) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    if (params == nullptr || params->ext == nullptr) return ext;
    const transcribe_ext_header h = ext_header_of(params->ext);
    copy_record_prefix(ext, params->ext, h.struct_size);
    ext.condition_on_prev_tokens =
        normalised_bool(&ext, offsetof(transcribe_whisper_run_ext, condition_on_prev_tokens));
    return ext;
}

// Any NaN or infinite temperature, increment or threshold rejects the run before decoding starts.
transcribe_status check_ext_numbers(const transcribe_whisper_run_ext& ext) {
    for (float v : {ext.temperature, ext.temperature_increment, ext.compression_ratio_threshold,
                    ext.logprob_threshold, ext.no_speech_threshold})
        if (!std::isfinite(v))
            return refuse(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                          "whisper run: temperatures and thresholds must be finite numbers");
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_initial_prompt_text(const transcribe_whisper_run_ext& ext) {
    if (has_initial_prompt(ext) && !unicode::is_valid_utf8(ext.initial_prompt))
        return refuse(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: initial_prompt is not valid UTF-8");
    return TRANSCRIBE_STATUS_OK;
}

// A vocabulary list counts only with a positive count; a prompt counts only when it is non-empty.
bool has_generic_prompt(const transcribe_run_params* p) {
    if (p == nullptr) return false;
    return (p->vocabulary != nullptr && p->n_vocabulary > 0) || (p->prompt != nullptr && p->prompt[0] != '\0');
}

bool has_ext_prompt(const transcribe_whisper_run_ext& ext) { return has_prompt_tokens(ext) || has_initial_prompt(ext); }

// A null or all-blank prefix yields no ids and success. Otherwise the stripped text gets one
// leading space, like the initial prompt, and every resulting id must lie below both eot and
// dec_vocab_size.
transcribe_status whisper_prefix_ids(const WhisperModel& model, const char* prefix, std::vector<int32_t>& out) {
    out.clear();
    if (prefix == nullptr) return TRANSCRIBE_STATUS_OK;
    const std::string stripped = prompting::strip(prefix);
    if (stripped.empty()) return TRANSCRIBE_STATUS_OK;
    transcribe_status st = prompting::encode_plain(model.tok, " " + stripped, out, "prefix");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    for (int32_t id : out)
        if (id >= model.eot() || id < 0 || id >= model.hparams.dec_vocab_size) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: prefix encodes to special token id %d", id);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    return TRANSCRIBE_STATUS_OK;
}

// The context text gets a leading space when it is non-empty. prompting::fit_terms_and_context
// fits terms and context together into budget, with " Glossary: " as the lead, ", " as the
// separator and an empty end. The output is the term tokens followed by the context tokens, each
// below eot and the vocabulary size.
transcribe_status whisper_generic_prompt_ids(const WhisperModel& model, const transcribe_run_params* params,
                                             int32_t budget, int32_t eot, std::vector<int32_t>& out) {
    out.clear();
    std::string context = prompting::strip(params && params->prompt ? params->prompt : "");
    if (!context.empty()) context = " " + context;
    const prompting::TermsFormat format{" Glossary: ", ", ", ""};
    prompting::FittedPrompt fitted;
    transcribe_status st = prompting::fit_terms_and_context(model.tok, prompting::terms(params), format, context,
                                                            budget, "whisper run", fitted);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    out = fitted.term_tokens;
    out.insert(out.end(), fitted.context_tokens.begin(), fitted.context_tokens.end());
    for (int32_t id : out)
        if (id >= eot || id < 0 || id >= model.hparams.dec_vocab_size) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: prompting text encodes to special token id %d", id);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    return TRANSCRIBE_STATUS_OK;
}

// A non-negative prev_sot_token_id from the hyperparameters wins over a vocabulary lookup.
int32_t resolve_sop(const WhisperModel& model) {
    if (model.hparams.prev_sot_token_id >= 0) return model.hparams.prev_sot_token_id;
    return model.tok.find("<|startofprev|>");
}

// A max_prompt_tokens of 1 or more is used as given. Otherwise the budget is half the decoder's
// positions minus one, so 448 positions give 448 / 2 - 1 = 223.
int32_t prompt_budget(const WhisperModel& model, const transcribe_whisper_run_ext& ext) {
    return ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : model.hparams.dec_max_target_positions / 2 - 1;
}

// The state is reset first, so nothing from an earlier run survives. ALL_SEGMENTS mode needs
// condition_on_prev_tokens, and any extension prompt or conditioning needs a usable sop id.
transcribe_status setup_prompts(const WhisperModel& model, const transcribe_run_params* params,
                                const transcribe_whisper_run_ext& ext, PromptState& s) {
    s = PromptState{};
    s.all_segments = ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
    if (s.all_segments && !ext.condition_on_prev_tokens)
        return refuse(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                      "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    s.sop = resolve_sop(model);
    if (s.sop >= 0 && s.sop >= model.hparams.dec_vocab_size) s.sop = -1; // an id the decoder could not embed
    if (s.sop < 0 && (has_ext_prompt(ext) || ext.condition_on_prev_tokens))
        return refuse(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                      "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                      "unavailable");
    s.budget = prompt_budget(model, ext);
    std::vector<int32_t> P;
    transcribe_status st = prompt_from_ext(model, ext, s.sop, P);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = whisper_prefix_ids(model, params ? params->prefix : nullptr, s.prefix);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = fit_window_prompt(model, params, s.sop, P, s.budget, s.later_prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // With a prefix, the first window's prompt is fitted to the budget minus the prefix length, so
    // a budget of 223 and a 10-token prefix leave it at most 213 tokens. Later windows, which
    // carry no prefix, keep the full budget.
    if (!s.prefix.empty()) {
        st = fit_window_prompt(model, params, s.sop, P, s.budget - int32_t(s.prefix.size()), s.first_prompt);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    } else {
        s.first_prompt = s.later_prompt;
    }
    // Outside ALL_SEGMENTS mode, the first window's prompt is seeded as the oldest previous_text
    // entry, so conditioned windows keep it until it falls out of the budget. In ALL_SEGMENTS
    // mode, window_prompt_part inserts the window prompt itself instead.
    if (!s.all_segments && !s.first_prompt.empty()) s.previous_text.push_back(s.first_prompt);
    s.conditioning = ext.condition_on_prev_tokens;
    return TRANSCRIBE_STATUS_OK;
}

// Counterpart of setup_prompts for batched runs, keeping no state. A missing or out-of-vocabulary
// sop silently gives no prompt, and no prefix length is subtracted from the budget. The result is
// sop followed by the fitted ids, or empty when nothing was fitted.
transcribe_status batch_shared_prompt(const WhisperModel& model, const transcribe_run_params* params,
                                      const transcribe_whisper_run_ext& ext, std::vector<int32_t>& out) {
    out.clear();
    const int32_t sop = resolve_sop(model);
    if (sop < 0 || sop >= model.hparams.dec_vocab_size) return TRANSCRIBE_STATUS_OK;
    std::vector<int32_t> fitted;
    if (has_generic_prompt(params)) {
        transcribe_status st = whisper_generic_prompt_ids(model, params, prompt_budget(model, ext), model.eot(), fitted);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    } else {
        std::vector<int32_t> P;
        transcribe_status st = prompt_from_ext(model, ext, sop, P);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        fitted = last_n(P, prompt_budget(model, ext));
    }
    if (!fitted.empty()) {
        out.push_back(sop);
        out.insert(out.end(), fitted.begin(), fitted.end());
    }
    return TRANSCRIBE_STATUS_OK;
}

// With conditioning on, a sop id and earlier text, the output is sop, then the window prompt in
// ALL_SEGMENTS mode, then the last budget ids of all previous_text entries joined; the window
// prompt is not counted against that budget. An entry of at least three ids whose second-to-last
// id is a timestamp loses its last id, so [t0, a, b, t1, t2] contributes [t0, a, b, t1]. Without
// conditioning, sop and the window prompt go only into the first window, or into every window in
// ALL_SEGMENTS mode.
std::vector<int32_t> window_prompt_part(const PromptState& s, bool first_window, int32_t tb, int32_t n_vocab) {
    std::vector<int32_t> out;
    const std::vector<int32_t>& window_prompt = first_window ? s.first_prompt : s.later_prompt;
    if (s.conditioning && s.sop >= 0 && !s.previous_text.empty()) {
        out.push_back(s.sop);
        if (s.all_segments) out.insert(out.end(), window_prompt.begin(), window_prompt.end());
        const TokenClasses cls{tb, n_vocab};
        std::vector<int32_t> all;
        for (const auto& entry : s.previous_text) {
            const bool drop_last = entry.size() >= 3 && cls.is_timestamp(entry[entry.size() - 2]);
            all.insert(all.end(), entry.begin(), drop_last ? entry.end() - 1 : entry.end());
        }
        const std::vector<int32_t> tail = last_n(all, s.budget);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
    if (s.sop >= 0 && !window_prompt.empty() && (first_window || s.all_segments)) {
        out.push_back(s.sop);
        out.insert(out.end(), window_prompt.begin(), window_prompt.end());
    }
    return out;
}

} // namespace transcribe::whisper
