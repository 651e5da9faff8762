// Graph-builder sizes and refusals that the runs rely on.
#include <cstdio>

#include <gtest/gtest.h>

#include "arch/moonshine/graphs.h"
#include "ggml-cpu.h"
#include "log_capture.h"
#include "moonshine_fixture.h"
#include "transcribe.h"

namespace {

namespace mo = transcribe::moonshine;

// With kernels 127, 7, 3 and strides 64, 3, 2, one second of audio gives (16000-127)/64+1 = 249,
// then (249-7)/3+1 = 81, then (81-3)/2+1 = 40 frames, while 126 samples are shorter than the first
// kernel and give none. A head width is rounded up to the pad multiple (36 to 40 for 8), and a
// multiple of 0 leaves it unchanged. The rotary count lands on an even number at or below width
// times factor: 32.4 gives 32, and 51.2 gives 50.
TEST(MoonshineGraphs, StemLengthsAndHeadWidths) {
    mo::MoonshineHParams hp;
    hp.conv_stem_kernel_sizes = {127, 7, 3};
    hp.conv_stem_strides = {64, 3, 2};
    EXPECT_EQ(mo::encoder_t_enc(hp, 16000), 40);
    EXPECT_EQ(mo::encoder_t_enc(hp, 126), 0);
    EXPECT_EQ(mo::padded_head_dim(36, 8), 40);
    EXPECT_EQ(mo::padded_head_dim(64, 8), 64);
    EXPECT_EQ(mo::padded_head_dim(64, 0), 64);
    EXPECT_EQ(mo::rotary_dims(36, 0.9f), 32);
    EXPECT_EQ(mo::rotary_dims(64, 0.8f), 50);
}

// The cache holds 12 positions, so each builder is probed just past that limit and must return a
// null graph and log why, instead of building a graph that would overrun the cache.
TEST(MoonshineGraphs, BuildersRefuseWhatTheCacheCannotHold) {
    const std::string path = moonshine_test::write_model_file({}, "moonshine_graphs");
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    const auto& m = *static_cast<mo::MoonshineModel*>(model);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    mo::MoonshineKvCache cache;
    ASSERT_TRUE(mo::kv_cache_init(cache, cpu, 12, 8, 16, 2, GGML_TYPE_F32));
    // The last field turns on no_alloc, so the context holds only tensor metadata and the graphs
    // are built without their data being allocated.
    ggml_init_params ip{8 * 1024 * 1024, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    transcribe::testkit::LogCapture log;
    // Eleven past positions plus one new token is 12 entries, which fits exactly; twelve past
    // positions make 13 and are refused.
    EXPECT_NE(mo::build_decoder_graph_kv(ctx, m.weights, m.hparams, cache, 1, 11, 8, true, true).graph, nullptr);
    EXPECT_EQ(mo::build_decoder_graph_kv(ctx, m.weights, m.hparams, cache, 1, 12, 8, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine decoder_kv: n_kv=13 exceeds n_ctx=12"));
    // A step graph sized for 16 entries cannot be backed by a 12-entry cache, even before any
    // token has been decoded.
    EXPECT_EQ(mo::build_step_graph(ctx, m.weights, m.hparams, cache, 16, 8, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine step: max_n_kv=16 exceeds kv_cache.n_ctx=12"));
    // The batched step graph exists only on the flash-attention path, so passing false for flash
    // is refused whatever the sizes.
    EXPECT_EQ(mo::build_step_graph_batched(ctx, m.weights, m.hparams, cache, 8, 8, 1, false).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine step(batched): requires flash path"));
    // The default stem's first kernel is 7 wide, so 6 samples leave the encoder with no frames.
    EXPECT_EQ(mo::build_encoder_graph(ctx, m.weights, m.hparams, 6, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=6 produces T_enc<=0)"));
    // Several tokens at once take a causal mask; the log-probabilities keep the raw arg-max.
    const mo::DecoderGraph g = mo::build_decoder_graph_kv(ctx, m.weights, m.hparams, cache, 3, 0, 8, false, false);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.causal_mask, nullptr);
    // The mask's first dimension matches the 3 tokens decoded together from position 0.
    EXPECT_EQ(g.causal_mask->ne[0], 3);
    EXPECT_EQ(g.argmax, nullptr);
    EXPECT_NE(g.logits, nullptr);
    ggml_free(ctx);
    cache.free();
    ggml_backend_free(cpu);
    transcribe_model_free(model);
    std::remove(path.c_str());
}

} // namespace
