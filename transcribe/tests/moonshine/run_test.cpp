// Runs of tiny random moonshine models against the PyTorch reference, through the C interface
// and the family's table.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/moonshine/moonshine_model.h"
#include "moonshine_fixture.h"
#include "reference.h"
#include "transcribe.h"

namespace {

using moonshine_test::TinyConfig;
using transcribe::moonshine::MoonshineModel;
using transcribe::moonshine::MoonshineSession;
namespace tk = transcribe::testkit;

using moonshine_test::Reference;

// One model file and one audio clip to check, with the config the file was written from, so the
// reference can rebuild the matching tokenizer.
struct Job {
    std::string model;
    std::vector<float> audio;
    TinyConfig config;
};

// All jobs go to the reference script in a single call, and the results come back in job order.
std::vector<Reference> references(const std::vector<Job>& jobs) {
    std::vector<moonshine_test::ReferenceJob> runs;
    for (const auto& j : jobs) runs.push_back({j.model, j.audio, moonshine_test::tiny_pieces(j.config.vocab)});
    return moonshine_test::run_references(std::string(MOONSHINE_TEST_DIR) + "/reference_moonshine.py", runs);
}

Reference reference(const std::string& model, const std::vector<float>& audio, const TinyConfig& c) {
    return references({{model, audio, c}})[0];
}

struct Loaded : moonshine_test::LoadedBase {
    using LoadedBase::LoadedBase;
    MoonshineSession& ms() { return *static_cast<MoonshineSession*>(session); }
    MoonshineModel& mm() { return *static_cast<MoonshineModel*>(model); }
};

// The reference either emits the end token or runs out of positions; running out maps to a
// truncated status.
transcribe_status expected_status(const Reference& r) {
    return r.ended ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
}

// Each case varies the cache type, the head padding or the attention path, and the results are
// compared with the reference for the same model. The models are written first so that one
// reference call covers every case.
TEST(MoonshineRun, MatchesReference) {
    struct Case {
        const char* what;
        int kv_type;
        int pad_multiple;
        bool flash;
        float enc_tol;
    };
    const Case cases[] = {
        {"f32 cache, flash", TRANSCRIBE_KV_F32, 0, true, 2e-3f},
        {"f32 cache, soft-max", TRANSCRIBE_KV_AUTO, 0, false, 2e-3f},
        {"f16 cache", TRANSCRIBE_KV_F16, 0, true, 2e-3f},
        {"padded heads, soft-max", TRANSCRIBE_KV_F32, 12, false, 2e-3f},
        {"padded heads, flash", TRANSCRIBE_KV_F32, 12, true, 2e-3f},
    };
    // With kernels 7, 3, 3 and strides 3, 2, 2, 400 samples give 132, then 65, then 32 encoder
    // frames, which is the value checked below.
    const std::vector<float> audio = moonshine_test::tiny_audio(400, 11);
    std::vector<Job> jobs;
    for (const auto& c : cases) {
        TinyConfig cfg;
        cfg.pad_multiple = c.pad_multiple;
        jobs.push_back({moonshine_test::write_model_file(cfg, "moonshine_run"), audio, cfg});
    }
    const std::vector<Reference> refs = references(jobs);
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Case& c = cases[i];
        const std::string& path = jobs[i].model;
        const Reference& ref = refs[i];
        Loaded l(path, c.kv_type);
        ASSERT_NE(l.session, nullptr) << c.what;
        // The attention paths are switched on the live session, after init and before the run that
        // reads them.
        l.ms().flash_enc = l.ms().flash_dec = c.flash;
        const transcribe_status st = l.run(audio);
        EXPECT_EQ(st, expected_status(ref)) << c.what;
        EXPECT_EQ(l.ms().t_enc, 32) << c.what;
        EXPECT_LT(tk::max_abs_diff(l.ms().enc_host, ref.encoder), c.enc_tol) << c.what;
        EXPECT_EQ(std::string(transcribe_full_text(l.session)), ref.text) << c.what;
        EXPECT_EQ(l.ms().truncated, !ref.ended) << c.what;
        std::remove(path.c_str());
    }
}

