// One utterance: stacked mel, encoder with its BPE draft, projector, one bidirectional pass of
// the language model over the audio tokens and the draft's slots, and the collapsed transcript.
#include <algorithm>

#include "arch/granite/mel_input.h"
#include "arch/granite_nar/granite_nar_model.h"
#include "backend/host_memory.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/audio_limit.h"
#include "runtime/graph_session.h"

namespace transcribe::granite_nar {
namespace {

constexpr size_t k_mib = 1u << 20;
// Node capacity handed to the session scheduler.
constexpr int k_sched_nodes = 32768;

// Logs an error whose format carries one %d, which receives 1, and maps it to a backend error.
transcribe_status backend_failure(const char* fmt) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, 1);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
}

// Carries one utterance through three graphs that must be called in order: encode fills
// s_.enc_layers, project reads them and fills s_.audio and s_.n_audio, and refine reads those.
// Each stage rebuilds the session's compute context.
class Run {
public:
    Run(GraniteNarSession& s, const GraniteNarModel& m) : s_(s), m_(m), hp_(m.hparams) {}

    // Encoder; the draft ids of the BPE head (empty without one).
    transcribe_status encode(std::vector<int32_t>& draft) {
        // A fresh 32 MiB context holds the encoder graph's tensor metadata; project and refine
        // replace it with 16 MiB and 128 MiB ones.
        if (!reset_compute_ctx(s_, 32 * k_mib))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite_nar run: compute context allocation failed \xE2\x80\x94 out of memory.");
        const int T = s_.n_frames;
        EncoderGraph g = build_encoder_graph(s_.compute_ctx, m_.weights, hp_, T, s_.flash_enc);
        // A graph without its concatenated output counts as a bad model file, not a backend fault.
        if (!g.graph || !g.cat_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        transcribe_status st =
            ensure_session_sched(s_, m_.plan.backends, k_sched_nodes, "granite_nar run: sched_new failed");
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (!alloc_session_graph(s_, g.graph, k_family))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite_nar run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
        set_encoder_inputs(g, hp_, s_.mel);
        const int64_t t0 = ggml_time_us();
        if (!compute_session_graph(s_, g.graph)) return backend_failure("granite_nar run: encoder compute failed (%d)");
        s_.t_encoder_us = ggml_time_us() - t0;
        if (debug::enabled())
            for (const auto& [name, t] : g.dumps) debug::dump_tensor(name.c_str(), t, "encoder");
        // The concatenated layer outputs are copied to host memory because project resets this
        // context and uploads them as its input.
        s_.enc_layers.resize(size_t(ggml_nelements(g.cat_out)));
        ggml_backend_tensor_get(g.cat_out, s_.enc_layers.data(), 0, ggml_nbytes(g.cat_out));
        draft.clear();
        // Without a BPE head the graph has no window masses, so draft stays empty and run returns
        // an empty transcript.
        if (g.window_mass && g.n_windows >= 1) {
            std::vector<float> masses(size_t(ggml_nelements(g.window_mass)));
            ggml_backend_tensor_get(g.window_mass, masses.data(), 0, ggml_nbytes(g.window_mass));
            const std::vector<int32_t> ids = read_ids(g.window_ids);
            // The collapse fails only on mismatched id and mass counts, which is reported as a
            // backend error.
            if (!collapse_bpe_window_ids(ids, masses, hp_.bpe_blank_id, draft)) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar run: BPE head emitted %zu window ids but %zu window masses",
                        ids.size(), masses.size());
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
        }
        return TRANSCRIBE_STATUS_OK;
    }

    transcribe_status project() {
        if (!reset_compute_ctx(s_, 16 * k_mib))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite_nar run: projector compute context allocation failed \xE2\x80\x94 out of memory.");
        ProjectorGraph g = build_projector_graph(s_.compute_ctx, m_.weights, hp_, s_.n_frames);
        if (!g.graph || !g.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_session_graph(s_, g.graph, k_family))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite_nar run: projector graph allocation failed \xE2\x80\x94 out of memory.");
        set_projector_inputs(g, s_.enc_layers);
        const int64_t t0 = ggml_time_us();
        if (!compute_session_graph(s_, g.graph)) return backend_failure("granite_nar run: projector compute failed (%d)");
        // Projector time is added to the encoder time rather than kept separately.
        s_.t_encoder_us += ggml_time_us() - t0;
        debug::dump_tensor("proj.qformer.out", g.qformer_out, "projector");
        debug::dump_tensor("proj.out", g.output, "projector");
        // The audio token count is capped by whole downsampled frames: 100 frames at rate 5 allow
        // 20 tokens, so a graph giving 21 keeps only the first 20 rows of width prj_llm_dim.
        s_.n_audio = std::min(g.n_tokens, s_.n_frames / hp_.prj_downsample_rate);
        s_.audio.resize(size_t(s_.n_audio) * size_t(hp_.prj_llm_dim));
        ggml_backend_tensor_get(g.output, s_.audio.data(), 0, s_.audio.size() * sizeof(float));
        // Freed here because the audio embeddings are already on the host.
        release_compute_ctx();
        return TRANSCRIBE_STATUS_OK;
    }

