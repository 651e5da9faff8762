// One utterance: filter bank, encoder graph with its query rows, greedy CTC into the result.
#include <string>

#include "arch/moonshine/runner.h"
#include "arch/sensevoice/run_steps.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::sensevoice {
namespace {

// Null tensors are skipped, so optional graph nodes can be passed.
void dump(const ggml_tensor* t, const char* stage) {
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

} // namespace

// A session is usable only if its model is a SenseVoiceModel with at least one backend and a front
// end.
bool usable(const transcribe_session* session) {
    const auto* m = session ? dynamic_cast<const SenseVoiceModel*>(session->model) : nullptr;
    return m != nullptr && !m->plan.backends.empty() && m->frontend != nullptr;
}

// It warns only past the trained window. A negative index picks the single-run message; otherwise
// the utterance index is the first format argument. window_s fills both %d in the tail.
void warn_long_audio(int64_t n_samples, int32_t sample_rate, int index) {
    const int64_t ms = n_samples * 1000 / sample_rate;
    if (ms <= k_trained_window_ms) return;
    const double seconds = double(ms) / 1000.0;
    const int window_s = int(k_trained_window_ms / 1000);
    const char* tail = "beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows "
                       "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
                       "transcribe_capabilities.max_audio_ms.";
    const std::string fmt = index < 0 ? std::string("sensevoice run: audio is %.1f s, ") + tail
                                      : std::string("sensevoice run: utterance %d: audio is %.1f s, ") + tail;
    if (index < 0)
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN, fmt.c_str(), seconds, window_s, window_s);
    else
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN, fmt.c_str(), index, seconds, window_s, window_s);
}

// The estimate is rows² × heads × 4 bytes of scores per utterance, times the batch. For example,
// 1004 rows with 4 heads is about 16.1 MB each.
transcribe_status check_attention_size(const SenseVoiceHParams& hp, int64_t rows, int64_t batch, const char* label) {
    const double one = double(rows) * double(rows) * double(hp.encoder.dims.n_heads) * 4.0;
    const double bytes = one * double(batch);
    if (bytes <= k_attention_byte_limit) return TRANSCRIBE_STATUS_OK;
    // One utterance beyond the budget is too long whatever the memory; a batch of shorter ones
    // is only too much at once.
    const bool too_long = one > k_attention_byte_limit;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
            "%s: %lld encoder rows need %.1f GB of attention scores \xE2\x80\x94 %s. Split long audio into shorter "
            "segments (see transcribe_capabilities.max_audio_ms).",
            label, static_cast<long long>(rows), bytes / 1e9, too_long ? "input too long" : "out of memory");
    return too_long ? TRANSCRIBE_STATUS_AUDIO_TOO_LONG : TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// The compute context must exist before the graph is built into it, and the scheduler before the
// graph is allocated. A graph that fails to build is reported as GGUF_LOAD_ERROR.
transcribe_status prepare_graph(SenseVoiceSession& s, const SenseVoiceModel& m, int n_frames, int n_batch, bool masks,
                                SenseVoiceEncoderGraph& g) {
    if (!moonshine::ensure_compute_ctx(s, k_compute_ctx_bytes))
        return moonshine::out_of_memory("sensevoice run: compute context allocation failed \xE2\x80\x94 out of memory. "
                                        "Split long audio into shorter "
                                        "segments (see transcribe_capabilities.max_audio_ms).");
    g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, n_frames, n_batch, masks);
    if (!g.graph || !g.output || !g.features) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status st = ensure_session_sched(s, m.plan.backends, k_graph_nodes,
                                                    "sensevoice run: ggml_backend_sched_new failed");
        st != TRANSCRIBE_STATUS_OK)
        return st;
    if (!moonshine::alloc_graph(s, g.graph, k_family))
        return moonshine::out_of_memory(
            "sensevoice run: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter "
            "segments (see transcribe_capabilities.max_audio_ms).");
    return TRANSCRIBE_STATUS_OK;
}

// Uploads the three prefix indices, which must happen after the graph is allocated. Event and
// emotion go into the two-element tensor in that order.
void upload_queries(const SenseVoiceEncoderGraph& g, const QueryRows& q) {
    const int32_t event_emo[2] = {q.event, q.emotion};
    ggml_backend_tensor_set(g.lid_idx, &q.language, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm_idx, &q.textnorm, 0, sizeof(int32_t));
}

void dump_encoder(const SenseVoiceEncoderGraph& g) {
    dump(g.features, "frontend.lfr.cmvn");
    dump(g.lid_emb, "encoder.prefix.lid");
    dump(g.event_emo_emb, "encoder.prefix.event_emo");
    dump(g.textnorm_emb, "encoder.prefix.textnorm");
    dump(g.with_prefix, "encoder.input.with_prefix");
    dump(g.embed_out, "encoder.embed.pos_added");
    sanm_family::dump_sanm_encoder_taps(g.taps);
    dump(g.logits, "ctc.logits.raw");
    dump(g.output, "ctc.log_probs");
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params) {
    if (n_samples <= 0 || samples == nullptr || !usable(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<SenseVoiceSession&>(*session);
    const auto& m = static_cast<const SenseVoiceModel&>(*s.model);
    const SenseVoiceHParams& hp = m.hparams;
    // Abort is checked before clear_result, so an aborted call keeps the previous result.
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    s.clear_result();
    s.t_frontend_us = s.t_encoder_us = s.t_decoder_us = 0;
    warn_long_audio(n_samples, hp.frontend.sample_rate, -1);

    int64_t t0 = ggml_time_us();
    // The front end fills `s.features` and returns the number of stacked frames; zero or fewer
    // means the input was too short.
    const int n_frames = m.frontend->compute(samples, size_t(n_samples), s.features);
    s.t_frontend_us = ggml_time_us() - t0;
    if (n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "sensevoice run: input too short for kaldi fbank (n_samples=%d \xE2\x86\x92 T_lfr=0)", n_samples);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // `rows` counts the query rows as well and sizes the attention check, the positions and the
    // output read.
    const int64_t rows = int64_t(n_frames) + k_query_rows;
    transcribe_status st = check_attention_size(hp, rows, 1, "sensevoice run");
    if (st != TRANSCRIBE_STATUS_OK) return st;

    SenseVoiceEncoderGraph g;
    st = prepare_graph(s, m, n_frames, 1, false, g);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Inputs are uploaded only after prepare_graph has allocated them.
    ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
    upload_queries(g, query_rows(hp, params));
    if (!g.positions) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sensevoice run: pe.in not found in graph");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Positions cover every row, queries included, at the input width.
    sanm::build_sinusoidal_pe(s.positions, hp.encoder.dims.d_input, int(rows));
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
    debug::dump_tensor("frontend.in", g.features, "frontend.in");

    configure_sched_n_threads(s.sched, s.n_threads);
    t0 = ggml_time_us();
    const ggml_status cs = compute_sched_graph(s.sched, g.graph);
    s.t_encoder_us = ggml_time_us() - t0;
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sensevoice run: graph compute failed (%d)", int(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    dump_encoder(g);
    const int64_t vocab = hp.vocab_size;
    // With a batch of one, the output is exactly rows × vocab floats.
    s.log_probs.resize(size_t(rows * vocab));
    ggml_backend_tensor_get(g.output, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    // The requested language is passed separately, so detection runs only when it is automatic.
    decode_and_populate(s, m, params, s.log_probs.data(), rows, vocab, params ? params->language : nullptr, n_samples);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::sensevoice
