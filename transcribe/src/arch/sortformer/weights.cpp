// Binding the diarizer's tensors (alone or under a host model's prefix) and folding its
// encoder's batch norms.
#include <cstdio>
#include <string>

#include "arch/sortformer/sortformer_model.h"
#include "debug/log.h"

namespace transcribe::sortformer {
namespace {

// Looks tensors up as prefix + name. Expected extents below 0 are not checked; vectors must be
// F32 and matrices a type the graph multiplies, so a hostile file cannot reach a kernel with a
// layout it does not handle.
struct Binder {
    // Context searched by name. It must already hold the loaded file's tensors.
    ggml_context* ctx;
    // Prepended to every name. It is empty for a standalone model and the host model's prefix when
    // embedded.
    std::string prefix;
    // Sticky failure flag. Once one lookup fails, every later get returns nullptr without logging,
    // so only the first problem is reported and callers test ok once at the end.
    bool ok = true;

    // Leaving ne1 at -2 means a vector: the shape must be [ne0,1,1,1] and the type F32. Any other
    // ne1 means a matrix of shape [ne0,ne1,1,1] with a matrix type, where a negative ne1 skips
    // that check. For example, get(name, 256) needs a [256,1,1,1] F32 tensor, and get(name, 256,
    // 4) needs [256,4,1,1].
    ggml_tensor* get(const std::string& name, int64_t ne0, int64_t ne1 = -2) {
        if (!ok) return nullptr;
        const std::string full = prefix + name;
        ggml_tensor* t = ggml_get_tensor(ctx, full.c_str());
        if (!t) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sortformer: missing tensor %s", full.c_str());
            ok = false;
            return nullptr;
        }
        const bool matrix = ne1 != -2;
        const bool shape_ok = (ne0 < 0 || t->ne[0] == ne0) && (!matrix || ne1 < 0 || t->ne[1] == ne1) &&
                              (matrix || t->ne[1] == 1) && t->ne[2] == 1 && t->ne[3] == 1;
        if (!shape_ok) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                    full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                    static_cast<long long>(ne0), static_cast<long long>(matrix ? ne1 : -1));
            ok = false;
            return nullptr;
        }
        bool type_ok = false;
        for (ggml_type a : matrix ? fastconformer::k_types_matrix : fastconformer::k_types_f32) type_ok |= a == t->type;
        if (!type_ok) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sortformer: tensor %s has unsupported type %s", full.c_str(),
                    ggml_type_name(t->type));
            ok = false;
            return nullptr;
        }
        return t;
    }
};

} // namespace

// The conformer's shape and type checks run inside the shared binder, under this family's name.
transcribe_status load_conformer_weights(ggml_context* ctx, const fastconformer::EncoderHParams& enc, int32_t n_mels,
                                         fastconformer::EncoderWeights& w, const char* prefix) {
    // Types and shapes are checked here, before the batch-norm fold reads any statistic.
    return fastconformer::bind_encoder_weights(ctx, enc, n_mels, prefix, k_family, w);
}

