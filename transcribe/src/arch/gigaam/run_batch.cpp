// Several utterances: parallel front ends, one padded encoder pass with masks when every
// utterance fits one window, else one run per utterance.
#include <algorithm>

#include "arch/gigaam/gigaam_model.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/threads.h"

namespace transcribe::gigaam {
namespace {

// Falls back to one full single-utterance run per item. Each item then gets the status its own run
// gives.
transcribe_status run_serially(GigaamSession& s, const float* const* samples, const int* counts, int n,
                               const transcribe_run_params* params) {
    return run_batch_serial(&s, samples, counts, n,
                            [&](const float* x, int count) { return run(&s, x, count, params); });
}

// Each batch row of length ne[0] gets counts[b] leading ones, clamped to the length, and zeros
// after. With length 5 and count 3 the row is 1 1 1 0 0. A null mask, as in a graph built without
// masks, is skipped.
void fill_prefix_mask(ggml_tensor* mask, const std::vector<int>& counts) {
    if (mask == nullptr) return;
    // Rows are indexed by ne[2], so counts must hold at least ne[2] entries.
    const int64_t len = mask->ne[0], batch = mask->ne[2];
    std::vector<float> v(size_t(len * batch), 0.0f);
    for (int64_t b = 0; b < batch; ++b)
        std::fill_n(v.begin() + b * len, std::min<int64_t>(counts[size_t(b)], len), 1.0f);
    ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
}

} // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* sp = dynamic_cast<GigaamSession*>(session);
    const auto* mp = sp ? dynamic_cast<const GigaamModel*>(sp->model) : nullptr;
    if (mp == nullptr || mp->plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    GigaamSession& s = *sp;
    const GigaamModel& m = *mp;
    debug::init();

    // The threads are split among the parallel front ends. With 8 threads and 3 utterances there
    // are 3 workers with 2 threads each. A worker never gets fewer than one thread.
    const int threads = bounded_threads(s.n_threads);
    const int workers = std::max(1, std::min(threads, n));
    const int per_frontend = std::max(threads / workers, 1);
    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int> frames(static_cast<size_t>(n), 0);
    int64_t t0 = ggml_time_us();
    // Any utterance whose features failed, even for memory, sends the batch one by one: each then
    // answers what its single run answers.
    const bool all_ok = parallel_for_all(n, workers, [&](int i) {
        if (samples[i] == nullptr || counts[i] <= 0) return false;
        int f = 0;
        const transcribe_status st = member_stage("gigaam run_batch", [&] {
            return m.frontend.compute(samples[i], uint64_t(counts[i]), feats[size_t(i)], f, per_frontend);
        });
        frames[size_t(i)] = f;
        return st == TRANSCRIBE_STATUS_OK && f > 0;
    });
    const int64_t frontend_us = ggml_time_us() - t0;
    if (!all_ok) return run_serially(s, samples, counts, n, params);
    // The longest utterance sets the padded length of the batch.
    const int f_max = *std::max_element(frames.begin(), frames.end());
    // If even the longest utterance fits one window, the batch is encoded together. Otherwise
    // every utterance, short ones included, runs on its own.
    if (plan_windows(encoder_frames(f_max)).size() >= 2) return run_serially(s, samples, counts, n, params);

    // Masks are built only when lengths differ. Equal lengths need no padding handling.
    const bool masks = std::any_of(frames.begin(), frames.end(), [&](int f) { return f < f_max; });
    // Packs every utterance into s.mel channel-major, padded to f_max frames.
    pack_pad_channel_major(s.mel, feats, frames, m.hparams.fe.num_mels, f_max);
    transcribe_status st = new_compute_ctx(s);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    GigaamEncoderBuild g =
        build_encoder_graph(s.compute_ctx, m.weights, m.hparams, f_max, m.backend_name.c_str(), n, masks);
    if (!g.mel_in || !g.output || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    st = alloc_encoder_graph(s, m, g.graph);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    if (g.encoded == nullptr || g.encoded->ne[0] < 1 || g.encoded->ne[1] < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const int t = int(g.encoded->ne[1]), d = int(g.encoded->ne[0]);
    // Without masks every utterance uses all t encoder frames.
    std::vector<int> valid(static_cast<size_t>(n), t);
    if (masks) {
        std::vector<int> s1(static_cast<size_t>(n)), s2(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const int f = frames[size_t(i)];
            // The valid encoder frames per utterance are clamped to the graph's length t.
            valid[size_t(i)] = std::min(encoder_frames(f), t);
            // s1 and s2 are ceil(f / 2) and ceil(f / 4) for f >= 1. For f = 10 they are 5 and 3.
            s1[size_t(i)] = ((f - 1) / 2) + 1;
            s2[size_t(i)] = ((f - 1) / 4) + 1;
        }
        fill_keypad_mask(g.attn_mask, valid, t, n);
        fill_valid_frame_mask(g.conv_mask, valid, t, n);
        fill_prefix_mask(g.mask_s1, s1);
        fill_prefix_mask(g.mask_s2, s2);
    }
    upload_positions(g);
    t0 = ggml_time_us();
    const ggml_status cs = compute_sched_graph(s.sched, g.graph);
    s.t_encoder_us = ggml_time_us() - t0;
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam run_batch: graph_compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // The encoder output comes back as n slices of t * d floats, with utterance i starting at
    // offset i * t * d.
    s.encoded.resize(size_t(n) * size_t(t) * size_t(d));
    ggml_backend_tensor_get(g.encoded, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
    return decode_batch_slices(
        &s, n, s.encoded.data(), uint64_t(t) * uint64_t(d), s.t_encoder_us, frontend_us,
        [&](int i, const float* slice) { return decode_and_populate(s, m, slice, valid[size_t(i)], d, i); });
}

} // namespace transcribe::gigaam
