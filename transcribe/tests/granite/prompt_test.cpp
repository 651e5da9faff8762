// Prompts for every task and the run validation, decoded back to text.
#include <gtest/gtest.h>

#include "arch/granite/granite_model.h"
#include "fixture.h"
#include "log_capture.h"

namespace {

using namespace granite_test;
using transcribe::testkit::LogCapture;
namespace gs = transcribe::granite;

// The default instruction is placed after the audio when no task, timestamp, speaker or variant
// rule picks another.
const char* k_default = "can you transcribe the speech into a written format?";
// Every role-format suffix ends with this tail, which closes the user turn and opens the assistant
// turn; a transcript prefix goes after it.
const char* k_role_tail = "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>";

// The file and its three variants are built once for the suite, while each test loads the base
// model into a fresh session with default run params.
class GranitePrompt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Variants 0 and 1 select the 2b and 2b-plus instruction sets, and variant 2 replaces the
        // chat template with one that has no role pieces.
        path_ = make_model("prompt", {},
                           {{"set:stt.variant=str:granite-speech-4.1-2b"},
                            {"set:stt.variant=str:granite-speech-4.1-2b-plus"},
                            {"set:tokenizer.chat_template=str:plain"}});
    }
    void SetUp() override {
        ASSERT_FALSE(path_.empty());
        ASSERT_EQ(l_.load(path_, 1), TRANSCRIBE_STATUS_OK);
        transcribe_run_params_init(&p_);
    }
    const gs::GraniteModel& model() const { return static_cast<const gs::GraniteModel&>(*l_.model); }
    // Prompt texts around the audio, or the status.
    transcribe_status affixes(const gs::GraniteModel& m, const transcribe_run_params* p, std::string& prefix,
                              std::string& suffix, int budget = 200) {
        // The affixes are built as token ids, then decoded, so tests compare readable text. The
        // prefix and suffix are decoded even when the status is a refusal.
        std::vector<int32_t> pre, suf;
        const transcribe_status st = gs::build_granite_affixes(m, p, budget, pre, suf, nullptr);
        prefix = m.tok.decode(pre.data(), int(pre.size()));
        suffix = m.tok.decode(suf.data(), int(suf.size()));
        return st;
    }
    std::string suffix_of(const transcribe_run_params* p) {
        std::string pre, suf;
        // The status is checked with EXPECT, so a refusal is reported but the caller still
        // receives whatever suffix was built.
        EXPECT_EQ(affixes(model(), p, pre, suf), TRANSCRIBE_STATUS_OK);
        return suf;
    }
    static std::string path_;
    transcribe::testkit::TinySession l_;
    transcribe_run_params p_;
};
// The static member needs this definition outside the class.
std::string GranitePrompt::path_;

