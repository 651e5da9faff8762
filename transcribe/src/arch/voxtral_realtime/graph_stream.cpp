// The incremental encoder of a stream: the convolution embedder over a chunk of new mel frames
// with the frames before it carried in, and the encoder over new embedder frames attending
// through a K/V ring that keeps the sliding window.
#include <cmath>

#include "arch/voxtral_realtime/graph_stream.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "debug/log.h"

namespace transcribe::voxtral_realtime {
namespace {

using blocks::perm_cont;
using conformer::named;

// The bias is optional; keys pass null here as in the whole-utterance encoder.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = blocks::mul_mat_acc(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// x [frames, channels], no padding: the carried frames stand in for it.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
    // No padding is added: the caller's carried frames are concatenated in front of the new ones,
    // so they fill the role of left padding.
    ggml_tensor* y = conformer::conv_1d_f32(ctx, w, x, stride, 0, 1);
    return blocks::gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, const char* name) {
    ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_input(t);
    return named(t, name);
}

} // namespace

EmbedderChunkBuild build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_new) {
    EmbedderChunkBuild g;
    // The stride-2 second convolution emits one frame per two new mel frames, so n_new must be
    // even and at least 2. For example, 6 new mel frames give 3 embedder frames.
    if (ctx == nullptr || n_new < 2 || n_new % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new);
        return g;
    }
    const int64_t M = hp.enc_num_mel_bins, D = hp.enc_d_model;
    g.mel_in = input(ctx, GGML_TYPE_F32, M, n_new, "enc.mel.chunk.in");
    // conv0_cache holds the two mel frames before this chunk and conv1_cache the one conv0 frame
    // before it. Filling both with zeros gives the same left padding of 2 and 1 that causal_conv
    // uses.
    g.conv0_cache = input(ctx, GGML_TYPE_F32, M, 2, "enc.conv0.cache");
    g.conv1_cache = input(ctx, GGML_TYPE_F32, D, 1, "enc.conv1.cache");
    // A small node capacity suffices: this graph has only two convolutions plus their concats and
    // transposes.
    g.graph = ggml_new_graph_custom(ctx, 2048, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return g;
    }
    // Concatenates along the frame axis, placing the carried frames first.
    ggml_tensor* x = ggml_concat(ctx, g.conv0_cache, g.mel_in, 1); // [M, n + 2]
    x = conv_gelu(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), w.conv0_w, w.conv0_b, 1); // [n, D]
    ggml_tensor* h = ggml_cont(ctx, ggml_transpose(ctx, x));                               // [D, n]
    // The last conv0 frame of this chunk, copied out so the caller can pass it back as conv1_cache
    // next time. It is taken before conv1_cache is prepended. The last two mel frames are already
    // on the host, so only this frame is emitted.
    g.conv1_next = named(ggml_cont(ctx, ggml_view_2d(ctx, h, D, 1, h->nb[1], size_t(n_new - 1) * h->nb[1])),
                         "enc.conv1.cache.next");
    h = ggml_concat(ctx, g.conv1_cache, h, 1); // [D, n + 1]
    // Stride 2 over n + 1 frames. For example, n_new = 6 gives 7 input frames and 3 output frames.
    x = conv_gelu(ctx, ggml_cont(ctx, ggml_transpose(ctx, h)), w.conv1_w, w.conv1_b, 2);
    g.output = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.chunk.out"); // [D, n/2]
    g.n_out = n_new / 2;
    for (ggml_tensor* t : {g.output, g.conv1_next}) {
        ggml_set_output(t);
        ggml_build_forward_expand(g.graph, t);
    }
    return g;
}

