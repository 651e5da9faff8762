// The diarization operations: sessions, parameter checks and the run over a whole recording
// (log-mel features, then streaming diarization), with an optional whole-utterance pass whose
// stages are dumped for comparison.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "arch/sortformer/sortformer_model.h"
#include "backend/host_memory.h"
#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::sortformer {
namespace {

// Smallest extension size accepted by transcribe_ext_check for this family's diarize extension.
constexpr uint64_t k_ext_min_size = 24;

// Sets up the session's scheduler over the model's back-ends, shared by the offline pass and
// streaming.
transcribe_status ensure_scheduler(SortformerSession& s, const SortformerModel& m) {
    return ensure_session_sched(s, m.plan.backends, 8192, nullptr);
}

// Skips null tensors, such as outputs the encoder build did not produce.
void dump(ggml_tensor* t, const char* name, const char* stage) {
    if (t) debug::dump_tensor(name, t, stage);
}

// The whole utterance through one encoder graph and the head; only its dumps are kept.
transcribe_status offline_pass(SortformerSession& s, const SortformerModel& m, int n_bands, int F) {
    // Each offline pass replaces the previous compute context, so repeated runs do not accumulate
    // graph memory.
    if (s.compute_ctx) free_ggml_context(s.compute_ctx);
    s.compute_ctx = checked_ggml_init({16u * 1024u * 1024u, nullptr, true});
    if (!s.compute_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    fastconformer::EncoderOptions opt;
    opt.n_mels = n_bands;
    opt.att_type = GGML_TYPE_F32;
    opt.backend_name = m.backend_name.c_str();
    opt.family = k_family;
    fastconformer::EncoderBuild b = fastconformer::build_encoder_graph(s.compute_ctx, m.enc_weights, m.enc_hparams, F, opt);
    // An incomplete encoder build is reported as a model load error.
    if (!b.mel_in || !b.out || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const HeadBuild head = build_diar_head(s.compute_ctx, m.weights, m.hparams, b.out);
    // Marked as outputs so their values survive the compute and can be dumped afterwards.
    for (ggml_tensor* t : {b.pre_encode_out, b.block0_out, b.out, head.proj, head.transformer, head.probs})
        if (t) ggml_set_output(t);
    // Expanding from head.probs adds the head to the encoder's graph, so one compute covers both.
    ggml_build_forward_expand(b.graph, head.probs);
    if (transcribe_status sched_st = ensure_scheduler(s, m); sched_st != TRANSCRIBE_STATUS_OK) return sched_st;
    // Reset before allocating because this graph differs from whatever the scheduler last held.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "sortformer", 703, F)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    std::vector<float> mask;
    fastconformer::upload_encoder_inputs(b, m.enc_hparams, s.mel.data(), s.stream.pos_emb, s.stream.inv_freq, mask);
    const int64_t mel_shape[2] = {n_bands, F};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t(n_bands) * F, mel_shape, 2, "frontend");
    configure_sched_n_threads(s.sched, s.n_threads);
    if (compute_sched_graph(s.sched, b.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "sortformer offline forward: graph_compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    dump(b.pre_encode_out, "enc.pre_encode.out", "encoder");
    dump(b.block0_out, "enc.block.0.out", "encoder");
    dump(b.out, "enc.fastconformer.out", "encoder");
    dump(head.proj, "enc.encoder_proj.out", "encoder");
    dump(head.transformer, "enc.transformer.out", "encoder");
    dump(head.probs, "diar.preds_offline", "encoder");
    return TRANSCRIBE_STATUS_OK;
}

int diarize_max_speakers(const transcribe_model* model) {
    return model ? static_cast<const SortformerModel*>(model)->hparams.max_speakers : 0;
}

transcribe_diarize_session* diarize_new_session() { return new SortformerSession(); }

// No params or no extension is accepted; a preset of -1 cast to unsigned is huge and is refused
// like 4 or more.
transcribe_status diarize_run_validate(const transcribe_diarize_params* params) {
    if (!params || !params->ext) return TRANSCRIBE_STATUS_OK;
    const transcribe_status st = transcribe_ext_check(params->ext, k_diarize_ext_kind, k_ext_min_size);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const auto* ext = static_cast<const transcribe_sortformer_diarize_ext*>(params->ext);
    return static_cast<uint32_t>(ext->preset) >= 4 ? TRANSCRIBE_STATUS_INVALID_ARGUMENT : TRANSCRIBE_STATUS_OK;
}

transcribe_status diarize_run(transcribe_diarize_session* session, const float* samples, int count,
                              const transcribe_diarize_params* params, DiarizeProbs& out) {
    // The arch check makes sure the session's model belongs to this family before the casts below.
    if (!session || !params || !session->model || session->model->arch != &arch || (!samples && count > 0) ||
        count < 0)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<SortformerSession*>(session);
    const auto& m = *static_cast<const SortformerModel*>(session->model);
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    // Preset 0 when no extension is given.
    const int32_t preset =
        params->ext ? static_cast<const transcribe_sortformer_diarize_ext*>(params->ext)->preset : 0;
    debug::init();
    if (!m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    int64_t t0 = ggml_time_us();
    int n_bands = 0, F = 0;
    // Fills s.mel with n_bands by F log-mel values; any nonzero result is returned as a status.
    const int fst = m.frontend->compute(samples, static_cast<size_t>(count), s.mel, n_bands, F, 0, 0);
    if (fst != 0) return static_cast<transcribe_status>(fst);
    s.t_frontend_us = ggml_time_us() - t0;
    // Runs only with dumping on and the environment variable set; its results are dumped and
    // dropped, but its failure fails the run.
    if (debug::enabled() && std::getenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP")) {
        const transcribe_status st = offline_pass(s, m, n_bands, F);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    const SortformerStreamParams sp = resolve_stream_params(m.hparams, preset);
    if (transcribe_status sched_st = ensure_scheduler(s, m); sched_st != TRANSCRIBE_STATUS_OK) return sched_st;
    t0 = ggml_time_us();
    const transcribe_status st =
        run_diar_streaming_core(s.stream, m.hparams, m.enc_hparams, m.enc_weights, m.weights, m.backend_name.c_str(),
                                s.sched, s.n_threads, sp, s.mel.data(), n_bands, F, &s);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s.t_encoder_us = ggml_time_us() - t0;
    const int sub = m.hparams.enc_subsampling_factor, S = m.hparams.max_speakers;
    // Frames are the ceiling of F over the subsampling factor, capped by what streaming produced:
    // F = 100 and factor 8 give 13, or 12 if out_frames is 12.
    const int n = static_cast<int>(std::min<int64_t>((int64_t(F) + sub - 1) / sub, s.stream.state.out_frames));
    const float* probs = s.stream.state.out_preds.data();
    if (debug::enabled()) {
        const int64_t shape[2] = {n, S};
        debug::dump_host_f32("diar.probs", probs, int64_t(n) * S, shape, 2, "diarize");
    }
    // Copied frame by frame, S speaker values each, so the output outlives the next run on this
    // session.
    out.probs.assign(probs, probs + static_cast<size_t>(n) * static_cast<size_t>(S));
    out.n_frames = n;
    out.n_speakers = S;
    out.ms_per_frame = m.hparams.frame_ms();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Only the diarize slot with this family's kind is accepted, and never for a null model.
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind) {
    return model && slot == TRANSCRIBE_EXT_SLOT_DIARIZE && kind == k_diarize_ext_kind;
}

const DiarizeOps k_diarize_ops = {&diarize_max_speakers, &diarize_new_session, &diarize_run_validate, &diarize_run};

} // namespace transcribe::sortformer