TEST(MoonshineRun, EndTokenStopsTheDecode) {
    const std::vector<float> audio = moonshine_test::tiny_audio(400, 12);
    TinyConfig cfg;
    cfg.eos = 1; // "</s>"; the random model may never choose it
    std::string path = moonshine_test::write_model_file(cfg, "moonshine_eos");
    const Reference free_run = reference(path, audio, cfg);
    std::remove(path.c_str());
    // At least three generated tokens are needed, because the third one becomes the end token
    // below.
    ASSERT_GE(free_run.tokens.size(), 3u);

    // The third generated token becomes the end token: the decode stops before it.
    cfg.eos = free_run.tokens[2];
    // The same seed rewrites the same weights, so only the end token differs from the free run.
    path = moonshine_test::write_model_file(cfg, "moonshine_eos");
    Reference ref = reference(path, audio, cfg);
    ASSERT_TRUE(ref.ended);
    {
        Loaded l(path);
        EXPECT_EQ(l.run(audio), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(std::string(transcribe_full_text(l.session)), ref.text);
        EXPECT_TRUE(l.ms().has_result);
        ASSERT_EQ(l.ms().segments.size(), 1u);
        EXPECT_EQ(l.ms().segments[0].text, ref.text);
        EXPECT_FALSE(l.ms().truncated);
    }
    std::remove(path.c_str());

    // An end token as the first generated token: no text, no result, status 0.
    cfg.eos = free_run.tokens[0];
    path = moonshine_test::write_model_file(cfg, "moonshine_eos");
    {
        Loaded l(path);
        EXPECT_EQ(l.run(audio), TRANSCRIBE_STATUS_OK);
        EXPECT_STREQ(transcribe_full_text(l.session), "");
        EXPECT_FALSE(l.ms().has_result);
        EXPECT_TRUE(l.ms().segments.empty());
    }
    std::remove(path.c_str());
}

// Both attention paths are run through the reused step graph and must give the reference's text.
TEST(MoonshineRun, StepGraphLoopMatchesPerTokenLoop) {
    const std::vector<float> audio = moonshine_test::tiny_audio(420, 13);
    TinyConfig cfg;
    const std::string path = moonshine_test::write_model_file(cfg, "moonshine_step");
    const Reference ref = reference(path, audio, cfg);
    for (bool flash : {true, false}) {
        Loaded l(path);
        // The reused step graph is the GPU path; the CPU computes it just the same.
        l.mm().plan.kind = transcribe::BackendKind::gpu;
        l.ms().flash_dec = flash;
        EXPECT_EQ(l.run(audio), expected_status(ref)) << flash;
        EXPECT_EQ(std::string(transcribe_full_text(l.session)), ref.text) << flash;
    }
    std::remove(path.c_str());
}

// A null buffer and a zero count are refused as invalid before any work, while audio shorter than
// the first kernel reaches the encoder and gets its own status.
TEST(MoonshineRun, InvalidInputsAndShortAudio) {
    TinyConfig cfg;
    const std::string path = moonshine_test::write_model_file(cfg, "moonshine_short");
    Loaded l(path);
    const auto* arch = l.model->arch;
    const float one = 0.0f;
    EXPECT_EQ(arch->run(l.session, nullptr, 10, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(arch->run(l.session, &one, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Fewer samples than the first kernel: the encoder has no output frame, and the caller hears so.
    const std::vector<float> tiny(6, 0.1f);
    // The C entry point must pass the architecture's status through unchanged.
    EXPECT_EQ(arch->run(l.session, tiny.data(), int(tiny.size()), nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_SHORT);
    EXPECT_EQ(transcribe_run(l.session, tiny.data(), int(tiny.size()), nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_SHORT);
    EXPECT_FALSE(l.ms().has_result);
    std::remove(path.c_str());
}

// The cross-attention cache is kept while the encoder length stays the same and rebuilt when it
// changes: 520 samples give 172, then 85, then 42 frames, more than the 32 from 400 samples.
TEST(MoonshineRun, CacheFollowsTheEncoderLength) {
    TinyConfig cfg;
    const std::string path = moonshine_test::write_model_file(cfg, "moonshine_cache");
    Loaded l(path);
    const std::vector<float> a = moonshine_test::tiny_audio(400, 14);
    const std::vector<float> b = moonshine_test::tiny_audio(400, 15);
    const std::vector<float> longer = moonshine_test::tiny_audio(520, 16);
    l.run(a);
    const std::string first = transcribe_full_text(l.session);
    // The tensor's address shows whether the cache was reallocated between runs.
    const ggml_tensor* cross = l.ms().kv.cross_k;
    l.run(b);
    EXPECT_EQ(l.ms().kv.cross_k, cross); // same length: reused
    l.run(a);
    EXPECT_EQ(std::string(transcribe_full_text(l.session)), first); // reuse leaves nothing behind
    l.run(longer);
    EXPECT_EQ(l.ms().kv.n_cross, l.ms().t_enc);
    EXPECT_GT(l.ms().t_enc, 32);
    std::remove(path.c_str());
}

// The batch puts a null buffer in slot 1 among three real clips; that slot must fail on its own
// while the batch as a whole reports success. The single-run texts and statuses are the expected
// answers for both the default plan and the GPU plan.
TEST(MoonshineRun, BatchedRunEqualsSerialRuns) {
    TinyConfig cfg;
    const std::string path = moonshine_test::write_model_file(cfg, "moonshine_batch");
    const std::vector<std::vector<float>> audio = {moonshine_test::tiny_audio(400, 21),
                                                   moonshine_test::tiny_audio(520, 22),
                                                   moonshine_test::tiny_audio(360, 23)};
    const float* ptrs[] = {audio[0].data(), nullptr, audio[1].data(), audio[2].data()};
    const int counts[] = {int(audio[0].size()), 100, int(audio[1].size()), int(audio[2].size())};

    std::vector<std::string> single;
    std::vector<transcribe_status> single_status;
    {
        Loaded l(path);
        for (const auto& x : audio) {
            single_status.push_back(l.run(x));
            single.push_back(transcribe_full_text(l.session));
        }
    }
    for (bool batched : {false, true}) {
        Loaded l(path);
        if (batched) l.mm().plan.kind = transcribe::BackendKind::gpu;
        ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 4, nullptr), TRANSCRIBE_STATUS_OK);
        const auto& sets = l.ms().result_sets;
        ASSERT_EQ(sets.size(), 4u) << batched;
        EXPECT_EQ(sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT) << batched;
        EXPECT_FALSE(sets[1].has_result) << batched;
        // Results keep the input slots, so the real clips sit at slots 0, 2 and 3, with slot 1
        // skipped.
        const size_t order[] = {0, 2, 3};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(sets[order[i]].text, single[i]) << batched << " utterance " << i;
            EXPECT_EQ(sets[order[i]].status, single_status[i]) << batched << " utterance " << i;
        }
        if (batched) {
            // The batched cache counts every slot, the refused one included.
            EXPECT_EQ(l.ms().kv.n_batch, 4);
        }
    }
    // A single run after a batched one must not read the batched cache as its own.
    {
        Loaded l(path);
        l.mm().plan.kind = transcribe::BackendKind::gpu;
        ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 4, nullptr), TRANSCRIBE_STATUS_OK);
        // The plan goes back to the CPU path so that the next single run takes the serial code
        // after the batched cache was built.
        l.mm().plan.kind = transcribe::BackendKind::cpu;
        EXPECT_EQ(l.run(audio[1]), single_status[1]);
        EXPECT_EQ(std::string(transcribe_full_text(l.session)), single[1]);
    }
    std::remove(path.c_str());
}

} // namespace

namespace {

TEST(MoonshineRun, AbortStopsTheRun) {
    const std::string path = moonshine_test::write_model_file({}, "moonshine_abort");
    Loaded l(path);
    const std::vector<float> audio = moonshine_test::tiny_audio(400, 17);
    // The callback says stop on its third question: during decoding, after the encoder ran.
    struct Counter {
        int calls = 0;
    } counter;
    // Each question raises the count, and the answer turns true at the third one.
    l.ms().abort_callback = [](void* user) { return ++static_cast<Counter*>(user)->calls >= 3; };
    l.ms().abort_user_data = &counter;
    EXPECT_EQ(l.model->arch->run(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(l.ms().aborted);
    EXPECT_FALSE(l.ms().has_result);
    // Exactly three calls show that the run stopped asking once it was told to stop.
    EXPECT_EQ(counter.calls, 3);
    std::remove(path.c_str());
}

} // namespace
