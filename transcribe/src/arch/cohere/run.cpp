// A single-utterance run: log-mel features, one encoder pass, the encoder output projected into
// the decoder's cross-attention cache, the ten-token prompt prefilled in one pass, then greedy
// decoding (argmax inside the graph) until the end token, the token budget, the decoder
// context or the repetition guard stops it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "arch/cohere/run.h"
#include "backend/backend_teardown.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"
#include "runtime/threads.h"

namespace transcribe::cohere {
namespace {

constexpr const char* k_label = "cohere run";
constexpr size_t k_mib = 1024 * 1024;
constexpr const char* k_truncated =
    "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before end-of-stream; "
    "transcript may be incomplete.";

bool fresh_ctx(CohereSession& s, size_t bytes) {
    s.encoder_out = nullptr;
    return reset_compute_ctx(s, bytes);
}

bool uses_step_graph(const CohereModel& m) {
    const BackendKind k = m.plan.kind;
    return !(k == BackendKind::unknown || k == BackendKind::cpu || k == BackendKind::accel);
}

void dump_encoder(const CohereModel& m, const CohereEncoderBuild& g) {
    const fastconformer::EncoderBuild& e = g.enc;
    const int n = m.hparams.encoder.n_layers;
    char mid[64], last[64];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", n / 2 - 1);
    std::snprintf(last, sizeof last, "enc.block.%d.out", n - 1);
    const std::tuple<const char*, ggml_tensor*, const char*> points[] = {
        {"enc.pre_encode.out", e.pre_encode_out, "encoder.pre_encode"},
        {"enc.block.0.out", e.block0_out, "encoder.block0.out"},
        {mid, e.mid_block_out, "encoder.block_mid.out"},
        {last, e.last_block_out, "encoder.block_last.out"},
        {"enc.final", e.enc_final, "encoder.final"},
        {"enc_dec_proj.out", g.proj_out, "encoder.enc_dec_proj"}};
    for (const auto& [name, t, stage] : points)
        if (t) debug::dump_tensor(name, t, stage);
}

void dump_prompt(const encdec::DecoderBuild& b) {
    const std::tuple<const char*, ggml_tensor*, const char*> points[] = {
        {"dec.token_emb", b.token_emb, "decoder.embedding"},
        {"dec.pos_emb", b.pos_emb, "decoder.position_embedding"},
        {"dec.embed_norm", b.embed_norm, "decoder.embed_norm"}};
    for (const auto& [name, t, stage] : points)
        if (t) debug::dump_tensor(name, t, stage);
    for (int l = 0; l < encdec::kMaxRecordedLayers; ++l) {
        if (!b.layer_out[l]) continue;
        char name[32], stage[48];
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        std::snprintf(stage, sizeof stage, "decoder.block%d.out", l);
        debug::dump_tensor(name, b.layer_out[l], stage);
    }
    const std::tuple<const char*, ggml_tensor*, const char*> tail[] = {
        {"dec.out_before_head", b.out_before_head, "decoder.out_before_head"},
        {"dec.logits_raw", b.logits_raw, "decoder.logits_raw"},
        {"dec.logits", b.logits, "decoder.logits"}};
    for (const auto& [name, t, stage] : tail)
        if (t) debug::dump_tensor(name, t, stage);
}

// The first index of the largest value of the last row.
int32_t host_argmax_last(const std::vector<float>& logits, int64_t V, int n_rows) {
    const float* row = logits.data() + size_t(n_rows - 1) * size_t(V);
    int32_t best = 0;
    for (int64_t i = 1; i < V; ++i)
        if (row[i] > row[best]) best = int32_t(i);
    return best;
}

class OneShot {
public:
    OneShot(CohereSession& s, const CohereModel& m) : s_(s), m_(m), shape_(decoder_shape(m.hparams)) {}

