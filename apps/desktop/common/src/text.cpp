#include "orvik/text.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvik::text {
namespace {

// Calls fn(byteStart, byteEnd, utf16Units) for each character until fn returns false.
template <typename Fn>
void forEachCharacter(std::string_view utf8, Fn&& fn) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return;
    it->setText(u);
    // Map UTF-16 offsets back to byte offsets while walking.
    int32_t start16 = it->first();
    size_t startByte = 0;
    for (int32_t end16 = it->next(); end16 != icu::BreakIterator::DONE; end16 = it->next()) {
        size_t endByte = startByte;
        for (int32_t i = start16; i < end16;) {
            UChar32 c = u.char32At(i);
            i += U16_LENGTH(c);
            endByte += static_cast<size_t>(U8_LENGTH(c));
        }
        if (!fn(startByte, endByte, static_cast<size_t>(end16 - start16))) return;
        start16 = end16;
        startByte = endByte;
    }
}

} // namespace

bool isValidUtf8(std::string_view s) {
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string repairUtf8(std::string_view s) {
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.data() + start, static_cast<size_t>(i - start));
        }
    }
    return out;
}

size_t utf16Length(std::string_view utf8) {
    size_t units = 0;
    int32_t i = 0, n = static_cast<int32_t>(utf8.size());
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        units += (c > 0xFFFF) ? 2 : 1;
    }
    return units;
}

std::string clipUtf16(std::string_view utf8, long limit) {
    if (limit < 0) limit = 0;
    if (utf16Length(utf8) <= static_cast<size_t>(limit)) return std::string(utf8);
    size_t used = 0, keep = 0;
    forEachCharacter(utf8, [&](size_t, size_t endByte, size_t units) {
        if (used + units > static_cast<size_t>(limit)) return false;
        used += units;
        keep = endByte;
        return true;
    });
    return std::string(utf8.substr(0, keep));
}

std::optional<std::string> clipNonEmpty(const std::optional<std::string>& utf8, long limit) {
    if (!utf8 || utf8->empty()) return std::nullopt;
    return clipUtf16(*utf8, limit);
}

size_t characterCount(std::string_view utf8) {
    size_t count = 0;
    forEachCharacter(utf8, [&](size_t, size_t, size_t) { ++count; return true; });
    return count;
}

std::string prefixCharacters(std::string_view utf8, size_t maxCharacters) {
    size_t count = 0, keep = 0;
    bool cut = false;
    forEachCharacter(utf8, [&](size_t, size_t endByte, size_t) {
        if (count == maxCharacters) { cut = true; return false; }
        ++count;
        keep = endByte;
        return true;
    });
    return cut ? std::string(utf8.substr(0, keep)) : std::string(utf8);
}

std::string clipUtf8Bytes(std::string_view utf8, size_t maxBytes) {
    if (utf8.size() <= maxBytes) return std::string(utf8);
    size_t keep = 0;
    forEachCharacter(utf8, [&](size_t, size_t endByte, size_t) {
        if (endByte > maxBytes) return false;
        keep = endByte;
        return true;
    });
    return std::string(utf8.substr(0, keep));
}

std::string_view trimSpaces(std::string_view utf8) {
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    auto isSpace = [](UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); };
    int32_t n = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, n, c);
        if (!isSpace(c)) break;
        begin = next;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(p, begin, prev, c);
        if (!isSpace(c)) break;
        end = prev;
    }
    return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

} // namespace orvik::text
