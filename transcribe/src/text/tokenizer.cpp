/*
 * Holds Tokenizer's lookups and decoding. Pieces are indexed by text in piece_ids, and find
 * consults that index before special_ids, so index_pieces must run whenever pieces changes. decode
 * turns each in-range id into bytes according to vocab_kind. Word-marker pieces have "▁" replaced
 * by a space and "<0xHH>" replaced by its byte. Byte-level pieces map each character back through
 * the byte map, and raw-byte pieces are copied as they are.
 */
#include "text/tokenizer.h"

#include <algorithm>

#include "text/unicode.h"

namespace transcribe {

namespace {

const std::string& empty_piece() {
    // A function-local static lets token return a reference for out-of-range ids without a stored
    // member.
    static const std::string empty;
    return empty;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// '<0xHH>' stands for one byte; -1 for any other piece.
int byte_piece_value(const std::string& piece) {
    // Only the exact 6-byte shape counts, with a lowercase 'x' and hex digits in either case.
    // Example: "<0x0A>" gives 0*16+10 = 10.
    if (piece.size() != 6 || piece[0] != '<' || piece[1] != '0' || piece[2] != 'x' || piece[5] != '>') return -1;
    int hi = hex_digit(piece[3]);
    int lo = hex_digit(piece[4]);
    return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
}

void append_word_marker_piece(const std::string& piece, std::string& out) {
    int byte = byte_piece_value(piece);
    if (byte >= 0) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    for (size_t i = 0; i < piece.size(); ++i) {
        // "▁" is the three bytes E2 96 81; the `i += 2` here plus the loop's increment steps past
        // all three.
        if (i + 2 < piece.size() && static_cast<uint8_t>(piece[i]) == 0xE2 && static_cast<uint8_t>(piece[i + 1]) == 0x96 &&
            static_cast<uint8_t>(piece[i + 2]) == 0x81) {
            out.push_back(' ');
            i += 2;
        } else {
            out.push_back(piece[i]);
        }
    }
}

void append_byte_level_piece(const std::string& piece, std::string& out) {
    for (size_t i = 0; i < piece.size();) {
        // The length is clamped to the bytes left, so a lead byte cut off at the end of the piece
        // never reads past it.
        size_t len = std::min(unicode::len_utf8(static_cast<uint8_t>(piece[i])), piece.size() - i);
        std::string_view character(piece.data() + i, len);
        int byte = unicode::unicode_to_byte(character);
        // Characters outside the byte map are copied unchanged rather than dropped.
        if (byte >= 0)
            out.push_back(static_cast<char>(byte));
        else
            out.append(character);
        i += len;
    }
}

} // namespace

std::string merge_key(std::string_view left, std::string_view right) {
    std::string key;
    key.reserve(left.size() + 1 + right.size());
    key.append(left);
    // The separator keeps ("ab","c") and ("a","bc") apart as long as neither piece holds byte
    // 0x1F.
    key.push_back('\x1F');
    key.append(right);
    return key;
}

void Tokenizer::index_pieces() {
    piece_ids.clear();
    piece_ids.reserve(pieces.size());
    // emplace leaves an existing key alone, so a piece listed twice maps to its lowest id.
    for (size_t i = 0; i < pieces.size(); ++i) piece_ids.emplace(pieces[i], static_cast<int32_t>(i));
}

transcribe_status Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> list, DecodeOnlySpecials specials) {
    // An empty list is refused before anything changes. With pre cleared, encode_raw_bytes accepts
    // the tokenizer, and has_encoder reports true through RAW_BYTES.
    if (list.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    pieces = std::move(list);
    index_pieces();
    vocab_kind = TokenizerKind::RAW_BYTES;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    special_ids.clear();
    unknown_id = specials.unknown_id;
    bos_id = specials.bos_id;
    eos_id = specials.eos_id;
    blank_id = specials.blank_id;
    return TRANSCRIBE_STATUS_OK;
}

void Tokenizer::add_special_piece(const std::string& piece, int32_t id) { special_ids[piece] = id; }

const std::string& Tokenizer::token(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return empty_piece();
    return pieces[static_cast<size_t>(id)];
}

int32_t Tokenizer::find(std::string_view piece) const {
    std::string key(piece);
    // Vocabulary pieces are consulted before special pieces, so a text present in both resolves to
    // the vocabulary id.
    if (auto it = piece_ids.find(key); it != piece_ids.end()) return it->second;
    if (auto it = special_ids.find(key); it != special_ids.end()) return it->second;
    return -1;
}

int32_t Tokenizer::type_of(int32_t id) const {
    // Ids with no recorded type, including every id when token_type was not read, count as normal.
    if (id < 0 || static_cast<size_t>(id) >= token_types.size()) return TOKEN_TYPE_NORMAL;
    return token_types[static_cast<size_t>(id)];
}

bool Tokenizer::is_control(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && type_of(id) == TOKEN_TYPE_CONTROL;
}

bool Tokenizer::is_strippable_special(int32_t id) const {
    if (id < 0) return false;
    int32_t type = type_of(id);
    if (type == TOKEN_TYPE_UNKNOWN || type == TOKEN_TYPE_CONTROL || id == unknown_id) return true;
    // The text "<unk>" is strippable even when its type is normal and it is not unknown_id.
    return token(id) == "<unk>";
}

bool Tokenizer::has_encoder() const {
    return (model == "gpt2" && !merge_ranks.empty()) || (vocab_kind == TokenizerKind::RAW_BYTES && !pieces.empty());
}

std::string Tokenizer::decode(const int32_t* ids, int n_ids) const {
    std::string out;
    if (ids == nullptr || n_ids < 1) return out;
    out.reserve(static_cast<size_t>(n_ids) * (vocab_kind == TokenizerKind::PIECES ? 4 : 2));
    for (int i = 0; i < n_ids; ++i) {
        int32_t id = ids[i];
        // Ids outside the vocabulary, including special ids added only for find, produce nothing.
        if (id < 0 || static_cast<size_t>(id) >= pieces.size()) continue;
        const std::string& piece = pieces[static_cast<size_t>(id)];
        switch (vocab_kind) {
        case TokenizerKind::RAW_BYTES: out += piece; break;
        case TokenizerKind::BYTE_LEVEL: append_byte_level_piece(piece, out); break;
        default: append_word_marker_piece(piece, out); break;
        }
    }
    return out;
}

} // namespace transcribe
