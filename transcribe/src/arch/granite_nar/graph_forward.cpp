// One bidirectional pass of the Granite language model over the audio tokens and the text
// slots; only the slots are read out.
#include <algorithm>

#include "arch/granite_nar/granite_nar_model.h"
#include "blocks/causal_lm.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::granite_nar {
namespace {

// Builds one pass of the language model over audio embeddings followed by text slot embeddings. It
// scales them by embedding_multiplier, runs every decoder block with bidirectional attention at
// positions 0 to total - 1, and normalises only the n text rows. The tied embedding matrix scores
// those rows, giving either full logits or argmax ids in chunks of at most k_chunk slots.
// block_params and block_view carry the hyperparameters and one block's weights into the causal_lm
// block builder.
constexpr int64_t k_chunk = 256;

// Passes the model's attention and residual multipliers so the shared block applies them.
causal_lm::BlockParams block_params(const GraniteNarHParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.text_n_heads;
    p.n_head_kv = hp.text_n_kv_heads;
    p.head_dim = hp.text_head_dim;
    p.n_ctx_orig = hp.text_max_positions;
    p.rms_eps = hp.text_rms_norm_eps;
    p.rope_theta = hp.text_rope_theta;
    p.attn_scale = hp.attention_multiplier;
    p.residual_scale = hp.residual_multiplier;
    return p;
}

causal_lm::BlockView block_view(const DecBlock& d) {
    causal_lm::BlockView v;
    v.attn_norm = d.norm_attn;
    v.ffn_norm = d.norm_ffn;
    v.wq = d.q;
    v.wk = d.k;
    v.wv = d.v;
    v.wo = d.o;
    v.ffn_gate = d.gate;
    v.ffn_up = d.up;
    v.ffn_down = d.down;
    return v;
}

// Logits of the tied head over y [G, n], divided by logits_scaling when that means something.
ggml_tensor* head(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, ggml_tensor* y) {
    // The token embedding matrix doubles as the output projection (tied head).
    ggml_tensor* logits = blocks::mul_mat_acc(ctx, w.token_embd, y);
    // A logits_scaling of zero or below, or of exactly 1, leaves logits untouched; e.g. 8
    // multiplies them by 0.125.
    return hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f ? ggml_scale(ctx, logits, 1.0f / hp.logits_scaling)
                                                                  : logits;
}

} // namespace

ForwardGraph build_forward_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int n_audio,
                                 int n_text, bool flash, bool full_logits) {
    ForwardGraph g;
    if (n_audio <= 0 || n_text <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return g;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t G = hp.text_hidden, S = n_audio, n = n_text, total = S + n;
    g.n_audio = n_audio;
    g.n_text = n_text;
    g.n_total = int32_t(total);
    // The host uploads the audio embeddings already at width G.
    g.audio_in = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, G, S), "dec.audio_in");
    g.text_ids = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.text_ids");
    g.positions = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, total), "dec.positions");
    ggml_tensor* text = ggml_get_rows(ctx, w.token_embd, g.text_ids);
    if (text->type != GGML_TYPE_F32) text = ggml_cast(ctx, text, GGML_TYPE_F32);
    // Audio rows come first, so text slot j sits at sequence row S + j.
    g.flat_embeds = ggml_concat(ctx, g.audio_in, text, 1);
    ggml_set_name(g.flat_embeds, "dec.flat_embeds");
    debug::mark_tensor_for_dump(g.flat_embeds);
    ggml_tensor* x = ggml_scale(ctx, g.flat_embeds, hp.embedding_multiplier);
    const causal_lm::BlockParams params = block_params(hp);
    for (const DecBlock& d : w.dec_blocks)
        x = causal_lm::block_bidirectional(ctx, x, block_view(d), params, int(total), nullptr, g.positions, flash);
    // Keeps only the text rows, starting S rows in; audio rows are never scored.
    x = ggml_view_2d(ctx, x, G, n, x->nb[1], size_t(S) * x->nb[1]);
    ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, ggml_cont(ctx, x), hp.text_rms_norm_eps), w.output_norm);
    if (full_logits) {
        g.logits = head(ctx, w, hp, y);
        ggml_set_name(g.logits, "dec.text_logits");
        ggml_set_output(g.logits);
        debug::mark_tensor_for_dump(g.logits);
        ggml_build_forward_expand(gf, g.logits);
    } else {
        // E.g. n = 300 gives argmax parts of 256 and 44 ids, in slot order.
        for (int64_t first = 0; first < n; first += k_chunk) {
            const int64_t len = std::min(k_chunk, n - first);
            ggml_tensor* chunk = ggml_view_2d(ctx, y, G, len, y->nb[1], size_t(first) * y->nb[1]);
            ggml_tensor* ids = ggml_argmax(ctx, head(ctx, w, hp, chunk));
            ggml_set_output(ids);
            g.argmax.push_back(ids);
            ggml_build_forward_expand(gf, ids);
        }
    }
    // flat_embeds is expanded as a root so its dump is computed.
    ggml_build_forward_expand(gf, g.flat_embeds);
    g.graph = gf;
    return g;
}

} // namespace transcribe::granite_nar
