// Single and batched runs of tiny random models against the PyTorch reference.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/moonshine_streaming/graphs.h"
#include "harness.h"
#include "reference.h"

namespace {

using namespace streaming_test;
namespace ms = transcribe::moonshine_streaming;
namespace tk = transcribe::testkit;

// A reference that never emitted the end token stopped at its budget, so the same run here must
// report truncation.
transcribe_status expected_status(const Reference& r) {
    return r.ended ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
}

TEST(StreamingRun, MatchesReference) {
    struct Case {
        const char* what;
        bool proj;
        int kv_type;
        bool flash;
        int n;
    };
    // The cases cover adapter projection on and off, the F32, automatic and F16 caches, flash and
    // soft-max attention, and a one-sample input.
    const Case cases[] = {
        {"projection, flash", true, TRANSCRIBE_KV_F32, true, 500},
        {"no projection, soft-max", false, TRANSCRIBE_KV_AUTO, false, 300},
        {"f16 cache, one sample", true, TRANSCRIBE_KV_F16, true, 1},
    };
    std::vector<Job> jobs;
    for (const auto& c : cases) {
        TinyConfig cfg;
        cfg.adapter_proj = c.proj;
        // Every job uses the same audio seed, and all jobs go to a single reference call.
        jobs.push_back({write_model_file(cfg, "streaming_run"), tiny_audio(c.n, 31), cfg});
    }
    const std::vector<Reference> refs = references(jobs);
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Case& c = cases[i];
        const TinyConfig& cfg = jobs[i].config;
        const std::string& path = jobs[i].model;
        const std::vector<float>& audio = jobs[i].audio;
        const Reference& ref = refs[i];
        Loaded l(path, c.kv_type);
        ASSERT_NE(l.session, nullptr);
        // Set after the session is created and before the run, so both the encoder and the decoder
        // use the chosen attention path.
        l.ss().flash_enc = l.ss().flash_dec = c.flash;
        EXPECT_EQ(l.run(audio), expected_status(ref)) << c.what;
        EXPECT_EQ(l.text(), ref.text) << c.what;
        EXPECT_EQ(l.ss().tokens.size(), ref.tokens.size()) << c.what;
        if (!ref.tokens.empty()) {
            // A run that produced tokens reports them as one segment holding all of them.
            ASSERT_EQ(l.ss().segments.size(), 1u);
            EXPECT_EQ(l.ss().segments[0].n_tokens, int(ref.tokens.size()));
        }

        // The encoder and the adapter on their own.
        const std::vector<float> pcm = ms::right_pad_pcm(audio.data(), int(audio.size()), cfg.frame_len);
        std::vector<float> frames, adapted;
        int T = 0;
        // Encodes the right-padded PCM directly. T must equal the frame count the model computes
        // for the padded length.
        ASSERT_EQ(ms::encode_pcm_to_host(l.ss(), l.sm(), pcm.data(), int(pcm.size()), false, frames, T),
                  TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(T, ms::encoder_t_enc(l.sm().hparams, int(pcm.size())));
        // Compared with the float reference at a tolerance of 2e-3.
        EXPECT_LT(tk::max_abs_diff(frames, ref.encoder), 2e-3f) << c.what;
        // The adapter window starts at position 0 and covers all T frames.
        ASSERT_EQ(ms::apply_adapter_window(l.ss(), l.sm(), frames.data(), T, 0, false, adapted), TRANSCRIBE_STATUS_OK);
        EXPECT_LT(tk::max_abs_diff(adapted, ref.adapted), 2e-3f) << c.what;
        std::remove(path.c_str());
    }
}

TEST(StreamingRun, WindowedEncodingEqualsWholeEncoding) {
    TinyConfig cfg;
    const std::string path = write_model_file(cfg, "streaming_window");
    Loaded l(path);
    // 512 samples at 32 samples per encoder frame (frame_len 8 x 4) give 16 frames, exactly the
    // size of the position table.
    const std::vector<float> pcm = tiny_audio(512, 32); // 16 frames, the whole position table
    std::vector<float> whole, windowed;
    int T1 = 0, T2 = 0;
    ASSERT_EQ(ms::encode_pcm_to_host(l.ss(), l.sm(), pcm.data(), 512, false, whole, T1), TRANSCRIBE_STATUS_OK);
    // Halos of 3 + 4 and 1 frames: windows of 2 frames split these 16.
    setenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", "2", 1);
    // The window size is read from the environment at each call, so only this call encodes in
    // windows.
    const transcribe_status st = ms::encode_pcm_to_host(l.ss(), l.sm(), pcm.data(), 512, false, windowed, T2);
    unsetenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW");
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(T1, 16);
    EXPECT_EQ(T2, 16);
    // With their halos, the windowed passes reproduce the whole encoding within 1e-4.
    EXPECT_LT(tk::max_abs_diff(whole, windowed), 1e-4f);
    // Out-of-range settings fall back to 1024 frames, which covers this input whole.
    for (const char* v : {"0", "abc", "2000000"}) {
        setenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", v, 1);
        std::vector<float> again;
        int T3 = 0;
        EXPECT_EQ(ms::encode_pcm_to_host(l.ss(), l.sm(), pcm.data(), 512, false, again, T3), TRANSCRIBE_STATUS_OK);
        // The fallback window covers all 16 frames in one pass, so the result must match the whole
        // encoding exactly.
        EXPECT_EQ(again, whole) << v;
    }
    unsetenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW");
    std::remove(path.c_str());
}

TEST(StreamingRun, LengthLimitsAndInvalidInput) {
    TinyConfig cfg;
    const std::string path = write_model_file(cfg, "streaming_limits");
    Loaded l(path);
    LogCapture log;
    // 16 frames fit the position table exactly; one more frame is refused.
    EXPECT_NE(l.run(tiny_audio(512, 33)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    // 520 samples give 65 input frames, and ceil(65 / 4) = 17 encoder frames, one more than the
    // table holds.
    EXPECT_EQ(l.run(tiny_audio(520, 33)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("moonshine_streaming run: input too long - 17 encoder frames exceed the model's "
                             "16-frame limit (0.0 s)"));
    // A refused run leaves no result behind.
    EXPECT_FALSE(l.ss().has_result);
    const float x = 0.0f;
    // Zero samples and null audio are both invalid arguments.
    EXPECT_EQ(l.model->arch->run(l.session, &x, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.model->arch->run(l.session, nullptr, 10, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Adapting frames past the position table is refused as too long.
    std::vector<float> frames(size_t(cfg.enc_d) * 4, 0.1f), out;
    // Start 14 plus 4 frames reaches position 18, past the 16 positions of the table.
    EXPECT_EQ(ms::apply_adapter_window(l.ss(), l.sm(), frames.data(), 4, 14, false, out),
              TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    std::remove(path.c_str());
}

TEST(StreamingRun, BudgetStopReportsTruncation) {
    TinyConfig cfg;
    cfg.max_positions = 64; // budget = 24 + 6.5 tokens per second < 64 positions
    // Makes id 1 ("</s>") the end token, so a random decode may end before the budget.
    cfg.eos = 1;
    const std::string path = write_model_file(cfg, "streaming_budget");
    const std::vector<float> audio = tiny_audio(400, 34);
    const Reference ref = reference(path, audio, cfg);
    Loaded l(path);
    LogCapture log;
    const transcribe_status st = l.run(audio);
    EXPECT_EQ(st, expected_status(ref));
    EXPECT_EQ(l.text(), ref.text);
    // The token count is checked only when the reference itself ran into the budget.
    if (!ref.ended) {
        EXPECT_EQ(l.ss().tokens.size(), 24u);
        EXPECT_TRUE(log.contains("decode reached the generation budget (24)"));
    }
    std::remove(path.c_str());
}

TEST(StreamingRun, BatchedRunEqualsSerialRuns) {
    TinyConfig cfg; // 16 positions: the run's budget and the batched cap agree
    const std::string path = write_model_file(cfg, "streaming_batch");
    const std::vector<std::vector<float>> audio = {tiny_audio(300, 41), tiny_audio(512, 42), tiny_audio(130, 43),
                                                   tiny_audio(600, 44)};
    // Slot 1 holds null audio with count 10 and must come back invalid. Slots 0, 2, 3 and 4 carry
    // audio 0 to 3.
    const float* ptrs[] = {audio[0].data(), nullptr, audio[1].data(), audio[2].data(), audio[3].data()};
    const int counts[] = {300, 10, 512, 130, 600};
    std::vector<std::string> single;
    std::vector<transcribe_status> single_status;
    {
        Loaded l(path);
        for (const auto& a : audio) {
            single_status.push_back(l.run(a));
            single.push_back(l.text());
        }
    }
    // 600 samples give 75 input frames and 19 encoder frames, more than the 16 positions.
    ASSERT_EQ(single_status[3], TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    // Both passes must give the same status and text per utterance as the serial runs; the second
    // pass first sets the plan kind to gpu.
    for (bool batched : {false, true}) {
        Loaded l(path);
        if (batched) l.sm().plan.kind = transcribe::BackendKind::gpu;
        ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 5, nullptr), TRANSCRIBE_STATUS_OK);
        const auto& sets = l.ss().result_sets;
        ASSERT_EQ(sets.size(), 5u);
        EXPECT_EQ(sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT) << batched;
        // Maps each audio index to its result set, skipping the invalid slot 1.
        const size_t order[] = {0, 2, 3, 4};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(sets[order[i]].status, single_status[i]) << batched << " utterance " << i;
            EXPECT_EQ(sets[order[i]].text, single[i]) << batched << " utterance " << i;
        }
        if (batched) {
            // A later single run must not take the batched cache for its own.
            EXPECT_EQ(l.ss().kv.n_batch, 5);
            l.sm().plan.kind = transcribe::BackendKind::cpu;
            EXPECT_EQ(l.run(audio[0]), single_status[0]);
            EXPECT_EQ(l.text(), single[0]);
        }
    }
    // Every utterance too long: status 17 in every result set, and the call itself succeeds.
    {
        Loaded l(path);
        l.sm().plan.kind = transcribe::BackendKind::gpu;
        const float* longs[] = {audio[3].data(), audio[3].data()};
        const int long_counts[] = {600, 600};
        ASSERT_EQ(l.model->arch->run_batch(l.session, longs, long_counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(l.ss().result_sets.size(), 2u);
        for (const auto& r : l.ss().result_sets) EXPECT_EQ(r.status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    }
    std::remove(path.c_str());
}

} // namespace
