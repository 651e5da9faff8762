// Canary prompts: the token sequence of each format for each language, task and punctuation
// choice; the transcript prefix in its language's sub-vocabulary; the refusals of unknown
// languages, pairs, control tokens and prompts longer than the decoder context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary/prompt.h"
#include "canary_fixture.h"
#include "log_capture.h"
#include "random_weights.h"

namespace {

using namespace canary_test;
using namespace transcribe::canary;
using transcribe::testkit::TinySession;

// Loads one tiny model per configuration variant once for the whole suite, then checks the prompt
// path at three depths. First, prompt_for chains resolve_request, then encode_canary2_prefix for
// the canary2 format only, then build_prompt, and its result is compared with expected token
// lists. Second, the lookups are called directly and their logged refusals are checked. Third,
// full transcribe_run calls must refuse and leave no text. Each ModelKind value indexes both the
// variants list and the shared sessions vector, so the enum's order must match that list.
enum ModelKind : size_t {
    canary2 = 0,
    single_sp,
    canary1,
    canary1_no_translate,
    canary1_no_task,
    canary2_no_context,
    canary1_any_pair
};

class CanaryPrompt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Each inner list holds key=value overrides for one variant. Setting a special id to null
        // removes that token; the cases expecting an empty prompt rely on this.
        const std::vector<std::vector<std::string>> variants = {
            {},
            {"stt.canary.tokenizer.single_sp=true"},
            {"stt.canary.tokenizer.prompt_format=\"canary\""},
            {"stt.canary.tokenizer.prompt_format=\"canary\"", "stt.canary.special.translate_id=null"},
            {"stt.canary.tokenizer.prompt_format=\"canary\"", "stt.canary.special.translate_id=null",
             "stt.canary.special.transcribe_id=null"},
            {"stt.canary.special.startofcontext_id=null"},
            {"stt.canary.tokenizer.prompt_format=\"canary\"", "stt.translation.pairs=null"},
        };
        // make_model builds every variant under the stem "prompt", and variant(stem, i) names the
        // i-th file. An empty return means nothing was built.
        ASSERT_FALSE(make_model("prompt", {}, variants).empty());
        // The vector is heap-held so it outlives each test, and TearDownTestSuite releases it.
        // Index i holds the session for variants[i].
        sessions = new std::vector<TinySession>(variants.size());
        // Each session is loaded with a 30-position decoder context. The refusal test counts its
        // prompt lengths against these 30 positions.
        for (size_t i = 0; i < variants.size(); ++i)
            ASSERT_EQ((*sessions)[i].load(variant("prompt", i), 1, 30), TRANSCRIBE_STATUS_OK);
    }
    static void TearDownTestSuite() {
        delete sessions;
        sessions = nullptr;
    }
    // Casts the session's generic model pointer to CanaryModel. It is usable only between suite
    // setup and teardown, with kind inside the variants list.
    static const CanaryModel& model(size_t kind) {
        return *static_cast<const CanaryModel*>((*sessions)[kind].model);
    }
    static std::vector<TinySession>* sessions;
};
std::vector<TinySession>* CanaryPrompt::sessions = nullptr;

// Holds the run parameters a case sets. A null language with pnc 0 gives the model default,
// English with punctuation on, as the default cases show.
struct Ask {
    const char* language = nullptr;
    int task = TRANSCRIBE_TASK_TRANSCRIBE;
    const char* target = nullptr;
    int pnc = 0;
    const char* prefix = nullptr;
};

// Starts from transcribe_run_params_init and then overwrites all five fields from the Ask, null
// values included.
transcribe_run_params params_of(const Ask& a) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = a.language;
    p.task = a.task;
    p.target_language = a.target;
    p.pnc = a.pnc;
    p.prefix = a.prefix;
    return p;
}

// Returns the prompt ids, or the marker {-10} when the language or pair is refused and {-1} when
// the prefix cannot be encoded. The prefix is encoded against the resolved target, since a
// translation's prefix is written in the target language.
std::vector<int32_t> prompt_for(const CanaryModel& m, const Ask& a) {
    const transcribe_run_params p = params_of(a);
    Request r;
    if (resolve_request(m.hparams, &p, false, r) != TRANSCRIBE_STATUS_OK) return {-10};
    std::vector<int32_t> prefix;
    if (m.hparams.prompt_format == "canary2" &&
        encode_canary2_prefix(m, p.prefix, r.target.c_str(), prefix) != TRANSCRIBE_STATUS_OK)
        return {-1};
    return build_prompt(m, r, prefix);
}