EncoderChunkBuild build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& ring, int n_new, int write_slot,
                                            int read_start, int read_len, bool flash) {
    EncoderChunkBuild g;
    const int S = hp.proj_downsample;
    // Write and read ranges must each lie inside the ring with no wrap, and n_new must be a
    // multiple of S so each group of S frames becomes one audio token. The caller keeps any
    // wrap-around out of a single call.
    if (ctx == nullptr || n_new <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 || n_new % S != 0 ||
        ring.n_ctx < int64_t(read_start) + read_len || ring.n_ctx < int64_t(write_slot) + n_new || ring.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n_new, write_slot, read_start, read_len, ring.n_ctx);
        return g;
    }
    // kvd is the width of one frame's keys or values across all heads, which is one ring row per
    // layer.
    const int64_t D = hp.enc_d_model, nh = hp.enc_n_heads, hd = hp.enc_head_dim, kvd = nh * hd, n = n_new;
    g.frames_in = input(ctx, GGML_TYPE_F32, D, n, "enc.chunk.embed_in");
    g.positions = input(ctx, GGML_TYPE_I32, n, 0, "enc.chunk.positions");
    // The mask is [read_len, n]: the caller decides which of the read ring rows each new frame may
    // see, giving both the sliding window and causality.
    g.mask = input(ctx, GGML_TYPE_F16, read_len, n, "enc.chunk.mask");
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return g;
    }
    // The element size is taken from ring.k and reused for ring.v, so both rings must share one
    // type.
    const size_t es = ggml_element_size(ring.k), row = size_t(kvd) * es;
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor* x = g.frames_in;
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        const EncBlock& b = w.enc_blocks[size_t(l)];
        ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), b.norm_attn);
        auto rope = [&](ggml_tensor* t) {
            return ggml_rope_ext(ctx, ggml_reshape_3d(ctx, t, hd, nh, n), g.positions, nullptr, int(hd),
                                 GGML_ROPE_TYPE_NEOX, hp.enc_max_positions, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f,
                                 32.0f, 1.0f);
        };
        ggml_tensor* q = rope(linear(ctx, b.q_w, b.q_b, h));
        ggml_tensor* k = rope(linear(ctx, b.k_w, nullptr, h));
        ggml_tensor* v = linear(ctx, b.v_w, b.v_b, h);
        // Layer l owns n_ctx rows starting at row l * n_ctx. For example, n_ctx 100, layer 2 and
        // slot 7 write at byte (200 + 7) * row.
        const size_t at = (size_t(l) * size_t(ring.n_ctx) + size_t(write_slot)) * row;
        // Keys are stored after the rotary step, so rows read back later are already rotated.
        // These copies are expanded before the attention nodes; the read views do not depend on
        // them in the graph.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, ring.k, n * kvd, at)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, ring.v, n * kvd, at)));
        const size_t from = (size_t(l) * size_t(ring.n_ctx) + size_t(read_start)) * row;
        // Reads heads straight out of the interleaved rows: frame stride is one row and head
        // stride is hd elements, giving [hd, read_len, nh] without a copy.
        ggml_tensor* kr = ggml_view_3d(ctx, ring.k, hd, read_len, nh, row, size_t(hd) * es, from);
        ggml_tensor* vr = ggml_view_3d(ctx, ring.v, hd, read_len, nh, row, size_t(hd) * es, from);
        ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3); // [hd, n, nh]
        ggml_tensor* o;
        if (flash) {
            o = ggml_flash_attn_ext(ctx, qp, kr, vr, g.mask, scale, 0.0f, 0.0f); // [hd, nh, n]
        } else {
            ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kr, qp), g.mask, scale, 0.0f); // [r, n, nh]
            o = ggml_mul_mat(ctx, perm_cont(ctx, vr, 1, 0, 2, 3), p);                                // [hd, n, nh]
            o = perm_cont(ctx, o, 0, 2, 1, 3);
        }
        // The contiguous copy matters for the flash output; it then reshapes to [kvd, n] for the
        // output projection.
        x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, ggml_reshape_2d(ctx, ggml_cont(ctx, o), kvd, n)));
        ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), b.norm_ffn);
        ggml_tensor* gu =
            ggml_mul(ctx, ggml_silu(ctx, blocks::mul_mat_acc(ctx, b.gate, f)), blocks::mul_mat_acc(ctx, b.up, f));
        x = ggml_add(ctx, x, linear(ctx, b.down, b.down_b, gu));
    }
    g.enc_out = named(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), w.final_norm), "enc.chunk.enc_out");
    g.n_new = n_new;
    g.read_len = read_len;
    // Exact, since n_new is a multiple of S. The projector stacks S frames per column as in
    // project, with no trailing frames to drop.
    g.n_audio = n_new / S;
    ggml_tensor* col = ggml_reshape_2d(ctx, g.enc_out, D * S, g.n_audio);
    g.output = named(blocks::mul_mat_acc(ctx, w.proj2, blocks::gelu_erf(ctx, blocks::mul_mat_acc(ctx, w.proj1, col))),
                     "enc.chunk.proj_out");
    ggml_set_output(g.output);
    ggml_build_forward_expand(g.graph, g.output);
    ggml_build_forward_expand(g.graph, g.enc_out);
    return g;
}

} // namespace transcribe::voxtral_realtime
