// Run dispatch and the one-shot run: log-mel features, one encoder graph, host decoding.
#include <cstring>

#include "arch/parakeet/graphs.h"
#include "backend/host_memory.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/results.h"
#include "arch/parakeet/run.h"
#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::parakeet {
namespace {

// Upper bound of 4 GiB on the positional-score buffer of one attention block; run_one_shot_inner
// refuses any input whose estimate exceeds it.
constexpr double k_max_attention_bytes = 4.0 * 1024.0 * 1024.0 * 1024.0;

} // namespace

// Stages the graph build did not produce are null and are skipped without a dump.
void dump_encoder_stage(ggml_tensor* t, const char* name, const char* kind) {
    if (t) debug::dump_tensor(name, t, kind);
}

// The caller passes whole_output true only when length masking is off; with masking on, the final
// output is dumped later, trimmed to its valid frames. The mid and last block dumps carry their
// block index in the name.
void dump_encoder_stages(const EncoderBuild& b, bool whole_output) {
    if (!debug::enabled()) return;
    dump_encoder_stage(b.pre_encode_out, "enc.pre_encode.out", "encoder.pre_encode");
    dump_encoder_stage(b.block0_after_ff1, "enc.block.0.ff1", "encoder.block0.ff1");
    dump_encoder_stage(b.block0_after_attn, "enc.block.0.attn", "encoder.block0.attn");
    dump_encoder_stage(b.block0_after_conv, "enc.block.0.conv", "encoder.block0.conv");
    dump_encoder_stage(b.block0_after_ff2, "enc.block.0.ff2", "encoder.block0.ff2");
    dump_encoder_stage(b.block0_out, "enc.block.0.out", "encoder.block0.out");
    char name[64];
    if (b.mid_block_out) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", b.mid_block_index);
        dump_encoder_stage(b.mid_block_out, name, "encoder.block.mid.out");
    }
    if (b.last_block_out) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", b.last_block_index);
        dump_encoder_stage(b.last_block_out, name, "encoder.block.last.out");
    }
    if (whole_output) dump_encoder_stage(b.enc_final, "enc.final", "encoder.final");
    dump_encoder_stage(b.prompted, "enc.prompted", "encoder.prompted");
}

// Needs both debugging and the all-blocks request; block names count from 0 in build order.
void dump_all_block_outputs(const EncoderBuild& b) {
    if (!debug::enabled() || !debug::dump_all_blocks_requested()) return;
    char name[64];
    for (size_t i = 0; i < b.block_outs.size(); ++i) {
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
        dump_encoder_stage(b.block_outs[i], name, "encoder.block.bisect");
    }
}

