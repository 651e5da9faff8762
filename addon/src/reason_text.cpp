#include "reason_text.h"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace hushpane {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// Index just past the longest run of whole code points whose UTF-8 form fits in `max_bytes`.
std::size_t code_point_fit(std::u16string_view text, std::size_t max_bytes) {
    std::size_t bytes = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        UChar32 c;
        U16_NEXT(text.data(), next, text.size(), c);
        if (U_IS_SURROGATE(c)) c = kReplacement;
        bytes += U8_LENGTH(c);
        if (bytes > max_bytes) break;
        i = next;
    }
    return i;
}

// The last grapheme boundary at or before `limit`; `limit` itself counts only when the text after it is known.
std::size_t grapheme_boundary_before(std::u16string_view text, std::size_t limit, bool limit_judgeable) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                  static_cast<int32_t>(text.size()), &status),
        &ubrk_close);
    if (U_FAILURE(status) || !it) return limit;
    if (limit_judgeable && ubrk_isBoundary(it.get(), static_cast<int32_t>(limit))) return limit;
    const int32_t before = ubrk_preceding(it.get(), static_cast<int32_t>(limit));
    return before == UBRK_DONE ? 0 : static_cast<std::size_t>(before);
}

std::string to_utf8(std::u16string_view text) {
    std::string out(text.size() * 3, '\0');
    int32_t length = 0;
    int32_t substitutions = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                       kReplacement, &substitutions, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::string cut_on_characters(std::u16string_view text, bool complete, std::size_t max_bytes) {
    const std::size_t fit = code_point_fit(text, max_bytes);
    if (fit == text.size() && complete) return to_utf8(text);

    // Whether a character ends at `fit` depends on the code point after it, which is in view unless the
    // read-ahead ran out exactly there.
    std::size_t cut = grapheme_boundary_before(text, fit, fit < text.size());
    if (cut == 0) cut = fit;  // one character longer than the whole budget
    return to_utf8(text.substr(0, cut));
}

}  // namespace hushpane
