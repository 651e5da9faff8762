// Several utterances in one padded encoder pass; any utterance without usable audio sends the
// whole batch through the single run, one utterance at a time.
#include <algorithm>
#include <string>

#include "arch/sensevoice/run_steps.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/threads.h"

namespace transcribe::sensevoice {
namespace {

// Hands each utterance's samples and count to the single run with the same params, through
// run_batch_serial, which also takes the session.
transcribe_status run_serially(SenseVoiceSession& s, const float* const* samples, const int* counts, int n,
                               const transcribe_run_params* params) {
    return run_batch_serial(&s, samples, counts, n,
                            [&](const float* x, int count) { return run(&s, x, count, params); });
}

} // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    // Only the batch as a whole is refused here; a null or empty single utterance is not an error
    // at this point but sends the batch through the serial path below.
    if (n < 1 || samples == nullptr || counts == nullptr || !usable(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<SenseVoiceSession&>(*session);
    const auto& m = static_cast<const SenseVoiceModel&>(*s.model);
    const SenseVoiceHParams& hp = m.hparams;
    debug::init();

    int64_t t0 = ggml_time_us();
    const size_t count = static_cast<size_t>(n);
    // One slot per utterance, so the parallel workers write to separate entries of feats and
    // frames without sharing any.
    std::vector<std::vector<float>> feats(count);
    std::vector<int> frames(size_t(n), 0);
    // Any utterance whose features failed, even for memory, sends the batch one by one: each then
    // answers what its single run answers.
    const bool all_ok = parallel_for_all(n, s.n_threads, [&](int i) {
        // A missing or empty utterance fails the feature pass, so the whole batch goes through the
        // serial path.
        if (samples[i] == nullptr || counts[i] <= 0) return false;
        return member_stage("sensevoice run_batch", [&] {
                   // Zero frames counts as failure, so every utterance that reaches packing has at
                   // least one frame.
                   frames[size_t(i)] = m.frontend->compute(samples[i], size_t(counts[i]), feats[size_t(i)]);
                   return frames[size_t(i)] > 0 ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
               }) == TRANSCRIBE_STATUS_OK;
    });
    const int64_t frontend_us = ggml_time_us() - t0;
    // Features already computed are dropped here, and each single run computes them again.
    if (!all_ok) return run_serially(s, samples, counts, n, params);

    // The batch is padded to its longest utterance: frames {50, 80} give t_max 80, and masks is
    // true because 50 < 80.
    const int t_max = *std::max_element(frames.begin(), frames.end());
    const bool masks = std::any_of(frames.begin(), frames.end(), [&](int f) { return f < t_max; });
    for (int i = 0; i < n; ++i) warn_long_audio(counts[i], hp.frontend.sample_rate, i);
    // The four query rows come before the frames, so t_max 80 gives 84 rows per utterance.
    const int64_t rows = int64_t(t_max) + k_query_rows;
    transcribe_status st = check_attention_size(hp, rows, n, "sensevoice run_batch");
    if (st != TRANSCRIBE_STATUS_OK) return st;

    const int64_t width = m.frontend->params().out_dim;
    // Zero-filled, so padding frames are zeros; utterance i starts at i * t_max * width, and the
    // copy expects feats[i] to hold frames[i] rows of width values.
    std::vector<float> packed(size_t(n) * size_t(t_max) * size_t(width), 0.0f);
    for (int i = 0; i < n; ++i)
        std::copy(feats[size_t(i)].begin(), feats[size_t(i)].end(), packed.begin() + int64_t(i) * t_max * width);

    SenseVoiceEncoderGraph g;
    st = prepare_graph(s, m, t_max, n, masks, g);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    ggml_backend_tensor_set(g.features, packed.data(), 0, packed.size() * sizeof(float));
    upload_queries(g, query_rows(hp, params));
    // A graph without a positions tensor is reported as a load error.
    if (!g.positions) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The positions cover the query rows too, and are built in the session's own buffer before
    // upload.
    sanm::build_sinusoidal_pe(s.positions, hp.encoder.dims.d_input, int(rows));
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
    std::vector<int> valid(size_t(n), 0);
    // Each utterance's real length including its query rows: 50 frames give 54 of the 84 rows, and
    // the masks hide the other 30.
    for (int i = 0; i < n; ++i) valid[size_t(i)] = frames[size_t(i)] + k_query_rows;
    if (masks) {
        fill_keypad_mask(g.attn_mask, valid, int(rows), n);
        fill_valid_frame_mask(g.memory_mask, valid, int(rows), n);
    }

    configure_sched_n_threads(s.sched, s.n_threads);
    t0 = ggml_time_us();
    const ggml_status cs = compute_sched_graph(s.sched, g.graph);
    const int64_t encoder_us = ggml_time_us() - t0;
    // The encoder time is stored in the session even when the computation fails.
    s.t_encoder_us = encoder_us;
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sensevoice run_batch: graph compute failed (%d)", int(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    const int64_t vocab = hp.vocab_size;
    // The output is [V, rows, B], so utterance b's log-probabilities start at b * rows * vocab.
    const uint64_t stride = uint64_t(rows) * uint64_t(vocab);
    std::vector<float> all(size_t(n) * stride);
    ggml_backend_tensor_get(g.output, all.data(), 0, all.size() * sizeof(float));
    const char* language = params ? params->language : nullptr;
    return decode_batch_slices(&s, n, all.data(), stride, encoder_us, frontend_us, [&](int b, const float* slice) {
        // Only the utterance's own frames plus its query rows are decoded; the padded rows after
        // them are skipped.
        const int64_t own_rows = int64_t(frames[size_t(b)]) + k_query_rows;
        if (debug::enabled()) {
            const std::string name = "ctc.log_probs.b" + std::to_string(b);
            const int64_t shape[2] = {own_rows, vocab};
            debug::dump_host_f32(name.c_str(), slice, own_rows * vocab, shape, 2, "ctc.log_probs");
        }
        decode_and_populate(s, m, params, slice, own_rows, vocab, language, counts[b]);
        return TRANSCRIBE_STATUS_OK;
    });
}

} // namespace transcribe::sensevoice
