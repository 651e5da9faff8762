// The encoder graph: four query rows ahead of the stacked features, sinusoidal positions, the SANM
// stack and the CTC head with a log-softmax.
#include <cmath>

#include "arch/sensevoice/sensevoice_model.h"
#include "blocks/graph_ops.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::sensevoice {
namespace {

using debug::dump_point;

// The node capacity given to ggml_new_graph_custom.
constexpr int k_graph_nodes = 8192;


} // namespace

// On bad arguments it returns a graph struct whose pointers are all null. Callers detect failure
// through g.graph, g.output or g.features.
SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                           int n_frames, int n_batch, bool with_masks) {
    SenseVoiceEncoderGraph g;
    if (ctx == nullptr || n_frames < 1 || n_batch < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void*>(ctx), n_frames, n_batch);
        return g;
    }
    const int64_t in = hp.encoder.dims.d_input, d = hp.encoder.dims.d_model, t = n_frames, b = n_batch;
    // Each batch item gets the query rows (one language row, two event/emotion rows and one
    // text-normalisation row) ahead of its `t` feature rows.
    const int64_t rows = t + k_query_rows;

    g.features = blocks::named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, in, t, b), "frontend.in");
    dump_point(g.features, "frontend.fbank.lfr.cmvn.out");

    sanm::SanmBlockParams params;
    params.n_head = hp.encoder.dims.n_heads;
    params.n_feat = hp.encoder.dims.d_model;
    params.fsmn_kernel = hp.encoder.dims.kernel_size;
    params.flash = true;
    // Padding masks exist only for masked batches of two or more. Passing them turns flash
    // attention off, and every other case keeps flash on.
    if (with_masks && n_batch >= 2) {
        g.attn_mask = blocks::named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, rows, 1, 1, b), "batch.attn_pad_mask");
        g.memory_mask = blocks::named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, rows, b), "batch.conv_pad_mask");
        params.att_mask = g.attn_mask;
        params.fsmn_mask = g.memory_mask;
        params.flash = false;
    }
    // These index tensors pick rows of `prefix_embed`. They must be filled after allocation, which
    // upload_queries does.
    g.lid_idx = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
    g.event_emo_idx = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
    g.textnorm_idx = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
    // The positions are two-dimensional, so one table of `rows` positions is broadcast over every
    // batch item in the add.
    g.positions = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, rows), "pe.in");

    g.lid_emb = dump_point(ggml_get_rows(ctx, w.prefix_embed, g.lid_idx), "enc.prefix.lid_emb");
    g.event_emo_emb = dump_point(ggml_get_rows(ctx, w.prefix_embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
    g.textnorm_emb = dump_point(ggml_get_rows(ctx, w.prefix_embed, g.textnorm_idx), "enc.prefix.textnorm_emb");

    ggml_tensor* x;
    // With one item, the order along dim 1 is language, event/emotion, textnorm, then the frames,
    // giving t + 4 rows.
    if (b == 1) {
        ggml_tensor* head = ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1);
        ggml_tensor* tail = ggml_concat(ctx, g.textnorm_emb, ggml_reshape_2d(ctx, g.features, in, t), 1);
        x = ggml_reshape_3d(ctx, ggml_concat(ctx, head, tail, 1), in, rows, 1);
    } else {
        // With several items, the query block is built once and repeated b times using `shape` as
        // the target extent, then concatenated ahead of each item's features.
        ggml_tensor* query = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
        ggml_tensor* shape = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, in, k_query_rows, b);
        x = ggml_concat(ctx, ggml_repeat(ctx, ggml_reshape_3d(ctx, query, in, k_query_rows, 1), shape), g.features, 1);
    }
    g.with_prefix = dump_point(x, "enc.input.with_prefix");
    // The sum is scaled by sqrt(d_model) before the positions are added; for d = 512 that is about
    // 22.6.
    x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(float(d))), g.positions);
    g.embed_out = dump_point(x, "enc.embed.out");

    x = sanm_family::build_encoder_with_taps(ctx, x, w.encoder, params, g.taps);

    ggml_tensor* logits = ggml_add(ctx, conformer::mul_mat_acc(ctx, w.ctc_w, x), w.ctc_b);
    g.logits = dump_point(logits, "ctc.logits.raw");
    // The log of the softmax over the vocabulary extent gives per-row log-probabilities for greedy
    // CTC.
    g.output = dump_point(ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs");
    ggml_set_output(g.output);

    // If this fails, g.graph stays null while g.output is already set, which is why callers test
    // the graph too.
    g.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace transcribe::sensevoice
