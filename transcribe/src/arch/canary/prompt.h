#pragma once
// Turning a run's request (task, source and target language, punctuation, transcript prefix)
// into the token sequence a canary decoder is primed with, in the file's prompt format.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary/canary_model.h"

namespace transcribe::canary {

// A run's request after its languages have been looked up.
struct Request {
    std::string source;
    std::string target; // the prefix language as well
    const char* task = "asr"; // "asr" or "translate"
    bool translate = false;
    bool pnc = true;
    int32_t source_id = -1;
    int32_t target_id = -1;
};

// The token id of a language code (exact bytes), or -1.
int32_t find_language_id(const CanaryHParams& hp, const char* code);
// An empty pair list allows every pair.
bool translation_pair_allowed(const CanaryHParams& hp, const char* source, const char* target);
// Resolves the request; 10 when a language has no token or the pair is not advertised, with a
// "canary run: " line when `log` is set.
transcribe_status resolve_request(const CanaryHParams& hp, const transcribe_run_params* params, bool log, Request& out);
// The prefix text in the prefix language's own sub-vocabulary (or the whole vocabulary with a
// single tokenizer). 0 (no tokens for no prefix), 1 for a control token in the text, 10 when
// the language has no sub-vocabulary.
transcribe_status encode_canary2_prefix(const CanaryModel& m, const char* prefix, const char* language,
                                        std::vector<int32_t>& out);
// Five ids: startoftranscript, source, task, target, punctuation; empty when an id is missing.
std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t source_id, int32_t target_id,
                                         const char* task, bool pnc);
// [▁,] startofcontext, startoftranscript, emotion, source, target, punctuation, noitn,
// notimestamp, nodiarize, then the prefix; empty when a piece or id is missing.
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, const CanaryHParams& hp, int32_t source_id,
                                          int32_t target_id, const char* task, bool pnc,
                                          const std::vector<int32_t>& prefix);
// The prompt of the file's format for a resolved request; empty when it cannot be built.
std::vector<int32_t> build_prompt(const CanaryModel& m, const Request& r, const std::vector<int32_t>& prefix);

} // namespace transcribe::canary
