// Sessions and the single-utterance run: encode, project the cross K/V once, decode greedily.
#include <cmath>
#include <string>

#include "arch/arch.h"
#include "arch/moonshine/graphs.h"
#include "arch/moonshine/runner.h"
#include "blocks/flash_attention_env.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"
#include "runtime/threads.h"

namespace transcribe::moonshine {
namespace {

constexpr size_t k_mib = 1024 * 1024;
constexpr const char* k_step_ctx_oom = "moonshine run: compute context allocation failed (step) \xE2\x80\x94 out of memory.";
constexpr const char* k_step_alloc_oom = "moonshine run: step graph allocation failed \xE2\x80\x94 out of memory.";
constexpr const char* k_run_label = "moonshine run";

// Dumps each encoder stage after the encoder compute, before any later allocation on the scheduler
// replaces those tensors.
void dump_encoder(const EncoderGraph& g) {
    dump_as(g.audio_in, "encoder.audio.in");
    dump_as(g.conv1_out, "encoder.conv1");
    dump_as(g.groupnorm_out, "encoder.groupnorm");
    dump_as(g.conv2_out, "encoder.conv2");
    dump_as(g.conv3_out, "encoder.conv3");
    for (size_t i = 0; i < g.block_outs.size(); ++i)
        dump_as(g.block_outs[i], ("encoder.block" + std::to_string(i) + ".out").c_str());
    dump_as(g.final_out, "encoder.final");
}

// Decode state for one utterance. run must call encode, prepare_cache, cross_kv and decode in that
// order, because each step reads session fields set by the step before it: t_enc and enc_host,
// then the cache shape, then cross_ready. tokens_, n_past_ and last_ are shared by the step
// methods and loops.
class Run {
public:
    Run(MoonshineSession& s, const MoonshineModel& m) : s_(s), m_(m), hp_(m.hparams) {}

