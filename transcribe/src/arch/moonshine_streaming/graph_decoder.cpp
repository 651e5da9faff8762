// The adapter, the cross K/V graphs of the run and the stream, and the decoder view.
#include <string>

#include "arch/moonshine_streaming/graphs.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::moonshine_streaming {
namespace {

using conformer::named;

} // namespace

// Packs this family's weights and hyperparameters into the shared moonshine DecoderView, which
// every generic cross-K/V, cached-decoder and batched builder below consumes. The view stores a
// pointer to w.dec_blocks, so w must outlive any graph built from it. rope_dims comes from
// head_dim scaled by partial_rotary_factor, whose hparams default is 0.8.
moonshine::DecoderView decoder_view(const MoonshineStreamingWeights& w, const MoonshineStreamingHParams& hp) {
    moonshine::DecoderView v;
    v.family = k_family;
    v.token_embd = w.token_embd;
    v.final_norm = w.dec_final_norm;
    v.head = w.lm_head;
    v.blocks = &w.dec_blocks;
    v.d = hp.dec_d_model;
    v.ffn_dim = hp.dec_ffn_dim;
    v.shape.n_heads = hp.dec_n_heads;
    v.shape.head_dim = hp.dec_head_dim;
    v.shape.pad_multiple = hp.pad_head_dim_to_multiple_of;
    v.shape.rope_dims = moonshine::rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor);
    v.shape.rope_theta = hp.rope_theta;
    // Decoder blocks are dumped by the same rule as encoder blocks.
    v.dump_block = &dump_block_index;
    return v;
}

// Adds a learned position embedding to T encoder frames, then projects from enc_d_model to
// dec_d_model if the model has a projection. The caller fills both encoder_in and pos_ids. On bad
// arguments it returns a struct whose graph is null, so callers must test g.graph.
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int T) {
    AdapterGraph g;
    if (ctx == nullptr || T <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void*>(ctx), T);
        return g;
    }
    // Without a projection the sum keeps the encoder width. That width is only usable by the
    // decoder when it already equals dec_d_model.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                hp.enc_d_model, hp.dec_d_model);
        return g;
    }
    g.encoder_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T), "adapter.encoder_in");
    g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "adapter.pos_ids");
    ggml_set_input(g.encoder_in);
    ggml_set_input(g.pos_ids);
    // Each id picks a row of adapter_pos_emb, so every id the caller writes must be below that
    // table's row count.
    g.pos_emb = named(ggml_get_rows(ctx, w.adapter_pos_emb, g.pos_ids), "adapter.pos_emb");
    debug::mark_tensor_for_dump(g.pos_emb);
    ggml_tensor* x = ggml_add(ctx, g.encoder_in, g.pos_emb);
    if (hp.adapter_has_proj) x = ggml_mul_mat(ctx, w.adapter_proj, x);
    g.output = named(x, "adapter.out");
    debug::mark_tensor_for_dump(g.output);
    ggml_set_output(g.output);
    // Room for 4096 nodes, and no gradients are built.
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) return g;
    ggml_build_forward_expand(g.graph, g.pos_emb);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// The generic cross K/V builder over this family's view, with its input tensor named
// "dec.encoder_in_adapted".
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                  const MoonshineStreamingHParams& hp, const MoonshineStreamingKvCache& cache, int T) {
    return moonshine::build_cross_kv(ctx, decoder_view(w, hp), cache, T, "dec.encoder_in_adapted");
}

// Projects n adapted frames, each dec_d_model wide, through every decoder layer's cross-attention
// K and V weights. This produces one output pair per layer in layer order and leaves the cache
// untouched. The outputs have the same [dec_d_model, n] shape as the inputs
// build_cross_kv_commit_graph copies into the cache.
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                       const MoonshineStreamingHParams& hp, int n) {
    CrossKVProjectionBuild g;
    if (ctx == nullptr || n <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void*>(ctx), n);
        return g;
    }
    g.input = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_d_model, n), "dec.encoder_in_adapted.proj");
    ggml_set_input(g.input);
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) return g;
    // Indexes w.dec_blocks by layer, so it must hold at least dec_n_layers entries.
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const auto& b = w.dec_blocks[size_t(l)];
        ggml_tensor* k = named(ggml_mul_mat(ctx, b.cross_attn_k, g.input), ("xkv.proj.k." + std::to_string(l)).c_str());
        ggml_tensor* v = named(ggml_mul_mat(ctx, b.cross_attn_v, g.input), ("xkv.proj.v." + std::to_string(l)).c_str());
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(g.graph, k);
        ggml_build_forward_expand(g.graph, v);
        g.k_out.push_back(k);
        g.v_out.push_back(v);
    }
    return g;
}

// Copies caller-filled per-layer K and V inputs into the persistent cross cache, which is treated
// as one flat array. Layer l occupies n = T*D elements starting at l*n. For example, D=320 and
// T=50 give n=16000, so layer 2 starts at element 32000. The cache must therefore hold at least
// dec_n_layers*n elements.
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               const MoonshineStreamingKvCache& cache, int T) {
    CrossKVCommitBuild g;
    if (T <= 0 || ctx == nullptr || !cache.cross_k || !cache.cross_v) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void*>(ctx), T, (!cache.cross_k || !cache.cross_v) ? "null" : "ok");
        return g;
    }
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) return g;
    const int D = hp.dec_d_model;
    // Computed in size_t so T*D cannot overflow int.
    const size_t n = size_t(T) * size_t(D);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        ggml_tensor* k = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), ("xkv.commit.k_in." + std::to_string(l)).c_str());
        ggml_tensor* v = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), ("xkv.commit.v_in." + std::to_string(l)).c_str());
        ggml_set_input(k);
        ggml_set_input(v);
        // ggml_cpy converts the F32 inputs to the cache's element type, so the byte offset is
        // scaled by the cache's element size and not by the input's.
        const size_t off = size_t(l) * n;
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, int64_t(n),
                                                                         off * ggml_element_size(cache.cross_k))));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, int64_t(n),
                                                                         off * ggml_element_size(cache.cross_v))));
        g.k_in.push_back(k);
        g.v_in.push_back(v);
    }
    return g;
}

// One cached decoder pass over n_tokens new tokens after n_past cached ones, attending to T cross
// frames. The argmax and flash flags pass through unchanged.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                    const MoonshineStreamingHParams& hp, const MoonshineStreamingKvCache& cache,
                                    int n_tokens, int n_past, int T, bool argmax, bool flash) {
    return moonshine::build_cached_decoder(ctx, decoder_view(w, hp), cache, n_tokens, n_past, T, argmax, flash);
}

// Batched cross K/V for n_batch items, each padded to t_max frames, over the same view.
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& hp,
                                          const MoonshineStreamingKvCache& cache, int t_max, int n_batch) {
    return moonshine::build_cross_kv_batched(ctx, decoder_view(w, hp), cache, t_max, n_batch);
}

// One batched decoding step of W positions for n_batch items against t_max cross frames.
StepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                   const MoonshineStreamingHParams& hp, const MoonshineStreamingKvCache& cache, int W,
                                   int t_max, int n_batch, bool flash) {
    return moonshine::build_batched_step(ctx, decoder_view(w, hp), cache, W, t_max, n_batch, flash);
}

} // namespace transcribe::moonshine_streaming