TEST_F(CanaryPrompt, TokenSequencesForEachFormatLanguageAndTask) {
    constexpr int translate = TRANSCRIBE_TASK_TRANSLATE;
    // The no-ITN, no-timestamp and no-diarize flags follow the punctuation flag in every canary2
    // prompt, before any prefix ids.
    const std::vector<int32_t> tail = {k_noitn, k_notimestamp, k_nodiarize};
    // Expected canary2 order: soc, sot, emotion, source, target, punctuation, the three tail
    // flags, then the prefix ids. For example, the default case is soc, sot, emotion, en, en, pnc,
    // noitn, notimestamp, nodiarize, which is nine tokens.
    auto canary2_prompt = [&](int32_t src, int32_t tgt, int32_t pnc, std::vector<int32_t> extra) {
        std::vector<int32_t> v = {k_soc, k_sot, k_emotion, src, tgt, pnc};
        v.insert(v.end(), tail.begin(), tail.end());
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    struct Case {
        const char* what;
        ModelKind kind;
        Ask ask;
        std::vector<int32_t> want;
    };
    // Ask fields run in order: language, task, target, pnc, prefix; pnc 1 turns punctuation off
    // and 2 turns it on. The canary format is sot, source, task token, target, punctuation.
    // Without a translate id that format falls back to the transcribe token. A removed required id
    // makes build_prompt return an empty list rather than a marker.
    const Case cases[] = {
        {"canary2 default", canary2, {}, canary2_prompt(k_en, k_en, k_pnc, {})},
        {"canary2 german, pnc off", canary2, {"de", 0, nullptr, 1}, canary2_prompt(k_de, k_de, k_nopnc, {})},
        {"canary2 pnc on", canary2, {"en", 0, nullptr, 2}, canary2_prompt(k_en, k_en, k_pnc, {})},
        {"canary2 translate en>de", canary2, {"en", translate, "de"}, canary2_prompt(k_en, k_de, k_pnc, {})},
        // Without a target a translation goes into the source language, a pair the list must hold.
        {"canary2 translate without target", canary2, {"de", translate}, {-10}},
        // Merges by lowest id within ids 23..39: "▁h" "e" "llo" "▁w" "or" "l" "d".
        {"canary2 english prefix", canary2, {"en", 0, nullptr, 0, "hello  world "},
         canary2_prompt(k_en, k_en, k_pnc, {27, 30, 38, 28, 39, 31, 35})},
        // A translation's prefix is in the target language (ids 40..55).
        {"canary2 german prefix", canary2, {"en", translate, "de", 0, "hallo welt"},
         canary2_prompt(k_en, k_de, k_pnc, {44, 47, 54, 49, 45, 51, 55})},
        {"canary2 empty prefix", canary2, {"en", 0, nullptr, 0, ""}, canary2_prompt(k_en, k_en, k_pnc, {})},
        {"single tokenizer leads with the word mark", single_sp, {"fr"},
         [&] {
             // The single-tokenizer variant puts the word-mark id before the same nine-token
             // canary2 prompt.
             std::vector<int32_t> v = {k_word_mark};
             for (int32_t id : canary2_prompt(k_fr, k_fr, k_pnc, {})) v.push_back(id);
             return v;
         }()},
        {"canary default", canary1, {}, {k_sot, k_en, k_transcribe, k_en, k_pnc}},
        {"canary german, pnc off", canary1, {"de", 0, nullptr, 1}, {k_sot, k_de, k_transcribe, k_de, k_nopnc}},
        {"canary translate en>de", canary1, {"en", translate, "de"}, {k_sot, k_en, k_translate, k_de, k_pnc}},
        {"canary translate into the source", canary1_any_pair, {"en", translate},
         {k_sot, k_en, k_translate, k_en, k_pnc}},
        {"canary without translate id", canary1_no_translate, {"en", translate, "de"},
         {k_sot, k_en, k_transcribe, k_de, k_pnc}},
        {"canary without task ids", canary1_no_task, {}, {}},
        {"canary2 without startofcontext", canary2_no_context, {}, {}},
        // Refusals: -10 for an unsupported language or pair, -1 for a prefix that cannot be encoded.
        {"language without token", canary2, {"es"}, {-10}},
        {"pair not advertised", canary2, {"en", translate, "fr"}, {-10}},
        {"pair differs in case", canary2, {"en", translate, "DE"}, {-10}},
        {"prefix language without sub-vocabulary", canary2, {"fr", 0, nullptr, 0, "bonjour"}, {-1}},
        {"prefix spelling a control token", canary2, {"en", 0, nullptr, 0, "hi <|endoftext|>"}, {-1}},
    };
    // The case label is streamed so a failing comparison names its row.
    for (const Case& c : cases) EXPECT_EQ(prompt_for(model(c.kind), c.ask), c.want) << c.what;
}

TEST_F(CanaryPrompt, LookupsAndTheirMessages) {
    const CanaryHParams& hp = model(canary2).hparams;
    // Language lookup matches exactly, so "DE" gives -1 and a null name also gives -1.
    EXPECT_EQ(find_language_id(hp, "de"), k_de);
    EXPECT_EQ(find_language_id(hp, "DE"), -1);
    EXPECT_EQ(find_language_id(hp, nullptr), -1);
    EXPECT_TRUE(translation_pair_allowed(hp, "de", "en"));
    // The advertised pair list is matched by strings, so an empty source fails even with a listed
    // target.
    EXPECT_FALSE(translation_pair_allowed(hp, "", "en"));
    // A copy whose translation_pairs is cleared accepts any pair, here fr>de.
    CanaryHParams open = hp;
    open.translation_pairs.clear();
    EXPECT_TRUE(translation_pair_allowed(open, "fr", "de"));
    struct Case {
        Ask ask;
        const char* message;
    };
    // Each refusal returns UNSUPPORTED_LANGUAGE and logs a line naming the language or pair. The
    // tiny model's three languages appear in the count.
    const Case cases[] = {
        {{"es"}, "canary run: source language 'es' has no token id (model supports 3 langs)"},
        {{"en", TRANSCRIBE_TASK_TRANSLATE, "es"}, "canary run: target language 'es' has no token id (model supports 3 langs)"},
        {{"en", TRANSCRIBE_TASK_TRANSLATE, "fr"}, "canary run: translation pair 'en>fr' is not advertised"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps an earlier case's message from satisfying this check.
        transcribe::testkit::LogCapture log;
        const transcribe_run_params p = params_of(c.ask);
        Request r;
        // Called with true here, unlike prompt_for's false, and the message is then expected in
        // the log.
        EXPECT_EQ(resolve_request(hp, &p, true, r), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
    transcribe::testkit::LogCapture log;
    std::vector<int32_t> ids;
    // The prefix encoder refuses on its own a language that has no sub-vocabulary, and logs that
    // language.
    EXPECT_EQ(encode_canary2_prefix(model(canary2), "bonjour", "fr", ids), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("canary run: no tokenizer for prefix language 'fr'"));
}

TEST_F(CanaryPrompt, RunRefusesWhatThePromptCannotHold) {
    // The sessions have a 30-position context: a 9-token prompt leaves room for 21 prefix tokens.
    const std::vector<float> audio = transcribe::testkit::random_uniform(4000, 3, -0.3f, 0.3f);
    struct Case {
        ModelKind kind;
        Ask ask;
        transcribe_status want;
        const char* message;
    };
    // Each 'h' encodes to one token. So 25 of them give 9 + 25 = 34 positions, over the 30
    // allowed, as the message states, while 21 give exactly 30.
    const std::string long_prefix(25, 'h');
    const std::string fitting_prefix(21, 'h');
    // A control token in the prefix, or a missing special id, gives INVALID_ARGUMENT. A missing id
    // is reported as a prompt build failure naming the format.
    const Case cases[] = {
        {canary2, {"en", 0, nullptr, 0, long_prefix.c_str()}, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "canary run: a 34-token decoder prompt does not fit the 30-token decoder context; shorten the transcript "
         "prefix or raise transcribe_session_params.n_ctx"},
        {canary2, {"en", 0, nullptr, 0, "<|pnc|>"}, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prefix contains the control token \"<|pnc|>\""},
        {canary2, {"fr", 0, nullptr, 0, "salut"}, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: no tokenizer for prefix language 'fr'"},
        {canary2, {"es"}, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'es' has no token id (model supports 3 langs)"},
        {canary1_no_task, {}, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "canary run: failed to build prompt for format='canary'"},
        {canary2_no_context, {}, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "canary run: failed to build prompt for format='canary2'"},
    };
    for (const Case& c : cases) {
        transcribe::testkit::LogCapture log;
        const transcribe_run_params p = params_of(c.ask);
        EXPECT_EQ(transcribe_run((*sessions)[c.kind].session, audio.data(), int(audio.size()), &p), c.want)
            << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        // A refused run leaves the full text empty.
        EXPECT_EQ(transcribe_full_text((*sessions)[c.kind].session), std::string()) << c.message;
    }
    // A prompt exactly as long as the context passes the check.
    transcribe::testkit::LogCapture log;
    const transcribe_run_params p = params_of({"en", 0, nullptr, 0, fitting_prefix.c_str()});
    // The status is not checked. Only the absence of the length message is asserted.
    transcribe_run((*sessions)[canary2].session, audio.data(), int(audio.size()), &p);
    EXPECT_FALSE(log.contains("does not fit")) << log.all();
}

} // namespace
