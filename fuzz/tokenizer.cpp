// The tokenizer of a GGUF file: loading its vocabulary, merges and special ids, then
// encoding a text and decoding ids. The input is one length byte, that many bytes of text,
// and the GGUF file.
#include <stdexcept>
#include <string_view>
#include <vector>

#include "gguf.h"
#include "support.h"
#include "text/tokenizer.h"
#include "weights/model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvik::fuzz::silence_library();
    if (size < 1 || size_t(data[0]) + 1 > size) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), data[0]);
    const size_t head = size_t(data[0]) + 1;
    orvik::fuzz::MemoryFile file(data + head, size - head);
    gguf_context* ctx = transcribe::open_gguf_file(file.path(), true, nullptr);
    if (ctx == nullptr) return 0;
    transcribe::Tokenizer tok;
    if (tok.load(ctx) == TRANSCRIBE_STATUS_OK) {
        std::vector<int32_t> ids;
        try {
            if (tok.vocab_kind == transcribe::TokenizerKind::PIECES && tok.has_encoder())
                (void)tok.encode_sentencepiece_bpe(text, ids, 0, -1, true);
            else
                (void)tok.encode(text, ids);
        } catch (const std::invalid_argument&) {
            // malformed UTF-8 is refused this way
        }
        (void)tok.decode(ids.data(), int(ids.size()));
        // Ids straight from the text's bytes, most of them outside the vocabulary.
        std::vector<int32_t> raw;
        for (size_t i = 0; i + 4 <= text.size(); i += 4)
            raw.push_back(int32_t(uint32_t(uint8_t(text[i])) | uint32_t(uint8_t(text[i + 1])) << 8 |
                                  uint32_t(uint8_t(text[i + 2])) << 16 | uint32_t(uint8_t(text[i + 3])) << 24));
        (void)tok.decode(raw.data(), int(raw.size()));
        (void)tok.find(text);
        for (int32_t id : raw) {
            (void)tok.token(id);
            (void)tok.is_strippable_special(id);
        }
    }
    gguf_free(ctx);
    return 0;
}
