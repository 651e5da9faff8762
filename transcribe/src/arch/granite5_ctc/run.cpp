// Single and batched runs: encoder input, the encoder graph, greedy CTC, the result.
#include <algorithm>

#include "arch/granite5_ctc/granite5_model.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/graph_session.h"
#include "runtime/threads.h"

namespace transcribe::granite5_ctc {
namespace {

// Runs recognition for one clip or for a batch. run computes the encoder input into the session
// and builds and computes the encoder graph through run_encoder. It then copies the logits to the
// host and collapses them greedily with the blank id into the session's result. run_batch computes
// each clip's input in parallel, packs the inputs into equal zero-padded slots, runs one encoder
// graph with per-clip lengths, and decodes each slice. If any clip's features fail or the batched
// encoder fails, run_batch discards the result sets it appended and runs every clip through run,
// one at a time.
constexpr size_t k_ctx_bytes = 16u << 20;
constexpr int k_sched_nodes = 16384;
constexpr const char* k_ctx_oom =
    "granite5_ctc: compute context allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter "
    "segments, or use a smaller batch.";
constexpr const char* k_alloc_oom =
    "granite5_ctc: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter segments, "
    "or use a smaller batch.";

// A model is usable only with at least one backend and a built front end; a null session also
// yields null.
const Granite5CtcModel* usable_model(const transcribe_session* s) {
    const auto* m = s ? static_cast<const Granite5CtcModel*>(s->model) : nullptr;
    return m && !m->plan.backends.empty() && m->frontend ? m : nullptr;
}

// Example: 24000 samples at 16000 Hz give 1500 ms, and a zero sample rate gives 0 instead of
// dividing by zero.
int64_t duration_ms(const Granite5CtcHParams& hp, int64_t n) { return hp.sample_rate > 0 ? n * 1000 / hp.sample_rate : 0; }

} // namespace

// Empty lengths mean a single utterance of t0 frames; otherwise lengths holds each batch member's
// valid frame count and t0 is the padded maximum. Inputs are written only after the graph is
// allocated, and s.encoder_input must already hold exactly the input tensor's bytes.
transcribe_status run_encoder(Granite5CtcSession& s, const Granite5CtcModel& m, int t0, const std::vector<int>& lengths,
                              EncoderBuild& g) {
    const Granite5CtcHParams& hp = m.hparams;
    if (!reset_compute_ctx(s, k_ctx_bytes)) return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY, k_ctx_oom);
    g = build_encoder_graph(s.compute_ctx, m.weights, hp, t0, lengths);
    if (!g.graph || !g.output || !g.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    transcribe_status st = ensure_session_sched(s, m.plan.backends, k_sched_nodes, "granite5_ctc: ggml_backend_sched_new failed");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!alloc_session_graph(s, g.graph, k_family)) return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY, k_alloc_oom);
    ggml_backend_tensor_set(g.input, s.encoder_input.data(), 0, ggml_nbytes(g.input));
    // The position rows depend only on context_size and max_pos_emb, so the same table serves
    // every stage.
    const std::vector<int32_t> rows = granite_conformer::precompute_pos_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    for (const granite_conformer::Stage& stage : g.stages) {
        // The valid lengths at this stage: halved as often as t0 was halved to reach it.
        std::vector<int> valid = lengths.empty() ? std::vector<int>(1, t0) : lengths;
        // Example: a t0 of 100 and a stage of 25 frames halve twice, so a length of 75 becomes 37
        // and then 18.
        for (int t = t0; t > stage.t; t /= 2)
            for (int& v : valid) v /= 2;
        const std::vector<float> mask = granite_conformer::precompute_pad_mask(hp.context_size, stage.t, valid);
        ggml_backend_tensor_set(stage.mask, mask.data(), 0, mask.size() * sizeof(float));
        // A stage may carry a zero-padding tensor, which is filled with zeros from the host on
        // each run.
        if (stage.zero_pad) {
            const std::vector<float> zeros(size_t(ggml_nelements(stage.zero_pad)), 0.0f);
            ggml_backend_tensor_set(stage.zero_pad, zeros.data(), 0, ggml_nbytes(stage.zero_pad));
        }
        if (stage.frame_mask) {
            const std::vector<float> fm = granite_conformer::precompute_frame_mask(stage.t, valid);
            ggml_backend_tensor_set(stage.frame_mask, fm.data(), 0, fm.size() * sizeof(float));
        }
    }
    const int64_t t1 = ggml_time_us();
    // The recorded time covers only the graph compute, not the graph build or the input upload.
    if (!compute_session_graph(s, g.graph)) return fail_with(TRANSCRIBE_STATUS_BACKEND_ERROR, "granite5_ctc: graph_compute failed");
    s.t_encoder_us = ggml_time_us() - t1;
    if (debug::enabled())
        for (const auto& [name, t] : g.dumps) debug::dump_tensor(name.c_str(), t, "encoder");
    return TRANSCRIBE_STATUS_OK;
}

