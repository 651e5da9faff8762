// The graphs: SANM encoder, adaptor, and the decoder's prefill and single-token step.
#include <cmath>
#include <string>

#include "arch/funasr_nano/decoder_parts.h"
#include "arch/funasr_nano/funasr_model.h"
#include "blocks/attention_cpu.h"
#include "blocks/conv.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::funasr_nano {
namespace {

using debug::dump_point;

using blocks::perm_cont;


// Applies a dense layer as w times x with an optional bias; a null b skips the add, so bias-free
// layers can share this helper.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = conformer::mul_mat_acc(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// Standard layer norm: normalize each column to zero mean and unit variance, then apply the
// per-channel scale w and shift b, both of which must be non-null.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Final norm and the tied head: [hidden, n] -> [vocab, n].
ggml_tensor* head(ggml_context* ctx, const FunAsrNanoWeights& w, const DecoderHParams& d, ggml_tensor* x,
                  ggml_tensor** before_head) {
    // RMS-normalizes each column and scales it by output_norm; the head then multiplies by
    // token_embd, the same table the decoder gathers input rows from.
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.rms_norm_eps), w.output_norm);
    // Hands the normed hidden state back for a debug tap; callers that don't want it pass null.
    if (before_head) *before_head = x;
    return conformer::mul_mat_acc(ctx, w.token_embd, x);
}

} // namespace

FunAsrNanoEncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int n_frames) {
    FunAsrNanoEncoderGraph g;
    // A null context or a frame count of zero or less returns a graph whose pointers are all null,
    // so callers must check g.graph before using it.
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                static_cast<void*>(ctx), n_frames);
        return g;
    }
    const auto& dims = hp.encoder.dims;
    g.features = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.d_input, n_frames), "frontend.in");
    dump_point(g.features, "frontend.fbank.lfr.cmvn.out");
    g.positions = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.d_input, n_frames), "pe.in");
    // LFR features are scaled by sqrt(d_model) before the position table is added; with a d_model
    // of 512 the factor is about 22.6. The positions input has the same shape as the features and
    // is filled by the caller.
    ggml_tensor* x = ggml_add(ctx, ggml_scale(ctx, g.features, std::sqrt(float(dims.d_model))), g.positions);
    g.embed_out = dump_point(x, "enc.embed.out");
    sanm::SanmBlockParams params;
    params.n_head = dims.n_heads;
    params.n_feat = dims.d_model;
    params.fsmn_kernel = dims.kernel_size;
    params.flash = true;
    // The SANM stack takes a 3-D [d_input, n_frames, 1] view and records its intermediate taps in
    // g.taps.
    x = sanm_family::build_encoder_with_taps(ctx, ggml_reshape_3d(ctx, x, dims.d_input, n_frames, 1), w.encoder, params, g.taps);
    g.output = ggml_reshape_2d(ctx, x, dims.d_model, n_frames);
    ggml_set_output(g.output);
    // The graph is sized for 8192 nodes with no gradients. It is made after the tensors so a
    // failure still returns them, but with a null graph.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

FunAsrNanoAdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int n_frames) {
    FunAsrNanoAdaptorGraph g;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", n_frames);
        return g;
    }
    const AdaptorHParams& a = hp.adaptor;
    // The adaptor's llm_dim is checked at load to equal n_heads * d_head, which keeps the head
    // reshape below valid.
    const int64_t t = n_frames, h = a.llm_dim, hd = a.d_head, nh = a.n_heads;
    g.input = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.encoder_dim, t), "adaptor.enc_in");
    // linear1 maps encoder_dim to pre_ffn_dim, and linear2 after a ReLU maps to llm_dim. Both are
    // kept as taps.
    ggml_tensor* x = g.linear1 = dump_point(linear(ctx, w.linear1_w, w.linear1_b, g.input), "adaptor.linear1.out");
    x = g.linear2 = dump_point(linear(ctx, w.linear2_w, w.linear2_b, ggml_relu(ctx, x)), "adaptor.linear2.out");
    // Attention scale is 1/sqrt(d_head); a d_head of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(float(hd));
    // Each block is pre-norm: attention with a residual add, then a ReLU feed-forward with a
    // residual add. With zero blocks the loop is skipped and x stays the linear2 output.
    for (size_t i = 0; i < w.adaptor.size(); ++i) {
        const AdaptorBlock& b = w.adaptor[i];
        ggml_tensor* n = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b, a.layer_norm_eps);
        auto heads = [&](ggml_tensor* w_, ggml_tensor* b_) {
            // Projects the normed input, splits it into [d_head, n_heads, t] and swaps the last
            // two axes to [d_head, t, n_heads], giving one attention matrix per head.
            return perm_cont(ctx, ggml_reshape_3d(ctx, linear(ctx, w_, b_, n), hd, nh, t), 0, 2, 1, 3);
        };
        // Bidirectional attention: the null mask lets every frame attend to every other frame.
        ggml_tensor* att = blocks::flash_attention(ctx, heads(b.q_w, b.q_b), heads(b.k_w, b.k_b), heads(b.v_w, b.v_b),
                                                   nullptr, scale);
        // The attention result is made contiguous so that ggml_reshape_2d can merge the heads back
        // into [llm_dim, t].
        att = ggml_reshape_2d(ctx, ggml_cont(ctx, att), h, t);
        x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, att));
        n = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, a.layer_norm_eps);
        x = ggml_add(ctx, x, linear(ctx, b.fc2_w, b.fc2_b, ggml_relu(ctx, linear(ctx, b.fc1_w, b.fc1_b, n))));
        // Only block 0 is tapped. When it is also the last block, x is this tap, and the output
        // line below copies it.
        if (i == 0) g.block0 = dump_point(x, "adaptor.blocks.0.out");
    }
    // The output gets its own name; a tap it would rename is copied first.
    g.output = dump_point(x == g.linear2 || x == g.block0 ? ggml_cont(ctx, x) : x, "adaptor.out");
    // Marking the output keeps the allocator from reusing its buffer before the caller reads it.
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, 2048, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

int compute_fake_token_len(int n_frames, bool use_low_frame_rate) {
    // This is a ceiling division by 8 when the low frame rate is on: 17 frames give 16/8+1 = 3
    // tokens and 16 frames give 2. With 0 frames it returns 1, because -1/8 truncates to 0.
    return use_low_frame_rate ? (n_frames - 1) / 8 + 1 : n_frames;
}

FunAsrNanoPrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           const causal_lm::KvCache& cache, int n_prompt, int n_audio, int prefix,
                                           int suffix, bool flash, bool last_only) {
    FunAsrNanoPrefillGraph g;
    // Every check below returns an empty graph, so a caller must test g.graph.
    if (n_audio < 0 || n_prompt <= 0 || ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", n_prompt,
                n_audio);
        return g;
    }
    // The prompt must be split exactly into prefix, audio and suffix. For example, 5 + 100 + 7 =
    // 112 = n_prompt. The sum is widened to 64 bits so large ints can't overflow it.
    if (prefix < 0 || suffix < 0 || int64_t(prefix) + n_audio + suffix != n_prompt) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix, n_audio,
                suffix, n_prompt);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano decoder: kv_cache not initialized");
        return g;
    }
    // The prefill writes n_prompt positions into the cache, so they must fit in n_ctx.
    if (n_prompt > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", n_prompt,
                cache.n_ctx);
        return g;
    }
    const DecoderHParams& d = hp.decoder;
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
        return g;
    }
    g.input_ids = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_prompt), "dec.input_ids");
    // The audio input is only created when there is audio; with n_audio of 0 the decoder runs on
    // token embeddings alone.
    if (n_audio > 0) g.audio_in = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.hidden_size, n_audio), "dec.audio_in");
    g.positions = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_prompt), "dec.positions");
    // The caller fills this [n_prompt, n_prompt] F16 mask, which is passed to every layer.
    g.mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_prompt, n_prompt), "dec.attn_mask");
    // Embeddings are gathered for all n_prompt ids, including the slots the audio replaces; only
    // the prefix and suffix rows of this result are used.
    ggml_tensor* e = g.token_emb = dump_point(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    ggml_tensor* x = e;
    if (n_audio > 0) {
        auto rows = [&](int64_t from, int64_t n) {
            // A view of n token rows of the embedding table starting at row `from`, with no copy.
            return ggml_view_2d(ctx, e, e->ne[0], n, e->nb[1], from * e->nb[1]);
        };
        x = g.audio_in;
        // Rows are joined along dim 1 (the token axis) in prompt order: prefix embeddings, then
        // the audio rows, then the suffix embeddings taken after position prefix + n_audio.
        if (prefix > 0) x = ggml_concat(ctx, rows(0, prefix), x, 1);
        if (suffix > 0) x = ggml_concat(ctx, x, rows(prefix + n_audio, suffix), 1);
    }
    g.with_audio = dump_point(x, "dec.inputs_embeds.with_audio");
    const causal_lm::BlockParams params = block_params(d);
    for (int l = 0; l < d.n_layers; ++l) {
        causal_lm::BlockOpts opts;
        opts.flash = flash;
        // Only the last layer may drop rows: each earlier layer's full output feeds the next
        // layer's keys and values for every position.
        opts.last_only = last_only && l == d.n_layers - 1;
        x = causal_lm::block_prefill(ctx, g.graph, x, block_view(w.layers[size_t(l)]), params, cache, l, n_prompt,
                                     g.mask, g.positions, opts);
        if (l == 0) g.block_first = dump_point(x, "dec.block.0.out");
        // The l > 0 test stops a one-layer model from tapping the same tensor twice under two
        // names.
        if (l == d.n_layers - 1 && l > 0) g.block_last = dump_point(x, "dec.block." + std::to_string(l) + ".out");
    }
    // The head expects one column. Without last_only, the final layer still returns n_prompt
    // columns, so this keeps only the last, at offset (ne[1]-1) rows.
    if (!last_only) x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]);
    ggml_tensor* before = nullptr;
    g.logits = head(ctx, w, d, x, &before);
    g.before_head = dump_point(before, "dec.out_before_head");
    // Flattens the single-column logits to [vocab_size]; this works only because x has one column
    // here.
    g.logits = dump_point(ggml_reshape_1d(ctx, g.logits, d.vocab_size), "dec.logits_raw.prefill");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // Debug taps are added to the graph only when dumping is enabled; otherwise they are left out
    // and not computed.
    for (ggml_tensor* t : {g.token_emb, g.with_audio, g.block_first, g.block_last, g.before_head})
        if (t && debug::enabled()) ggml_build_forward_expand(g.graph, t);
    return g;
}

FunAsrNanoStepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                     const causal_lm::KvCache& cache, int n_kv, bool flash) {
    FunAsrNanoStepGraph g;
    // As in the prefill, a failed check returns an empty graph.
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano step: kv_cache not initialized");
        return g;
    }
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv,
                cache.n_ctx);
        return g;
    }
    const DecoderHParams& d = hp.decoder;
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
        return g;
    }
    // n_kv is stored so the caller knows the width of the mask it must fill.
    g.n_kv = n_kv;
    g.input_id = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    // kv_idx is the cache row where this token's keys and values are written; the mask has one F16
    // entry for each of the n_kv cached rows.
    g.kv_idx = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    // A single token enters the stack, and each layer reads earlier positions from the cache.
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    const causal_lm::BlockParams params = block_params(d);
    for (int l = 0; l < d.n_layers; ++l)
        x = causal_lm::block_step(ctx, g.graph, x, block_view(w.layers[size_t(l)]), params, cache, l, n_kv, g.mask,
                                  g.position, g.kv_idx, flash);
    g.logits = ggml_reshape_1d(ctx, head(ctx, w, d, x, nullptr), d.vocab_size);
    ggml_set_name(g.logits, "step.logits");
    // The argmax runs inside the graph, so greedy decoding reads back one id. The logits stay an
    // output for other sampling.
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, d.vocab_size, 1));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

} // namespace transcribe::funasr_nano
