/*
 * Tests the prompting helpers against a toy tokenizer in which each byte is one token. It covers
 * term collection from run parameters, C white-space stripping, refusal of control tokens written
 * in text, checked encoding, and fitting vocabulary terms and context into a token budget. Log
 * assertions clear the captured log before each call, then count matching lines or compare the one
 * line produced.
 */
#include <gtest/gtest.h>


#include "log_lines.h"
#include "text/prompting.h"
#include "toy_tokenizer.h"

using namespace transcribe;
using Ids = std::vector<int32_t>;

namespace {

// Every byte is one token (the one merge never applies), so a text's token count is its byte
// count; the vocabulary ends with special pieces of every kind.
Tokenizer prompt_tokenizer() {
    text_test::ToyVocab v;
    // Ids 0 to 255 are the bytes, so bytes_of gives the expected ids of ASCII text. The special
    // pieces follow at 256 to 261.
    for (int b = 0; b < 256; ++b) v.tokens.push_back(unicode::byte_map().utf8[b]);
    v.tokens.insert(v.tokens.end(), {"<|en|>", "<|endoftext|>", "<b>", "[EOS]", "<s>", "[ctl]"});
    v.types.assign(v.tokens.size(), 1);
    // 257 and 261 get type 3, and 259 and 260 become eos and bos. In the check below, ids 256,
    // 257, 259, 260 and 261 are all refused, while <b> at 258 is accepted in text.
    v.types[257] = 3;
    v.types[261] = 3;
    v.merges = {"~ ~"};
    v.eos_id = 259;
    v.bos_id = 260;
    Tokenizer tok = text_test::load_toy(v);
    tok.add_special_piece("<|transcribe|>", 300);
    // This piece is 2 + 58 + 2 = 62 bytes long. It is registered, yet a case below accepts it in
    // text.
    tok.add_special_piece("<|" + std::string(58, 'x') + "|>", 301);
    tok.add_special_piece("<|" + std::string(44, 'y') + "|>", 302); // 48 bytes: the longest looked up
    tok.add_special_piece("<|" + std::string(45, 'y') + "|>", 303);
    return tok;
}

// Each char becomes its id directly. That matches the vocabulary for ASCII text, which is the only
// kind passed here.
Ids bytes_of(const std::string& text) { return Ids(text.begin(), text.end()); }

} // namespace

TEST(Prompting, TermsSkipsAbsentAndEmptyEntries) {
    // Null and empty entries are dropped, and n_vocabulary bounds how many entries are read. A
    // null list or null parameters yield nothing, even with a nonzero count.
    const char* vocabulary[] = {"alpha", nullptr, "", "beta"};
    transcribe_run_params p{};
    p.vocabulary = vocabulary;
    p.n_vocabulary = 4;
    EXPECT_EQ(prompting::terms(&p), (std::vector<std::string>{"alpha", "beta"}));
    p.n_vocabulary = 0;
    EXPECT_TRUE(prompting::terms(&p).empty());
    p.n_vocabulary = 2;
    p.vocabulary = nullptr;
    EXPECT_TRUE(prompting::terms(&p).empty());
    EXPECT_TRUE(prompting::terms(nullptr).empty());
}

