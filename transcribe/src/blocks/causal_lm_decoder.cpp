/*
 * Assembles whole-decoder ggml graphs for a single step, a batched prefill and batched steps with
 * or without per-token audio. Each builder creates named input tensors for the caller to fill,
 * embeds the tokens, chains the causal-LM blocks layer by layer, and ends in decoder_head and an
 * argmax. graph stays null when the graph cannot be created, and in the batched builders also when
 * a block builder returns nullptr, whose layer is then kept in failed_block.
 */
#include "blocks/causal_lm_decoder.h"

#include <initializer_list>

namespace transcribe::causal_lm {
namespace {

// A named tensor of 1, 2 or 4 dimensions, flagged as a graph input so the caller can set it by
// name before compute.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
    const int64_t* d = ne.begin();
    ggml_tensor* t = nullptr;
    switch (ne.size()) {
    case 1: t = ggml_new_tensor_1d(ctx, type, d[0]); break;
    case 2: t = ggml_new_tensor_2d(ctx, type, d[0], d[1]); break;
    default: t = ggml_new_tensor_4d(ctx, type, d[0], d[1], d[2], d[3]); break;
    }
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// ggml_argmax gives one I32 index per logits column, that is per sequence; the output flag keeps
// it readable after compute.
ggml_tensor* argmax_output(ggml_context* ctx, ggml_tensor* logits, const char* name) {
    ggml_tensor* a = ggml_argmax(ctx, logits);
    ggml_set_name(a, name);
    ggml_set_output(a);
    return a;
}

ggml_tensor* scale_input(ggml_context* ctx, const DecoderView& dec, ggml_tensor* x) {
    // Skips the scale node when embed_scale is exactly 1.
    return dec.embed_scale == 1.0f ? x : ggml_scale(ctx, x, dec.embed_scale);
}

} // namespace

ggml_tensor* embed_with_audio(ggml_context* ctx, const DecoderView& dec, ggml_tensor* ids, ggml_tensor* keep,
                              ggml_tensor* audio) {
    // keep is [1, N] and broadcasts over n_embd: a position with keep 0 takes exactly its audio
    // vector, one with keep 1 its token embedding plus its audio vector.
    ggml_tensor* x = ggml_get_rows(ctx, dec.token_embd, ids);
    return ggml_add(ctx, ggml_mul(ctx, x, keep), audio);
}

ggml_tensor* decoder_head(ggml_context* ctx, const DecoderView& dec, ggml_tensor* x) {
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, dec.params.rms_eps), dec.output_norm);
    // A product with the [n_embd, n_vocab] table gives n_vocab logits per column.
    ggml_tensor* logits = ggml_mul_mat(ctx, dec.output ? dec.output : dec.token_embd, x);
    return dec.logits_scale == 1.0f ? logits : ggml_scale(ctx, logits, dec.logits_scale);
}

