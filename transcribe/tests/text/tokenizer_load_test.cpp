/*
 * Tests Tokenizer::load against tokenizer.ggml.* keys written into a GGUF fixture. It covers which
 * missing or mistyped keys refuse and with which status, the defaults for absent keys, and the
 * vocabulary kind chosen by model name. It also covers lookup and type predicates, a second load
 * over a used tokenizer, the raw-bytes decode-only loader, and reading a written file back through
 * gguf. Most cases start from base_vocab and change one key through load_mutated.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "gguf.h"

#include "log_lines.h"
#include "toy_tokenizer.h"

using transcribe::Tokenizer;
using transcribe::testkit::GgufFixture;
using text_test::ToyVocab;

namespace {

// Six tokens whose two merges both yield pieces, "ab" as id 2 and the space's map character
// followed by t as id 5. It therefore loads and can encode.
ToyVocab base_vocab() {
    ToyVocab v;
    v.model = "gpt2";
    v.pre = "qwen2";
    v.tokens = {"a", "b", "ab", "\xC4\xA0", "t", "\xC4\xA0t"};
    v.merges = {"a b", "\xC4\xA0 t"};
    return v;
}

// Writes the base keys, lets mutate overwrite or remove one of them, and reports a fresh
// tokenizer's load status instead of throwing as load_toy does.
transcribe_status load_mutated(const std::function<void(GgufFixture&)>& mutate) {
    GgufFixture f;
    text_test::write_keys(f, base_vocab());
    mutate(f);
    Tokenizer tok;
    return tok.load(f.raw());
}

} // namespace

// Arrays beside the tokens must match the token count of six exactly and carry the right element
// type: f32 scores and i32 token types. Ids may be i32 or u32 but not u64 or strings, and a u32 id
// must fit in int32. In this list only the unknown model name gives NOT_IMPLEMENTED; every other
// fault is a load error.
TEST(TokenizerLoad, RefusesMalformedKeys) {
    struct Case {
        const char* what;
        std::function<void(GgufFixture&)> mutate;
        transcribe_status status;
    } cases[] = {
        {"nothing changed", [](GgufFixture&) {}, TRANSCRIBE_STATUS_OK},
        {"model missing", [](GgufFixture& f) { f.remove("tokenizer.ggml.model"); }, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"model not a string", [](GgufFixture& f) { f.set_u32("tokenizer.ggml.model", 1); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"unknown model", [](GgufFixture& f) { f.set_str("tokenizer.ggml.model", "wordpiece"); },
         TRANSCRIBE_STATUS_NOT_IMPLEMENTED},
        {"pre not a string", [](GgufFixture& f) { f.set_i32("tokenizer.ggml.pre", 2); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"tokens missing", [](GgufFixture& f) { f.remove("tokenizer.ggml.tokens"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"tokens empty", [](GgufFixture& f) { f.set_arr_str("tokenizer.ggml.tokens", {}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"tokens not strings", [](GgufFixture& f) { f.set_arr_i32("tokenizer.ggml.tokens", {1, 2}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"scores one short", [](GgufFixture& f) { f.set_arr_f32("tokenizer.ggml.scores", {0, 0, 0, 0, 0}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"scores of ints", [](GgufFixture& f) { f.set_arr_i32("tokenizer.ggml.scores", {0, 0, 0, 0, 0, 0}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"scores right", [](GgufFixture& f) { f.set_arr_f32("tokenizer.ggml.scores", {0, 1, 2, 3, 4, 5}); },
         TRANSCRIBE_STATUS_OK},
        {"types one long", [](GgufFixture& f) { f.set_arr_i32("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 1, 1}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"types of u32", [](GgufFixture& f) { f.set_arr_u32("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 1}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"merges not strings", [](GgufFixture& f) { f.set_arr_i32("tokenizer.ggml.merges", {1}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"merge without space", [](GgufFixture& f) { f.set_arr_str("tokenizer.ggml.merges", {"a b", "ab"}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"empty merge", [](GgufFixture& f) { f.set_arr_str("tokenizer.ggml.merges", {""}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"merge of one leading space", [](GgufFixture& f) { f.set_arr_str("tokenizer.ggml.merges", {" a"}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"eos as a string", [](GgufFixture& f) { f.set_str("tokenizer.ggml.eos_token_id", "2"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"blank as u64", [](GgufFixture& f) { f.set_u64("tokenizer.ggml.blank_token_id", 2); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"bos as u32", [](GgufFixture& f) { f.set_u32("tokenizer.ggml.bos_token_id", 2); }, TRANSCRIBE_STATUS_OK},
        {"u32 id without an i32 value", [](GgufFixture& f) { f.set_u32("tokenizer.ggml.unknown_token_id", 0x80000000u); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
    };
    // Merges need a space with text on its left, so "ab", "" and " a" are refused. By contrast, "
    // a b" in DefaultsAndMaps loads as " a" + "b".
    for (const auto& c : cases) EXPECT_EQ(load_mutated(c.mutate), c.status) << c.what;
    Tokenizer tok;
    // A null context is an argument error, distinct from malformed keys.
    EXPECT_EQ(tok.load(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(TokenizerLoad, MergeWithoutSeparatorIsLoggedWithItsIndex) {
    transcribe::testkit::clear_log();
    load_mutated([](GgufFixture& f) { f.set_arr_str("tokenizer.ggml.merges", {"a b", "ab"}); });
    // The index in the message counts from zero, so the second merge is merge 1.
    EXPECT_EQ(transcribe::testkit::count_logged("tokenizer.load: merge 1 has no space separator: \"ab\""), 1u);
}

TEST(TokenizerLoad, DefaultsAndMaps) {
    ToyVocab v = base_vocab();
    v.pre.clear();
    v.tokens.push_back("a"); // repeated text: the lower id wins
    // The repeated first merge keeps rank 0 from its first position. That leaves only two ranks,
    // and " a b" keeps rank 1.
    v.merges = {"\xC4\xA0 t", " a b", "\xC4\xA0 t"};
    v.bos_id = 1;
    Tokenizer tok = text_test::load_toy(v);
    // Absent keys give defaults: pre becomes qwen2, scores and types stay empty, and unset ids are
    // -1. bos arrives as u32 through write_keys.
    EXPECT_EQ(tok.pre, "qwen2");
    EXPECT_EQ(tok.vocab_kind, transcribe::TokenizerKind::BYTE_LEVEL);
    EXPECT_TRUE(tok.scores.empty());
    EXPECT_TRUE(tok.token_types.empty());
    EXPECT_EQ(tok.bos_id, 1);
    EXPECT_EQ(tok.eos_id, -1);
    EXPECT_EQ(tok.merge_ranks.size(), 2u);
    EXPECT_EQ(tok.merge_ranks.at(transcribe::merge_key("\xC4\xA0", "t")), 0);
    EXPECT_EQ(tok.merge_ranks.at(transcribe::merge_key(" a", "b")), 1);
    EXPECT_EQ(tok.find("a"), 0);
    EXPECT_TRUE(tok.has_encoder());
}

// Merges are present in every case here, yet unigram and bpe map to PIECES and report no encoder.
// Only the byte-level and raw-byte kinds encode.
TEST(TokenizerLoad, KindsFollowTheModelName) {
    for (auto [model, kind] : {std::pair{"unigram", transcribe::TokenizerKind::PIECES}, std::pair{"bpe", transcribe::TokenizerKind::PIECES},
                               std::pair{"gpt2", transcribe::TokenizerKind::BYTE_LEVEL}, std::pair{"char", transcribe::TokenizerKind::RAW_BYTES}}) {
        ToyVocab v = base_vocab();
        v.model = model;
        Tokenizer tok = text_test::load_toy(v);
        EXPECT_EQ(tok.vocab_kind, kind) << model;
        EXPECT_EQ(tok.has_encoder(), kind != transcribe::TokenizerKind::PIECES) << model;
    }
    ToyVocab v = base_vocab();
    v.merges.clear();
    // Without merges, a gpt2 vocabulary still loads but has no encoder.
    EXPECT_FALSE(text_test::load_toy(v).has_encoder());
}

TEST(TokenizerLookup, FindTokenAndTypes) {
    ToyVocab v = base_vocab();
    v.tokens = {"<unk>", "<s>", "</s>", "x", "<unk>", "y", "<mask>"};
    v.types = {1, 3, 3, 1, 1, 2, 1};
    v.merges.clear();
    Tokenizer tok = text_test::load_toy(v);
    tok.add_special_piece("x", 40);
    tok.add_special_piece("<|extra|>", 41);
    tok.add_special_piece("<|extra|>", 42);

    EXPECT_EQ(tok.find("x"), 3);           // the vocabulary first
    EXPECT_EQ(tok.find("<|extra|>"), 42);  // a later special replaces an earlier one
    // Of the two "<unk>" entries, the lower id is found.
    EXPECT_EQ(tok.find("<unk>"), 0);
    EXPECT_EQ(tok.find("nothing"), -1);
    EXPECT_EQ(tok.token(3), "x");
    // Ids outside 0 to 6 read as empty text.
    EXPECT_EQ(tok.token(-1), "");
    EXPECT_EQ(tok.token(7), "");

    // Control status follows token type 3 and is false for any id out of range.
    EXPECT_TRUE(tok.is_control(1));
    EXPECT_FALSE(tok.is_control(3));
    EXPECT_FALSE(tok.is_control(-1));
    EXPECT_FALSE(tok.is_control(7));

    struct Case {
        int32_t id;
        bool strippable;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, true}, {5, true}, {6, false}, {-1, false}, {99, false}};
    for (const auto& c : cases) EXPECT_EQ(tok.is_strippable_special(c.id), c.strippable) << c.id;
    tok.unknown_id = 6;
    EXPECT_TRUE(tok.is_strippable_special(6));
}

TEST(TokenizerLoad, SecondLoadReplacesMapsButKeepsAbsentIds) {
    ToyVocab first = base_vocab();
    first.eos_id = 5;
    first.bos_id = 4;
    Tokenizer tok = text_test::load_toy(first);
    tok.add_special_piece("<|x|>", 9);

    ToyVocab second;
    second.model = "unigram";
    second.tokens = {"\xE2\x96\x81" "a", "b"};
    second.bos_id = 1;
    GgufFixture f;
    text_test::write_keys(f, second);
    // The second load rebuilds the pieces, merges and specials from scratch and sets the ids it
    // finds. It leaves eos, which its keys do not write, at 5 from the first load.
    ASSERT_EQ(tok.load(f.raw()), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tok.find("<|x|>"), -1);
    EXPECT_EQ(tok.find("ab"), -1);
    EXPECT_TRUE(tok.merge_ranks.empty());
    EXPECT_EQ(tok.bos_id, 1);
    EXPECT_EQ(tok.eos_id, 5);
    EXPECT_EQ(tok.vocab_kind, transcribe::TokenizerKind::PIECES);
}

TEST(TokenizerLoad, DecodeOnlyRawBytes) {
    Tokenizer tok = text_test::load_toy(base_vocab());
    // An empty piece list is refused before anything changes.
    EXPECT_EQ(tok.load_decode_only_raw_bytes({}, {}), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(tok.model, "gpt2"); // unchanged

    // With this second list, unknown_id reads 0 and blank_id 3 afterwards, and model and pre are
    // cleared. No merges are needed for an encoder.
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"h", "i", "hi", " there"}, {0, 1, 2, 3}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tok.model, "");
    EXPECT_EQ(tok.pre, "");
    EXPECT_EQ(tok.vocab_kind, transcribe::TokenizerKind::RAW_BYTES);
    EXPECT_TRUE(tok.merge_ranks.empty());
    EXPECT_TRUE(tok.has_encoder());
    EXPECT_EQ(tok.unknown_id, 0);
    EXPECT_EQ(tok.blank_id, 3);
    std::vector<int32_t> ids = {2, 3};
    // Pieces decode by plain concatenation: "hi" then " there".
    EXPECT_EQ(tok.decode(ids.data(), 2), "hi there");
}

TEST(TokenizerLoad, ReadsAModelFileFromDisk) {
    GgufFixture f;
    ToyVocab v = base_vocab();
    v.eos_id = 2;
    text_test::write_keys(f, v);
    f.set_arr_f32("tokenizer.ggml.scores", {0, -1, -2, -3, -4, -5});
    const std::string path = transcribe::testkit::temp_path("tokenizer.gguf");
    ASSERT_TRUE(f.write(path));
    // Only metadata is read: no_alloc is set and no tensor context is requested.
    gguf_init_params params{true, nullptr};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(ctx, nullptr);
    Tokenizer tok;
    EXPECT_EQ(tok.load(ctx), TRANSCRIBE_STATUS_OK);
    // The context is freed before the checks, so the tokenizer must hold its own copies of what it
    // read.
    gguf_free(ctx);
    std::remove(path.c_str());
    EXPECT_EQ(tok.pieces, v.tokens);
    EXPECT_EQ(tok.scores, (std::vector<float>{0, -1, -2, -3, -4, -5}));
    EXPECT_EQ(tok.eos_id, 2);
    std::vector<int32_t> ids;
    ASSERT_EQ(tok.encode(" tab", ids), TRANSCRIBE_STATUS_OK);
    // " tab" becomes the space character, t, a, b. "a b" at rank 0 gives ab, then the space-t
    // merge at rank 1 joins the front, giving ids 5 and 2.
    EXPECT_EQ(ids, (std::vector<int32_t>{5, 2}));
}
