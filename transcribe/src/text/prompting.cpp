/*
 * Checks caller text for spelled-out control tokens and encodes vocabulary terms and a context
 * prompt within a token budget. Every encoding path runs check_plain_text before the tokenizer, so
 * a refused text returns the invalid-argument status and no tokens. fit_terms_and_context first
 * encodes the whole term list and the whole context. When their sum exceeds the budget, it cuts
 * the context from its front first. Only if the terms alone still exceed the budget does it
 * binary-search the longest prefix of terms that fits, and it logs one line describing both cuts.
 */
#include "text/prompting.h"

#include <algorithm>
#include <cstdio>

#include "debug/log.h"

namespace transcribe::prompting {

namespace {

// A candidate runs from its opener through its closer and is at most this many bytes long; a
// closer farther away is never looked up.
constexpr size_t MAX_CANDIDATE_BYTES = 48;
constexpr const char* LABEL_VOCABULARY = "vocabulary";
constexpr const char* LABEL_PROMPT = "prompt";

// The shapes '<|...|>' and '[|...|]' are reserved for special tokens whatever their type.
bool has_special_shape(std::string_view candidate) {
    // The caller has already matched the opener and closer, so only the inner pipes are checked;
    // the size of at least 4 keeps index 1 and index size-2 apart from the two ends.
    return candidate.size() >= 4 && candidate[1] == '|' && candidate[candidate.size() - 2] == '|';
}

std::string format_terms(const std::vector<std::string>& terms, size_t k, const TermsFormat& format) {
    // Zero terms give no opening or closing at all; k must not exceed terms.size(). Example: terms
    // {"a","b"} with opening "[", separator ", " and closing "]" give "[a, b]" for k=2.
    if (k == 0) return {};
    std::string text = format.opening;
    for (size_t i = 0; i < k; ++i) {
        if (i > 0) text += format.separator;
        text += terms[i];
    }
    text += format.closing;
    return text;
}

transcribe_status check_and_encode(const Tokenizer& tokenizer, const std::string& text, const char* label,
                                   std::vector<int32_t>& out) {
    // out is cleared before the check, so a refused or empty text leaves it empty.
    out.clear();
    if (auto st = check_plain_text(tokenizer, text, label); st != TRANSCRIBE_STATUS_OK) return st;
    if (text.empty()) return TRANSCRIBE_STATUS_OK;
    return tokenizer.encode(text, out);
}

// The largest number of leading terms whose text encodes to at most `budget` tokens.
transcribe_status largest_fitting_prefix(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                                         const TermsFormat& format, size_t budget, size_t& k) {
    // lo counts terms taken to fit and hi counts terms taken not to fit, so neither 0 nor the full
    // list is encoded here; the search relies on more terms never encoding to fewer tokens.
    // Example: 10 terms of which 6 fit give mid 5 (fits, lo=5), mid 7 (hi=7), mid 6 (lo=6), and
    // then k=6.
    size_t lo = 0;
    size_t hi = terms.size();
    std::vector<int32_t> scratch;
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        auto st = check_and_encode(tokenizer, format_terms(terms, mid, format), LABEL_VOCABULARY, scratch);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (scratch.size() <= budget)
            lo = mid;
        else
            hi = mid;
    }
    k = lo;
    return TRANSCRIBE_STATUS_OK;
}

void log_cut(const char* label, size_t dropped_terms, size_t total_terms, size_t kept_context, size_t total_context,
             size_t budget) {
    // Each clause is written only when that part was cut, and the "; " separator only when both
    // were; snprintf truncates anything longer than the 96-byte buffers.
    char terms_part[96] = "";
    char context_part[96] = "";
    if (dropped_terms > 0)
        std::snprintf(terms_part, sizeof terms_part, "dropped %zu of %zu vocabulary terms", dropped_terms, total_terms);
    if (kept_context < total_context)
        std::snprintf(context_part, sizeof context_part, "kept the last %zu of %zu context tokens", kept_context,
                      total_context);
    const char* separator = (terms_part[0] && context_part[0]) ? "; " : "";
    log_msg(2, "%s: %s%s%s (prompt budget: %zu tokens)", label, terms_part, separator, context_part, budget);
}

} // namespace

std::vector<std::string> terms(const transcribe_run_params* params) {
    std::vector<std::string> out;
    // A null record, a null array or a count below 1 gives an empty list; null and empty entries
    // inside the array are skipped.
    if (params == nullptr || params->vocabulary == nullptr || params->n_vocabulary < 1) return out;
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char* term = params->vocabulary[i];
        if (term != nullptr && term[0] != '\0') out.emplace_back(term);
    }
    return out;
}