    transcribe_status encode(const float* samples, int n) {
        // Audio the convolution stem cannot turn into one frame is the caller's, not the model's.
        if (encoder_t_enc(hp_, n) <= 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run: %d samples are too short for the encoder's convolutions",
                    n);
            return TRANSCRIBE_STATUS_AUDIO_TOO_SHORT;
        }
        if (!ensure_compute_ctx(s_, 8 * k_mib))
            return out_of_memory("moonshine run: compute context allocation failed (encoder) \xE2\x80\x94 out of memory.");
        // A graph that fails to build or lacks its input or output tensor is reported as a GGUF
        // load error.
        EncoderGraph g = build_encoder_graph(s_.compute_ctx, m_.weights, hp_, n, s_.flash_enc);
        if (!g.graph || !g.input || !g.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        transcribe_status st = ensure_sched(s_, m_.plan, k_run_sched_failed);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (!alloc_graph(s_, g.graph, "moonshine encoder"))
            return out_of_memory("moonshine run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
        ggml_backend_tensor_set(g.input, samples, 0, size_t(n) * sizeof(float));
        std::vector<int32_t> pos(size_t(g.t_enc));
        for (int i = 0; i < g.t_enc; ++i) pos[size_t(i)] = i;
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        configure_sched_n_threads(s_.sched, s_.n_threads);
        // The encoder graph is allocated on the session scheduler created just above; only its
        // compute failure is logged as a back-end error.
        if (!compute_graph(s_, g.graph)) return backend_failed("moonshine run: encoder compute failed");
        dump_encoder(g);
        // t_enc and the host copy of the frames are kept on the session, where prepare_cache sizes
        // the cache and cross_kv uploads the frames.
        s_.t_enc = g.t_enc;
        s_.enc_host.resize(size_t(hp_.dec_d_model) * size_t(g.t_enc));
        ggml_backend_tensor_get(g.output, s_.enc_host.data(), 0, s_.enc_host.size() * sizeof(float));
        return TRANSCRIBE_STATUS_OK;
    }

    transcribe_status prepare_cache() {
        MoonshineKvCache& kv = s_.kv;
        // A model without a position cap falls back to a 512-entry context.
        const int n_ctx = hp_.max_position_embeddings < 1 ? 512 : hp_.max_position_embeddings;
        // A cache of the same shape is only rewound, not cleared; resetting cross_ready makes
        // cross_kv project this utterance's frames again.
        if (kv.buf && kv.n_cross == s_.t_enc && kv.n_batch == 1 && kv.n_ctx == n_ctx) {
            kv.head = kv.n_used = 0;
            kv.cross_ready = false;
            return TRANSCRIBE_STATUS_OK;
        }
        // A cache of another shape (also one a batched run left behind) is not reused.
        if (kv.buf) kv.free();
        if (!kv_cache_init(kv, m_.plan.primary, n_ctx, s_.t_enc, hp_.dec_d_model, hp_.dec_n_layers,
                           kv_element_type(s_.kv_type)))
            return out_of_memory("moonshine run: KV cache allocation failed \xE2\x80\x94 out of memory.");
        // Recorded so the reuse check above matches on the next single run.
        kv.n_batch = 1;
        return TRANSCRIBE_STATUS_OK;
    }

    // Projects the encoder frames into the cache's cross K/V once per utterance, so that every
    // decoder step only reads them.
    transcribe_status cross_kv() {
        if (!ensure_compute_ctx(s_, 4 * k_mib))
            return out_of_memory("moonshine run: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
        DecoderGraph g = build_cross_kv_graph(s_.compute_ctx, m_.weights, hp_, s_.kv, s_.t_enc);
        if (!g.graph || !g.encoder_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_graph(s_, g.graph, "moonshine cross_kv"))
            return out_of_memory("moonshine run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
        ggml_backend_tensor_set(g.encoder_out, s_.enc_host.data(), 0, s_.enc_host.size() * sizeof(float));
        if (!compute_graph(s_, g.graph)) return backend_failed("moonshine run: cross_kv compute failed");
        s_.kv.cross_ready = true;
        return TRANSCRIBE_STATUS_OK;
    }

    // One token through the full decoder graph at position n_past.
    transcribe_status decoder_step(int token, int& next) {
        // Only the first step runs without the device arg-max (the graph is built with !first),
        // and it reads the full logits row back to the host; every later step reads a single token
        // id.
        const bool first = n_past_ == 0;
        if (!ensure_compute_ctx(s_, 4 * k_mib)) return out_of_memory(k_step_ctx_oom);
        DecoderGraph g = build_decoder_graph_kv(s_.compute_ctx, m_.weights, hp_, s_.kv, 1, n_past_, s_.t_enc, !first,
                                                s_.flash_dec);
        if (!g.graph || !g.token_ids || !g.output || (!first && !g.argmax)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_graph(s_, g.graph, "moonshine step")) return out_of_memory(k_step_alloc_oom);
        const int32_t tok = token, pos = n_past_;
        ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof(tok));
        ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(pos));
        if (compute_session_step(s_, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past_);
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        if (first) dump_first_decoder_step(g, nullptr);
        // Position 20 dumps its raw logits under a fixed name, whichever loop is running.
        if (n_past_ == 20) debug::dump_tensor(k_gen20_dump, g.logits_raw, k_gen20_stage);
        if (first) {
            std::vector<float> row(size_t(g.output->ne[0]));
            ggml_backend_tensor_get(g.output, row.data(), 0, row.size() * sizeof(float));
            next = host_argmax(row.data(), int(row.size()));
        } else {
            int32_t t = 0;
            ggml_backend_tensor_get(g.argmax, &t, 0, sizeof(t));
            next = t;
        }
        // head and n_used follow n_past_ so the next graph appends its K/V after the tokens
        // already cached.
        ++n_past_;
        s_.kv.head = s_.kv.n_used = n_past_;
        return TRANSCRIBE_STATUS_OK;
    }

    // Appends a token; true when the repetition guard ends the decode.
    bool append(int token) {
        // last_ is set even for the end token so the loops see it and stop; the end token itself
        // is never stored.
        last_ = token;
        if (token == hp_.eos_token_id) return false;
        tokens_.push_back(token);
        // A repetition stop sets both flags; run checks repetition_stopped first, so it returns
        // OUTPUT_REPETITION.
        if (stop_on_repetition(tokens_, k_run_label, TRANSCRIBE_LOG_LEVEL_WARN)) {
            s_.truncated = true;
            s_.repetition_stopped = true;
            return true;
        }
        return false;
    }

    transcribe_status decode() {
        const int64_t start = ggml_time_us();
        int next = 0;
        // The first step feeds the start token at position 0 and leaves n_past_ at 1.
        transcribe_status st = decoder_step(hp_.decoder_start_token_id, next);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        last_ = next;
        if (next != hp_.eos_token_id) tokens_.push_back(next);
        const BackendKind kind = m_.plan.kind;
        // CPU-like back-ends and debug dumps rebuild a full decoder graph for each token; other
        // back-ends reuse one step graph for the whole decode.
        const bool per_token = kind == BackendKind::unknown || kind == BackendKind::cpu ||
                               kind == BackendKind::accel || debug::enabled();
        st = per_token ? per_token_loop() : step_graph_loop();
        if (st != TRANSCRIBE_STATUS_OK) return st;
        finish();
        s_.t_decoder_us = ggml_time_us() - start;
        return TRANSCRIBE_STATUS_OK;
    }

private:
    bool aborted() { return s_.abort_requested(); }
    int cap() const { return hp_.max_position_embeddings; }

    transcribe_status per_token_loop() {
        // Stops at the end token, at the position cap, or when append reports repetition; an abort
        // is checked before each step.
        while (last_ != hp_.eos_token_id && n_past_ < cap()) {
            if (aborted()) return TRANSCRIBE_STATUS_ABORTED;
            int next = 0;
            const transcribe_status st = decoder_step(last_, next);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            if (append(next)) break;
        }
        return TRANSCRIBE_STATUS_OK;
    }

    transcribe_status step_graph_loop() {
        // The window is the smaller of the cache context and the power-of-two window; for example,
        // cap 448 with n_ctx 448 and a 512 window gives 448.
        const int max_n_kv = std::min(s_.kv.n_ctx, pow2_window(cap()));
        if (!ensure_compute_ctx(s_, 8 * k_mib)) return out_of_memory(k_step_ctx_oom);
        // Built and allocated once; each iteration only rewrites its inputs, so nothing may
        // allocate on the scheduler inside the loop.
        StepGraph g = build_step_graph(s_.compute_ctx, m_.weights, hp_, s_.kv, max_n_kv, s_.t_enc, s_.flash_dec);
        if (!g.graph || !g.token_ids || !g.output) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run: build_step_graph failed");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (!alloc_graph(s_, g.graph, "moonshine step graph")) return out_of_memory(k_step_alloc_oom);
        // Opens the positions already cached: after the first step n_past_ is 1, so only entry 0
        // starts open.
        std::vector<ggml_fp16_t> mask(size_t(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        for (int i = 0; i < n_past_ && i < max_n_kv; ++i) mask[size_t(i)] = ggml_fp32_to_fp16(0.0f);
        while (last_ != hp_.eos_token_id && n_past_ < cap()) {
            if (aborted()) return TRANSCRIBE_STATUS_ABORTED;
            // Once the window is full no row is left for a new token's K/V, so the decode ends
            // here and finish treats it as truncation.
            if (n_past_ >= max_n_kv) {
                log_msg(TRANSCRIBE_LOG_LEVEL_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past_);
                break;
            }
            const int32_t tok = last_, pos = n_past_;
            const int64_t row = n_past_;
            // The current row is opened before the compute so the new token attends to its own
            // K/V, which is written at row kv_idx.
            mask[size_t(n_past_)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof(tok));
            ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(pos));
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
            ggml_backend_tensor_set(g.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (compute_session_step(s_, g.graph) != GGML_STATUS_SUCCESS) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past_);
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            ++n_past_;
            s_.kv.head = s_.kv.n_used = n_past_;
            int32_t next = 0;
            // The step graph's output is already the arg-max token id.
            ggml_backend_tensor_get(g.output, &next, 0, sizeof(next));
            if (append(next)) break;
        }
        return TRANSCRIBE_STATUS_OK;
    }

    void finish() {
        // Neither repetition nor the end token ended the decode, so the cap or window was hit; a
        // trailing repetition is trimmed from the kept tokens.
        if (!s_.repetition_stopped && last_ != hp_.eos_token_id) {
            s_.truncated = true;
            log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                    "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the position cap (%d) "
                    "before end-of-stream; the transcript may be incomplete. This model is intended for short "
                    "utterances. See transcribe_capabilities.max_audio_ms.",
                    int(tokens_.size()), cap());
            trim_repetition_at_budget_stop(tokens_, k_run_label, TRANSCRIBE_LOG_LEVEL_WARN);
        }
        // With no tokens no segment is added and has_result stays false.
        if (tokens_.empty()) return;
        text_of_tokens(m_.tok, tokens_, s_.raw_text, s_.text);
        transcribe_session::SegmentEntry seg;
        seg.text = s_.text;
        s_.segments.push_back(seg);
        s_.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        s_.has_result = true;
    }

    MoonshineSession& s_;
    const MoonshineModel& m_;
    const MoonshineHParams& hp_;
    std::vector<int> tokens_;
    int n_past_ = 0;
    int last_ = -1;
};

} // namespace

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // A model of another architecture is rejected before any cast.
    if (model == nullptr || out == nullptr || model->arch != &arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* m = static_cast<MoonshineModel*>(model);
    auto* s = new MoonshineSession();
    s->model = model;
    // Without params, the thread count and KV type default to 0.
    s->n_threads = params ? params->n_threads : 0;
    s->kv_type = params ? params->kv_type : 0;
    s->kv.n_batch = 1;
    s->flash_enc = true;
    // Flash attention in the decoder is off by default on Metal; environment overrides are applied
    // after these defaults.
    s->flash_dec = m->plan.kind != BackendKind::metal;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    *out = s;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* /*params*/) {
    if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<MoonshineSession&>(*session);
    const auto& m = static_cast<const MoonshineModel&>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // An abort is checked before the previous result is cleared, so that result stays in place.
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    s.clear_result();
    s.t_frontend_us = s.t_encoder_us = s.t_decoder_us = 0;
    const int64_t start = ggml_time_us();

    Run r(s, m);
    transcribe_status st = r.encode(samples, n_samples);
    // Each step runs only if the one before succeeded; the encoder time covers the cache
    // preparation and cross projection as well.
    if (st == TRANSCRIBE_STATUS_OK) st = r.prepare_cache();
    if (st == TRANSCRIBE_STATUS_OK) st = r.cross_kv();
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s.t_encoder_us = ggml_time_us() - start;
    st = r.decode();
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Repetition is checked first because a repetition stop also sets truncated.
    if (s.repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    if (s.truncated) return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::moonshine
