// Pair merging for byte-level ("gpt2") and raw-byte vocabularies.
#include <algorithm>
#include <optional>
#include <queue>

#include "debug/log.h"
#include "text/pretokenize.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace transcribe {

namespace {

// One unit of a word being merged. The units form a doubly linked list by index, with -1 marking
// either end, and text points into the word, so the word must outlive the returned symbols.
struct Symbol {
    const char* text;
    size_t length; // 0 once merged into its left neighbour
    int32_t prev;
    int32_t next;
};

// text and size record the pair's joined text as it was when queued, so an entry whose symbols
// have changed since can be recognised and skipped.
struct Bigram {
    int32_t left;
    int32_t right;
    std::string text;
    int32_t rank;
    size_t size;
};

struct BigramGreater {
    bool operator()(const Bigram& a, const Bigram& b) const {
        // Makes the priority queue a min-heap: the lowest rank pops first, and on equal ranks the
        // leftmost pair does.
        return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
    }
};

// Merges one word. `unit_length` gives the length of the symbol starting at a byte; `rank_of`
// the merge rank of two neighbouring texts, if they merge at all.
template <typename UnitLength, typename RankOf>
std::vector<Symbol> merge_word(const std::string& word, UnitLength unit_length, RankOf rank_of) {
    std::vector<Symbol> symbols;
    symbols.reserve(64);
    for (size_t i = 0; i < word.size();) {
        // The unit length is clamped to the bytes left, so a truncated UTF-8 sequence at the
        // word's end becomes a shorter symbol.
        size_t len = std::min(unit_length(static_cast<uint8_t>(word[i])), word.size() - i);
        auto index = static_cast<int32_t>(symbols.size());
        symbols.push_back({word.data() + i, len, index - 1, -1});
        if (index > 0) symbols[index - 1].next = index;
        i += len;
    }

    std::priority_queue<Bigram, std::vector<Bigram>, BigramGreater> queue;
    auto text_of = [&](int32_t i) { return std::string_view(symbols[i].text, symbols[i].length); };
    auto try_pair = [&](int32_t left, int32_t right) {
        if (left < 0 || right < 0) return;
        std::optional<int32_t> rank = rank_of(text_of(left), text_of(right));
        if (!rank) return;
        std::string joined(text_of(left));
        joined.append(text_of(right));
        size_t size = joined.size();
        queue.push({left, right, std::move(joined), *rank, size});
    };

    // Only adjacent pairs are seeded; later pairs come from the neighbours of each merge.
    for (int32_t i = 1; i < static_cast<int32_t>(symbols.size()); ++i) try_pair(i - 1, i);

    while (!queue.empty()) {
        Bigram b = queue.top();
        queue.pop();
        Symbol& left = symbols[b.left];
        Symbol& right = symbols[b.right];
        // Stale entries are dropped. Example: in "abc", with (b,c) at rank 0 and (a,b) at rank 1,
        // merging "bc" leaves (a,b) queued with size 2 while its symbols now total 3, so it is
        // skipped; the new pair "a"+"bc" is queued instead.
        if (left.length == 0 || right.length == 0 || left.length + right.length != b.size) continue;
        if (std::string_view(left.text, b.size) != b.text) continue; // neighbours are contiguous in the word
        left.length += right.length;
        right.length = 0;
        left.next = right.next;
        if (right.next >= 0) symbols[right.next].prev = b.left;
        // After a merge, only the merged symbol's two new neighbours can form pairs that were not
        // queued before.
        try_pair(left.prev, b.left);
        try_pair(b.left, left.next);
    }
    return symbols;
}

template <typename Emit>
bool emit_symbols(const std::vector<Symbol>& symbols, Emit emit) {
    // The walk starts at symbol 0, which is never merged away because merges fold the right symbol
    // into the left one, and it follows next past symbols of length 0. It stops at the first piece
    // emit refuses.
    for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next)
        if (!emit(std::string_view(symbols[i].text, symbols[i].length))) return false;
    return true;
}