// A batch_index of -1 marks a single run and leaves the dump name without a suffix. The decoding
// time overwrites s.t_decoder_us.
void decode_and_populate(Granite5CtcSession& s, const Granite5CtcModel& m, const float* logits, int frames, int vocab,
                         int64_t duration, int batch_index) {
    if (debug::enabled()) {
        const std::string name = batch_index < 0 ? "dec.ctc_logits" : "dec.ctc_logits.b" + std::to_string(batch_index);
        const int64_t shape[2] = {frames, vocab};
        debug::dump_host_f32(name.c_str(), logits, int64_t(frames) * vocab, shape, 2, "decoder.ctc_logits");
    }
    const int64_t t0 = ggml_time_us();
    std::vector<CtcToken> tokens;
    ctc_greedy_collapse(logits, frames, vocab, m.hparams.blank_id, tokens);
    build_result(s, m.tok, tokens, duration);
    s.t_decoder_us = ggml_time_us() - t0;
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples, const transcribe_run_params*) {
    const Granite5CtcModel* m = usable_model(session);
    if (samples == nullptr || n_samples <= 0 || m == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<Granite5CtcSession&>(*session);
    // An abort is honoured only here, before any work starts.
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    const Granite5CtcHParams& hp = m->hparams;
    const int64_t start = ggml_time_us();
    int frames = 0;
    const transcribe_status fe =
        compute_encoder_input(*m->frontend, hp, samples, n_samples, s.n_threads, s.encoder_input, frames);
    if (fe != TRANSCRIBE_STATUS_OK) {
        // The rate guard affects only the seconds shown in the message.
        const double rate = hp.sample_rate < 2 ? 1.0 : double(hp.sample_rate);
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "granite5_ctc run: frontend failed on %d samples (%.2f s) \xE2\x80\x94 the clip is too short to produce "
                "an encoder frame.",
                n_samples, n_samples / rate);
        return fe;
    }
    s.t_frontend_us = ggml_time_us() - start;
    EncoderBuild g;
    const transcribe_status st = run_encoder(s, *m, frames, {}, g);
    if (st == TRANSCRIBE_STATUS_OK) {
        s.logits.resize(size_t(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, s.logits.data(), 0, ggml_nbytes(g.logits));
        // Only t_final output frames are decoded, with the full output_dim as the vocabulary.
        decode_and_populate(s, *m, s.logits.data(), g.t_final, hp.output_dim, duration_ms(hp, n_samples), -1);
    }
    return st;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    const Granite5CtcModel* m = usable_model(session);
    if (n <= 0 || samples == nullptr || counts == nullptr || m == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<Granite5CtcSession&>(*session);
    const Granite5CtcHParams& hp = m->hparams;
    debug::init();
    const int threads = bounded_threads(s.n_threads);
    // Example: 8 threads and 3 clips give 3 workers of 2 threads each, while 2 threads and 5 clips
    // give 2 workers of 1 thread each.
    const int workers = std::max(1, std::min(threads, n));
    const int per_worker = std::max(1, threads / workers);

    std::vector<std::vector<float>> inputs(static_cast<size_t>(n));
    std::vector<int> frames(size_t(n), 0);
    const int64_t start = ggml_time_us();
    // Any utterance whose features failed, even for memory, sends the batch one by one: each then
    // answers what its single run answers.
    const bool all_ok = parallel_for_all(n, workers, [&](int i) {
        // A null or empty clip fails the parallel pass, so the whole batch goes serial and run
        // reports that clip on its own.
        if (samples[i] == nullptr || counts[i] <= 0) return false;
        return member_stage("granite_speech5_ctc run_batch", [&] {
                   return compute_encoder_input(*m->frontend, hp, samples[i], counts[i], per_worker, inputs[size_t(i)],
                                                frames[size_t(i)]);
               }) == TRANSCRIBE_STATUS_OK &&
               frames[size_t(i)] >= 1;
    });
    if (all_ok) {
        const int64_t frontend_us = ggml_time_us() - start;
        // Shorter inputs are left zero-padded at the end of their slot of t_max rows.
        const int t_max = *std::max_element(frames.begin(), frames.end());
        const size_t slot = size_t(t_max) * size_t(hp.input_dim);
        s.encoder_input.assign(slot * size_t(n), 0.0f);
        for (int i = 0; i < n; ++i)
            std::copy(inputs[size_t(i)].begin(), inputs[size_t(i)].end(), s.encoder_input.begin() + std::ptrdiff_t(slot * size_t(i)));
        // The count recorded here lets a failed batched pass trim back to the results that existed
        // before the call.
        const size_t results_before = s.result_sets.size();
        EncoderBuild g;
        if (run_encoder(s, *m, t_max, frames, g) == TRANSCRIBE_STATUS_OK) {
            s.logits.resize(size_t(ggml_nelements(g.logits)));
            ggml_backend_tensor_get(g.logits, s.logits.data(), 0, ggml_nbytes(g.logits));
            const uint64_t per_utt = uint64_t(g.t_final) * uint64_t(hp.output_dim);
            return decode_batch_slices(&s, n, s.logits.data(), per_utt, s.t_encoder_us, frontend_us,
                                       [&](int i, const float* slice) {
                                           // A clip's valid length is capped at t_final, since its
                                           // slice holds only t_final rows.
                                           const int valid = std::min(g.t_final, g.final_lengths[size_t(i)]);
                                           decode_and_populate(s, *m, slice, valid, hp.output_dim,
                                                               duration_ms(hp, counts[i]), i);
                                           return TRANSCRIBE_STATUS_OK;
                                       });
        }
        // Only what this call appended goes; earlier calls' results stay.
        s.result_sets.resize(results_before);
    }
    // Reached both when a clip's features failed and when the batched encoder failed.
    return run_batch_serial(&s, samples, counts, n, [&](const float* x, int count) { return run(&s, x, count, params); });
}

} // namespace transcribe::granite5_ctc
