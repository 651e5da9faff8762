#include "CalendarCore/NoteLinks.hpp"

#include "CalendarCore/Models.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

namespace orvik::calendar {
namespace {

// A link written as "scheme://...": what the user typed into the notes, the way a
// calendar application underlines it.
struct Link {
    std::string_view scheme;
    std::string_view text;
};

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-'; }

// The end of the stretch that can belong to a link: white space and the characters
// that never appear unescaped in one.
size_t linkEnd(std::string_view text, size_t from) {
    auto length = static_cast<int32_t>(text.size());
    auto i = static_cast<int32_t>(from);
    while (i < length) {
        int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0 || u_isUWhiteSpace(c) || u_iscntrl(c) || c == '<' || c == '>' || c == '"' || c == '`')
            return static_cast<size_t>(at);
    }
    return text.size();
}

// Punctuation that ends a sentence, or a bracket that closes around the link, is not part of it.
// The brackets are counted once, so a long tail of them costs no more than the link itself.
std::string_view trimTrailing(std::string_view link) {
    constexpr std::string_view closers = ")]}";
    constexpr std::string_view openers = "([{";
    long balance[3] = {0, 0, 0}; // closing minus opening brackets of each kind
    for (char c : link) {
        if (auto k = closers.find(c); k != std::string_view::npos) ++balance[k];
        if (auto k = openers.find(c); k != std::string_view::npos) --balance[k];
    }
    while (!link.empty()) {
        char last = link.back();
        if (std::string_view(".,;:!?'").find(last) != std::string_view::npos) {
            link.remove_suffix(1);
            continue;
        }
        if (auto k = closers.find(last); k != std::string_view::npos && balance[k] > 0) {
            --balance[k];
            link.remove_suffix(1);
            continue;
        }
        break;
    }
    return link;
}

std::vector<Link> findLinks(std::string_view text) {
    std::vector<Link> links;
    size_t searchFrom = 0;
    for (;;) {
        size_t mark = text.find("://", searchFrom);
        if (mark == std::string_view::npos) break;
        size_t start = mark;
        while (start > searchFrom && isSchemeChar(text[start - 1])) --start;
        while (start < mark && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
        size_t end = linkEnd(text, mark + 3);
        searchFrom = std::max(end, mark + 3);
        if (start == mark) continue;
        auto link = trimTrailing(text.substr(start, end - start));
        if (link.size() <= mark - start + 3) continue;
        links.push_back({text.substr(start, mark - start), link});
    }
    return links;
}

bool hasHost(std::string_view link, size_t schemeLength) {
    auto authority = link.substr(schemeLength + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() != '[') authority = authority.substr(0, authority.find(':'));
    return !authority.empty();
}

bool isHttps(std::string_view scheme) {
    std::string lower(scheme);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "https";
}

} // namespace

std::vector<std::string> noteLinks(std::string_view notes) {
    std::vector<std::string> out;
    if (notes.empty()) return out;
    for (const auto& link : findLinks(notes)) {
        if (!isHttps(link.scheme) || !hasHost(link.text, link.scheme.size())) continue;
        if (utf16Length(link.text) > Limits::longText) continue;
        std::string text(link.text);
        if (std::find(out.begin(), out.end(), text) != out.end()) continue;
        out.push_back(std::move(text));
        if (static_cast<long>(out.size()) == Limits::noteLinks) break;
    }
    return out;
}

} // namespace orvik::calendar
