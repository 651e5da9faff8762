#include "MacControlCore/Text.hpp"

#include "orvik/text.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace orvik::mac {

namespace {

icu::UnicodeString utf16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

icu::UnicodeString normalized(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !nfc) return text;
    icu::UnicodeString out = nfc->normalize(text, status);
    return U_SUCCESS(status) ? out : text;
}

// White space and line ends as the platform trims them: space, line and paragraph separators,
// tab through carriage return, and next line.
bool isTrimmedSpace(UChar32 c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c == 0x85) return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isTrimmedSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!isTrimmedSpace(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

}  // namespace

std::int64_t utf16Length(std::string_view text) {
    return static_cast<std::int64_t>(orvik::text::utf16Length(text));
}

std::string clip(std::string_view text, std::int64_t limit) {
    return orvik::text::clipUtf16(text, static_cast<long>(limit));
}

std::optional<std::string> clipNonEmpty(const std::optional<std::string>& text, std::int64_t limit) {
    return orvik::text::clipNonEmpty(text, static_cast<long>(limit));
}

std::vector<std::string> clippedActions(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
        if (static_cast<std::int64_t>(out.size()) == Limits::actionCount) break;
        out.push_back(clip(name, Limits::action));
    }
    return out;
}

namespace {
bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}
}  // namespace

bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;  // nothing to compose
    return normalized(utf16(a)) == normalized(utf16(b));
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return sameText(*a, *b);
}

bool sameTextLists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const std::string& x, const std::string& y) { return sameText(x, y); });
}

bool titlesMatchLoosely(std::string_view itemTitle, std::string_view pathTitle) {
    const icu::UnicodeString left = normalized(trimmed(utf16(itemTitle)));
    const icu::UnicodeString right = normalized(trimmed(utf16(pathTitle)));
    return left.caseCompare(right, U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace orvik::mac
