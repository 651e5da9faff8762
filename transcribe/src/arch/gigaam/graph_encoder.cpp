// The encoder graph: two stride-2 convolutions, then conformer blocks whose self-attention
// rotates queries and keys (values come from the unrotated input).
#include <cmath>
#include <cstring>
#include <string>

#include "arch/gigaam/gigaam_model.h"
#include "backend/host_memory.h"
#include "backend/scheduler.h"
#include "blocks/attention_cpu.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::gigaam {
namespace {

using debug::dump_point;

using blocks::perm_cont;

// Node budget for the encoder graph. alloc_encoder_graph passes the same value to the scheduler,
// so the graph and the scheduler agree on capacity.
constexpr int k_graph_nodes = 8192;
// Size of the compute context. It is created with no_alloc in new_compute_ctx, so this holds only
// tensor headers and the graph, while the scheduler supplies the tensor data.
constexpr size_t k_compute_ctx_bytes = size_t(4) * 1024 * 1024;
// Base of the rotary frequencies given to ggml_rope_ext for queries and keys.
constexpr float k_rope_base = 5000.0f;


// A linear layer: the weight product through conformer::mul_mat_acc, with the bias added only when
// the file provides one.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = conformer::mul_mat_acc(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// One subsampling stage: a stride-2 convolution, a bias, a ReLU, and then an optional multiply by
// a frame mask.
ggml_tensor* subsample(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int pad, ggml_tensor* mask) {
    x = conformer::conv_1d_f32(ctx, w, x, 2, pad, 1);
    // The bias is reshaped to [1, C, 1] so it broadcasts over every time step and batch item
    // before the ReLU.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
    // In a padded batch the mask multiplies each item's frames, so padding frames are scaled by
    // the mask before they reach the next stage.
    return mask ? ggml_mul(ctx, x, mask) : x;
}

// Rotary self-attention on the normalised input u [D, T, B].
ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* u, const GigaamBlock& b, ggml_tensor* positions,
                              ggml_tensor* mask, int heads, bool flash) {
    // d is the per-head width. read_gigaam_hparams refuses a d_model that is not a multiple of
    // n_heads, so this division is exact; for example, 768 split over 16 heads gives 48.
    const int64_t d_model = u->ne[0], t = u->ne[1], batch = u->ne[2], d = d_model / heads;
    // The features are split into heads as [d, H, T, B] so that the rotation acts on each head's d
    // values separately.
    ggml_tensor* r = ggml_reshape_4d(ctx, u, d, heads, t, batch);
    // NEOX-style rotation over all d dimensions of each head, driven by the positions 0..T-1 that
    // upload_positions writes. Only the input to the query and key projections is rotated.
    r = ggml_rope_ext(ctx, r, positions, nullptr, int(d), GGML_ROPE_TYPE_NEOX, 0, k_rope_base, 1.0f, 0.0f, 1.0f, 32.0f,
                      1.0f);
    // Merged back to [D, T, B] and made contiguous so the q and k projections see plain feature
    // columns.
    r = ggml_cont(ctx, ggml_reshape_3d(ctx, r, d_model, t, batch));
    // Reshapes a projection to [d, H, T, B] and swaps dims 1 and 2 to [d, T, H, B]. Each head then
    // becomes a [d, T] matrix for the products below.
    auto heads_of = [&](ggml_tensor* x) {
        return perm_cont(ctx, ggml_reshape_4d(ctx, x, d, heads, t, batch), 0, 2, 1, 3);
    };
    ggml_tensor* q = heads_of(linear(ctx, b.q_w, b.q_b, r));
    ggml_tensor* k = heads_of(linear(ctx, b.k_w, b.k_b, r));
    // Values are projected from the unrotated normalised input u, not from r.
    ggml_tensor* v = heads_of(linear(ctx, b.v_w, b.v_b, u));
    // The softmax temperature is 1/sqrt(d); for example, d = 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(float(d));
    ggml_tensor* a;
    // Flash attention is used only when flash is set (a backend whose name lacks "CPU") and there
    // is no padding mask. A masked batch on such a backend takes the plain path below. The flash
    // output is already [d, H, T, B].
    if (flash && mask == nullptr) {
        a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f); // [d, H, T, B]
    } else if (!flash && blocks::flash_attention_blocked(q, k, v, mask)) {
        // On the CPU, long windows take the blocked kernel; the key-padding mask hides keys
        // there as it does added before the scale below.
        a = blocks::flash_attention(ctx, q, k, v, mask, scale); // [d, H, T, B]
    } else {
        // Each entry of scores is the dot product of one key column with one query column, giving
        // one row of key scores per query.
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q); // [T_k, T_q, H, B]
        // The padding mask is summed into the raw scores, so the scale applied inside the softmax
        // multiplies it as well.
        if (mask) scores = ggml_add(ctx, scores, mask);
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // v is permuted to [T, d, H, B] so the product sums over key time, weighted by each
        // query's probabilities.
        a = ggml_mul_mat(ctx, perm_cont(ctx, v, 1, 0, 2, 3), probs); // [d, T_q, H, B]
        // The result is swapped back to [d, H, T, B], the same layout the two other branches
        // produce, before the heads are merged.
        a = perm_cont(ctx, a, 0, 2, 1, 3);
    }
    // All three branches reach this shape, so merging the heads into [D, T, B] is shared.
    a = ggml_reshape_3d(ctx, a, d_model, t, batch);
    return linear(ctx, b.out_w, b.out_b, a);
}