    // Runs one pass of the language model over S audio tokens followed by m slot ids. out receives
    // the argmax ids, with runs collapsed and end tokens dropped.
    transcribe_status refine(const std::vector<int32_t>& slots, std::vector<int32_t>& out) {
        if (!reset_compute_ctx(s_, 128 * k_mib))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite_nar run: decoder compute context allocation failed \xE2\x80\x94 out of memory.");
        const int S = s_.n_audio, m = int(slots.size());
        const bool full = debug::enabled();
        ForwardGraph g = build_forward_graph(s_.compute_ctx, m_.weights, hp_, S, m, s_.flash_dec, full);
        // The graph must end either in logits or in in-graph argmax ids.
        if (!g.graph || (!g.logits && g.argmax.empty())) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_session_graph(s_, g.graph, k_family))
            return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                             "granite_nar run: decoder graph allocation failed \xE2\x80\x94 out of memory.");
        set_forward_inputs(g, s_.audio, slots);
        const int64_t t0 = ggml_time_us();
        if (!compute_session_graph(s_, g.graph)) return backend_failure("granite_nar run: decoder compute failed (%d)");
        s_.t_decoder_us = ggml_time_us() - t0;
        debug::dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
        // With logits, the argmax is taken on the host over one row of text_vocab_size per slot;
        // otherwise the ids come from the graph's own argmax.
        if (g.logits) {
            debug::dump_tensor("dec.text_logits", g.logits, "decoder");
            std::vector<float> logits(size_t(ggml_nelements(g.logits)));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
            argmax_collapse_drop_eos(logits.data(), hp_.text_vocab_size, m, hp_.eos_id, out);
        } else {
            collapse_drop_eos(read_ids(g.argmax), hp_.eos_id, out);
        }
        release_compute_ctx();
        return TRANSCRIBE_STATUS_OK;
    }

private:
    // Nulling the pointer keeps a repeated call from freeing the context twice.
    void release_compute_ctx() {
        if (s_.compute_ctx) free_ggml_context(s_.compute_ctx);
        s_.compute_ctx = nullptr;
    }

    GraniteNarSession& s_;
    const GraniteNarModel& m_;
    const GraniteNarHParams& hp_;
};

// Text and raw text hold the same string. A single segment ending at end_ms is appended, with no
// timestamps.
void set_result(GraniteNarSession& s, std::string text, int64_t end_ms) {
    s.raw_text = text;
    s.text = std::move(text);
    s.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = s.text;
    seg.t1_ms = end_ms;
    s.segments.push_back(std::move(seg));
}

} // namespace

// Runs front end, encoder, projector and refinement in that order, checking for an abort before
// each model stage.
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* /*params*/) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<GraniteNarSession&>(*session);
    const auto& m = static_cast<const GraniteNarModel&>(*s.model);
    const GraniteNarHParams& hp = m.hparams;
    debug::init();
    if (!m.frontend) return fail_with(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "granite_nar run: model has no MelFrontend");
    if (exceeds_max_audio(m, n_samples, "granite_nar run:")) return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    const int64_t start = ggml_time_us();
    int frames = 0;
    transcribe_status st = granite_conformer::stacked_mel_for_run(*m.frontend, samples, n_samples, s.n_threads,
                                                                  k_family, hp.enc_input_dim, s.mel, frames);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s.n_frames = frames;
    s.t_frontend_us = ggml_time_us() - start;
    // End of the only segment: 48000 samples at 16000 Hz give 3000 ms.
    const int64_t end_ms = int64_t(n_samples) * 1000 / hp.sample_rate;
    Run r(s, m);
    std::vector<int32_t> draft;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if ((st = r.encode(draft)) != TRANSCRIBE_STATUS_OK) return st;
    // An empty draft means no speech tokens, so the transcript is empty and the projector and
    // language model never run.
    if (draft.empty()) {
        set_result(s, std::string(), end_ms);
        return TRANSCRIBE_STATUS_OK;
    }
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if ((st = r.project()) != TRANSCRIBE_STATUS_OK) return st;
    std::vector<int32_t> slots;
    // Slots are built around the draft with eos as filler; the context must fit their count, not
    // the draft's.
    add_insertion_slots(draft, hp.eos_id, slots);
    const int S = s.n_audio, n_slots = int(slots.size());
    // A session n_ctx narrows the limit only when it is positive and below text_max_positions:
    // n_ctx 0 leaves e.g. 8192, and n_ctx 4096 gives 4096.
    const int limit = s.n_ctx > 0 && s.n_ctx < hp.text_max_positions ? s.n_ctx : hp.text_max_positions;
    // Summed in 64 bits so a large audio count cannot wrap.
    if (int64_t(S) + n_slots > limit) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "granite_nar run: input too long \xE2\x80\x94 %d audio + %d text tokens exceed the %d-token context. "
                "Shorten audio or see transcribe_capabilities.max_audio_ms.",
                S, n_slots, limit);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    // The forward pass scales every embedding, the audio tokens included, by the multiplier.
    if (hp.embedding_multiplier > 0.0f)
        for (float& v : s.audio) v /= hp.embedding_multiplier;
    // Last abort check; once refine starts it runs to the end.
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    std::vector<int32_t> out;
    if ((st = r.refine(slots, out)) != TRANSCRIBE_STATUS_OK) return st;
    set_result(s, m.tok.decode(out.data(), int(out.size())), end_ms);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::granite_nar
