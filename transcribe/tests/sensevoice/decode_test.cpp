// The query rows a run chooses and greedy CTC decoding into the result, from crafted rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "arch/sensevoice/sensevoice_model.h"
#include "sensevoice_fixture.h"

namespace {

using namespace sensevoice_test;
namespace sv = transcribe::sensevoice;

// The model file is built once for the whole suite. Each test then loads a fresh model and session
// and downcasts them to the sensevoice types, so decode_and_populate can be driven directly with
// crafted logit rows instead of real audio.
class SenseVoiceDecode : public ::testing::Test {
protected:
    // Runs once before the first test; a failed build leaves path_ empty, which every SetUp
    // asserts against.
    static void SetUpTestSuite() { path_ = make_model("decode", ModelRecipe{}); }
    void SetUp() override {
        ASSERT_FALSE(path_.empty());
        ASSERT_EQ(load(path_, m_), TRANSCRIBE_STATUS_OK);
        // dynamic_cast gives null when the loaded objects are not sensevoice ones, and the asserts
        // below then stop the test before any dereference.
        model_ = dynamic_cast<const sv::SenseVoiceModel*>(m_.model);
        session_ = dynamic_cast<sv::SenseVoiceSession*>(m_.session);
        ASSERT_NE(model_, nullptr);
        ASSERT_NE(session_, nullptr);
    }
    // One row per id, that id clearly the largest.
    std::vector<float> rows_of(const std::vector<int>& ids) const {
        // The rows are laid out row-major, ids.size() rows of vocab_size floats each. Every entry
        // is -5 except the chosen id, which is -0.1, so a greedy argmax picks exactly that id. For
        // example, a vocabulary of 35 and ids {15, 0} give 70 floats, with indices 15 and 35
        // raised. Each id must lie in [0, vocab_size).
        const int v = model_->hparams.vocab_size;
        std::vector<float> rows(ids.size() * size_t(v), -5.0f);
        for (size_t r = 0; r < ids.size(); ++r) rows[r * size_t(v) + size_t(ids[r])] = -0.1f;
        return rows;
    }
    void decode(const std::vector<int>& ids, const transcribe_run_params* p, int64_t n_samples = 16000) {
        // The result is cleared first, so a case never sees the tokens or segments of the case
        // before it.
        session_->clear_result();
        const std::vector<float> rows = rows_of(ids);
        // The requested language is taken from the params, or is null when there are none;
        // n_samples only sets the end time of the segment.
        sv::decode_and_populate(*session_, *model_, p, rows.data(), int64_t(ids.size()), model_->hparams.vocab_size,
                                p ? p->language : nullptr, n_samples);
    }
    std::vector<int> token_ids() const {
        std::vector<int> out;
        for (const auto& t : session_->tokens) out.push_back(t.id);
        return out;
    }

