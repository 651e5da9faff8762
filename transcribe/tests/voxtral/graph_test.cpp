// What the graph builders refuse, and the inputs and names they make.
#include <gtest/gtest.h>

#include "arch/voxtral/graphs.h"
#include "log_capture.h"
#include "voxtral_fixture.h"

namespace {

using namespace voxtral_test;
using namespace transcribe::voxtral;

// Holds one loaded fixture model and a ggml context of 64 MiB (64u << 20) created with no_alloc
// true, so the builders only lay out tensors and graphs and never need room for tensor data. The
// destructor frees the context before the member l is destroyed.
struct Builder {
    Loaded l;
    ggml_context* ctx = nullptr;
    Builder() {
        EXPECT_EQ(load(make_model("graphs", {}), l), TRANSCRIBE_STATUS_OK);
        ctx = ggml_init(ggml_init_params{64u << 20, nullptr, true});
    }
    ~Builder() { ggml_free(ctx); }
    // Both accessors cast the opaque handles in l, so they hold only after the constructor's load
    // succeeded; that check is an EXPECT and does not stop the test.
    const VoxtralModel& m() const { return *static_cast<const VoxtralModel*>(l.model); }
    const transcribe::causal_lm::KvCache& kv() const { return static_cast<const VoxtralSession*>(l.session)->kv_cache; }
};

// Each call gets one bad argument and must return a null graph and log the matching line. For
// example, 99 mel frames is odd. 98 is even but gives T_enc 49, while the 50-row position table
// needs 100 frames.
TEST(VoxtralGraphs, RefusalsAreLoggedAndLeaveNoGraph) {
    Builder b;
    const VoxtralWeights& w = b.m().weights;
    const VoxtralHParams& hp = b.m().hparams;
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(build_encoder_graph(b.ctx, w, hp, 99, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral encoder: invalid n_mel_frames=99 (must be positive even)"));
    EXPECT_EQ(build_encoder_graph(b.ctx, w, hp, 98, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral encoder: T_enc=49 != max_source_positions=50 (mel must be padded to 100 frames)"));
    EXPECT_EQ(build_encoder_graph_batched(b.ctx, w, hp, 100, 2, false).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral encoder(batched): invalid arg (n_mel_frames=100, n_chunks=2, use_flash=0)"));
    // 3 + 10 + 2 = 15, not 16. The next call passes 15, so the sum check holds and only the
    // default-constructed KvCache can be what is refused.
    EXPECT_EQ(build_prefill_graph(b.ctx, w, hp, b.kv(), 16, 10, 3, 2, true, false).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral decoder: prefix(3)+T_enc(10)+suffix(2) != T_prompt(16)"));
    EXPECT_EQ(build_prefill_graph(b.ctx, w, hp, transcribe::causal_lm::KvCache{}, 15, 10, 3, 2, true, false).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral decoder: kv_cache not initialized"));
    // The arguments are T_chunk, max_n_kv, the three segment sizes, then two flags. A chunk of 8
    // tokens cannot fit in a window of 4, and 3 + 3 + 3 = 9 is not 8.
    EXPECT_EQ(build_prefill_chunk_graph(b.ctx, w, hp, b.kv(), 8, 4, 8, 0, 0, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral decoder: invalid chunk (T_chunk=8 max_n_kv=4)"));
    EXPECT_EQ(build_prefill_chunk_graph(b.ctx, w, hp, b.kv(), 8, 8, 3, 3, 3, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral decoder: chunk segments 3+3+3 != T_chunk(8)"));
    EXPECT_EQ(build_step_graph(b.ctx, w, hp, b.kv(), 5000, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral step: max_n_kv=5000 exceeds kv_cache.n_ctx=4096"));
    // The batched builders log only that an argument is invalid, so the test matches that prefix
    // alone.
    EXPECT_EQ(build_prefill_graph_batched(b.ctx, w, hp, b.kv(), 16, 10, 2, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral prefill(batched): invalid arg"));
    EXPECT_EQ(build_step_graph_batched(b.ctx, w, hp, b.kv(), 64, 1, false).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral step(batched): invalid arg"));
}

// A chunk of 6 audio tokens with no text segments gets an audio input but no ids input. A chunk of
// 2 text tokens gets ids and no audio. Logits exist only when the last flag is true.
TEST(VoxtralGraphs, ChunkInputsAndBlockNames) {
    Builder b;
    const VoxtralWeights& w = b.m().weights;
    const VoxtralHParams& hp = b.m().hparams;
    const VoxtralPrefillChunkGraph audio_only = build_prefill_chunk_graph(b.ctx, w, hp, b.kv(), 6, 12, 0, 6, 0, true, false);
    ASSERT_NE(audio_only.graph, nullptr);
    EXPECT_EQ(audio_only.ids, nullptr);
    EXPECT_NE(audio_only.audio, nullptr);
    EXPECT_EQ(audio_only.logits, nullptr);
    const VoxtralPrefillChunkGraph text_only = build_prefill_chunk_graph(b.ctx, w, hp, b.kv(), 2, 17, 0, 0, 2, true, true);
    ASSERT_NE(text_only.graph, nullptr);
    EXPECT_NE(text_only.ids, nullptr);
    EXPECT_EQ(text_only.audio, nullptr);
    EXPECT_NE(text_only.logits, nullptr);
    // Two layers: block 0, and block 1 as the middle (and last) one.
    const VoxtralPrefillGraph g = build_prefill_graph(b.ctx, w, hp, b.kv(), 15, 10, 3, 2, true, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_STREQ(ggml_get_name(g.block0_out), "dec.block.0.out");
    EXPECT_STREQ(ggml_get_name(g.block_mid_out), "dec.block.1.out");
    EXPECT_EQ(g.block_mid_out, g.block_last_out);
    // Logits span the fixture's whole vocabulary in their first dimension.
    EXPECT_EQ(g.logits->ne[0], k_vocab);
}

} // namespace
