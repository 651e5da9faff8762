// Sessions and the single run: pad, encode (in windows when long), adapt, project the cross
// K/V once and decode greedily.
#include "arch/arch.h"
#include "arch/moonshine/runner.h"
#include "arch/moonshine_streaming/graphs.h"
#include "blocks/flash_attention_env.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::moonshine_streaming {
namespace {

using moonshine::backend_failed;
using moonshine::out_of_memory;

// run checks its inputs and clears the session, then pads the PCM to whole frames. run_padded
// checks the length, encodes, adapts, readies the single cache, projects the cross K/V with
// full_cross_kv and decodes. Each stage returns on its first non-OK status, and run maps the
// decoder's repetition and truncation flags to its own status. init_context creates the session
// with a batch of 1 and its flash-attention choices.
constexpr size_t k_mib = 1024 * 1024;

// Projects the adapted T x dec_d_model frames into the cross cache in one graph and marks the
// cache ready, which decode_from_kv_cache requires.
transcribe_status full_cross_kv(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                const std::vector<float>& adapted, int T) {
    const int64_t start = ggml_time_us();
    if (!moonshine::ensure_compute_ctx(s, 4 * k_mib))
        return out_of_memory("moonshine_streaming decode: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    DecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, T);
    if (!g.graph || !g.encoder_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!moonshine::alloc_graph(s, g.graph, "moonshine_streaming cross_kv"))
        return out_of_memory("moonshine_streaming decode: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
    if (!moonshine::compute_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming decode: cross_kv compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.kv.cross_ready = true;
    s.t_decoder_us += ggml_time_us() - start;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_padded(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                             const std::vector<float>& pcm) {
    const auto& hp = m.hparams;
    // The frame limit is checked on the padded length, before any encoding.
    const int T_expected = encoder_t_enc(hp, int(pcm.size()));
    if (T_expected > hp.max_position_embeddings) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit (%.1f "
                "s). Shorten the audio or stream it. See transcribe_capabilities.max_audio_ms.",
                T_expected, hp.max_position_embeddings, double(m.caps.max_audio_ms) / 1000.0);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    std::vector<float> frames, adapted;
    int T = 0;
    // Dumps are requested for the encoder, adapter and decoder; a windowed encode skips its own.
    transcribe_status st = encode_pcm_to_host(s, m, pcm.data(), int(pcm.size()), true, frames, T);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (T < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if ((st = apply_adapter_window(s, m, frames.data(), T, 0, true, adapted)) != TRANSCRIBE_STATUS_OK) return st;
    // The cache is sized after encoding, from the T the encoder actually produced.
    if ((st = ensure_kv_cache_for_T(s, m, T)) != TRANSCRIBE_STATUS_OK) return st;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if ((st = full_cross_kv(s, m, adapted, T)) != TRANSCRIBE_STATUS_OK) return st;
    return decode_from_kv_cache(s, m, T, true, false);
}

} // namespace

// Rejects models of another architecture. Missing params leave threads and KV type at 0, and flash
// attention starts on for both encoder and decoder before environment overrides apply.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = new MoonshineStreamingSession();
    s->model = model;
    s->n_threads = params ? params->n_threads : 0;
    s->kv_type = params ? params->kv_type : 0;
    s->kv.n_batch = 1;
    s->flash_enc = true;
    s->flash_dec = true;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    *out = s;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params*) {
    if (n <= 0 || samples == nullptr || session == nullptr || session->model == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<MoonshineStreamingSession&>(*session);
    const auto& m = static_cast<const MoonshineStreamingModel&>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Results from a previous run are cleared before any check that can fail.
    s.clear_result();
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    // Timers restart on each run, and the stages add to them.
    s.t_frontend_us = s.t_encoder_us = s.t_decoder_us = 0;
    const transcribe_status st = run_padded(s, m, right_pad_pcm(samples, n, m.hparams.frame_len));
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Repetition outranks truncation in the returned status.
    if (s.repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    if (s.truncated) return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::moonshine_streaming