StepGraph build_decoder_step(ggml_context* ctx, const DecoderView& dec, const KvCache& cache, int n_kv, bool flash) {
    StepGraph g;
    g.max_n_kv = n_kv;
    g.input_id = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
    g.position = input(ctx, GGML_TYPE_I32, {1}, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, {n_kv, 1}, "step.mask");
    // On failure the step returns with graph null, its inputs already created.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (!gf) return g;
    ggml_tensor* x = scale_input(ctx, dec, ggml_get_rows(ctx, dec.token_embd, g.input_id));
    for (size_t l = 0; l < dec.blocks.size(); ++l)
        x = block_step(ctx, gf, x, dec.blocks[l], dec.params, cache, int(l), n_kv, g.mask, g.position, g.kv_idx,
                       flash);
    // Flattened to n_vocab values, taken from the embedding table's second dimension.
    g.logits = ggml_reshape_1d(ctx, decoder_head(ctx, dec, x), dec.token_embd->ne[1]);
    ggml_set_name(g.logits, "step.logits");
    g.argmax = argmax_output(ctx, g.logits, "step.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

PrefillBatchedGraph build_decoder_prefill_batched(ggml_context* ctx, const DecoderView& dec, const KvCache& cache,
                                                  int n_tokens, int n_batch) {
    PrefillBatchedGraph g;
    // E is the embedding width, T the padded prompt length, B the number of prompts.
    const int64_t E = dec.token_embd->ne[0], T = n_tokens, B = n_batch;
    g.input_ids = input(ctx, GGML_TYPE_I32, {T, B}, "prefill.input_ids");
    g.audio_dense = input(ctx, GGML_TYPE_F32, {E, T * B}, "prefill.audio_dense");
    g.keep_mask = input(ctx, GGML_TYPE_F32, {1, T * B}, "prefill.keep_mask");
    g.positions = input(ctx, GGML_TYPE_I32, {T}, "prefill.positions");
    g.mask = input(ctx, GGML_TYPE_F16, {T, T}, "prefill.mask");
    g.kv_idx = input(ctx, GGML_TYPE_I64, {T, B}, "prefill.kv_idx");
    g.last_idx = input(ctx, GGML_TYPE_I32, {1, B}, "prefill.last_idx");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (!gf) return g;
    // Scaling follows the audio injection, so the injected vectors are scaled with the embeddings.
    ggml_tensor* x = scale_input(ctx, dec,
                                 embed_with_audio(ctx, dec, ggml_reshape_1d(ctx, g.input_ids, T * B), g.keep_mask,
                                                  g.audio_dense));
    // Positions are shared by every sequence: repeat them for the rotary embedding.
    ggml_tensor* pos = ggml_cont(ctx, ggml_repeat(ctx, ggml_reshape_2d(ctx, g.positions, T, 1),
                                                 ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B)));
    // Slot-major: e.g. T = 3, B = 2 gives positions p0 p1 p2 p0 p1 p2.
    pos = ggml_reshape_1d(ctx, pos, T * B);
    // The blocks take one mask per sequence; every sequence shares the causal one.
    ggml_tensor* mask = ggml_repeat(ctx, ggml_reshape_4d(ctx, g.mask, T, T, 1, 1),
                                    ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T, T, 1, B));
    // The blocks reshape this back to one [T, T] plane per slot.
    mask = ggml_reshape_2d(ctx, mask, T, T * B);
    for (size_t l = 0; l < dec.blocks.size(); ++l) {
        x = block_prefill_batched(ctx, gf, x, dec.blocks[l], dec.params, cache, int(l), n_tokens, n_batch, mask, pos,
                                  ggml_reshape_1d(ctx, g.kv_idx, T * B), true);
        // The layer that refused is recorded and the graph left null.
        if (!x) {
            g.failed_block = int32_t(l);
            return g;
        }
    }
    // Row last_idx[b] of sequence b.
    ggml_tensor* last = ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, E, T, B), g.last_idx);
    // ggml_get_rows gave [E, 1, B], row last_idx[b] of sequence b (e.g. 4 for a 5-token prompt
    // padded to 8); this drops the middle axis.
    last = ggml_reshape_2d(ctx, last, E, B);
    // The head runs on B columns only, so padding rows never reach the vocabulary product.
    g.logits = decoder_head(ctx, dec, last);
    ggml_set_name(g.logits, "prefill.logits");
    g.argmax = argmax_output(ctx, g.logits, "prefill.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

namespace {

// audio, when given, is added to the token embeddings.
void build_step_batched(ggml_context* ctx, const DecoderView& dec, const KvCache& cache, int n_kv, int n_batch,
                        ggml_tensor* audio, StepBatchedGraph& g) {
    const int64_t B = n_batch;
    g.input_ids = input(ctx, GGML_TYPE_I32, {B}, "step.input_ids");
    g.position = input(ctx, GGML_TYPE_I32, {B}, "step.position");
    // One cache row per slot; the block reshapes the flattened indices back to [1, B].
    g.kv_idx = input(ctx, GGML_TYPE_I64, {1, B}, "step.kv_idx");
    // One [n_kv, 1] mask plane per slot.
    g.mask = input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, B}, "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (!gf) return;
    ggml_tensor* x = scale_input(ctx, dec, ggml_get_rows(ctx, dec.token_embd, g.input_ids));
    // The audio is added after embed_scale, so that scale does not reach it here.
    if (audio) x = ggml_add(ctx, x, audio);
    for (size_t l = 0; l < dec.blocks.size(); ++l) {
        x = block_step_batched(ctx, gf, x, dec.blocks[l], dec.params, cache, int(l), n_kv, n_batch, g.mask, g.position,
                               ggml_reshape_1d(ctx, g.kv_idx, B), true);
        if (!x) {
            g.failed_block = int32_t(l);
            return;
        }
    }
    g.logits = decoder_head(ctx, dec, x);
    ggml_set_name(g.logits, "step.logits");
    g.argmax = argmax_output(ctx, g.logits, "step.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
}

} // namespace

StepBatchedGraph build_decoder_step_batched(ggml_context* ctx, const DecoderView& dec, const KvCache& cache,
                                            int n_kv, int n_batch) {
    StepBatchedGraph g;
    build_step_batched(ctx, dec, cache, n_kv, n_batch, nullptr, g);
    return g;
}

StepBatchedAudioGraph build_decoder_step_batched_audio(ggml_context* ctx, const DecoderView& dec,
                                                       const KvCache& cache, int n_kv, int n_batch) {
    StepBatchedAudioGraph g;
    // audio_in is created before the shared builder so it becomes the vector added to each
    // sequence's embedding; g goes in as its StepBatchedGraph base.
    g.audio_in = input(ctx, GGML_TYPE_F32, {dec.token_embd->ne[0], int64_t(n_batch)}, "step.audio_in");
    build_step_batched(ctx, dec, cache, n_kv, n_batch, g.audio_in, g);
    return g;
}

} // namespace transcribe::causal_lm
