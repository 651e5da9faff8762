// Loading medasr files: capabilities and durations, and one table of refused files.
#include <cmath>

#include <gtest/gtest.h>

#include "arch/medasr/medasr_model.h"
#include "log_capture.h"
#include "medasr_fixture.h"
#include "mutation_run.h"

namespace {

using namespace medasr_test;
using transcribe::testkit::LogCapture;

// This prefix is used for variant edits of encoder keys, as "set:" key "=" type ":" value.
const std::string E = "set:stt.medasr.encoder.";

// Variant 0 renames the variant and variant 1 doubles the front end's sample rate. The base file
// and both variants are loaded in this test.
TEST(MedasrLoad, CapabilitiesDurationsAndFoldedBatchNorm) {
    const std::string path = make_model("load_ok", {},
                                        {{"set:stt.variant=str:medasr-clinical"}, {"set:stt.frontend.sample_rate=u32:32000"}});
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(caps.translate || caps.lang_detect || caps.streaming);
    // 40 ms per encoder frame times 1000 rotary positions gives 40,000 ms.
    EXPECT_EQ(caps.max_audio_ms, 40 * 1000); // 40 ms per encoder frame, 1000 rotary positions
    EXPECT_TRUE(transcribe_model_supports(l.model, 3));
    // The base file reports "medasr". Variant 0 shows the reported name follows stt.variant.
    EXPECT_EQ(l.model->variant, "medasr");

    const auto& m = static_cast<const transcribe::medasr::MedAsrModel&>(*l.model);
    ASSERT_EQ(m.weights.bn_scale.size(), 2u);
    // There are two blocks, each with 32 folded channels.
    ASSERT_EQ(m.weights.bn_scale[0].size(), 32u);
    // scale = gamma / sqrt(var + 1e-5), bias = beta - mean * scale, from the file's raw tensors.
    std::vector<float> g(32), b(32), mu(32), var(32);
    // Each tensor is read as 128 bytes, which is 32 floats.
    const auto& blk = "enc.blocks.1.conv_bn.";
    ggml_backend_tensor_get(ggml_get_tensor(m.weight_ctx, (std::string(blk) + "weight").c_str()), g.data(), 0, 128);
    ggml_backend_tensor_get(ggml_get_tensor(m.weight_ctx, (std::string(blk) + "bias").c_str()), b.data(), 0, 128);
    ggml_backend_tensor_get(ggml_get_tensor(m.weight_ctx, (std::string(blk) + "running_mean").c_str()), mu.data(), 0,
                            128);
    ggml_backend_tensor_get(ggml_get_tensor(m.weight_ctx, (std::string(blk) + "running_var").c_str()), var.data(), 0,
                            128);
    for (int c = 0; c < 32; ++c) {
        // The folding is recomputed from the raw tensors. EXPECT_FLOAT_EQ allows a few ULPs of
        // difference.
        const float scale = g[c] / std::sqrt(var[c] + 1e-5f);
        EXPECT_FLOAT_EQ(m.weights.bn_scale[1][c], scale);
        EXPECT_FLOAT_EQ(m.weights.bn_bias[1][c], b[c] - mu[c] * scale);
    }

    Loaded named;
    ASSERT_EQ(load(variant_path("load_ok", 0), named), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(named.model->variant, "medasr-clinical");

    // Another front-end rate loads: the model still announces 16 kHz, its durations follow its own rate.
    Loaded fast;
    ASSERT_EQ(load(variant_path("load_ok", 1), fast), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_model_get_capabilities(fast.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    // 160 samples at 32 kHz is 5 ms per mel frame. Two stride-2 convolutions make that 20 ms, and
    // 1000 positions make 20,000 ms.
    EXPECT_EQ(caps.max_audio_ms, 20 * 1000); // 160-sample hops at 32 kHz: 20 ms per encoder frame
}

// 160 / 16000 is 10 ms per hop, and two stride-2 layers make 40 ms per frame. 40 × 5000 is 200,000
// ms.
TEST(MedasrLoad, DurationsFollowTheFrontEnd) {
    transcribe::medasr::MedAsrHParams hp;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    hp.sub_stride = 2;
    hp.sub_n_layers = 2;
    hp.sub_kernel = 3;
    hp.max_pos_emb = 5000;
    EXPECT_EQ(transcribe::medasr::medasr_ms_per_encoder_frame(hp), 40);
    EXPECT_EQ(transcribe::medasr::medasr_max_audio_ms(hp), 200000);
    // Each kernel-3, stride-2 layer maps n to (n - 3) / 2 + 1. So 100 becomes 49 then 24, 7
    // becomes 3 then 1, and 6 becomes 2 then 0.
    EXPECT_EQ(transcribe::medasr::encoder_frames(hp, 100), 24);
    EXPECT_EQ(transcribe::medasr::encoder_frames(hp, 7), 1);
    EXPECT_EQ(transcribe::medasr::encoder_frames(hp, 6), 0);
    // With no rotary positions the maximum is 0. With a hop of 0 the frame time is 0 instead of a
    // division by zero.
    hp.max_pos_emb = 0;
    EXPECT_EQ(transcribe::medasr::medasr_max_audio_ms(hp), 0);
    hp.hop_length = 0;
    EXPECT_EQ(transcribe::medasr::medasr_ms_per_encoder_frame(hp), 0);
}

// Each case is a set of edits to the same tiny file. Each must be refused with its status, a null
// model and a log line containing its message.
TEST(MedasrLoad, RefusedFiles) {
    struct Case {
        std::vector<std::string> edits;
        transcribe_status status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{E + "n_heads=u32:3"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: invariant hidden % n_heads != 0 (hidden=32, n_heads=3)"},
        {{E + "n_heads=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "invariant hidden % n_heads"},
        {{E + "sub_stride=u32:3"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: unsupported subsampling shape (n_layers=2, stride=3)"},
        {{E + "sub_n_layers=u32:1"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "unsupported subsampling shape (n_layers=1, stride=2)"},
        {{E + "rope_type=str:yarn"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: unsupported rope_type=yarn (expected default)"},
        {{"remove:stt.medasr.ctc.vocab_size"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "stt.medasr.ctc.vocab_size"},
        {{E + "hidden=str:32"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "stt.medasr.encoder.hidden"},
        {{E + "hidden=u32:2147483648"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "stt.medasr.encoder.hidden"},
        {{"set:stt.frontend.log_clamp_min=u32:1"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "stt.frontend.log_clamp_min"},
        {{E + "num_mel_bins=u32:16"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: encoder.num_mel_bins (16) differs from the front end's num_mels (8)"},
        {{"set:stt.medasr.ctc.blank_id=u32:40"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: ctc.blank_id 40 outside the 40-entry vocabulary"},
        {{"set:stt.frontend.sample_rate=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "sample_rate must be positive"},
        {{E + "n_layers=u32:5000"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "medasr: n_layers 5000 is above"},
        {{E + "intermediate=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "medasr: encoder sizes must be positive"},
        {{E + "hidden=u32:30", E + "n_heads=u32:2"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: head width 15 must be even"},
        {{"set:stt.frontend.hop_length=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "hop_length must be at least 1"},
        {{"drop:enc.blocks.1.conv_bn.running_var"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
        {{"retype:enc.blocks.0.conv_depthwise.weight=bf16"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "tensor \"enc.blocks.0.conv_depthwise.weight\" type mismatch"},
        {{"reshape:ctc.proj.bias=41"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tensor \"ctc.proj.bias\" shape mismatch"},
        {{"set:stt.frontend.win_length=u32:48"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "tensor \"frontend.window\" shape mismatch"},
        {{E + "layer_norm_eps=f32:nan"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: \"stt.medasr.encoder.layer_norm_eps\" (nan) must be a finite number above zero"},
        {{E + "ff_residual_w1=f32:inf"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: \"stt.medasr.encoder.ff_residual_w1\" (inf) must be a finite number"},
        {{E + "n_layers=u32:4000"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "medasr: \"stt.medasr.encoder.n_layers\" (4000) must be at least 0 and at most"},
        // The folding needs at least one block, as the graph's CTC head does.
        {{E + "n_layers=u32:0"}, TRANSCRIBE_STATUS_INVALID_ARGUMENT, ""},
    };
    // The variants are written in case order, so variant i belongs to case i.
    std::vector<std::vector<std::string>> variants;
    for (const Case& c : cases) variants.push_back(c.edits);
    ASSERT_FALSE(make_model("refused", {}, variants).empty());
    for (size_t i = 0; i < cases.size(); ++i) {
        LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(variant_path("refused", i).c_str(), nullptr, &model), cases[i].status)
            << cases[i].edits[0];
        // A refused load must leave the output pointer null.
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(cases[i].message)) << cases[i].edits[0] << "\n" << log.all();
        transcribe_model_free(model);
    }
}

// The mutated files are derived from one seed, so a failure can be reproduced.
TEST(MedasrLoad, SeededMutationsNeverCrash) {
    const std::string path = make_model("mutation_seed");
    ASSERT_FALSE(path.empty());
    transcribe_log_set(nullptr, nullptr);
    const auto r = transcribe::testkit::run_seeded_mutations(path, 120, 20261229, audio(4000, 1));
    // Loaded above zero shows some mutated files still load, so the run is not checking refusals
    // alone.
    EXPECT_EQ(r.mismatched, 0);
    EXPECT_GT(r.loaded, 0);
}

} // namespace
