/*
 * Implements the Unicode helpers the tokenizer uses: UTF-8 encoding and decoding, a validity
 * check, per-code-point class flags and the byte-to-character map of byte-level vocabularies. The
 * flag table and byte map are each built once, on the first call of flags_table or byte_map, from
 * the generated range table and the white-space set. Decoding reports bad input by throwing
 * std::invalid_argument, which unicode_to_byte catches and turns into -1.
 */
#include "text/unicode.h"

#include <algorithm>
#include <stdexcept>

#include "text/unicode_data.h"

namespace transcribe::unicode {

namespace data {
const std::unordered_set<uint32_t> set_whitespace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};
} // namespace data

namespace {

constexpr uint32_t MAX_CPT = 0x10FFFF;

// Each range fills bmp from its own first code point up to the next entry's, clipped at 0x10000.
// Stopping one entry short means the closing (0x110000, 0) entry only bounds the range before it.
// White space is then or-ed in, because it is kept apart from the range flags.
FlagsTable build_flags_table() {
    FlagsTable t;
    t.ranges.reserve(data::ranges_flags.size());
    for (const auto& r : data::ranges_flags) t.ranges.emplace_back(r.first, r.flags);
    t.bmp.assign(0x10000, 0);
    for (size_t i = 0; i + 1 < t.ranges.size(); ++i) {
        uint32_t begin = t.ranges[i].first;
        uint32_t end = std::min<uint32_t>(t.ranges[i + 1].first, 0x10000);
        for (uint32_t c = begin; c < end; ++c) t.bmp[c] = t.ranges[i].second;
    }
    for (uint32_t c : data::set_whitespace)
        if (c <= 0xFFFF) t.bmp[c] |= FLAG_WHITESPACE;
    return t;
}

// Bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF keep their own code point, and the others take U+0100,
// U+0101 and on in byte order. Byte 0x20 comes after the 32 bytes 0x00 to 0x1F, so it gets U+0100
// + 32 = U+0120.
ByteMap build_byte_map() {
    ByteMap m;
    uint32_t next_extra = 0x100;
    for (int b = 0; b < 256; ++b) {
        bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        uint32_t c = printable ? static_cast<uint32_t>(b) : next_extra++;
        m.cpt[b] = c;
        m.utf8[b] = cpt_to_utf8(c);
        m.byte_of[c] = static_cast<uint8_t>(b);
    }
    return m;
}

[[noreturn]] void malformed(const char* what) {
    throw std::invalid_argument(std::string("transcribe::unicode: malformed UTF-8 ") + what);
}

// Tests that the top two bits are 10. A position past the end counts as no continuation, which is
// how truncated sequences are caught.
bool is_continuation(std::string_view text, size_t at) {
    return at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
}

} // namespace

const FlagsTable& flags_table() {
    static const FlagsTable table = build_flags_table();
    return table;
}

const ByteMap& byte_map() {
    static const ByteMap map = build_byte_map();
    return map;
}

size_t len_utf8(uint8_t byte) {
    // Indexed by the high nibble: 0x0 to 0xB give 1, 0xC and 0xD give 2, 0xE gives 3 and 0xF gives
    // 4, whatever the low bits.
    static constexpr uint8_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[byte >> 4];
}

std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    if (cpt < 0x80) {
        out.push_back(static_cast<char>(cpt));
    } else if (cpt < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cpt >> 6)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cpt >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= MAX_CPT) {
        out.push_back(static_cast<char>(0xF0 | (cpt >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("transcribe::unicode: codepoint out of range");
    }
    return out;
}

// Decodes by lead-byte range and checks only that each following byte is a continuation, so
// over-long forms and surrogates decode here: C0 80 gives 0. Lead bytes 0x80-0xBF and 0xF8-0xFF, a
// missing byte or a non-continuation byte throw, and offset moves only on success.
uint32_t cpt_from_utf8(std::string_view text, size_t& offset) {
    if (offset >= text.size()) malformed("lead byte");
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[offset + i])); };
    uint32_t b = byte(0);
    if (b < 0x80) {
        offset += 1;
        return b;
    }
    if (b >= 0xC0 && b <= 0xDF) {
        if (!is_continuation(text, offset + 1)) malformed("(2-byte)");
        uint32_t c = ((b & 0x1F) << 6) | (byte(1) & 0x3F);
        offset += 2;
        return c;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (!is_continuation(text, offset + 1) || !is_continuation(text, offset + 2)) malformed("(3-byte)");
        uint32_t c = ((b & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        offset += 3;
        return c;
    }
    if (b >= 0xF0 && b <= 0xF7) {
        if (!is_continuation(text, offset + 1) || !is_continuation(text, offset + 2) ||
            !is_continuation(text, offset + 3))
            malformed("(4-byte)");
        uint32_t c = ((b & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        offset += 4;
        return c;
    }
    malformed("lead byte");
}

std::vector<uint32_t> cpts_from_utf8(std::string_view text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) out.push_back(cpt_from_utf8(text, offset));
    return out;
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The second byte's range rules out over-long forms, surrogates and code points past U+10FFFF.
        size_t n = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        // Leads C0 and C1 could only start over-long two-byte forms, and F5 and above would pass
        // U+10FFFF, so they fall through to the final return false.
        if (b >= 0xC2 && b <= 0xDF) n = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else
            return false;
        if (i + n > text.size()) return false;
        const auto second = static_cast<uint8_t>(text[i + 1]);
        // For example, ED A0 80 (U+D800) fails the 0x9F cap and E0 80 80 fails the 0xA0 floor.
        if (second < lo || second > hi) return false;
        for (size_t k = 2; k < n; ++k)
            if (!is_continuation(text, i + k)) return false;
        i += n;
    }
    return true;
}

uint16_t flags_from_cpt(uint32_t cpt) {
    const FlagsTable& t = flags_table();
    // BMP code points read the array directly, and past U+10FFFF every flag is clear.
    if (cpt <= 0xFFFF) return t.bmp[cpt];
    if (cpt > MAX_CPT) return 0;
    // upper_bound finds the first range starting after cpt, and prev steps back to the range that
    // holds it. The closing 0x110000 entry guarantees such a range exists for any cpt up to
    // U+10FFFF.
    auto it = std::upper_bound(t.ranges.begin(), t.ranges.end(), cpt,
                               [](uint32_t c, const std::pair<uint32_t, uint16_t>& r) { return c < r.first; });
    uint16_t flags = std::prev(it)->second;
    if (data::set_whitespace.count(cpt)) flags |= FLAG_WHITESPACE;
    return flags;
}

// Exactly one code point must be decoded: empty input, trailing bytes or a malformed sequence give
// -1. For example, C4 A0 decodes to U+0120 and gives byte 0x20.
int unicode_to_byte(std::string_view character) {
    if (character.empty()) return -1;
    uint32_t cpt = 0;
    try {
        size_t offset = 0;
        cpt = cpt_from_utf8(character, offset);
        if (offset != character.size()) return -1;
    } catch (const std::invalid_argument&) {
        return -1;
    }
    const auto& map = byte_map().byte_of;
    auto it = map.find(cpt);
    if (it == map.end() || byte_map().utf8[it->second] != character) return -1; // over-long forms are not the map's
    return it->second;
}

} // namespace transcribe::unicode