// Maps the block's convolution-module tensors onto conformer::BlockView. Fields not set here keep
// BlockView's own defaults.
conformer::BlockView conv_view(const GigaamBlock& b) {
    conformer::BlockView v;
    v.pointwise1_w = b.pw1_w;
    v.pointwise1_b = b.pw1_b;
    v.depthwise_w = b.dw_w;
    v.depthwise_b = b.dw_b;
    v.conv_ln_w = b.conv_ln_w;
    v.conv_ln_b = b.conv_ln_b;
    v.pointwise2_w = b.pw2_w;
    v.pointwise2_b = b.pw2_b;
    return v;
}

// Dumps a tensor under its graph name. A null dump point, such as a block that was not built, is
// skipped.
void dump(const ggml_tensor* t, const char* stage) {
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

} // namespace

// On bad arguments or a failed mel_in allocation, this returns with graph and output null, which
// encode_mel_slice checks before allocating.
GigaamEncoderBuild build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp, int n_mel,
                                       const char* backend_name, int n_batch, bool masks) {
    GigaamEncoderBuild g;
    if (ctx == nullptr || n_mel <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel);
        return g;
    }
    // n_batch of zero or below still builds a single-item graph.
    const int64_t batch = n_batch > 1 ? n_batch : 1;
    // t1 and t2 are the frame counts after the first and second stride-2 stages, rounded up. For
    // example, 101 mel frames give t1 = (100>>1)+1 = 51 and t2 = (100>>2)+1 = 26. These counts
    // size the masks and positions.
    const int64_t t1 = ((n_mel - 1) >> 1) + 1, t2 = encoder_frames(n_mel);
    // Masks are built only for batches of two or more items; a single item has no padding to hide.
    const bool with_masks = masks && n_batch >= 2;
    // Time is the fastest axis, [frames, mels, batch], matching the band-major rows the front end
    // writes.
    g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_mel, hp.fe.num_mels, batch);
    if (g.mel_in == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return g;
    }
    blocks::named_input(g.mel_in, "mel.in");
    if (with_masks) {
        g.mask_s1 = blocks::named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t1, 1, batch), "enc.pre_encode.mask_s1");
        g.mask_s2 = blocks::named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t2, 1, batch), "enc.pre_encode.mask_s2");
    }
    // "Same" padding for the odd kernels that check_sizes enforces; for example, a kernel of 5
    // gives a padding of 2 on each side.
    const int pad = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor* x = subsample(ctx, g.mel_in, w.conv0_w, w.conv0_b, pad, g.mask_s1);
    x = subsample(ctx, x, w.conv2_w, w.conv2_b, pad, g.mask_s2);
    // The convolutions leave [T2, D, B]. The permute puts each frame's D features in one column
    // for the conformer blocks.
    g.subsample = dump_point(perm_cont(ctx, x, 1, 0, 2, 3), "enc.subsample.out"); // [D, T2, B]
    x = g.subsample;

    // With no blocks, the subsampled features are the output and encoded stays null, which
    // encode_mel_slice reports as an error after compute.
    if (w.blocks.empty()) {
        g.output = g.enc_out = x;
        g.graph = ggml_new_graph(ctx);
        if (g.graph) ggml_build_forward_expand(g.graph, x);
        return g;
    }
    if (with_masks) {
        // The attention mask is [t2, 1, 1, B] so it broadcasts over query rows and heads. The
        // convolution mask is [t2, 1, B, 1] as the convolution module takes it.
        g.attn_mask = blocks::named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t2, 1, 1, batch), "enc.attn_pad_mask");
        g.conv_mask = blocks::named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t2, 1, batch, 1), "enc.conv_pad_mask");
    }
    // One position per encoder frame. upload_positions fills them after allocation, because the
    // tensor has no data before then.
    g.positions = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t2), "enc.positions");
    conformer::BlockParams params;
    params.d_model = hp.d_model;
    params.n_head = hp.n_heads;
    params.conv_kernel = hp.conv_kernel;
    // A null backend name is passed as an empty string.
    params.conv.direct_pw = conformer::detect_direct_pw(backend_name ? backend_name : "");
    params.conv.direct_dw = true;
    params.conv_norm = 1;
    params.conv_mask = g.conv_mask;
    // Any backend whose name does not contain "CPU" takes the flash path. A null name counts as
    // CPU.
    const bool flash = backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;

    const int n = int(w.blocks.size());
    // The middle dump index is n/2 - 1: 16 blocks give 7, while 1 block gives -1, which no i
    // matches, so no middle dump is taken.
    g.mid_index = n / 2 - 1;
    g.last_index = n - 1;
    for (int i = 0; i < n; ++i) {
        const GigaamBlock& b = w.blocks[size_t(i)];
        // Each block runs a feed-forward residual, a rotary self-attention residual, a
        // convolution-module residual, a second feed-forward residual, and an output layer norm,
        // in that order. Each step reads the previous step's sum.
        ggml_tensor* x1 =
            conformer::macaron_ff_residual(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_w1, b.ff1_b1, b.ff1_w2, b.ff1_b2);
        ggml_tensor* u = conformer::layer_norm(ctx, x1, b.norm_attn_w, b.norm_attn_b);
        ggml_tensor* x2 = ggml_add(ctx, x1, rotary_attention(ctx, u, b, g.positions, g.attn_mask, hp.n_heads, flash));
        const conformer::BlockView view = conv_view(b);
        ggml_tensor* x3 = ggml_add(
            ctx, x2,
            conformer::conv_module(ctx, conformer::layer_norm(ctx, x2, b.norm_conv_w, b.norm_conv_b), view, params));
        ggml_tensor* x4 =
            conformer::macaron_ff_residual(ctx, x3, b.norm_ff2_w, b.norm_ff2_b, b.ff2_w1, b.ff2_b1, b.ff2_w2, b.ff2_b2);
        x = conformer::layer_norm(ctx, x4, b.norm_out_w, b.norm_out_b);
        // block_outs keeps every block's output in block order, including the last.
        g.block_outs.push_back(x);
        if (i == 0) {
            g.block0_after_attn = dump_point(x2, "enc.block.0.after_attn");
            g.block0_after_conv = dump_point(x3, "enc.block.0.after_conv");
            g.block0 = dump_point(x, "enc.block.0.out");
        }
        if (i == g.mid_index) g.block_mid = dump_point(x, "enc.block." + std::to_string(i) + ".out");
        if (i == g.last_index) g.block_last = dump_point(x, "enc.block." + std::to_string(i) + ".out");
    }
    // With dumps on, the last block keeps its own name and the encoder output is a copy.
    g.encoded = debug::enabled() ? ggml_cont(ctx, x) : x;
    // Marked as an output so the scheduler keeps its data readable for the readback in
    // encode_mel_slice.
    ggml_set_name(g.encoded, "rnnt.encoded");
    ggml_set_output(g.encoded);
    g.output = g.encoded;
    if (debug::enabled()) {
        g.enc_out = dump_point(perm_cont(ctx, g.encoded, 1, 0, 2, 3), "enc.out");
        g.output = g.enc_out;
    }
    // A custom node count so deep encoders fit. The false argument means no gradient storage is
    // reserved.
    g.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    if (g.graph) ggml_build_forward_expand(g.graph, g.output);
    if (g.graph && g.output != g.encoded) ggml_build_forward_expand(g.graph, g.encoded);
    return g;
}

