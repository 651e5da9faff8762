// The language-identification run: host features, their unfolding for the first
// convolution and the reflect indices, then one graph for the recording's length.
#include "arch/ecapa_tdnn/session.h"
#include "backend/host_memory.h"

#include <algorithm>
#include <cstring>

#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::ecapa_tdnn {
namespace {

// Upper bound passed to bounded_threads together with the session's n_threads. The resulting count
// drives both the mel front end and the scheduler.
constexpr int k_default_thread_cap = 8;
// Sizes the compute context, which is created with no_alloc set. It therefore holds only the
// tensor and graph descriptors that build_graph makes, and the scheduler places the data.
constexpr size_t k_compute_ctx_bytes = 4194304;
constexpr int k_alloc_site = 427;

// Every dump point, under the name the graph gave it.
void dump_graph(const GraphTensors& g) {
    // Encoder dump points in network order, then the two classifier tensors under their own group.
    // It is called only after compute, so the dumped values are final.
    const ggml_tensor* encoder[] = {g.blk0_out,   g.blk1_tdnn1_out, g.blk1_res2_out, g.blk1_se_out,
                                    g.blk_out[0], g.blk_out[1],     g.blk_out[2],    g.mfa_out,
                                    g.asp_attn_logits, g.asp_out,   g.emb};
    for (const ggml_tensor* t : encoder) debug::dump_tensor(ggml_get_name(t), t, "encoder");
    for (const ggml_tensor* t : {g.cls_hidden, g.logits}) debug::dump_tensor(ggml_get_name(t), t, "classifier");
}

// Makes sure the session scheduler exists with room for k_graph_nodes nodes. It resets the
// scheduler before allocating, so buffers planned for an earlier run's length are dropped. A
// failure in either step is reported as OUT_OF_MEMORY.
transcribe_status prepare_scheduler(Session& s, const Model& m, const GraphTensors& g, int threads) {
    if (ensure_session_sched(s, m.plan.backends, int(k_graph_nodes), nullptr) != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s run: scheduler allocation failed", k_family);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, threads);
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, k_family, k_alloc_site, -1)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s run: graph allocation failed", k_family);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Computes the mel front end on the host, checks lengths, builds the host index tables and a fresh
// graph for this T, uploads the inputs, computes, and copies the logits into scores. Abort is
// polled before and after the front end, but not during compute.
transcribe_status run(Session& s, const float* samples, int count, std::vector<float>& scores) {
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    const int threads = bounded_threads(s.n_threads, k_default_thread_cap);
    const Model& m = s.ecapa_model();
    const HParams& hp = m.hparams;

    const int64_t t0 = ggml_time_us();
    int bands = 0, T = 0;
    // A negative count is treated as zero samples. A nonzero front-end result is passed back
    // unchanged as the status.
    const int fst = m.mel->compute(samples, size_t(count < 0 ? 0 : count), s.mel_raw, bands, T, threads, 0);
    if (fst != 0) return transcribe_status(fst);
    const size_t n_mels = size_t(bands);
    // Transposes band-major mel_raw into time-major mel_tm. With 80 bands and T=3, mel_raw[b*3+t]
    // lands at mel_tm[t*80+b].
    s.mel_tm.resize(n_mels * size_t(T));
    for (size_t t = 0; t < size_t(T); ++t)
        for (size_t b = 0; b < n_mels; ++b) s.mel_tm[t * n_mels + b] = s.mel_raw[b * size_t(T) + t];
    s.t_frontend_us = ggml_time_us() - t0;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if (debug::enabled()) {
        const int64_t shape[] = {T, hp.num_mels};
        debug::dump_host_f32("fe.mel", s.mel_tm.data(), int64_t(s.mel_tm.size()), shape, 2, "frontend");
    }
    // Stage 0 is the first convolution and stages 1..k_blocks are the residual blocks. A single
    // reflection stays inside 0..T-1 only while the padding is below T: p=3 with T=3 would write
    // index 3 in build_reflect_indices, so short audio is refused here.
    for (int st = 0; st <= k_blocks; ++st) {
        if (reflect_pad(hp, st) >= T) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s run: T=%d is too short for reflect padding %lld", k_family, T,
                    (long long)reflect_pad(hp, st));
            return TRANSCRIBE_STATUS_AUDIO_TOO_SHORT;
        }
    }
    build_blk0_im2col(hp, s.mel_tm, T, s.im2col);
    for (int b = 0; b < k_blocks; ++b) build_reflect_indices(reflect_pad(hp, b + 1), T, s.reflect_idx[size_t(b)]);

