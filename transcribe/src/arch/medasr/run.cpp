// One utterance: log-mel frames, the encoder graph, greedy CTC and the result.
#include <cstdio>

#include "arch/medasr/encoder_run.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"

namespace transcribe::medasr {
namespace {

constexpr const char* k_ctx_oom =
    "medasr run: compute context allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter segments "
    "(see transcribe_capabilities.max_audio_ms).";
constexpr const char* k_alloc_oom =
    "medasr run: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter segments "
    "(see transcribe_capabilities.max_audio_ms).";
// 4u << 20 is 4,194,304 bytes, the size of the compute context requested on every run.
constexpr size_t k_ctx_bytes = 4u << 20;
// Node limit passed to the backend scheduler when the session creates it.
constexpr int k_sched_nodes = 8192;

// Called after the graph is computed so the captured tensors hold results.
void dump_stages(const EncoderBuild& g) {
    debug::dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
    debug::dump_tensor("enc.block.0.post_ff1", g.block0_post_ff1, "encoder.block.0");
    debug::dump_tensor("enc.block.0.post_attn", g.block0_post_attn, "encoder.block.0");
    debug::dump_tensor("enc.block.0.post_conv", g.block0_post_conv, "encoder.block.0");
    debug::dump_tensor("enc.block.0.post_ff2", g.block0_post_ff2, "encoder.block.0");
    char name[32];
    // The 100000 cap keeps each name inside the 32-byte buffer; "enc.block.99999.out" is 19
    // characters.
    for (int i = 0; i < static_cast<int>(g.block_outs.size()) && i < 100000; ++i) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
        debug::dump_tensor(name, g.block_outs[static_cast<size_t>(i)], "encoder.block");
    }
    debug::dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
    debug::dump_tensor("enc.ctc_logits", g.logits, "encoder.ctc_logits");
}

} // namespace

// Prepares one encoder graph without computing it, in this order: reset the compute context, build
// the graph, create the scheduler if needed, allocate, then upload the inputs. Inputs are written
// only after allocation because the tensors have no backend memory before it. The caller runs
// compute_session_graph.
transcribe_status encode(MedAsrSession& s, const MedAsrModel& m, const float* features, int frames, int batch,
                         bool with_masks, EncoderBuild& g) {
    // Cleared first because reset_compute_ctx discards the context that held the previous run's
    // logits.
    s.last_logits = nullptr;
    if (!reset_compute_ctx(s, k_ctx_bytes)) return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY, k_ctx_oom);
    g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, frames, m.backend_name.c_str(), batch, with_masks);
    // A graph lacking its input, output or graph object is reported as a load error.
    if (!g.mel_in || !g.output || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    transcribe_status st = ensure_session_sched(s, m.plan.backends, k_sched_nodes, "medasr run: ggml_backend_sched_new failed");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!alloc_session_graph(s, g.graph, k_family)) return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY, k_alloc_oom);
    ggml_backend_tensor_set(g.mel_in, features, 0, ggml_nbytes(g.mel_in));
    // Positions count up from 0 to t_enc − 1, so t_enc 24 uploads 0 through 23.
    if (g.positions) {
        std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
        for (int32_t i = 0; i < g.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    // The folded batch-norm scale and bias live in host vectors. Each run uploads them into the
    // fresh graph, one pair per block.
    for (size_t i = 0; i < g.bn_scale.size(); ++i) {
        ggml_backend_tensor_set(g.bn_scale[i], m.weights.bn_scale[i].data(), 0, ggml_nbytes(g.bn_scale[i]));
        ggml_backend_tensor_set(g.bn_bias[i], m.weights.bn_bias[i].data(), 0, ggml_nbytes(g.bn_bias[i]));
    }
    return TRANSCRIBE_STATUS_OK;
}

// Warns but does not fail when the encoder frames exceed max_pos_emb. An index of −1 marks a
// single run, and a non-negative index names an utterance in a batch. For example, 40 ms frames
// and 2000 frames print 80.0 s.
void warn_past_rope_range(const MedAsrHParams& hp, int index, int frames) {
    if (frames <= hp.max_pos_emb) return;
    const double seconds = double(medasr_ms_per_encoder_frame(hp)) * frames / 1000.0;
    if (index < 0)
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained "
                "on; transcription may be degraded past this point. See transcribe_capabilities.max_audio_ms.",
                seconds, frames, hp.max_pos_emb);
    else
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
                "model was trained on; transcription may be degraded past this point. See "
                "transcribe_capabilities.max_audio_ms.",
                index, seconds, frames, hp.max_pos_emb);
}

