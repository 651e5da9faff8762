// The encoder and the decoder against the PyTorch reference on tiny random models: F32 and F16
// weights, flash attention on and off, the packed gate/up aliasing the file's weights and copied;
// the convolution front through its dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "arch/qwen3_asr/prompt.h"
#include "qwen3_fixture.h"
#include "reference.h"
#include "scoped_env.h"

namespace {

using namespace qwen3_test;
using namespace transcribe::qwen3_asr;
using nlohmann::json;
namespace tk = transcribe::testkit;

// One load and run per row: f16 selects the F16 model (paths[1]), no_flash and no_alias set
// TRANSCRIBE_NO_FLASH and TRANSCRIBE_NO_GATE_UP_ALIAS for that load only, language and context go
// into the run's params, and n_samples is the audio length.
struct Config {
    const char* name;
    bool f16;
    bool no_flash;
    bool no_alias;
    const char* language;
    const char* context;
    int n_samples;
};

const Config k_configs[] = {
    {"f32 flash packed", false, false, false, nullptr, nullptr, 16000},
    {"f32 plain attention copied gate/up", false, true, true, nullptr, nullptr, 16000},
    {"f16 flash", true, false, false, nullptr, nullptr, 12345},
    {"forced language and context", false, false, false, "de", "call me maybe", 16000},
};

// Filled once in SetUpTestSuite, one per k_configs row at the same index, so the tests pair
// outcomes_[i] with k_configs[i].
struct Outcome {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    bool aliased = false;
    std::string raw;
    std::vector<float> enc;
    std::vector<float> subsample_dump;
    RefResult ref;
};

class Qwen3AsrReference : public ::testing::Test {
protected:
    // Every config is loaded, run and sent to the reference here, once for the whole suite; the
    // tests only read the stored outcomes.
    static void SetUpTestSuite() {
        std::filesystem::create_directories(QWEN3_DUMP_DIR);
        const std::string subsample_dump = std::string(QWEN3_DUMP_DIR) + "/enc.subsample.out.f32";
        const std::vector<std::string> paths = write_models({json::object(), json{{"f16", true}}}, "qwen3_ref");
        outcomes_ = new std::vector<Outcome>();
        std::vector<RefJob> jobs;
        for (const Config& c : k_configs) {
            // Scoped to one iteration, so each variable is restored before the next row's load.
            tk::ScopedEnv flash("TRANSCRIBE_NO_FLASH", c.no_flash ? "1" : nullptr);
            tk::ScopedEnv alias("TRANSCRIBE_NO_GATE_UP_ALIAS", c.no_alias ? "1" : nullptr);
            Loaded l(paths[c.f16 ? 1 : 0]);
            Outcome o;
            if (l.load_status != TRANSCRIBE_STATUS_OK) {
                o.status = l.load_status;
                outcomes_->push_back(o);
                // An empty job keeps jobs, outcomes_ and k_configs aligned by index, since the
                // reference results are assigned by position below.
                jobs.push_back({});
                continue;
            }
            transcribe_run_params p;
            transcribe_run_params_init(&p);
            p.language = c.language;
            p.prompt = c.context;
            // Removed first, so a dump left by an earlier row is never read as this one's; if the
            // run writes none, subsample_dump stays empty.
            std::remove(subsample_dump.c_str());
            o.status = l.run(test_audio(c.n_samples, 3), &p);
            if (std::filesystem::exists(subsample_dump)) o.subsample_dump = tk::read_f32_file(subsample_dump);
            // A packed gate/up with no buffer of its own means it aliases the file's weights.
            o.aliased = l.m().packed_gate_up.buf == nullptr;
            o.raw = l.s().raw_text;
            o.enc = l.s().enc_out;
            RefJob j;
            j.model = paths[c.f16 ? 1 : 0];
            j.mel = l.s().mel;
            // Frames are the mel floats divided by the bin count; for example, 12800 floats over
            // 128 bins give 100 frames.
            j.n_frames = int(l.s().mel.size() / size_t(l.m().hparams.enc_num_mel_bins));
            const int n_audio = int(o.enc.size() / size_t(l.m().hparams.enc_output_dim));
            std::vector<int32_t> prefix, system;
            if (c.language) encode_language_prefix(l.m().vocab, c.language, prefix);
            encode_system_context(l.m().vocab, &p, 1000, system);
            std::vector<int64_t> pos;
            // The reference gets the same prompt the run built, and prefix_len is the position of
            // the first audio placeholder.
            build_prompt_tokens(l.m().hparams, l.m().chat_tokens, n_audio, system, c.language ? &prefix : nullptr,
                                j.prompt, pos);
            j.prefix_len = int(pos.front());
            // The reference decodes from the run's encoder output rather than its own, so decoder
            // checks do not inherit encoder error.
            j.audio = o.enc;
            j.max_new = 256;
            jobs.push_back(j);
            outcomes_->push_back(o);
        }
        const std::vector<RefResult> refs = run_reference(jobs);
        for (size_t i = 0; i < refs.size(); ++i) (*outcomes_)[i].ref = refs[i];
        for (const std::string& p : paths) std::remove(p.c_str());
        // A separate model, kept for the suite, that the greedy test loads only for its vocabulary
        // and end token; the models used for the reference are already deleted.
        vocab_path_ = new std::string(write_model(json::object(), "qwen3_ref_vocab"));
    }
    static void TearDownTestSuite() {
        delete outcomes_;
        std::remove(vocab_path_->c_str());
        delete vocab_path_;
    }
    static std::vector<Outcome>* outcomes_;
    static std::string* vocab_path_;
};
std::vector<Outcome>* Qwen3AsrReference::outcomes_ = nullptr;
std::string* Qwen3AsrReference::vocab_path_ = nullptr;

TEST_F(Qwen3AsrReference, EncoderMatches) {
    for (size_t i = 0; i < outcomes_->size(); ++i) {
        const Config& c = k_configs[i];
        const Outcome& o = (*outcomes_)[i];
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(o.enc.empty());
        ASSERT_EQ(o.enc.size(), o.ref.enc.size());
        // F16 weights get 5e-2 and F32 weights get 2e-3, both as the maximum absolute difference.
        EXPECT_LT(tk::max_abs_diff(o.enc, o.ref.enc), c.f16 ? 5e-2f : 2e-3f);
        // The dump holds the convolution output the blocks read, not memory reused after it.
        ASSERT_EQ(o.subsample_dump.size(), o.ref.subsample.size());
        EXPECT_LT(tk::max_abs_diff(o.subsample_dump, o.ref.subsample), c.f16 ? 5e-2f : 2e-3f);
    }
}

// Beyond a token whose top two logits are nearly equal, rounding can pick the other token, so only
// the reference's prefix before that point is compared.
TEST_F(Qwen3AsrReference, GreedyAnswerMatchesWhileTheMarginIsSafe) {
    Loaded vocab(*vocab_path_);
    ASSERT_EQ(vocab.load_status, TRANSCRIBE_STATUS_OK);
    for (size_t i = 0; i < outcomes_->size(); ++i) {
        const Config& c = k_configs[i];
        const Outcome& o = (*outcomes_)[i];
        SCOPED_TRACE(c.name);
        // A run that stops at its token budget still keeps its text.
        EXPECT_TRUE(o.status == TRANSCRIBE_STATUS_OK || o.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << o.status;
        EXPECT_EQ(o.aliased, !c.no_alias);
        // Tokens up to the first one whose top-two margin is too thin to call.
        std::vector<int32_t> safe;
        const float need = c.f16 ? 0.05f : 1e-3f;
        // The prefix stops at the first thin margin. For example, with F32 margins {0.3, 0.2, 0.1,
        // 0.0004, 0.5}, three tokens are kept.
        for (size_t k = 0; k < o.ref.tokens.size() && o.ref.margins[k] >= need; ++k) safe.push_back(o.ref.tokens[k]);
        // At least three tokens are required, so the comparison is never trivially empty.
        ASSERT_GE(safe.size(), 3u);
        if (!safe.empty() && safe.back() == vocab.m().hparams.eos_token_id) safe.pop_back();
        const std::string want = vocab.m().vocab.decode(safe.data(), int(safe.size()));
        // This is a prefix match, because the run may continue past the point where the reference
        // stopped being certain.
        EXPECT_EQ(o.raw.substr(0, want.size()), want);
    }
}

} // namespace