transcribe_status alloc_encoder_graph(GigaamSession& s, const GigaamModel& m, ggml_cgraph* graph) {
    // The session's scheduler is created with the same node budget as the graph; a failure there
    // is returned unchanged.
    if (transcribe_status st = ensure_session_sched(s, m.plan.backends, k_graph_nodes,
                                                    "gigaam: ggml_backend_sched_new failed");
        st != TRANSCRIBE_STATUS_OK)
        return st;
    // Reset before each allocation so the previous graph's buffer assignment is not reused for
    // this one.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, k_family, 265, -1)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam: encoder graph allocation failed \xE2\x80\x94 out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // The session's thread count is applied again on each allocation.
    configure_sched_n_threads(s.sched, s.n_threads);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status new_compute_ctx(GigaamSession& s) {
    // Any previous context is freed, so tensors from an earlier build are invalid once this runs.
    if (s.compute_ctx) free_ggml_context(s.compute_ctx);
    // mem_size, no buffer, and no_alloc set: the context holds only metadata.
    ggml_init_params ip{k_compute_ctx_bytes, nullptr, true};
    s.compute_ctx = checked_ggml_init(ip);
    if (s.compute_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam: compute context allocation failed \xE2\x80\x94 out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Positions are 0..T2-1, identical for every batch item. They need an allocated backend buffer, so
// this runs after alloc_encoder_graph.
void upload_positions(const GigaamEncoderBuild& g) {
    if (g.positions == nullptr) return;
    std::vector<int32_t> pos(size_t(g.positions->ne[0]));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = int32_t(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

// Encodes one slice as a batch of one without masks, in this order: fresh context, build,
// allocate, upload mel and positions, compute, read back. mel must hold n_mel values per band for
// num_mels bands.
transcribe_status encode_mel_slice(GigaamSession& s, const GigaamModel& m, const float* mel, int n_mel, bool dumps,
                                   std::vector<float>& out, int& n_frames, int& width) {
    transcribe_status st = new_compute_ctx(s);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    GigaamEncoderBuild g =
        build_encoder_graph(s.compute_ctx, m.weights, m.hparams, n_mel, m.backend_name.c_str(), 1, false);
    // A graph that could not be built is reported as a load error.
    if (!g.mel_in || !g.output || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    st = alloc_encoder_graph(s, m, g.graph);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The upload comes after allocation, since g.mel_in has no data before it.
    ggml_backend_tensor_set(g.mel_in, mel, 0, size_t(n_mel) * size_t(m.hparams.fe.num_mels) * sizeof(float));
    if (dumps) debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    upload_positions(g);
    // Only the compute call is timed, not the build or the allocation.
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = compute_sched_graph(s.sched, g.graph);
    s.t_encoder_us = ggml_time_us() - t0;
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam: graph_compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (dumps) {
        dump(g.subsample, "encoder.subsample");
        dump(g.block0_after_attn, "encoder.block.0");
        dump(g.block0_after_conv, "encoder.block.0");
        dump(g.block0, "encoder.block.0");
        if (g.mid_index >= 0) dump(g.block_mid, "encoder.block.mid");
        dump(g.block_last, "encoder.block.last");
        dump(g.enc_out, "encoder.out");
    }
    if (g.encoded == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam: rnnt.encoded missing");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // encoded is [D, T2]. out is therefore frame-major, with each frame's D features contiguous;
    // for example, 101 mel frames give 26 frames of width D.
    width = int(g.encoded->ne[0]);
    n_frames = int(g.encoded->ne[1]);
    out.resize(size_t(width) * size_t(n_frames));
    ggml_backend_tensor_get(g.encoded, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::gigaam
