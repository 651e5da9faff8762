/*
 * Loads a Tokenizer from the tokenizer.ggml.* keys of a GGUF context, through local readers that
 * sort each key into missing, found or wrong type. load reads the model name first and picks the
 * vocabulary kind from it. It then reads the pre-tokeniser name, the token list, optional scores
 * and token types that must match the token count, the merge list ranked by position, and four
 * special ids. A wrong-typed key, or a missing model or token list, stops the load with an error
 * status; absent optional keys are cleared, defaulted or left as they were.
 */
#include <cstring>
#include <limits>

#include "gguf.h"
#include "log.h"
#include "tokenizer.h"

namespace transcribe {

namespace {

enum class Kv { Missing, Found, WrongType };

// A null string from the library counts as the wrong type, so out changes only when Found is
// returned.
Kv read_string(const gguf_context* ctx, const char* key, std::string& out) {
    int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return Kv::Missing;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return Kv::WrongType;
    const char* s = gguf_get_val_str(ctx, id);
    if (s == nullptr) return Kv::WrongType;
    out = s;
    return Kv::Found;
}

Kv read_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
    int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return Kv::Missing;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING)
        return Kv::WrongType;
    size_t n = gguf_get_arr_n(ctx, id);
    // Strings collect in a local list and move into out only once all are read, so a failure
    // leaves out untouched.
    std::vector<std::string> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* s = gguf_get_arr_str(ctx, id, i);
        if (s == nullptr) return Kv::WrongType;
        list.emplace_back(s);
    }
    out = std::move(list);
    return Kv::Found;
}

// An array of fixed-size elements of `type`, copied into `out`.
template <typename T>
Kv read_array(const gguf_context* ctx, const char* key, gguf_type type, std::vector<T>& out) {
    int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return Kv::Missing;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != type) return Kv::WrongType;
    size_t n = gguf_get_arr_n(ctx, id);
    // An empty array asks for no data pointer and yields an empty out with Found.
    const void* data = n > 0 ? gguf_get_arr_data(ctx, id) : nullptr;
    if (n > 0 && data == nullptr) return Kv::WrongType;
    out.resize(n);
    // The copy is n * sizeof(T) bytes, so T has to match the element type the caller names: load
    // passes float for FLOAT32 and int32_t for INT32.
    if (n > 0) std::memcpy(out.data(), data, n * sizeof(T));
    return Kv::Found;
}

// Accepts a signed or unsigned 32-bit value. An unsigned value above 2147483647 has no int32 form
// and counts as the wrong type, and out is written only on Found.
Kv read_token_id(const gguf_context* ctx, const char* key, int32_t& out) {
    int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return Kv::Missing;
    switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_INT32: out = gguf_get_val_i32(ctx, id); return Kv::Found;
    case GGUF_TYPE_UINT32: {
        uint32_t v = gguf_get_val_u32(ctx, id);
        if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return Kv::WrongType; // no i32 value
        out = static_cast<int32_t>(v);
        return Kv::Found;
    }
    default: return Kv::WrongType;
    }
}

// Splits "left right" at the first space that is not the entry's first byte.
bool split_merge(const std::string& entry, std::string_view& left, std::string_view& right) {
    // Entries shorter than two bytes are rejected. The right piece may come out empty, as "a "
    // gives "a" and "".
    if (entry.size() < 2) return false;
    // Searching from 1 keeps a left piece that begins with a space whole: " a b" gives " a" and
    // "b".
    size_t space = entry.find(' ', 1);
    if (space == std::string::npos) return false;
    left = std::string_view(entry).substr(0, space);
    right = std::string_view(entry).substr(space + 1);
    return true;
}

} // namespace

transcribe_status Tokenizer::load(const gguf_context* ctx) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    // A name outside the four handled below stays in model when NOT_IMPLEMENTED is returned.
    if (read_string(ctx, "tokenizer.ggml.model", model) != Kv::Found) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (model == "gpt2")
        vocab_kind = TokenizerKind::BYTE_LEVEL;
    else if (model == "char")
        vocab_kind = TokenizerKind::RAW_BYTES;
    else if (model == "unigram" || model == "bpe")
        vocab_kind = TokenizerKind::PIECES;
    else
        return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;

    switch (read_string(ctx, "tokenizer.ggml.pre", pre)) {
    case Kv::WrongType: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // An absent pre-tokeniser name defaults to "qwen2"; a key of another type fails instead.
    case Kv::Missing: pre = "qwen2"; break;
    case Kv::Found: break;
    }

    if (read_string_array(ctx, "tokenizer.ggml.tokens", pieces) != Kv::Found || pieces.empty())
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    special_ids.clear();
    index_pieces();

    switch (read_array(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores)) {
    case Kv::Missing: scores.clear(); break;
    case Kv::WrongType: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    case Kv::Found:
        // Scores and token types, when present, must each give one entry per token.
        if (scores.size() != pieces.size()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        break;
    }

    switch (read_array(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, token_types)) {
    case Kv::Missing: token_types.clear(); break;
    case Kv::WrongType: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    case Kv::Found:
        if (token_types.size() != pieces.size()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        break;
    }

    // Ranks are cleared first so that a file without merges keeps none from an earlier load.
    merge_ranks.clear();
    std::vector<std::string> merges;
    switch (read_string_array(ctx, "tokenizer.ggml.merges", merges)) {
    case Kv::WrongType: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    case Kv::Missing: break;
    case Kv::Found:
        merge_ranks.reserve(merges.size());
        for (size_t i = 0; i < merges.size(); ++i) {
            std::string_view left, right;
            if (!split_merge(merges[i], left, right)) {
                log_msg(3, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, merges[i].c_str());
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            // Rank i is the entry's position: the first merge gets 0 and the tenth gets 9.
            merge_ranks.emplace(merge_key(left, right), static_cast<int32_t>(i));
        }
        break;
    }

    const std::pair<const char*, int32_t*> ids[] = {
        {"tokenizer.ggml.unknown_token_id", &unknown_id},
        {"tokenizer.ggml.bos_token_id", &bos_id},
        {"tokenizer.ggml.eos_token_id", &eos_id},
        {"tokenizer.ggml.blank_token_id", &blank_id},
    };
    // A missing id keeps the field's previous value. Only a wrong type, including an unsigned
    // value too large for int32, fails the load.
    for (const auto& [key, field] : ids)
        if (read_token_id(ctx, key, *field) == Kv::WrongType) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
