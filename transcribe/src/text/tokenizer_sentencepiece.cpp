// Encoding for word-marker vocabularies: normalise, mark words with "▁", merge by vocabulary id.
#include <algorithm>
#include <limits>

#include "text/tokenizer.h"

namespace transcribe {

namespace {

// A function-local static built on first use, so every caller shares the one string.
const std::string& word_marker() {
    static const std::string marker = "\xE2\x96\x81"; // U+2581
    return marker;
}

bool is_continuation(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// The code point of a lead byte and the continuation bytes that follow it, however many.
uint32_t decode_loose(std::string_view seq) {
    auto lead = static_cast<uint8_t>(seq[0]);
    // The lead mask follows the sequence length: two bytes keep five lead bits, three keep four,
    // anything else three, and each following byte then adds its low six bits.
    uint32_t cpt = seq.size() == 2 ? (lead & 0x1F) : seq.size() == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t i = 1; i < seq.size(); ++i) cpt = (cpt << 6) | (static_cast<uint8_t>(seq[i]) & 0x3F);
    return cpt;
}

// Maps a few code points to ASCII text: no-break and ideographic spaces to a space, the ellipsis
// to three dots, ligatures to their letters, and full-width U+FF01 to U+FF5E onto 0x21 to 0x7E, so
// U+FF21 gives 0x21 + 0x20 = 'A'. The ascii buffer holds that one-character result, and nullptr
// means the text is kept as it is.
const char* replacement_of(uint32_t cpt, char (&ascii)[2]) {
    switch (cpt) {
    case 0x00A0:
    case 0x3000: return " ";
    case 0x2026: return "...";
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    default: break;
    }
    if (cpt >= 0xFF01 && cpt <= 0xFF5E) {
        ascii[0] = static_cast<char>(0x21 + (cpt - 0xFF01));
        ascii[1] = '\0';
        return ascii;
    }
    return nullptr;
}

std::string normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            // Tab, newline and carriage return become spaces; every other ASCII byte passes
            // through.
            out.push_back((b == '\t' || b == '\n' || b == '\r') ? ' ' : static_cast<char>(b));
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && is_continuation(static_cast<uint8_t>(text[end]))) ++end;
        std::string_view seq = text.substr(i, end - i);
        char ascii[2];
        // A byte of 0x80 or above with no continuation bytes after it is copied unchanged rather
        // than decoded.
        const char* replacement = seq.size() > 1 ? replacement_of(decode_loose(seq), ascii) : nullptr;
        if (replacement)
            out.append(replacement);
        else
            out.append(seq);
        i = end;
    }
    return out;
}

// Drops leading spaces, shrinks each run of spaces to one and trims trailing ones: "  a  b " gives
// "a b".
std::string collapse(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ' || (!out.empty() && out.back() != ' ')) out.push_back(c);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Gives one piece per character, with a word marker first and in place of each space: "a b" gives
// [▁, a, ▁, b]. Text that was not collapsed can give adjacent markers.
std::vector<std::string> split_characters(const std::string& text) {
    std::vector<std::string> pieces;
    pieces.reserve(text.size() + 1);
    pieces.push_back(word_marker());
    for (size_t i = 0; i < text.size();) {
        size_t end = i + 1;
        while (end < text.size() && is_continuation(static_cast<uint8_t>(text[end]))) ++end;
        if (text[i] == ' ')
            pieces.push_back(word_marker());
        else
            pieces.emplace_back(text, i, end - i);
        i = end;
    }
    return pieces;
}

} // namespace

transcribe_status Tokenizer::encode_sentencepiece_bpe(std::string_view text, std::vector<int32_t>& out,
                                                      int32_t first_id, int32_t end_id, bool collapse_spaces) const {
    out.clear();
    if (model != "unigram" && model != "bpe") return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    const auto n_vocab = static_cast<int64_t>(pieces.size());
    // The id window is clamped: a negative first_id starts at 0, and an end_id that is negative or
    // past the vocabulary means the whole vocabulary.
    const int64_t begin = std::max<int64_t>(first_id, 0);
    const int64_t end = (end_id < 0 || end_id >= n_vocab) ? n_vocab : end_id;

    std::string normalized = normalize(text);
    if (collapse_spaces) normalized = collapse(normalized);
    // Text that normalises to nothing, or to spaces only when collapsing, yields no ids.
    if (normalized.empty()) return TRANSCRIBE_STATUS_OK;
    std::vector<std::string> parts = split_characters(normalized);

    std::unordered_map<std::string, int32_t> ids;
    ids.reserve(static_cast<size_t>(std::max<int64_t>(end - begin, 0)));
    int32_t unk = -1;
    // Builds the piece-to-id table for the window only. The first unknown-type or "<unk>" piece
    // becomes unk, and no such piece enters the table. Control and empty pieces are skipped, and
    // emplace keeps the lowest id of a repeated piece.
    for (int64_t id = begin; id < end; ++id) {
        const std::string& piece = pieces[static_cast<size_t>(id)];
        int32_t type = type_of(static_cast<int32_t>(id));
        if (type == TOKEN_TYPE_UNKNOWN || piece == "<unk>") {
            if (unk < 0) unk = static_cast<int32_t>(id);
            continue;
        }
        if (type == TOKEN_TYPE_CONTROL || piece.empty()) continue;
        ids.emplace(piece, static_cast<int32_t>(id));
    }
    // The file's unknown id stands in only when it names a token: it goes out to the model as an index.
    if (unk < 0 && unknown_id >= 0 && unknown_id < n_vocab) unk = unknown_id;
    // Unmatched pieces need an id to stand for them, so without one the text cannot be encoded.
    if (unk < 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // Each round joins the neighbouring pair whose joined text has the lowest id in the table, the
    // leftmost on a tie, and stops when no pair joins into a known piece. With [▁, a, b], ▁a = 5
    // and ab = 9, the first round gives [▁a, b].
    while (parts.size() > 1) {
        size_t best = 0;
        int32_t best_id = std::numeric_limits<int32_t>::max();
        bool found = false;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = ids.find(parts[i] + parts[i + 1]);
            if (it != ids.end() && (!found || it->second < best_id)) {
                best = i;
                best_id = it->second;
                found = true;
            }
        }
        if (!found) break;
        parts[best] += parts[best + 1];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }

    for (const std::string& part : parts) {
        auto it = ids.find(part);
        // A piece missing from the table becomes unk, and consecutive unk outputs collapse to one,
        // so two unknown pieces in a row give a single unk.
        if (it != ids.end() && it->second != unk)
            out.push_back(it->second);
        else if (out.empty() || out.back() != unk)
            out.push_back(unk);
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