// Converts the front end's mel-major output (rows mels by cols frames) to frame-major order. With
// 80 rows, mel[r·cols + t] moves to out[t·80 + r]. A nonzero front-end code is returned as is, and
// run casts it to a status.
int frame_major_features(const MedAsrModel& m, const float* samples, int n, int threads, std::vector<float>& out,
                         int& frames) {
    std::vector<float> mel;
    int rows = 0, cols = 0;
    const int st = m.frontend->compute(samples, static_cast<size_t>(n), mel, rows, cols, threads, 0);
    if (st != 0) return st;
    frames = cols;
    out.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    for (int r = 0; r < rows; ++r)
        for (int t = 0; t < cols; ++t)
            out[static_cast<size_t>(t) * rows + r] = mel[static_cast<size_t>(r) * cols + t];
    return 0;
}

// True only when the session has a model whose plan lists at least one backend.
bool model_usable(const transcribe_session* session) {
    return session != nullptr && session->model != nullptr &&
           !static_cast<const MedAsrModel*>(session->model)->plan.backends.empty();
}

// Single-utterance path: validate, check for abort, compute features, check the encoder frame
// count, build and compute the graph, copy the logits to the host and decode them into the
// session. Stage times go to t_frontend_us, t_encoder_us and t_decoder_us, and the run params are
// not read.
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params*) {
    if (n_samples <= 0 || samples == nullptr || !model_usable(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<MedAsrSession&>(*session);
    const auto& m = static_cast<const MedAsrModel&>(*s.model);
    const MedAsrHParams& hp = m.hparams;
    // Abort is checked once, before any work starts.
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();

    const int64_t t0 = ggml_time_us();
    int frames = 0;
    if (int st = frame_major_features(m, samples, n_samples, s.n_threads, s.features, frames); st != 0)
        return static_cast<transcribe_status>(st);
    s.t_frontend_us = ggml_time_us() - t0;
    const int32_t e = encoder_frames(hp, frames);
    // Fewer mel frames than the subsampler's two convolutions need give no encoder frame.
    if (frames < 1 || e < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    warn_past_rope_range(hp, -1, e);

    EncoderBuild g;
    // Runs a batch of one, with masks off.
    if (transcribe_status st = encode(s, m, s.features.data(), frames, 1, false, g); st != TRANSCRIBE_STATUS_OK)
        return st;
    debug::dump_tensor("mel.in", g.mel_in, "encoder.mel");
    const int64_t t1 = ggml_time_us();
    if (!compute_session_graph(s, g.graph)) return fail_with(TRANSCRIBE_STATUS_BACKEND_ERROR, "medasr: graph_compute failed");
    s.t_encoder_us = ggml_time_us() - t1;
    dump_stages(g);
    dump_encoder_output(s, g, -1);

    // Kept so later calls can read the logits while the compute context lives; on_scratch_released
    // clears it.
    s.last_logits = g.logits_raw;
    if (!g.logits_raw) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Each logit row must be vocab_size wide, and there must be at least one encoder frame to
    // decode.
    if (g.logits_raw->ne[0] != hp.vocab_size || g.t_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                int(g.logits_raw->ne[0]), g.t_enc);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t t2 = ggml_time_us();
    // The host copy holds the whole tensor; decode_into reads g.t_enc frame-major rows of
    // vocab_size values.
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits_raw)));
    ggml_backend_tensor_get(g.logits_raw, s.logits.data(), 0, ggml_nbytes(g.logits_raw));
    decode_into(m.tok, hp, s.logits.data(), g.t_enc, s);
    s.t_decoder_us = ggml_time_us() - t2;
    return TRANSCRIBE_STATUS_OK;
}

// Does nothing unless debugging is on. Otherwise it copies out_norm to the host once, then dumps
// either all of it (utterances < 0) or one slice of T·H floats per utterance, each labelled with
// shape {T, H}.
void dump_encoder_output(MedAsrSession& s, const EncoderBuild& g, int utterances) {
    if (!debug::enabled() || !g.out_norm) return;
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
    ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, ggml_nbytes(g.out_norm));
    const int64_t H = g.out_norm->ne[0], T = g.out_norm->ne[1];
    const int64_t shape[2] = {T, H};
    if (utterances < 0) {
        debug::dump_host_f32("dec.enc_out", s.enc_out.data(), T * H, shape, 2, "decoder.enc_out");
        return;
    }
    for (int b = 0; b < utterances; ++b) {
        const std::string name = "dec.enc_out.b" + std::to_string(b);
        debug::dump_host_f32(name.c_str(), s.enc_out.data() + size_t(b) * size_t(T * H), T * H, shape, 2,
                             "decoder.enc_out");
    }
}

} // namespace transcribe::medasr
