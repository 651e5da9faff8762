// The prompt token sequences of each task, and caller text that names a control token.
#include <gtest/gtest.h>

#include "arch/voxtral/prompts.h"
#include "log_capture.h"
#include "voxtral_fixture.h"

namespace {

using namespace voxtral_test;
using transcribe::voxtral::Prompt;
using transcribe::voxtral::VoxtralModel;

// The model is loaded once, on the first call, into function-local statics shared by every test
// here. Later calls re-check the stored result.
const VoxtralModel& model() {
    static Loaded l;
    static const bool ok = [] { return load(make_model("prompts", {}), l) == TRANSCRIBE_STATUS_OK; }();
    EXPECT_TRUE(ok);
    return *static_cast<const VoxtralModel*>(l.model);
}

// The tool's byte-level vocabulary: text encodes to its bytes.
std::vector<int32_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Concatenates the parts in order, to spell out an expected id sequence.
std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every prompt starts with BOS, [INST] and begin-audio, then N audio placeholders. Transcription
// ends [/INST] [TRANSCRIBE], with "lang:xx" bytes between the two when a non-empty language is
// given. Translation puts its sentence before [/INST] and has no [TRANSCRIBE]. The target "fr"
// becomes "French", "FR" is used as given, no target gives "English", and the source language is
// ignored. Instruct uses the caller's text and ignores the language.
TEST(VoxtralPrompt, TokenSequencesOfEachTask) {
    const int N = 4;
    const std::vector<int32_t> head = {k_bos, k_inst, k_begin_audio}, audio(N, k_audio);
    struct Case {
        const char* what;
        int task;
        const char* language;
        const char* target;
        const char* prompt;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {"transcribe", TRANSCRIBE_TASK_TRANSCRIBE, nullptr, nullptr, nullptr,
         cat({head, audio, {k_inst_end, k_transcribe}})},
        {"empty language", TRANSCRIBE_TASK_TRANSCRIBE, "", nullptr, nullptr, cat({head, audio, {k_inst_end, k_transcribe}})},
        {"language", TRANSCRIBE_TASK_TRANSCRIBE, "en", nullptr, nullptr,
         cat({head, audio, {k_inst_end}, bytes("lang:en"), {k_transcribe}})},
        {"translate fr", TRANSCRIBE_TASK_TRANSLATE, "de", "fr", nullptr,
         cat({head, audio, bytes("Translate this to French."), {k_inst_end}})},
        {"translate FR", TRANSCRIBE_TASK_TRANSLATE, nullptr, "FR", nullptr,
         cat({head, audio, bytes("Translate this to FR."), {k_inst_end}})},
        {"translate", TRANSCRIBE_TASK_TRANSLATE, nullptr, nullptr, nullptr,
         cat({head, audio, bytes("Translate this to English."), {k_inst_end}})},
        {"instruct", TRANSCRIBE_TASK_INSTRUCT, "en", nullptr, "Sum it up", cat({head, audio, bytes("Sum it up"), {k_inst_end}})},
    };
    for (const Case& c : cases) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.task = c.task;
        p.language = c.language;
        p.target_language = c.target;
        p.prompt = c.prompt;
        Prompt out;
        ASSERT_EQ(transcribe::voxtral::build_prompt(model(), &p, N, out), TRANSCRIBE_STATUS_OK) << c.what;
        EXPECT_EQ(out.ids, c.expected) << c.what;
        EXPECT_EQ(out.prefix, 3) << c.what;
        // prefix and suffix bound the placeholder run, so together with N they must cover the
        // whole sequence.
        EXPECT_EQ(out.prefix + N + out.suffix, int(out.ids.size())) << c.what;
    }
    Prompt full;
    // Null params act as plain transcription: 3 + 375 + 2 = 380 ids, with a suffix of [/INST] and
    // [TRANSCRIBE].
    ASSERT_EQ(transcribe::voxtral::build_prompt(model(), nullptr, 375, full), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(full.ids.size(), 380u);
    EXPECT_EQ(full.suffix, 2);
}

// Text that spells a control token must not encode. Both the language and the instruction path
// return INVALID_ARGUMENT with their own log line, and the same output is reused for both calls.
TEST(VoxtralPrompt, CallerTextNamingAControlTokenIsRefused) {
    transcribe::testkit::LogCapture log;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "[INST]";
    Prompt out;
    EXPECT_EQ(transcribe::voxtral::build_prompt(model(), &p, 4, out), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("voxtral: failed to encode \"lang:[INST]\"")) << log.all();
    p.language = nullptr;
    p.task = TRANSCRIBE_TASK_INSTRUCT;
    p.prompt = "say [INST] twice";
    EXPECT_EQ(transcribe::voxtral::build_prompt(model(), &p, 4, out), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("voxtral: failed to encode instruction text")) << log.all();
}

} // namespace
