/*
 * Fills a Tokenizer from the tokenizer.ggml.* keys of a GGUF context, using the shared key readers
 * of gguf_kv.h. The model name picks the vocabulary kind. Then the pre-tokeniser name, the token
 * list, optional per-token scores and types, the merge list and four special ids are read in that
 * order. A missing model or token list, or any key of the wrong type, ends the load with an error
 * status.
 */
#include "weights/gguf_kv.h"
#include "debug/log.h"
#include "text/tokenizer.h"

namespace transcribe {

namespace {

// Splits "left right" at the first space that is not the entry's first byte.
bool split_merge(const std::string& entry, std::string_view& left, std::string_view& right) {
    // Entries shorter than two bytes are rejected, so even a lone space fails.
    if (entry.size() < 2) return false;
    // The search starts at 1 so a left piece that is itself a space stays whole: " a b" splits
    // into " a" and "b".
    size_t space = entry.find(' ', 1);
    if (space == std::string::npos) return false;
    left = std::string_view(entry).substr(0, space);
    right = std::string_view(entry).substr(space + 1);
    return true;
}

} // namespace

transcribe_status Tokenizer::load(const gguf_context* ctx) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    // The model name is required, and a name outside the four handled below stays in model when
    // NOT_IMPLEMENTED is returned.
    if (read_string_kv(ctx, "tokenizer.ggml.model", model) != kv_found) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (model == "gpt2")
        vocab_kind = TokenizerKind::BYTE_LEVEL;
    else if (model == "char")
        vocab_kind = TokenizerKind::RAW_BYTES;
    else if (model == "unigram" || model == "bpe")
        vocab_kind = TokenizerKind::PIECES;
    else
        return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;

    switch (read_string_kv(ctx, "tokenizer.ggml.pre", pre)) {
    case kv_wrong_type: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Only an absent key falls back to "qwen2"; a key of another type fails the load.
    case kv_missing: pre = "qwen2"; break;
    case kv_found: break;
    }

    // An empty token list is an error, so every later step sees at least one piece.
    if (read_string_array_kv(ctx, "tokenizer.ggml.tokens", pieces) != kv_found || pieces.empty())
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    special_ids.clear();
    index_pieces();

    switch (read_float32_array_kv(ctx, "tokenizer.ggml.scores", scores)) {
    case kv_missing: scores.clear(); break;
    case kv_wrong_type: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    case kv_found:
        // Scores, when present, must give exactly one value per piece; absent scores leave the
        // vector empty.
        if (scores.size() != pieces.size()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        break;
    }

    switch (read_int32_array_kv(ctx, "tokenizer.ggml.token_type", token_types)) {
    case kv_missing: token_types.clear(); break;
    case kv_wrong_type: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    case kv_found:
        if (token_types.size() != pieces.size()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        break;
    }

    merge_ranks.clear();
    std::vector<std::string> merges;
    switch (read_string_array_kv(ctx, "tokenizer.ggml.merges", merges)) {
    case kv_wrong_type: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    case kv_missing: break;
    case kv_found:
        merge_ranks.reserve(merges.size());
        for (size_t i = 0; i < merges.size(); ++i) {
            std::string_view left, right;
            if (!split_merge(merges[i], left, right)) {
                log_msg(3, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, merges[i].c_str());
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            // A merge's rank is its position in the list, so the first entry gets 0 and earlier
            // entries rank lower.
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
    // A missing id leaves its field as it was before the call; only a value of the wrong type
    // fails the load.
    for (const auto& [key, field] : ids)
        if (read_token_id_kv(ctx, key, *field) == kv_wrong_type) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
