// Encoder, adaptor and decoder against the PyTorch reference on tiny random models: F32 and F16,
// flash attention on and off, the packed gate/up aliased and copied, and chunked prefill.
#include <gtest/gtest.h>

#include <cstdio>

#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "moss_test_support.h"
#include "reference.h"
#include "scoped_env.h"

namespace {

using namespace moss_test;
using namespace transcribe::moss;
using nlohmann::json;
namespace tk = transcribe::testkit;

// Each config toggles flash attention, gate/up aliasing and the prefill chunk size through
// environment variables, and picks the F16 or F32 file and the audio length.
struct Config {
    const char* name;
    bool f16;
    bool no_flash;
    bool no_alias;
    const char* chunk;
    int n_samples;
};

// The order is relied on later: index 3 (chunked prefill) must reproduce index 0's transcript.
const Config k_configs[] = {
    {"f32 flash packed", false, false, false, nullptr, 16000},
    {"f32 plain attention copied gate/up", false, true, true, nullptr, 12000},
    {"f16 flash", true, false, false, nullptr, 16000},
    {"prefill in chunks of 8", false, false, false, "8", 16000},
};

struct Outcome {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    bool aliased = false;
    std::string raw;
    std::vector<float> audio;
    RefResult ref;
};

class MossReference : public ::testing::Test {
protected:
    // Runs every config once and collects one reference job per config, so the PyTorch script is
    // started a single time for the whole suite.
    static void SetUpTestSuite() {
        const std::vector<std::string> paths = write_moss({json::object(), json{{"f16", true}}}, "moss_ref");
        outcomes_ = new std::vector<Outcome>();
        std::vector<RefJob> jobs;
        for (const Config& c : k_configs) {
            // The variables hold only inside this iteration, covering both the load and the run.
            tk::ScopedEnv flash("TRANSCRIBE_NO_FLASH", c.no_flash ? "1" : nullptr);
            tk::ScopedEnv alias("TRANSCRIBE_NO_GATE_UP_ALIAS", c.no_alias ? "1" : nullptr);
            tk::ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", c.chunk);
            Loaded l(paths[c.f16 ? 1 : 0]);
            Outcome o;
            RefJob j;
            if (l.load_status == TRANSCRIBE_STATUS_OK) {
                o.status = l.run(test_audio(c.n_samples, 11));
                // Aliasing is detected by the packed gate/up tensor having no buffer of its own.
                o.aliased = model_of(l).packed_gate_up.buf == nullptr;
                o.raw = session_of(l).raw_text;
                o.audio = session_of(l).audio_embeds;
                const MossHParams& hp = model_of(l).hparams;
                j.model = paths[c.f16 ? 1 : 0];
                j.mel = session_of(l).mel;
                j.n_frames = int(j.mel.size() / size_t(hp.enc_num_mel_bins));
                j.keep = hp.audio_merge_size * audio_token_length(c.n_samples, hp);
                // The reference gets the same prompt the runtime built, sized from the number of
                // audio embeddings (total floats / dec_hidden).
                build_prompt_tokens(hp, int(o.audio.size() / size_t(hp.dec_hidden)), j.prompt, j.positions, nullptr);
                j.audio = o.audio;
                // The budget is at least 256 new tokens: max(2 * positions, 128) + 128.
                j.max_new = std::max(2 * int(j.positions.size()), 128) + 128;
            } else {
                o.status = l.load_status;
            }
            // A job is pushed even when loading failed, so refs[i] still lines up with
            // outcomes_[i].
            jobs.push_back(j);
            outcomes_->push_back(o);
        }
        const std::vector<RefResult> refs = run_reference(jobs, moss_reference_script());
        for (size_t i = 0; i < refs.size(); ++i) (*outcomes_)[i].ref = refs[i];
        // The F32 file is kept for decoding reference tokens in a later test; the F16 file is no
        // longer needed.
        vocab_ = new std::string(paths[0]);
        std::remove(paths[1].c_str());
    }
    static void TearDownTestSuite() {
        delete outcomes_;
        std::remove(vocab_->c_str());
        delete vocab_;
    }
    static std::vector<Outcome>* outcomes_;
    static std::string* vocab_;
};
std::vector<Outcome>* MossReference::outcomes_ = nullptr;
std::string* MossReference::vocab_ = nullptr;

TEST_F(MossReference, EncoderAndAdaptorMatch) {
    for (size_t i = 0; i < outcomes_->size(); ++i) {
        SCOPED_TRACE(k_configs[i].name);
        const Outcome& o = (*outcomes_)[i];
        ASSERT_FALSE(o.audio.empty());
        ASSERT_EQ(o.audio.size(), o.ref.enc.size());
        // F16 weights are allowed 5e-2 of absolute error; F32 is allowed 2e-3.
        EXPECT_LT(tk::max_abs_diff(o.audio, o.ref.enc), k_configs[i].f16 ? 5e-2f : 2e-3f);
    }
}

TEST_F(MossReference, GreedyTranscriptMatchesWhileTheMarginIsSafe) {
    Loaded vocab(*vocab_);
    ASSERT_EQ(vocab.load_status, TRANSCRIBE_STATUS_OK);
    for (size_t i = 0; i < outcomes_->size(); ++i) {
        const Config& c = k_configs[i];
        const Outcome& o = (*outcomes_)[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(o.status == TRANSCRIBE_STATUS_OK || o.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << o.status;
        EXPECT_EQ(o.aliased, !c.no_alias);
        std::vector<int32_t> safe;
        const float need = c.f16 ? 0.05f : 1e-3f;
        // Only the reference tokens whose top-choice margin stays above the tolerance are trusted.
        // Past the first narrow margin, small numeric differences may flip the greedy choice.
        for (size_t k = 0; k < o.ref.tokens.size() && o.ref.margins[k] >= need; ++k) safe.push_back(o.ref.tokens[k]);
        ASSERT_GE(safe.size(), 3u);
        // A trailing end token produces no text, so it is dropped before decoding.
        if (safe.back() == EOS) safe.pop_back();
        const std::string want = model_of(vocab).vocab.decode(safe.data(), int(safe.size()));
        // The runtime may go on past the trusted tokens, so only its prefix is compared.
        EXPECT_EQ(o.raw.substr(0, want.size()), want);
    }
    // Chunked prefill gives what the one-shot prefill gives.
    EXPECT_EQ((*outcomes_)[3].raw, (*outcomes_)[0].raw);
}

} // namespace