// Binds the projection, the Transformer blocks and both heads under the optional prefix, with
// widths taken from the hyperparameters. A null prefix binds unprefixed names. After the first
// failure the remaining lookups return nullptr, so the weights may be partly bound, and the
// function returns GGUF_LOAD_ERROR.
transcribe_status build_sortformer_weights(ggml_context* ctx, const SortformerHParams& hp, SortformerWeights& w,
                                           const char* prefix) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Binder b{ctx, prefix ? prefix : ""};
    const int64_t de = hp.enc_d_model, d = hp.tf_d_model, ff = hp.tf_d_ff, S = hp.max_speakers;
    // The projection maps the encoder width de to the Transformer width d. Its first extent is the
    // input width.
    w.proj_w = b.get("diar.encoder_proj.weight", de, d);
    w.proj_b = b.get("diar.encoder_proj.bias", d);
    // Resetting every block first keeps pointers from an earlier bind from surviving a failure
    // partway through.
    w.tf_blocks.assign(static_cast<size_t>(hp.tf_n_layers), SortformerTfBlock{});
    // The loop stops at the first failed block. Later blocks keep the null pointers set by assign.
    for (int32_t i = 0; i < hp.tf_n_layers && b.ok; ++i) {
        SortformerTfBlock& x = w.tf_blocks[static_cast<size_t>(i)];
        char pre[96];
        // Names in block i are prefixed "tf.blocks.<i>.". The 96-byte buffer holds that for any
        // int i.
        std::snprintf(pre, sizeof(pre), "tf.blocks.%d.", i);
        auto n = [&](const char* s) { return std::string(pre) + s; };
        x.norm_1_w = b.get(n("norm_1.weight"), d);
        x.norm_1_b = b.get(n("norm_1.bias"), d);
        x.q_w = b.get(n("attn.q.weight"), d, d);
        x.q_b = b.get(n("attn.q.bias"), d);
        x.k_w = b.get(n("attn.k.weight"), d, d);
        x.k_b = b.get(n("attn.k.bias"), d);
        x.v_w = b.get(n("attn.v.weight"), d, d);
        x.v_b = b.get(n("attn.v.bias"), d);
        x.out_w = b.get(n("attn.out.weight"), d, d);
        x.out_b = b.get(n("attn.out.bias"), d);
        x.norm_2_w = b.get(n("norm_2.weight"), d);
        x.norm_2_b = b.get(n("norm_2.bias"), d);
        x.ff_in_w = b.get(n("ff.in.weight"), d, ff);
        x.ff_in_b = b.get(n("ff.in.bias"), ff);
        x.ff_out_w = b.get(n("ff.out.weight"), ff, d);
        x.ff_out_b = b.get(n("ff.out.bias"), d);
    }
    w.fc1_w = b.get("diar.fc1.weight", d, d);
    w.fc1_b = b.get("diar.fc1.bias", d);
    w.single_head_w = b.get("diar.single_spk_head.weight", d, S);
    w.single_head_b = b.get("diar.single_spk_head.bias", S);
    // The final speaker head takes a 2*d-wide input, unlike the d-wide single-speaker head.
    w.spk_head_w = b.get("diar.spk_head.weight", 2 * d, S);
    w.spk_head_b = b.get("diar.spk_head.bias", S);
    return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status fuse_conformer_bn_core(std::vector<fastconformer::Block>& blocks, int64_t channels,
                                         ggml_backend_t backend, ggml_context*& out_ctx,
                                         ggml_backend_buffer_t& out_buffer) {
    return fastconformer::fuse_batch_norm(blocks, channels, backend, out_ctx, out_buffer);
}

// Reads the diarizer's hyperparameters from the host file, derives the encoder geometry from them,
// then binds the encoder and the diarizer tensors under the same prefix. Each step runs only if
// the previous one succeeded, because the later ones size their checks from the earlier results.
transcribe_status init_embedded_diarizer(const gguf_context* gguf, ggml_context* weights, const char* prefix,
                                         SortformerEmbedded& out) {
    if (!gguf || !weights) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = read_sortformer_hparams(gguf, out.hparams);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    out.enc_hparams = encoder_geometry(out.hparams);
    st = load_conformer_weights(weights, out.enc_hparams, out.hparams.num_mels, out.enc_weights, prefix);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return build_sortformer_weights(weights, out.hparams, out.weights, prefix);
}

// Folds the batch norms of the embedded encoder's blocks, using enc_d_model as the channel count.
// The folded tensors go into the caller's out_ctx and out_buffer.
transcribe_status fuse_embedded_diar_bn(SortformerEmbedded& d, ggml_backend_t backend, ggml_context*& out_ctx,
                                        ggml_backend_buffer_t& out_buffer) {
    return fuse_conformer_bn_core(d.enc_weights.blocks, d.hparams.enc_d_model, backend, out_ctx, out_buffer);
}

} // namespace transcribe::sortformer
