// Time conditioning: the feed-forward norm of every decoder layer scaled by a small MLP of the
// stream's delay. It is constant per delay, so it is computed once and kept on the session.
#include <cmath>

#include "arch/voxtral_realtime/graphs.h"
#include "backend/host_memory.h"
#include "arch/voxtral_realtime/run_support.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "debug/log.h"
#include "runtime/graph_session.h"

namespace transcribe::voxtral_realtime {

// Builds a sinusoidal embedding of the delay on the host, runs every layer's two-matrix MLP with
// an erf GELU in one graph, then folds each layer's result into its feed-forward norm gain and
// keeps the H x L result on the primary back-end.
transcribe_status compute_ada_scales(Session& s, const Model& m, int32_t delay) {
    // The result depends only on the delay, so a repeated call with the same delay does no work; a
    // different delay rebuilds it.
    if (s.ada.scale_all != nullptr && s.ada.delay == delay) return TRANSCRIBE_STATUS_OK;
    const HParams& hp = m.hparams;
    const int64_t H = hp.dec_hidden, L = hp.dec_n_layers, half = hp.time_embed_dim / 2;
    std::vector<float> freq(static_cast<size_t>(half));
    ggml_backend_tensor_get(m.weights.inv_freq, freq.data(), 0, freq.size() * sizeof(float));
    // t is H long: with time_embed_dim 64, entries 0..31 hold cos(delay * freq), 32..63 hold sin,
    // and the rest stay zero, so time_embed_dim must not exceed H.
    std::vector<float> t(size_t(H), 0.0f);
    for (int64_t i = 0; i < half; ++i) {
        const double a = double(delay) * double(freq[size_t(i)]);
        t[size_t(i)] = float(std::cos(a));
        t[size_t(half + i)] = float(std::sin(a));
    }

    // The old scales are released before the new ones exist, and every failure below frees again
    // before returning.
    s.ada.free();
    // A no-allocation context with room for a few tensor headers; the single tensor gets its
    // memory from the back-end buffer allocated next.
    s.ada.ctx = checked_ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true});
    if (s.ada.ctx == nullptr)
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: ada-scale context allocation failed \xE2\x80\x94 out of memory.");
    ggml_tensor* scale_all = ggml_new_tensor_2d(s.ada.ctx, GGML_TYPE_F32, H, L);
    ggml_set_name(scale_all, "ada.scale_all");
    s.ada.buffer = ggml_backend_alloc_ctx_tensors(s.ada.ctx, m.plan.primary);
    if (s.ada.buffer == nullptr) {
        s.ada.free();
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }

    // The MLP runs in the session's shared compute context, which this replaces, so any graph a
    // caller built there before this call is gone afterwards.
    if (!fresh_compute_ctx(s, 16 * k_mib)) {
        s.ada.free();
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: ada-scale compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    ggml_context* ctx = s.compute_ctx;
    ggml_tensor* tin = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    ggml_set_input(tin);
    ggml_tensor* cols = nullptr;
    // Each layer gives one H-vector; concatenating along dimension 1 makes an H x L matrix whose
    // column l belongs to layer l, matching the l * H + j indexing below.
    for (int64_t l = 0; l < L; ++l) {
        const DecBlock& b = m.weights.dec_blocks[size_t(l)];
        ggml_tensor* h = blocks::gelu_erf(ctx, blocks::mul_mat_acc(ctx, b.ada1, tin));
        ggml_tensor* sl = ggml_reshape_2d(ctx, blocks::mul_mat_acc(ctx, b.ada2, h), H, 1);
        cols = cols ? ggml_concat(ctx, cols, sl, 1) : sl;
    }
    ggml_set_output(cols);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, cols);
    if (!ensure_sched(s, m)) {
        s.ada.free();
        return sched_failure_status(s);
    }
    if (!alloc_graph(s, gf, 0)) {
        s.ada.free();
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: ada-scale graph allocation failed \xE2\x80\x94 out of memory.");
    }
    // The input is written only after allocation, since the tensor has no memory before it.
    ggml_backend_tensor_set(tin, t.data(), 0, t.size() * sizeof(float));
    if (!compute_graph(s, gf)) {
        s.ada.free();
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    std::vector<float> sv(static_cast<size_t>(H * L)), norm(static_cast<size_t>(H));
    ggml_backend_tensor_get(cols, sv.data(), 0, sv.size() * sizeof(float));
    // Each entry becomes (1 + s) times the norm weight, e.g. s = 0.1 and weight 2.0 give 2.2.
    for (int64_t l = 0; l < L; ++l) {
        ggml_backend_tensor_get(m.weights.dec_blocks[size_t(l)].norm_ffn, norm.data(), 0, norm.size() * sizeof(float));
        for (int64_t j = 0; j < H; ++j) sv[size_t(l * H + j)] = (1.0f + sv[size_t(l * H + j)]) * norm[size_t(j)];
    }
    // scale_all lives in the session's own buffer, so it outlives the compute context that is
    // replaced on the next graph.
    ggml_backend_tensor_set(scale_all, sv.data(), 0, sv.size() * sizeof(float));
    s.ada.scale_all = scale_all;
    s.ada.delay = delay;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::voxtral_realtime