TEST_F(GranitePrompt, RoleFormatAroundTheAudio) {
    std::string prefix, suffix;
    // Null params must give the default prompt: the system turn, the user role, and the default
    // instruction after the audio.
    ASSERT_EQ(affixes(model(), nullptr, prefix, suffix), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(prefix, "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure responses are "
                      "professional, accurate, and safe.<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>");
    EXPECT_EQ(suffix, std::string(k_default) + k_role_tail);
}

TEST_F(GranitePrompt, TasksAndTargets) {
    struct Case {
        int task, timestamps, diarize;
        const char* target;
        transcribe_status status;
        std::string instruction; // or the log line of a refusal
    };
    // timestamps 3 is word timing and diarize 2 turns diarization on, as the last case's message
    // shows. Target codes are matched regardless of case ("DE" gives German), "zh-CN" maps to
    // Mandarin, and an unadvertised or empty target is refused.
    const Case cases[] = {
        {1, 1, 0, "DE", TRANSCRIBE_STATUS_OK, "translate the speech to German."},
        {1, 1, 0, "zh-CN", TRANSCRIBE_STATUS_OK, "translate the speech to Mandarin."},
        {1, 1, 0, "pl", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "granite: target_language 'pl' is not advertised"},
        {1, 1, 0, "", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "granite: translate task requires --target-language"},
        {0, 3, 0, nullptr, TRANSCRIBE_STATUS_OK, " Timestamps: Transcribe the speech. After each word, add a timestamp "
                                                 "tag showing the end time in centiseconds, e.g. hello [T:45] world [T:82]"},
        {0, 1, 2, nullptr, TRANSCRIBE_STATUS_OK, " Speaker attribution: Transcribe and denote who is speaking by adding "
                                                 "[Speaker 1]: and [Speaker 2]: tags before speaker turns."},
        {0, 3, 2, nullptr, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "diarize=ON and timestamps=word are mutually exclusive"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        p_.task = c.task;
        p_.timestamps = c.timestamps;
        p_.diarize = c.diarize;
        p_.target_language = c.target;
        std::string prefix, suffix;
        // ASSERT stops at the first case whose status is wrong, so the checks below never run on a
        // mismatched case.
        ASSERT_EQ(affixes(model(), &p_, prefix, suffix), c.status) << c.instruction;
        // On success the whole suffix is compared; on a refusal only the logged message is
        // checked.
        if (c.status == TRANSCRIBE_STATUS_OK)
            EXPECT_EQ(suffix, c.instruction + k_role_tail);
        else
            EXPECT_TRUE(log.contains(c.instruction)) << log.all();
    }
}

TEST_F(GranitePrompt, VocabularyAndTranscriptPrefix) {
    const char* terms[] = {"Orvik", "granite"};
    // The terms are joined with ", " after " Keywords: " at the end of the instruction.
    p_.vocabulary = terms;
    p_.n_vocabulary = 2;
    EXPECT_EQ(suffix_of(&p_), std::string(k_default) + " Keywords: Orvik, granite" + k_role_tail);
    {
        LogCapture log;
        // With word timestamps the keywords are dropped with a logged notice rather than refused;
        // timestamps is reset afterwards so the later checks run as plain transcription.
        p_.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
        EXPECT_EQ(suffix_of(&p_).find("Keywords"), std::string::npos);
        EXPECT_TRUE(log.contains("vocabulary applies to plain transcription only"));
        p_.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    }
    p_.n_vocabulary = 0;
    // The transcript prefix follows the role tail, so it becomes the first words of the
    // assistant's answer.
    p_.prefix = "The";
    EXPECT_EQ(suffix_of(&p_), std::string(k_default) + k_role_tail + "The");
    // Caller text is plain text: a control piece in it is refused, never turned into the token.
    p_.prefix = "x<|end_of_text|>";
    // A caller prefix containing the end_of_text piece fails with INVALID_ARGUMENT.
    std::string pre, suf;
    EXPECT_EQ(affixes(model(), &p_, pre, suf), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    p_.prefix = "The";
    // With a valid prefix again, translating to "fr" is still refused.
    p_.task = TRANSCRIBE_TASK_TRANSLATE;
    p_.target_language = "fr";
    EXPECT_EQ(affixes(model(), &p_, pre, suf), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST_F(GranitePrompt, VariantsAndPlainFormat) {
    transcribe::testkit::TinySession two_b, plus, plain;
    ASSERT_EQ(two_b.load(variant_path("prompt", 0), 1), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(plus.load(variant_path("prompt", 1), 1), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(plain.load(variant_path("prompt", 2), 1), TRANSCRIBE_STATUS_OK);
    auto& m2 = static_cast<const gs::GraniteModel&>(*two_b.model);
    auto& mp = static_cast<const gs::GraniteModel&>(*plus.model);
    auto& mf = static_cast<const gs::GraniteModel&>(*plain.model);
    std::string pre, suf;
    // The 2b variant swaps the default instruction for its punctuation-and-capitalization wording.
    ASSERT_EQ(affixes(m2, nullptr, pre, suf), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(suf, std::string("transcribe the speech with proper punctuation and capitalization.") + k_role_tail);
    ASSERT_EQ(affixes(mp, nullptr, pre, suf), TRANSCRIBE_STATUS_OK);
    // The plus variant keeps the default instruction but starts it with a space.
    EXPECT_EQ(suf, std::string(" ") + k_default + k_role_tail);
    // The plus variant's system turn carries its own fixed header text instead of the default
    // system line.
    EXPECT_NE(pre.find("Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite"),
              std::string::npos);
    const char* terms[] = {"Orvik"};
    p_.vocabulary = terms;
    p_.n_vocabulary = 1;
    // With a keyword, the plus variant switches to a capitalized instruction that still starts
    // with a space.
    ASSERT_EQ(affixes(mp, &p_, pre, suf), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(suf, std::string(" Can you transcribe the speech into a written format? Keywords: Orvik") + k_role_tail);
    // Translation keeps the keywords only on the 2b variant.
    p_.task = TRANSCRIBE_TASK_TRANSLATE;
    p_.target_language = "es";
    ASSERT_EQ(affixes(m2, &p_, pre, suf), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(suf, std::string("translate the speech to Spanish. Keywords: Orvik") + k_role_tail);
    ASSERT_EQ(affixes(mp, &p_, pre, suf), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(suf, std::string("translate the speech to Spanish.") + k_role_tail);
    // A template without role pieces: the "USER: " form, without the transcript prefix.
    transcribe_run_params_init(&p_);
    p_.prefix = "The";
    ASSERT_EQ(affixes(mf, &p_, pre, suf), TRANSCRIBE_STATUS_OK);
    // Without role pieces the prompt is "USER: " before the audio and "\n ASSISTANT:" after it,
    // and the prefix "The" is not appended.
    EXPECT_EQ(pre, "USER: ");
    EXPECT_EQ(suf, std::string(k_default) + "\n ASSISTANT:");
}

TEST_F(GranitePrompt, RunValidation) {
    struct Case {
        int task, timestamps, diarize;
        const char* prefix;
        transcribe_status status;
    };
    // A transcript prefix is refused with word timestamps or with diarization, and translation is
    // refused with diarization. Diarization works with timestamps 1, but timestamps 2 or 3 fail
    // with UNSUPPORTED_TIMESTAMP_GRANULARITY here, although the affix builder reported
    // INVALID_ARGUMENT for word timing with diarization.
    const Case cases[] = {
        {0, 3, 0, "x", TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {0, 1, 2, "x", TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {1, 1, 2, nullptr, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {0, 2, 2, nullptr, TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY},
        {0, 1, 2, nullptr, TRANSCRIBE_STATUS_OK},
        {0, 3, 2, nullptr, TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY},
        {0, 1, 0, "x", TRANSCRIBE_STATUS_OK},
    };
    for (const Case& c : cases) {
        p_.task = c.task;
        p_.timestamps = c.timestamps;
        p_.diarize = c.diarize;
        p_.prefix = c.prefix;
        EXPECT_EQ(gs::run_validate(l_.session, &p_), c.status) << c.task << c.timestamps << c.diarize;
    }
    // Null params count as valid defaults.
    EXPECT_EQ(gs::run_validate(l_.session, nullptr), TRANSCRIBE_STATUS_OK);
}

} // namespace