TEST(Prompting, StripTrimsCWhiteSpace) {
    // Only C-locale white-space bytes are trimmed, from both ends. A string of nothing but spaces
    // becomes empty.
    EXPECT_EQ(prompting::strip("  hello \n"), "hello");
    EXPECT_EQ(prompting::strip("    "), "");
    EXPECT_EQ(prompting::strip("\t\v\f\ra b\r\n"), "a b");
    EXPECT_EQ(prompting::strip("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0"); // only the C locale's bytes
}

TEST(Prompting, CheckPlainTextRefusesWrittenControlTokens) {
    Tokenizer tok = prompt_tokenizer();
    // Each case gives a text, the expected status and a fragment that must appear in exactly one
    // log line. The scan finds "<|en|>" after 5000 '<' bytes and after a leading '<' or '['.
    // "<|en|" without its closing bytes and unregistered "<|...|>" text are accepted.
    struct Case {
        std::string text;
        transcribe_status status;
        std::string logged; // empty: nothing logged
    } cases[] = {
        {"", TRANSCRIBE_STATUS_OK, ""},
        {"say <|en|> now", TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"<|en|>\" (id 256); control tokens are not accepted in prompting text"},
        {"<|endoftext|>", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "\"<|endoftext|>\" (id 257)"},
        {"end [EOS]", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "\"[EOS]\" (id 259)"},
        {"<s> start", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "\"<s>\" (id 260)"},
        {"a [ctl] b", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "\"[ctl]\" (id 261)"},
        {"<|transcribe|>", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "\"<|transcribe|>\" (id 300)"},
        {"<<|en|>", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "\"<|en|>\" (id 256)"},
        {"[<|en|>]", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "\"<|en|>\" (id 256)"},
        {"<|nothing here|>", TRANSCRIBE_STATUS_OK, ""},
        {"<b>bold</b>", TRANSCRIBE_STATUS_OK, ""},
        {"a < b and c > d", TRANSCRIBE_STATUS_OK, ""},
        {"lone <", TRANSCRIBE_STATUS_OK, ""},
        {"<|" + std::string(58, 'x') + "|>", TRANSCRIBE_STATUS_OK, ""}, // too long to be looked up
        {"a <|" + std::string(44, 'y') + "|>", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "(id 302)"},
        {"a <|" + std::string(45, 'y') + "|>", TRANSCRIBE_STATUS_OK, ""},
        {std::string(5000, '<') + "<|en|>", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "\"<|en|>\" (id 256)"},
        {"<|en|", TRANSCRIBE_STATUS_OK, ""},
    };
    // The log is cleared per case so each count covers one call only.
    for (const auto& c : cases) {
        transcribe::testkit::clear_log();
        EXPECT_EQ(prompting::check_plain_text(tok, c.text, "prompt"), c.status) << c.text;
        if (c.logged.empty()) {
            EXPECT_TRUE(transcribe::testkit::captured_log().empty()) << c.text;
        } else {
            EXPECT_EQ(transcribe::testkit::count_logged(c.logged), 1u) << c.text;
        }
    }
}

TEST(Prompting, EncodePlainChecksThenEncodes) {
    Tokenizer tok = prompt_tokenizer();
    // ids starts with two values and is empty after encoding "", so encode_plain replaces its
    // output rather than appending to it.
    Ids ids = {1, 2};
    EXPECT_EQ(prompting::encode_plain(tok, "hi <|en|>", ids, "prefix"), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(prompting::encode_plain(tok, "", ids, "prefix"), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    // <b> is a special piece but is accepted in text, so it encodes as its six bytes.
    EXPECT_EQ(prompting::encode_plain(tok, "hi <b>", ids, "prefix"), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(ids, bytes_of("hi <b>"));
}

TEST(Prompting, FitKeepsEverythingWithinTheBudget) {
    Tokenizer tok = prompt_tokenizer();
    prompting::FittedPrompt fit;
    transcribe::testkit::clear_log();
    // The format is {open, separator, close}: "[" + "ab" + "," + "cd" + "]" gives 7 tokens, and 3
    // context tokens make 10. That exactly meets the budget, so nothing is cut or logged.
    ASSERT_EQ(prompting::fit_terms_and_context(tok, {"ab", "cd"}, {"[", ",", "]"}, "ctx", 10, "whisper run", fit),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(fit.term_tokens, bytes_of("[ab,cd]"));
    EXPECT_EQ(fit.context_tokens, bytes_of("ctx"));
    EXPECT_EQ(fit.n_terms, 2u);
    EXPECT_EQ(fit.terms_text, "[ab,cd]");
    EXPECT_TRUE(transcribe::testkit::captured_log().empty());
}

TEST(Prompting, FitCutsContextFirstThenTerms) {
    Tokenizer tok = prompt_tokenizer();
    const std::vector<std::string> five = {"aaaaa", "bbbbb", "ccccc", "ddddd", "eeeee"}; // 30 tokens with ',' and '.'
    // With the format {"", ",", "."}, "context cut" spends 5 tokens on "abcd.", leaving 10 − 5 = 5
    // for the last five context bytes. "terms cut" fits "aaaaa,bbbbb." in exactly 12 tokens, so
    // three terms and all 7 context tokens go. With budget 17, a third term would need 18. A
    // negative budget is reported as 0.
    struct Case {
        const char* what;
        std::vector<std::string> terms;
        std::string context;
        int32_t budget;
        std::string terms_text;
        size_t n_terms;
        std::string context_kept;
        std::string logged; // empty: nothing logged
    } cases[] = {
        {"context cut", {"abcd"}, "0123456789abcdefghij", 10, "abcd.", 1, "fghij",
         "whisper run: kept the last 5 of 20 context tokens (prompt budget: 10 tokens)"},
        {"terms cut", five, "context", 12, "aaaaa,bbbbb.", 2, "",
         "whisper run: dropped 3 of 5 vocabulary terms; kept the last 0 of 7 context tokens (prompt budget: 12 tokens)"},
        {"terms cut without context", five, "", 17, "aaaaa,bbbbb.", 2, "",
         "whisper run: dropped 3 of 5 vocabulary terms (prompt budget: 17 tokens)"},
        {"zero budget", {"ab", "cd"}, "xyz", 0, "", 0, "",
         "whisper run: dropped 2 of 2 vocabulary terms; kept the last 0 of 3 context tokens (prompt budget: 0 tokens)"},
        {"negative budget", {"ab", "cd"}, "xyz", -4, "", 0, "",
         "whisper run: dropped 2 of 2 vocabulary terms; kept the last 0 of 3 context tokens (prompt budget: 0 tokens)"},
        {"one term too long", {"abcdefgh"}, "", 5, "", 0, "",
         "whisper run: dropped 1 of 1 vocabulary terms (prompt budget: 5 tokens)"},
        {"exactly at budget", {"ab"}, "xyz", 6, "ab.", 1, "xyz", ""},
    };
    for (const auto& c : cases) {
        prompting::FittedPrompt fit;
        transcribe::testkit::clear_log();
        ASSERT_EQ(prompting::fit_terms_and_context(tok, c.terms, {"", ",", "."}, c.context, c.budget, "whisper run",
                                                   fit),
                  TRANSCRIBE_STATUS_OK)
            << c.what;
        EXPECT_EQ(fit.terms_text, c.terms_text) << c.what;
        EXPECT_EQ(fit.n_terms, c.n_terms) << c.what;
        EXPECT_EQ(fit.term_tokens, bytes_of(c.terms_text)) << c.what;
        EXPECT_EQ(fit.context_tokens, bytes_of(c.context_kept)) << c.what;
        if (c.logged.empty()) {
            EXPECT_TRUE(transcribe::testkit::captured_log().empty()) << c.what;
        } else {
            // A cut produces exactly one log line at level 2, and its full text is compared.
            ASSERT_EQ(transcribe::testkit::captured_log().size(), 1u) << c.what;
            EXPECT_EQ(transcribe::testkit::captured_log()[0].level, 2) << c.what;
            EXPECT_EQ(transcribe::testkit::captured_log()[0].text, c.logged) << c.what;
        }
    }
}

TEST(Prompting, FitRefusesControlTokensUnderTheirOwnLabels) {
    Tokenizer tok = prompt_tokenizer();
    prompting::FittedPrompt fit;
    transcribe::testkit::clear_log();
    // The control token in the context is reported under the prompt label, while the terms were
    // accepted.
    EXPECT_EQ(prompting::fit_terms_and_context(tok, {"ab"}, {}, "hi <|en|>", 50, "whisper run", fit),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(fit.term_tokens, bytes_of("ab")); // the terms were encoded first
    EXPECT_EQ(transcribe::testkit::count_logged("prompt contains the control token \"<|en|>\""), 1u);

    // The format's own text is checked with the terms: "<|" + "e" + "n" + "|>".
    transcribe::testkit::clear_log();
    // Neither term alone is a control token. Only the assembled "<|en|>" is, and it is reported
    // under the vocabulary label rather than the prompt label.
    EXPECT_EQ(prompting::fit_terms_and_context(tok, {"e", "n"}, {"<|", "", "|>"}, "", 50, "whisper run", fit),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::testkit::count_logged("vocabulary contains the control token \"<|en|>\""), 1u);
}