// Fails in two ways: UNSUPPORTED_LANGUAGE when the language has no prompt id, and GGUF_LOAD_ERROR
// when the id falls outside the tensor's first dimension. The tensor's ne[0] is the prompt width P
// and ne[1] the frame count T, so batch 1 with P 128 and T 50 uploads 6400 floats.
transcribe_status upload_prompt_one_hot(ggml_tensor* t, const ParakeetHParams& hp, const char* language, int batch,
                                        const char* label) {
    const int id = resolve_prompt_id(hp, language);
    if (id < 0) {
        // The language is quoted only when present; a null language prints as <null> without
        // quotes.
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: language %s%s%s not in prompt dictionary", label, language ? "\"" : "",
                language ? language : "<null>", language ? "\"" : "");
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    const int P = static_cast<int>(t->ne[0]), T = static_cast<int>(t->ne[1]);
    // Only one id is passed, so every batch row reuses it through the ids[0] fallback.
    if (!fill_prompt_one_hot(one_hot, P, T, batch, {id})) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: prompt_id %d out of range [0, %d)", label, id, P);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(t, one_hot.data(), 0, one_hot.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

// Any option other than 1 or 2, including 0 and negatives, yields the GGML_TYPE_COUNT sentinel.
ggml_type attention_type(int32_t kv_option) {
    if (kv_option == 2) return GGML_TYPE_F16;
    if (kv_option == 1) return GGML_TYPE_F32;
    return GGML_TYPE_COUNT;
}

// Null or empty language picks auto_id when it is non-negative, else the first dictionary index,
// else -1. A named language needs an exact, case-sensitive match in locales; locales[i] pairs with
// indices[i].
int resolve_prompt_id(const ParakeetHParams& hp, const char* language) {
    if (!hp.has_prompt) return -1;
    if (!language || !*language) {
        if (hp.prompt.auto_id >= 0) return hp.prompt.auto_id;
        return hp.prompt.indices.empty() ? -1 : hp.prompt.indices.front();
    }
    for (size_t i = 0; i < hp.prompt.locales.size(); ++i) {
        if (hp.prompt.locales[i] == language) return hp.prompt.indices[i];
    }
    return -1;
}

// Layout is utterance-major, then frame, then prompt slot: each frame of each utterance gets a
// single 1 at (b*T+t)*P+id. For P 4, T 2, B 1 and id 3, out has 8 floats and only out[3] and
// out[7] are 1. B of 0 or less gives an empty vector and true. Utterances past ids.size() reuse
// ids[0]. On false, out is left partly filled.
bool fill_prompt_one_hot(std::vector<float>& out, int P, int T, int B, const std::vector<int32_t>& ids) {
    out.assign(static_cast<size_t>(P) * static_cast<size_t>(T) * static_cast<size_t>(std::max(B, 0)), 0.0f);
    for (int b = 0; b < B; ++b) {
        if (ids.empty()) return false;
        const int id = b < static_cast<int>(ids.size()) ? ids[static_cast<size_t>(b)] : ids[0];
        if (id < 0 || id >= P) return false;
        for (int t = 0; t < T; ++t)
            out[(static_cast<size_t>(b) * T + static_cast<size_t>(t)) * static_cast<size_t>(P) + id] = 1.0f;
    }
    return true;
}

transcribe_status decode_and_populate(ParakeetSession* s, const ParakeetModel* m, const transcribe_run_params* params,
                                      const float* enc, int T, int D, int batch_index, const char* dump_name) {
    // The dump name defaults to dec.enc_out and gains .b<index> for a batch index of 0 or more; a
    // given name also switches the dump kind to the prompted one.
    if (debug::enabled()) {
        std::string name = dump_name && *dump_name ? dump_name : "dec.enc_out";
        if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
        const int64_t shape[2] = {T, D};
        debug::dump_host_f32(name.c_str(), enc, int64_t(T) * D, shape, 2,
                             dump_name && *dump_name ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    // Cleared first because the decoders fill raw_tokens with this run's tokens only.
    s->raw_tokens.clear();
    const int64_t t0 = ggml_time_us();
    int st = 0;
    // Any head kind other than TDT or RNN-T falls through to CTC decoding.
    switch (m->decoder.head_kind) {
    case kHeadTdt:
        st = decode_tdt_greedy(m->decoder, enc, T, D, s->n_threads, s->raw_tokens);
        break;
    case kHeadRnnt:
        st = decode_rnnt_greedy(m->decoder, enc, T, D, s->n_threads, s->raw_tokens);
        break;
    default:
        st = decode_ctc_greedy(m->decoder, enc, T, D, s->n_threads, s->raw_tokens);
        break;
    }
    // A decoder failure returns its status unchanged, before the decoder time is stored and before
    // any result is built.
    if (st != 0) return static_cast<transcribe_status>(st);
    s->t_decoder_us = ggml_time_us() - t0;
    return build_result_from_raw_tokens(s, m, params);
}

transcribe_status ensure_scheduler(ParakeetSession* s, const ParakeetModel* m) {
    return ensure_session_sched(*s, m->plan.backends, 8192, nullptr);
}

transcribe_status run_one_shot_inner(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                     const transcribe_run_params* params, const MultitalkerPass* pass) {
    // Abort is checked only here, before any work; once started, the run goes to the end.
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    if (!m->frontend) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetHParams& hp = m->hparams;
    int64_t t0 = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    // Features land in the session's reusable buffer; n_mels and n_frames are outputs of the call.
    const int fst = m->frontend->compute(samples, static_cast<size_t>(n_samples), s->features, n_mels, n_frames, 0, 0);
    if (fst != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run: MelFrontend::compute failed (%s)",
                transcribe_status_string(static_cast<transcribe_status>(fst)));
        return static_cast<transcribe_status>(fst);
    }
    s->t_frontend_us = ggml_time_us() - t0;
    // An ungated pass masks the mel features on the host, while a gated pass instead feeds speaker
    // masks to the graph. The size of keep sets the mask length the graph is built with.
    if (pass && !pass->gated) mask_features(*pass, hp.encoder.subsampling_factor, s->features, n_mels, n_frames);
    const bool supervised = pass && pass->gated;
    const std::vector<int32_t> keep =
        supervised ? kept_frames(*pass, fastconformer::pre_encode_stage_lengths(hp.encoder, hp.fe.hop_length, n_samples,
                                                                                n_frames).l[3] - 1)
                   : std::vector<int32_t>{};

    // The previous run's graph lives in the scratch context; the scheduler is kept.
    s->last_enc_out = nullptr;
    // last_enc_out points into this context, so it is cleared before the context is freed. The new
    // 4 MiB context has no_alloc set, so it holds only tensor and graph metadata and the scheduler
    // allocates the data.
    if (s->compute_ctx) free_ggml_context(s->compute_ctx);
    s->compute_ctx = nullptr;
    s->on_scratch_released();
    ggml_init_params ip{4u * 1024u * 1024u, nullptr, true};
    s->compute_ctx = checked_ggml_init(ip);
    if (!s->compute_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run: ggml_init for compute_ctx failed");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Built for a batch of one utterance.
    const EncoderBuild b = build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, attention_type(s->kv_type),
                                               m->backend_name.c_str(), 1, hp.length_masking_enabled, supervised,
                                               static_cast<int>(keep.size()));
    // A graph without its input, output or cgraph is reported as a model load error.
    if (!b.mel_in || !b.out || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (supervised && (!b.spk_mask || !b.bg_mask)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // T is the encoder's output frame count, after subsampling.
    const int64_t T = b.out->ne[1];
    // Unwindowed attention keeps position scores of P x T x heads floats per block (and a
    // T x T mask): on a long input they outgrow any buffer. Refuse before allocating.
    const double term_bytes = static_cast<double>(b.geometry.pos_len) * static_cast<double>(T) *
                              static_cast<double>(hp.encoder.n_heads) * sizeof(float);
    if (term_bytes > k_max_attention_bytes) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "parakeet run: attention over %lld encoder frames needs %.1f GiB per block; input too long",
                static_cast<long long>(T), term_bytes / (1024.0 * 1024.0 * 1024.0));
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    if (transcribe_status sched_st = ensure_scheduler(s, m); sched_st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run: ggml_backend_sched_new failed");
        return sched_st;
    }
    // The scheduler is shared with the voice-activity scans, so it is reset before each
    // allocation.
    ggml_backend_sched_reset(s->sched);
    if (!alloc_sched_graph(s->sched, b.graph, "parakeet", __LINE__, -1)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Inputs are uploaded only after allocation, since tensor data exists only from then on.
    fastconformer::upload_encoder_inputs(b, hp.encoder, s->features.data(), s->pos_buf, s->inv_freq, s->mask_buf);
    if (pass && b.spk_mask) upload_speaker_inputs(*pass, b, keep);
    int valid = -1;
    // valid holds the unpadded encoder frame count; it stays -1 when masking is off, and then all
    // TT frames are decoded.
    if (hp.length_masking_enabled) {
        std::vector<fastconformer::StageLengths> lengths{
            fastconformer::pre_encode_stage_lengths(hp.encoder, hp.fe.hop_length, n_samples, n_frames)};
        std::vector<int32_t> out_valid;
        fastconformer::fill_length_masks(b, lengths, {n_frames}, static_cast<int32_t>(T), out_valid);
        valid = out_valid[0];
    }
    // Null params means a null language, which resolves to the auto prompt id.
    if (b.prompt_one_hot) {
        const transcribe_status pst =
            upload_prompt_one_hot(b.prompt_one_hot, hp, params ? params->language : nullptr, 1, "parakeet run");
        if (pst != TRANSCRIBE_STATUS_OK) return pst;
    }
    t0 = ggml_time_us();
    configure_sched_n_threads(s->sched, s->n_threads);
    const ggml_status cst = compute_sched_graph(s->sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)",
                static_cast<int>(cst));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s->t_encoder_us = ggml_time_us() - t0;
    // Zeroed so that a failing decode does not leave the previous run's decoder time behind.
    s->t_decoder_us = 0;
    dump_encoder_stages(b, valid < 0);

    // Valid only until the next run frees compute_ctx.
    s->last_enc_out = b.out;
    const int D = static_cast<int>(b.out->ne[0]), TT = static_cast<int>(T);
    if (D < 1 || TT < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", D, TT);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The whole output is copied to the host, but only the first `frames` rows of D values reach
    // the decoder.
    s->enc_out.resize(static_cast<size_t>(D) * static_cast<size_t>(TT));
    ggml_backend_tensor_get(b.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
    const int frames = valid >= 0 ? valid : TT;
    if (debug::enabled()) {
        // Unmasked prompted runs also dump the pre-prompt encoder output under the decoder's name.
        // Masked runs dump enc.final trimmed to valid rows.
        if (valid < 0 && b.prompted) {
            std::vector<float> pre(s->enc_out.size());
            ggml_backend_tensor_get(b.enc_final, pre.data(), 0, pre.size() * sizeof(float));
            const int64_t shape[2] = {TT, D};
            debug::dump_host_f32("dec.enc_out", pre.data(), static_cast<int64_t>(pre.size()), shape, 2,
                                 "decoder.enc_out");
        } else if (valid >= 0) {
            const int64_t shape[2] = {valid, D};
            debug::dump_host_f32("enc.final", s->enc_out.data(), int64_t(valid) * D, shape, 2, "encoder.final");
        }
    }
    return decode_and_populate(s, m, params, s->enc_out.data(), frames, D, -1,
                               hp.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

// Needs a non-null session, samples and model, a positive sample count and at least one back-end.
// The result is cleared before dispatch. Multitalker needs diarize 2 and a diarizer. Long-form
// needs a voice-activity head and an input longer than one segment. Everything else runs one-shot.
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params) {
    if (!session || !samples || n_samples <= 0 || !session->model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = static_cast<ParakeetSession*>(session);
    auto* m = static_cast<ParakeetModel*>(session->model);
    if (m->plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    s->clear_result();
    if (params && params->diarize == 2 && m->diarizer) return run_multitalker(s, m, samples, n_samples, params);
    if (m->hparams.has_vad) {
        const longform::Params lp = longform::longform_params(m->hparams);
        if (!longform::fits_one_segment(n_samples, lp)) return run_longform(s, m, samples, n_samples, params);
    }
    return run_one_shot_inner(s, m, samples, n_samples, params);
}

} // namespace transcribe::parakeet