    static std::string path_;
    Loaded m_;
    const sv::SenseVoiceModel* model_ = nullptr;
    sv::SenseVoiceSession* session_ = nullptr;
};
std::string SenseVoiceDecode::path_;

TEST_F(SenseVoiceDecode, CollapsesRepeatsAndDropsBlanks) {
    const int a = k_first_letter, b = k_first_letter + 2;
    struct Case {
        std::vector<int> rows;
        std::vector<int> tokens;
    };
    // Greedy CTC merges consecutive equal ids and drops blank 0, but a blank between two equal ids
    // keeps them apart. So {a,a,0,a} becomes {a,a}. In the third case, 0 is dropped, b,b merges,
    // 0,0 is dropped, then b and a follow, giving {a,b,b,a}. An all-blank input yields nothing.
    const Case cases[] = {
        {{a, a, 0, a}, {a, a}},
        {{a, a}, {a}},
        {{0, a, b, b, 0, 0, b, a}, {a, b, b, a}},
        {{0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        decode(c.rows, nullptr);
        EXPECT_EQ(token_ids(), c.tokens);
        // A result and its single segment exist only when at least one token survives decoding.
        EXPECT_EQ(session_->has_result, !c.tokens.empty());
        EXPECT_EQ(session_->segments.size(), c.tokens.empty() ? 0u : 1u);
    }
    // The last case decoded was the all-blank one, so the full text is left empty.
    EXPECT_STREQ(transcribe_full_text(m_.session), "");
}

// Two ids share the largest logit, and argmax must keep the lower id.
TEST_F(SenseVoiceDecode, TieGoesToTheLowerId) {
    const int v = model_->hparams.vocab_size;
    std::vector<float> row(size_t(v), -3.0f);
    row[size_t(k_first_letter + 4)] = 1.0f;
    row[size_t(k_first_letter + 2)] = 1.0f;
    session_->clear_result();
    sv::decode_and_populate(*session_, *model_, nullptr, row.data(), 1, v, nullptr, 1600);
    EXPECT_EQ(token_ids(), (std::vector<int>{k_first_letter + 2}));
}

TEST_F(SenseVoiceDecode, TagsLanguageAndTexts) {
    const int hello = k_first_letter;     // "▁a"
    const int inner = k_first_letter + 1; // "a"
    struct Case {
        const char* language;
        bool keep;
        std::vector<int> rows;
        const char* detected;
        const char* text;
        const char* raw;
    };
    // Detection reports a language only when the request is "auto" or null and the first token is
    // a language tag. An explicit "en" leaves it empty, as does the nospeech tag or a tag that is
    // not first. Tags leave the text unless keep is set. The raw text always keeps them, with the
    // word-start piece shown as a leading space.
    const Case cases[] = {
        {"auto", false, {k_tag_en, k_tag_happy, hello, inner}, "en", "aa", "<|en|><|HAPPY|> aa"},
        {nullptr, false, {k_tag_zh, hello}, "zh", "a", "<|zh|> a"},
        {"en", false, {k_tag_en, hello}, "", "a", "<|en|> a"},
        {"auto", false, {k_tag_nospeech, hello}, "", "a", "<|nospeech|> a"},
        {"auto", false, {hello, k_tag_en}, "", "a", " a<|en|>"},
        {"auto", true, {k_tag_en, k_tag_happy, hello}, "en", "<|en|><|HAPPY|> a", "<|en|><|HAPPY|> a"},
    };
    for (const Case& c : cases) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = c.language;
        p.keep_special_tokens = c.keep;
        decode(c.rows, &p);
        EXPECT_EQ(session_->detected_language, c.detected) << c.raw;
        EXPECT_EQ(session_->text, c.text) << c.raw;
        EXPECT_EQ(session_->raw_text, c.raw);
        ASSERT_EQ(session_->tokens.size(), c.rows.size());
        // Greedy decoding gives each token its own decoded piece and nothing else: no timing, no
        // word index and no confidence.
        for (const auto& t : session_->tokens) {
            EXPECT_EQ(t.text, model_->tok.decode(&t.id, 1));
            EXPECT_EQ(t.t0_ms, 0);
            EXPECT_EQ(t.t1_ms, 0);
            EXPECT_EQ(t.word, -1);
            EXPECT_EQ(t.confidence, 0.0f);
        }
        // A single segment holds every decoded token, tags included in n_tokens, and its text
        // matches the session text.
        ASSERT_EQ(session_->segments.size(), 1u);
        EXPECT_EQ(session_->segments[0].text, c.text);
        EXPECT_EQ(session_->segments[0].n_tokens, int(c.rows.size()));
    }
}

TEST_F(SenseVoiceDecode, SegmentEndRoundsHalfAwayFromZero) {
    // The end time is samples / 16 ms, rounded half away from zero. 16008 gives 1000.5 and rounds
    // to 1001, 16007 gives 1000.4375 and rounds to 1000, and 8 gives 0.5 and rounds to 1.
    const std::pair<int64_t, int64_t> cases[] = {{16000, 1000}, {16008, 1001}, {16007, 1000}, {8, 1}};
    for (const auto& [samples, end_ms] : cases) {
        decode({k_first_letter}, nullptr, samples);
        ASSERT_EQ(session_->segments.size(), 1u);
        EXPECT_EQ(session_->segments[0].t0_ms, 0);
        EXPECT_EQ(session_->segments[0].t1_ms, end_ms) << samples;
    }
}

TEST_F(SenseVoiceDecode, QueryRowsFromRunParameters) {
    const sv::SenseVoiceHParams& hp = model_->hparams;
    // Language codes map to query rows, and matching is case-sensitive. An unknown code such as
    // "fr", an uppercase "EN", an empty string and null all fall back to row 0, the same as
    // "auto".
    const std::pair<const char*, int32_t> languages[] = {{nullptr, 0},     {"", 0},    {"auto", 0}, {"zh", 3},
                                                         {"en", 4},        {"yue", 7}, {"ja", 11},  {"ko", 12},
                                                         {"nospeech", 13}, {"fr", 0},  {"EN", 0}};
    for (const auto& [code, row] : languages) EXPECT_EQ(sv::resolve_lid_idx(hp, code), row) << (code ? code : "null");
    // Only itn == 1 selects row 15. Both 0 and any other value, such as 2, select 14. The event
    // and emotion rows stay fixed at 1 and 2.
    const std::pair<int, int32_t> itn[] = {{0, 14}, {1, 15}, {2, 14}};
    for (const auto& [value, row] : itn) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.itn = value;
        const sv::QueryRows q = sv::query_rows(hp, &p);
        EXPECT_EQ(q.textnorm, row) << value;
        EXPECT_EQ(q.event, 1);
        EXPECT_EQ(q.emotion, 2);
    }
    // Null params act as defaults: automatic language and no text normalization.
    EXPECT_EQ(sv::query_rows(hp, nullptr).textnorm, 14);
    EXPECT_EQ(sv::query_rows(hp, nullptr).language, 0);
}

} // namespace