    // The context is rebuilt on every run because all tensor shapes depend on T.
    free_ggml_context(s.compute_ctx);
    s.compute_ctx = checked_ggml_init({k_compute_ctx_bytes, nullptr, true});
    if (s.compute_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s run: compute context allocation failed", k_family);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    const GraphTensors g = build_graph(s.compute_ctx, m, T);
    transcribe_status st = prepare_scheduler(s, m, g, threads);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // Uploads come only after prepare_scheduler, because the input tensors have no backend buffer
    // until the graph is allocated.
    ggml_backend_tensor_set(g.mel_im2col, s.im2col.data(), 0, ggml_nbytes(g.mel_im2col));
    for (int b = 0; b < k_blocks; ++b)
        ggml_backend_tensor_set(g.reflect_idx[size_t(b)], s.reflect_idx[size_t(b)].data(), 0,
                                ggml_nbytes(g.reflect_idx[size_t(b)]));
    // One index per Res2 chunk, in order, for the graph's chunk_ids input.
    const int32_t ids[k_res2_scale] = {0, 1, 2, 3, 4, 5, 6, 7};
    ggml_backend_tensor_set(g.chunk_ids, ids, 0, sizeof ids);

    const int64_t t1 = ggml_time_us();
    const ggml_status gs = compute_sched_graph(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s run: graph compute failed (%d)", k_family, int(gs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.t_encoder_us = ggml_time_us() - t1;
    // scores is resized to n_labels and overwritten from the logits.
    scores.assign(size_t(hp.n_labels), 0.0f);
    ggml_backend_tensor_get(g.logits, scores.data(), 0, scores.size() * sizeof(float));
    if (debug::enabled()) dump_graph(g);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// For frame t and tap j the source frame is t - d0*(k0-1)/2 + j*d0, reflected once at each edge.
// With k0=5, d0=1 and T=10, frame 0 reads 2,1,0,1,2 and frame 9 reads 7,8,9,8,7. Tap j's mels
// values go to column j*mels of row t, and any columns past k0*mels stay zero.
void build_blk0_im2col(const HParams& hp, const std::vector<float>& mel_tm, int32_t T, std::vector<float>& out) {
    const int64_t kp = im2col_width(hp), k0 = hp.kernel_sizes[0], d0 = hp.dilations[0];
    const size_t mels = size_t(hp.num_mels);
    out.assign(size_t(kp) * size_t(T), 0.0f);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t j = 0; j < k0; ++j) {
            int64_t src = t - d0 * (k0 - 1) / 2 + j * d0;
            if (src < 0) src = -src;
            if (src >= T) src = 2 * int64_t(T) - 2 - src;
            std::memcpy(&out[size_t(t * kp + j * int64_t(mels))], &mel_tm[size_t(src) * mels], mels * sizeof(float));
        }
    }
}

// Example: p=2 and T=5 give 2,1,0,1,2,3,4,3,2. p must stay below T, which run checks for every
// stage.
void build_reflect_indices(int64_t p, int32_t T, std::vector<int32_t>& out) {
    out.resize(size_t(T + 2 * p));
    for (int64_t i = 0; i < p; ++i) out[size_t(i)] = int32_t(p - i);
    for (int64_t t = 0; t < T; ++t) out[size_t(p + t)] = int32_t(t);
    for (int64_t i = 0; i < p; ++i) out[size_t(p + T + i)] = int32_t(T - 2 - i);
}

// Casts the generic model to this family's Model without checking its type.
const LangidLabels& langid_labels(const transcribe_model* model) { return static_cast<const Model*>(model)->labels; }

transcribe_langid_session* langid_new_session() { return new Session(); }

transcribe_status langid_run(transcribe_langid_session* session, const float* samples, int count,
                             std::vector<float>& scores) {
    // A session without a model is refused before the cast in run.
    if (session == nullptr || session->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return run(*static_cast<Session*>(session), samples, count, scores);
}

// Table order: labels, session factory, run.
const LangidOps k_langid_ops = {&langid_labels, &langid_new_session, &langid_run};

} // namespace transcribe::ecapa_tdnn
