#pragma once
// The tokenizer of every model family: token ids to text and text to token ids, filled from a
// model file's tokenizer.ggml.* keys (or, for legacy whisper files, from a raw-byte list).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

enum class TokenizerKind : int32_t {
    PIECES = 0,     // "unigram" / "bpe": "▁" marks a word start, "<0xHH>" stands for a byte
    BYTE_LEVEL = 1, // "gpt2": every byte written as its byte-map character
    RAW_BYTES = 2,  // "char" and legacy whisper vocabularies: the bytes themselves
};

class Tokenizer {
public:
    struct DecodeOnlySpecials {
        int32_t unknown_id = -1;
        int32_t bos_id = -1;
        int32_t eos_id = -1;
        int32_t blank_id = -1;
    };

    // 0, 1 (no context), 2 (unknown model kind) or 4 (a key missing or malformed). A failed load
    // keeps what it read before the failure; special ids the file lacks keep their values.
    transcribe_status load(const gguf_context* ctx);
    transcribe_status load_decode_only_raw_bytes(std::vector<std::string> pieces, DecodeOnlySpecials specials);
    // Extra texts for `find` only: ids the vocabulary does not hold never decode.
    void add_special_piece(const std::string& piece, int32_t id);

    // Lookups never fail: an id outside the vocabulary reads as "", an unknown text as -1.
    const std::string& token(int32_t id) const;
    int32_t find(std::string_view piece) const;
    bool is_control(int32_t id) const;
    // Unknown and control tokens and "<unk>", which families drop from result text.
    bool is_strippable_special(int32_t id) const;
    bool has_encoder() const;
    // Ids outside the vocabulary are skipped; special pieces decode like any other.
    std::string decode(const int32_t* ids, int n_ids) const;

    // Byte-level ("gpt2", with merges) and raw-byte vocabularies. Malformed UTF-8 raises
    // std::invalid_argument.
    transcribe_status encode(std::string_view text, std::vector<int32_t>& out) const;
    // Word-marker vocabularies ("unigram", "bpe"), merging by vocabulary id within
    // [first_id, end_id); a negative or too large end_id means the vocabulary size.
    transcribe_status encode_sentencepiece_bpe(std::string_view text, std::vector<int32_t>& out, int32_t first_id,
                                               int32_t end_id, bool collapse_spaces) const;

    std::string model;
    std::string pre;
    TokenizerKind vocab_kind = TokenizerKind::PIECES;
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int32_t> piece_ids;
    std::unordered_map<std::string, int32_t> special_ids;
    std::unordered_map<std::string, int32_t> merge_ranks;
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

private:
    void index_pieces();
    int32_t type_of(int32_t id) const;
    transcribe_status encode_byte_level(std::string_view text, std::vector<int32_t>& out) const;
    transcribe_status encode_raw_bytes(std::string_view text, std::vector<int32_t>& out) const;
};

// Token types of tokenizer.ggml.token_type that the tokenizer tells apart.
constexpr int32_t TOKEN_TYPE_NORMAL = 1;
constexpr int32_t TOKEN_TYPE_UNKNOWN = 2;
constexpr int32_t TOKEN_TYPE_CONTROL = 3;

// Key of merge_ranks: the left piece, the byte 0x1F, the right piece.
std::string merge_key(std::string_view left, std::string_view right);

} // namespace transcribe