std::string strip(std::string_view text) {
    // The C locale's white space, whatever locale the host has switched to.
    auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && white(text[begin])) ++begin;
    while (end > begin && white(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

transcribe_status check_plain_text(const Tokenizer& tokenizer, std::string_view text, const char* label) {
    for (size_t i = 0; i < text.size(); ++i) {
        char open = text[i];
        // Each '[' or '<' is tried as an opener. A bracketed span is refused only when the
        // tokenizer knows it as a piece and that piece is special-shaped, a control token, BOS or
        // EOS, so an ordinary bracketed piece passes.
        if (open != '[' && open != '<') continue;
        // Only the first closer matters, and only when it is close enough for the candidate to be
        // looked up: searching further would make a long text of openers quadratic.
        size_t close = text.substr(i + 1, MAX_CANDIDATE_BYTES - 1).find(open == '[' ? ']' : '>');
        if (close == std::string_view::npos) continue;
        // close is counted from i+1, so close+2 bytes span opener to closer. Example: "<|en|>"
        // finds '>' at 4 and gives a 6-byte candidate.
        std::string_view candidate = text.substr(i, close + 2);
        int32_t id = tokenizer.find(candidate);
        if (id < 0) continue;
        // BOS and EOS are refused even when their token type is not control.
        if (has_special_shape(candidate) || tokenizer.is_control(id) || id == tokenizer.bos_id ||
            id == tokenizer.eos_id) {
            log_msg(3, "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
                    label, std::string(candidate).c_str(), id);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status encode_plain(const Tokenizer& tokenizer, std::string_view text, std::vector<int32_t>& out,
                               const char* label) {
    if (auto st = check_plain_text(tokenizer, text, label); st != TRANSCRIBE_STATUS_OK) return st;
    // Unlike check_and_encode, out is left untouched when the check refuses.
    out.clear();
    if (text.empty()) return TRANSCRIBE_STATUS_OK;
    return tokenizer.encode(text, out);
}

transcribe_status fit_terms_and_context(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                                        const TermsFormat& format, std::string_view context, int32_t budget,
                                        const char* label, FittedPrompt& out) {
    // On an early failure, out holds only what was encoded before it.
    out = FittedPrompt{};
    // A negative budget acts as zero, so any term or context token triggers a cut.
    const size_t limit = budget < 0 ? 0 : static_cast<size_t>(budget);

    if (!terms.empty()) {
        auto st = check_and_encode(tokenizer, format_terms(terms, terms.size(), format), LABEL_VOCABULARY,
                                   out.term_tokens);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    if (auto st = check_and_encode(tokenizer, std::string(context), LABEL_PROMPT, out.context_tokens);
        st != TRANSCRIBE_STATUS_OK)
        return st;

    size_t kept_terms = terms.size();
    const size_t n_term_tokens = out.term_tokens.size();
    const size_t n_context = out.context_tokens.size();
    if (n_term_tokens + n_context > limit) {
        // Terms have priority: the context keeps only the room left after all term tokens, taken
        // from its end. Example: limit 100, 30 term tokens and 120 context tokens give keep 70, so
        // the first 50 context tokens are erased. With 130 term tokens, keep is 0.
        size_t keep = std::min(n_context, limit > n_term_tokens ? limit - n_term_tokens : 0);
        out.context_tokens.erase(out.context_tokens.begin(),
                                 out.context_tokens.begin() + static_cast<std::ptrdiff_t>(n_context - keep));
        // largest_fitting_prefix returns only a count, so the kept prefix is encoded again; zero
        // kept terms give empty text and no term tokens.
        if (n_term_tokens > limit) {
            if (auto st = largest_fitting_prefix(tokenizer, terms, format, limit, kept_terms);
                st != TRANSCRIBE_STATUS_OK)
                return st;
            out.term_tokens.clear();
            std::string text = format_terms(terms, kept_terms, format);
            if (!text.empty())
                if (auto st = tokenizer.encode(text, out.term_tokens); st != TRANSCRIBE_STATUS_OK) return st;
        }
        log_cut(label, terms.size() - kept_terms, terms.size(), keep, n_context, limit);
    }
    out.n_terms = kept_terms;
    // When nothing was cut, this is the full list, formatted the same way it was encoded.
    out.terms_text = format_terms(terms, kept_terms, format);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::prompting
