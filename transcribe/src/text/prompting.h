#pragma once
// Turning a run's vocabulary terms, context prompt and transcript prefix into token ids safely:
// caller text may not write out one of the model's control tokens.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::prompting {

// How a family writes its vocabulary terms: opening, term, separator, term, ..., closing.
struct TermsFormat {
    std::string opening;
    std::string separator;
    std::string closing;
};

struct FittedPrompt {
    std::vector<int32_t> term_tokens;
    std::vector<int32_t> context_tokens;
    size_t n_terms = 0;
    std::string terms_text;
};

// Every present, non-empty entry of the record's vocabulary, in order.
std::vector<std::string> terms(const transcribe_run_params* params);
std::string strip(std::string_view text);
// Refuses (status 1, logged under `label`) text that spells a control token of the tokenizer.
transcribe_status check_plain_text(const Tokenizer& tokenizer, std::string_view text, const char* label);
transcribe_status encode_plain(const Tokenizer& tokenizer, std::string_view text, std::vector<int32_t>& out,
                               const char* label);
// Encodes the terms (with priority) and the context's tail within `budget` tokens.
transcribe_status fit_terms_and_context(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                                        const TermsFormat& format, std::string_view context, int32_t budget,
                                        const char* label, FittedPrompt& out);

} // namespace transcribe::prompting
