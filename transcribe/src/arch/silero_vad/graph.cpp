// The encoder of a block of frames as one graph: STFT as a matrix product, magnitudes, the
// four convolutions as dense matrices, and the input side of the LSTM gates.
#include <cstdio>

#include "arch/silero_vad/session.h"
#include "backend/host_memory.h"
#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::silero_vad {
namespace {

// Sizes both the compute context and the custom graph; the whole encoder graph must fit within
// this many nodes.
constexpr size_t k_graph_nodes = 64;
constexpr int k_alloc_site = 109;
// Graph computations of small batches run on one thread: waking workers costs more.
constexpr int32_t k_threaded_batch = 16;

// Drops every pointer into the compute context so nothing touches tensors that were freed or never
// allocated.
void clear_handles(Session& s) {
    s.graph = nullptr;
    s.t_windows = nullptr;
    s.t_stft_mag = nullptr;
    s.t_enc_out = {};
    s.t_gates_in = nullptr;
}

ggml_tensor* named(ggml_tensor* t, const char* name, bool dump) {
    ggml_set_name(t, name);
    if (dump) debug::mark_tensor_for_dump(t);
    return t;
}

// t_windows has one column of n_fft samples per STFT frame of every frame in the batch. The
// product with stft_matrix gives 2*fbp values per column, and the two views split them into real
// and imaginary parts using the spectrum's own row stride. Reshaping the magnitudes puts one frame
// per column in exactly the step-major u*c_pad + c layout that conv matrix 0 expects. Each layer's
// output (steps*c_out) is the next layer's input width. The last layer has one step, which
// lstm_weight_ih maps to 4H gate inputs.
void build_graph(Session& s, const Model& m, int32_t batch) {
    const HParams& hp = m.hparams;
    ggml_context* ctx = s.compute_ctx;
    const int64_t fbp = hp.freq_bins_padded, rows = int64_t(hp.stft_frames) * batch;
    s.t_windows = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, rows), "fe.windows", false);
    ggml_set_input(s.t_windows);
    ggml_tensor* spectrum = ggml_mul_mat(ctx, m.stft_matrix, s.t_windows);
    ggml_tensor* re = ggml_view_2d(ctx, spectrum, fbp, rows, spectrum->nb[1], 0);
    ggml_tensor* im = ggml_view_2d(ctx, spectrum, fbp, rows, spectrum->nb[1], size_t(fbp) * sizeof(float));
    ggml_tensor* mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
    s.t_stft_mag = named(mag, k_stft_mag_name, true);
    ggml_tensor* x = ggml_reshape_2d(ctx, mag, fbp * hp.stft_frames, batch);
    for (int i = 0; i < 4; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, k_enc_out_format, i);
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, m.conv_matrix[i], x), m.conv_bias[i]));
        s.t_enc_out[size_t(i)] = named(x, name, true);
    }
    ggml_tensor* gates = ggml_add(ctx, ggml_mul_mat(ctx, m.weights.lstm_weight_ih, x), m.gate_bias);
    s.t_gates_in = named(gates, "dec.gates_in", false);
    // Marking gates as output stops the scheduler from reusing its memory before it is read back.
    ggml_set_output(gates);
    s.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    ggml_build_forward_expand(s.graph, gates);
}

// Rebuilds everything for the new batch size. graph_batch is zeroed first, so any failure below
// forces another rebuild on the next call.
transcribe_status prepare_graph(Session& s, const Model& m, int32_t batch) {
    free_ggml_context(s.compute_ctx);
    s.compute_ctx = nullptr;
    s.graph_batch = 0;
    clear_handles(s);
    // The context holds only metadata for up to k_graph_nodes tensors plus the graph itself; the
    // scheduler supplies the data memory.
    ggml_init_params ip{k_graph_nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(k_graph_nodes, false),
                        nullptr, true};
    s.compute_ctx = checked_ggml_init(ip);
    if (s.compute_ctx == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    build_graph(s, m, batch);
    if (ensure_session_sched(s, m.plan.backends, int(k_graph_nodes), nullptr) != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: scheduler allocation failed", k_family);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_sched_reset(s.sched);
    // On failure the handles are cleared and graph_batch stays 0, so encode_block will retry
    // preparation next time.
    if (!alloc_sched_graph(s.sched, s.graph, k_family, k_alloc_site, -1)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: graph allocation failed (%d frames)", k_family, batch);
        clear_handles(s);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    s.graph_batch = batch;
    return TRANSCRIBE_STATUS_OK;
}

// Appends the real frames' values of one graph tensor (one column per frame).
void trace_frames(const ggml_tensor* t, int32_t batch, int64_t count, std::vector<float>& out) {
    // Frames are the outermost dimension, so reading per_frame*count values from offset 0 skips
    // the unused tail frames of a partly filled batch.
    const size_t per_frame = size_t(ggml_nelements(t) / batch);
    const size_t old = out.size();
    out.resize(old + per_frame * size_t(count));
    ggml_backend_tensor_get(t, out.data() + old, 0, per_frame * size_t(count) * sizeof(float));
}

// The magnitude columns are fbp wide, but only the first freq_bins of each row are kept; for
// example, 129 of 136.
void trace_block(Session& s, const HParams& hp, int32_t batch, int64_t count) {
    const size_t fbp = size_t(hp.freq_bins_padded), bins = size_t(hp.freq_bins);
    std::vector<float> mag;
    trace_frames(s.t_stft_mag, batch, count, mag);
    for (size_t row = 0; row < mag.size() / fbp; ++row)
        s.trace.stft_mag.insert(s.trace.stft_mag.end(), mag.begin() + long(row * fbp),
                                mag.begin() + long(row * fbp + bins));
    for (size_t i = 0; i < 4; ++i) trace_frames(s.t_enc_out[i], batch, count, s.trace.enc_out[i]);
}

} // namespace

// Called when scratch memory goes away. Clearing the handles and graph_batch makes the next
// encode_block rebuild the graph.
void Session::on_scratch_released() {
    clear_handles(*this);
    graph_batch = 0;
}

// windows must hold n_fft*stft_frames*batch floats. count, which must not exceed batch, is the
// number of real frames whose 4H gate inputs are copied to gates_out.
transcribe_status encode_block(Session& s, const Model& m, const float* windows, int32_t batch, int64_t count,
                               float* gates_out) {
    if (s.graph_batch != batch || s.compute_ctx == nullptr) {
        const transcribe_status st = prepare_graph(s, m, batch);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    // Below 16 frames the graph runs on a single thread; larger batches use the session's thread
    // count.
    configure_sched_n_threads(s.sched, batch < k_threaded_batch ? 1 : s.n_threads);
    ggml_backend_tensor_set(s.t_windows, windows, 0, ggml_nbytes(s.t_windows));
    const ggml_status gs = compute_sched_graph(s.sched, s.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: graph compute failed (%d)", k_family, int(gs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    const size_t h4 = 4 * size_t(m.hparams.lstm_hidden);
    ggml_backend_tensor_get(s.t_gates_in, gates_out, 0, size_t(count) * h4 * sizeof(float));
    if (debug::enabled()) trace_block(s, m.hparams, batch, count);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::silero_vad