    transcribe_status run(const float* samples, int count, const transcribe_run_params* params);

private:
    transcribe_status encode(const float* samples, int count);
    transcribe_status prepare_cache();
    transcribe_status cross_kv();
    transcribe_status prefill();
    transcribe_status decode_full_graph();
    transcribe_status decode_step_graph();
    // Appends a decoded token; false when decoding must stop (end token or repetition).
    bool take(int32_t token);
    transcribe_status fail_after_prefill(transcribe_status st, const char* msg);
    void finish();

    CohereSession& s_;
    const CohereModel& m_;
    const encdec::DecoderShape shape_;
    int32_t t_enc_ = 0;
    int32_t n_ctx_ = 0;
    int32_t max_new_ = 0;
    std::vector<int32_t> prompt_;
    std::vector<int32_t> tokens_;
    int32_t last_ = -1;
    bool truncated_ = false;
    bool repeated_ = false;
    int64_t decoder_start_ = 0;
};

transcribe_status OneShot::encode(const float* samples, int count) {
    if (!m_.mel) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    int n_mels = 0, n_frames = 0;
    const int64_t t0 = ggml_time_us();
    const int rc = m_.mel->compute(samples, size_t(count), s_.mel, n_mels, n_frames, 0, 0);
    s_.t_frontend_us = ggml_time_us() - t0;
    if (rc != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: MelFrontend::compute failed (%s)",
                transcribe_status_string(unsigned(rc)));
        return transcribe_status(rc);
    }
    if (const int32_t too_long = too_long_encoder_frames(m_, n_frames)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "cohere run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f s "
                "max). See transcribe_capabilities.max_audio_ms.",
                too_long, m_.hparams.encoder.pos_emb_max_len, double(m_.caps.max_audio_ms) / 1000.0);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    const EncodeMessages msg{"cohere run: ggml_init for compute_ctx failed \xE2\x80\x94 out of memory.",
                             "cohere run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
                             "cohere run: encoder graph compute failed (%d)"};
    return encode_to_host(s_, m_, s_.mel.data(), n_frames, debug::enabled(), msg, t_enc_, s_.t_encoder_us);
}

transcribe_status OneShot::prepare_cache() {
    encdec::KvCache& kv = s_.kv;
    if (kv.allocated() && kv.t_enc != t_enc_) kv.free();
    // A cache a batched run left may be shorter than the prompt; the prompt must fit.
    if (kv.allocated() && kv.n_ctx < k_prompt_tokens) kv.free();
    if (kv.allocated()) {
        kv.n_past = kv.n_past_mirror = 0;
        kv.cross_ready = false;
    } else if (!encdec::kv_cache_init(kv, m_.plan.primary, n_ctx_, t_enc_, m_.hparams.dec_hidden,
                                      m_.hparams.dec_n_layers, kv_cache_type(s_.kv_type), k_family)) {
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "cohere run: KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                         "transcribe_session_params.n_ctx or shorten the audio.");
    }
    n_ctx_ = kv.n_ctx;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status OneShot::cross_kv() {
    if (!fresh_ctx(s_, 4 * k_mib))
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "cohere run: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.");
    const encdec::DecoderBuild b = encdec::build_cross_kv_graph(s_.compute_ctx, m_.weights.dec, shape_, s_.kv, t_enc_);
    if (!b.graph) return fail_with(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "cohere run: build_cross_kv_graph failed");
    if (!alloc_session_graph(s_, b.graph, k_family))
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "cohere run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(b.encoder_out, s_.enc_host.data(), 0, ggml_nbytes(b.encoder_out));
    if (!compute_session_graph(s_, b.graph)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: cross_kv compute failed (%d)", int(TRANSCRIBE_STATUS_BACKEND_ERROR));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s_.kv.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status OneShot::prefill() {
    if (!fresh_ctx(s_, 4 * k_mib))
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "cohere run: ggml_init for decoder prompt failed \xE2\x80\x94 out of memory.");
    const bool dumps = debug::enabled();
    const int n = k_prompt_tokens;
    const encdec::DecoderBuild b = encdec::build_decoder_graph_kv(s_.compute_ctx, m_.weights.dec, shape_, s_.kv, n, 0,
                                                                  t_enc_, !dumps, s_.flash_decoder);
    if (!b.graph || !b.logits)
        return fail_with(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "cohere run: build_decoder_graph_kv (prompt) failed");
    if (!alloc_session_graph(s_, b.graph, k_family))
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "cohere run: decoder prompt graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(b.token_ids, prompt_.data(), 0, size_t(n) * sizeof(int32_t));
    ggml_backend_tensor_set(b.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (b.causal_mask) {
        std::vector<float> mask;
        encdec::fill_causal_mask(mask, n);
        ggml_backend_tensor_set(b.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (!compute_session_graph(s_, b.graph)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: decoder prompt compute failed (%d)",
                int(TRANSCRIBE_STATUS_BACKEND_ERROR));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s_.kv.n_past = s_.kv.n_past_mirror = n;
    if (dumps) dump_prompt(b);
    s_.clear_result();
    int32_t first = 0;
    if (b.argmax) {
        ggml_backend_tensor_get(b.argmax, &first, 0, sizeof first);
    } else {
        std::vector<float> logits(size_t(ggml_nelements(b.logits)));
        ggml_backend_tensor_get(b.logits, logits.data(), 0, logits.size() * sizeof(float));
        first = host_argmax_last(logits, b.logits->ne[0], n);
    }
    last_ = first;
    if (first != m_.hparams.eos_token_id) tokens_.push_back(first);
    return TRANSCRIBE_STATUS_OK;
}

bool OneShot::take(int32_t token) {
    last_ = token;
    if (token == m_.hparams.eos_token_id) return false;
    tokens_.push_back(token);
    if (stop_on_repetition(tokens_, k_label, TRANSCRIBE_LOG_LEVEL_WARN)) {
        truncated_ = repeated_ = true;
        return false;
    }
    return true;
}

// A failure once decoding has begun: the tokens decoded so far become the result, and the
// status says the run failed (the text is partial).
transcribe_status OneShot::fail_after_prefill(transcribe_status st, const char* msg) {
    if (msg) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", msg);
    finish();
    return st;
}

transcribe_status OneShot::decode_full_graph() {
    const bool dumps = false;
    if (fresh_ctx(s_, 4 * k_mib)) {
        // Reserve once for the longest one-token graph so the buffers do not grow step by step.
        const encdec::DecoderBuild r = encdec::build_decoder_graph_kv(s_.compute_ctx, m_.weights.dec, shape_, s_.kv, 1,
                                                                      n_ctx_ - 1, t_enc_, true, s_.flash_decoder);
        if (r.graph) ggml_backend_sched_reserve(s_.sched, r.graph);
    }
    if (n_ctx_ - k_prompt_tokens < 2 || last_ == m_.hparams.eos_token_id) return TRANSCRIBE_STATUS_OK;
    for (int k = 0;; ++k) {
        if (s_.abort_requested()) return fail_after_prefill(TRANSCRIBE_STATUS_ABORTED, nullptr);
        const int pos = k_prompt_tokens + k;
        if (pos >= n_ctx_) {
            truncated_ = true;
            log_msg(TRANSCRIBE_LOG_LEVEL_WARN, k_truncated, int(tokens_.size()));
            return TRANSCRIBE_STATUS_OK;
        }
        if (!fresh_ctx(s_, 4 * k_mib))
            return fail_after_prefill(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "cohere run: decoder step ggml_init failed");
        const encdec::DecoderBuild b = encdec::build_decoder_graph_kv(s_.compute_ctx, m_.weights.dec, shape_, s_.kv, 1,
                                                                      pos, t_enc_, !dumps, s_.flash_decoder);
        if (!b.graph || !b.argmax)
            return fail_after_prefill(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "cohere run: decoder step graph build failed");
        if (!alloc_session_graph(s_, b.graph, k_family))
            return fail_after_prefill(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                                      "cohere run: step graph allocation failed \xE2\x80\x94 out of memory.");
        ggml_backend_tensor_set(b.token_ids, &last_, 0, sizeof last_);
        ggml_backend_tensor_set(b.pos_ids, &pos, 0, sizeof pos);
        if (!compute_session_graph(s_, b.graph)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: decoder step compute failed (%d)",
                    int(TRANSCRIBE_STATUS_BACKEND_ERROR));
            return fail_after_prefill(TRANSCRIBE_STATUS_BACKEND_ERROR, nullptr);
        }
        s_.kv.n_past = s_.kv.n_past_mirror = pos + 1;
        int32_t next = 0;
        ggml_backend_tensor_get(b.argmax, &next, 0, sizeof next);
        if (!take(next) || max_new_ <= k + 2) return TRANSCRIBE_STATUS_OK;
    }
}

transcribe_status OneShot::decode_step_graph() {
    const int32_t V = encdec::step_view_length(int64_t(std::max(max_new_, 0)) + k_prompt_tokens, n_ctx_);
    if (!fresh_ctx(s_, 8 * k_mib))
        return fail_after_prefill(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                                  "cohere run: new_compute_ctx failed (step) \xE2\x80\x94 out of memory.");
    const encdec::StepBuild b =
        encdec::build_step_graph(s_.compute_ctx, m_.weights.dec, shape_, s_.kv, V, t_enc_, s_.flash_decoder);
    if (!b.graph || !b.argmax)
        return fail_after_prefill(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "cohere run: build_step_graph failed");
    if (!alloc_session_graph(s_, b.graph, k_family))
        return fail_after_prefill(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                                  "cohere run: step graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<ggml_fp16_t> mask(size_t(V), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < k_prompt_tokens && i < V; ++i) mask[size_t(i)] = ggml_fp32_to_fp16(0.0f);
    if (n_ctx_ - k_prompt_tokens < 2 || last_ == m_.hparams.eos_token_id) return TRANSCRIBE_STATUS_OK;
    for (int32_t n_past = k_prompt_tokens, step = 2;; ++n_past, ++step) {
        if (s_.abort_requested()) return fail_after_prefill(TRANSCRIBE_STATUS_ABORTED, nullptr);
        if (n_past == std::max<int32_t>(V, k_prompt_tokens)) {
            truncated_ = true;
            log_msg(TRANSCRIBE_LOG_LEVEL_WARN, k_truncated, int(tokens_.size()));
            return TRANSCRIBE_STATUS_OK;
        }
        const int64_t row = n_past;
        mask[size_t(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(b.token_id, &last_, 0, sizeof last_);
        ggml_backend_tensor_set(b.pos_id, &n_past, 0, sizeof n_past);
        ggml_backend_tensor_set(b.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(b.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute_session_graph(s_, b.graph)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: step compute failed (%d, n_past=%d)",
                    int(TRANSCRIBE_STATUS_BACKEND_ERROR), n_past);
            return fail_after_prefill(TRANSCRIBE_STATUS_BACKEND_ERROR, nullptr);
        }
        s_.kv.n_past = s_.kv.n_past_mirror = n_past + 1;
        int32_t next = 0;
        ggml_backend_tensor_get(b.argmax, &next, 0, sizeof next);
        if (!take(next) || max_new_ <= step) return TRANSCRIBE_STATUS_OK;
    }
}

void OneShot::finish() {
    s_.t_decoder_us = ggml_time_us() - decoder_start_;
    s_.truncated = truncated_;
    s_.repetition_stopped = repeated_;
    s_.last_tokens = tokens_;
    if (!tokens_.empty()) write_result(s_, m_, tokens_);
}

transcribe_status OneShot::run(const float* samples, int count, const transcribe_run_params* params) {
    if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    transcribe_status st = encode(samples, count);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = prompt_ids(m_, params ? params->language : nullptr, k_label, prompt_);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    n_ctx_ = decoder_context(m_, s_.n_ctx);
    if (n_ctx_ < k_prompt_tokens) {
        // The prompt would be written past the end of the self-attention cache.
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: decoder context of %d positions is shorter than the %d-token prompt",
                n_ctx_, k_prompt_tokens);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    st = prepare_cache();
    if (st != TRANSCRIBE_STATUS_OK) return st;
    decoder_start_ = ggml_time_us();
    st = cross_kv();
    if (st == TRANSCRIBE_STATUS_OK) st = prefill();
    if (st != TRANSCRIBE_STATUS_OK) return st;
    max_new_ = token_budget(m_, t_enc_, n_ctx_);
    st = uses_step_graph(m_) ? decode_step_graph() : decode_full_graph();
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!truncated_ && last_ != m_.hparams.eos_token_id) {
        truncated_ = true;
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN, k_truncated, int(tokens_.size()));
    }
    if (truncated_ && !repeated_) trim_repetition_at_budget_stop(tokens_, k_label, TRANSCRIBE_LOG_LEVEL_WARN);
    finish();
    if (repeated_) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    return truncated_ ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

} // namespace

int32_t too_long_encoder_frames(const CohereModel& m, int n_frames) {
    const int32_t max_len = m.hparams.encoder.pos_emb_max_len;
    if (max_len <= 0) return 0;
    const int32_t t = cohere_predict_t_enc(n_frames, m.hparams.encoder.subsampling_factor);
    return uint32_t(t) > uint32_t(max_len) ? t : 0;
}

transcribe_status encode_to_host(CohereSession& s, const CohereModel& m, const float* features, int n_frames,
                                 bool dumps, const EncodeMessages& msg, int32_t& t_enc, int64_t& compute_us) {
    if (!fresh_ctx(s, 8 * k_mib)) return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY, msg.no_context);
    const CohereHParams& hp = m.hparams;
    const CohereEncoderBuild g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, attention_type(s.kv_type),
                                                     m.backend_name.c_str(), s.flash_encoder);
    if (!g.graph || !g.enc.mel_in || !g.proj_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    transcribe_status st = ensure_session_sched(s, m.plan.backends, 16384, "cohere run: ggml_backend_sched_new failed");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!alloc_session_graph(s, g.graph, k_family)) return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY, msg.alloc_failed);
    std::vector<float> mask_unused;
    fastconformer::upload_encoder_inputs(g.enc, hp.encoder, features, s.pos_table, s.pos_freq, mask_unused);
    if (dumps) {
        debug::dump_tensor("enc.mel.in", g.enc.mel_in, "encoder.mel");
        if (g.enc.pos_emb) debug::dump_tensor("enc.pos_emb", g.enc.pos_emb, "encoder.pos_emb");
    }
    const int64_t t0 = ggml_time_us();
    const bool ok = compute_session_graph(s, g.graph);
    compute_us += ggml_time_us() - t0;
    if (!ok) {
        if (msg.compute_failed)
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, msg.compute_failed, int(TRANSCRIBE_STATUS_BACKEND_ERROR));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.encoder_out = g.proj_out;
    if (dumps) dump_encoder(m, g);
    const int64_t width = g.proj_out->ne[0], frames = g.proj_out->ne[1];
    if (width < 1 || frames < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: encoder output has degenerate shape [%d, %d]", int(width),
                int(frames));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    s.enc_host.resize(size_t(width * frames));
    ggml_backend_tensor_get(g.proj_out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    t_enc = int32_t(frames);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || count <= 0 || session->model == nullptr ||
        session->model->arch != &cohere::arch)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<CohereSession&>(*session);
    const auto& m = static_cast<const CohereModel&>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    s.last_tokens.clear();
    return OneShot(s, m).run(samples, count, params);
}

} // namespace transcribe::cohere