std::optional<int32_t> find_in(const std::unordered_map<std::string, int32_t>& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Returns a pretokenizer function pointer; an empty pre selects qwen2 without logging.
std::vector<std::string> (*pick_pretokenizer(const std::string& pre))(std::string_view) {
    if (pre == "gpt2") return unicode::pretokenize_gpt2;
    if (pre == "granite") return unicode::pretokenize_granite;
    if (pre == "tekken") return unicode::pretokenize_tekken;
    if (!pre.empty() && pre != "qwen2")
        log_msg(2, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2", pre.c_str());
    return unicode::pretokenize_qwen2;
}

} // namespace

transcribe_status Tokenizer::encode(std::string_view text, std::vector<int32_t>& out) const {
    // On a later failure, out keeps the tokens emitted before it.
    out.clear();
    if (vocab_kind == TokenizerKind::RAW_BYTES) return encode_raw_bytes(text, out);
    return encode_byte_level(text, out);
}

transcribe_status Tokenizer::encode_byte_level(std::string_view text, std::vector<int32_t>& out) const {
    // Model kinds other than "gpt2" report not-implemented instead of a load error.
    if (model != "gpt2") return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    if (merge_ranks.empty()) {
        log_msg(3, "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (text.empty()) return TRANSCRIBE_STATUS_OK;

    auto rank_of = [&](std::string_view l, std::string_view r) { return find_in(merge_ranks, merge_key(l, r)); };
    auto lookup = [&](std::string_view piece) { return find_in(piece_ids, std::string(piece)); };
    auto emit = [&](std::string_view piece) {
        if (auto id = lookup(piece)) {
            out.push_back(*id);
            return true;
        }
        // A merged piece missing from the vocabulary falls back to one id per UTF-8 character; one
        // missing character fails the whole encode.
        for (size_t i = 0; i < piece.size();) {
            size_t len = std::min(unicode::len_utf8(static_cast<uint8_t>(piece[i])), piece.size() - i);
            std::string_view character = piece.substr(i, len);
            auto id = lookup(character);
            if (!id) {
                log_msg(3, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                        std::string(character).c_str());
                return false;
            }
            out.push_back(*id);
            i += len;
        }
        return true;
    };

    // The pretokenizer's temporary result lives through the loop, so the symbols' pointers into
    // each word stay valid while they are emitted.
    for (const std::string& word : pick_pretokenizer(pre)(text)) {
        auto symbols = merge_word(word, unicode::len_utf8, rank_of);
        if (!emit_symbols(symbols, emit)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status Tokenizer::encode_raw_bytes(std::string_view text, std::vector<int32_t>& out) const {
    if (pieces.empty()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (text.empty()) return TRANSCRIBE_STATUS_OK;
    // Only an empty pre or "gpt2" is accepted, because raw bytes are always split with the gpt2
    // rules.
    if (!pre.empty() && pre != "gpt2") {
        log_msg(3, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab", pre.c_str());
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    auto lookup = [&](std::string_view piece) { return find_in(piece_ids, std::string(piece)); };
    // The vocabulary order is the merge order.
    auto rank_of = [&](std::string_view l, std::string_view r) {
        std::string joined(l);
        joined.append(r);
        // Pairs whose joined text is not a piece never merge, and a smaller id merges first.
        return lookup(joined);
    };
    auto emit = [&](std::string_view piece) {
        if (auto id = lookup(piece)) {
            out.push_back(*id);
            return true;
        }
        // The fallback works one byte at a time, matching the single-byte starting symbols.
        for (char byte : piece) {
            auto id = lookup(std::string_view(&byte, 1));
            if (!id) {
                log_msg(3, "tokenizer.encode: byte 0x%02X not in vocab", static_cast<unsigned>(static_cast<uint8_t>(byte)));
                return false;
            }
            out.push_back(*id);
        }
        return true;
    };
    // Every byte starts as its own symbol whatever its UTF-8 role, so merges build pieces up from
    // single bytes.
    auto one_byte = [](uint8_t) { return size_t{1}; };

    // This pretokenizer keeps plain UTF-8, matching pieces that hold the bytes themselves.
    for (const std::string& word : unicode::pretokenize_gpt2_raw_bytes(text)) {
        auto symbols = merge_word(word, one_byte, rank_of);
        if (!emit_symbols(symbols, emit)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
