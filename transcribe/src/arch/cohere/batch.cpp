// Several utterances at once. On GPU-class back-ends (with the flash decoder and no tensor
// dumps) they share one decode: features in parallel, encodings one after another, one batched
// cross projection, then every utterance advances by one token per step graph. Elsewhere each
// utterance runs alone.
#include <algorithm>
#include <cmath>

#include "api/env.h"
#include "arch/cohere/run.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/graph_session.h"
#include "runtime/threads.h"

namespace transcribe::cohere {
namespace {

constexpr size_t k_mib = 1024 * 1024;

bool joint_kind(BackendKind k) {
    const int32_t v = int32_t(k);
    return (v >= int32_t(BackendKind::metal) && v <= int32_t(BackendKind::sycl)) || v >= int32_t(BackendKind::gpu);
}

struct Utterance {
    std::vector<float> features;
    int n_frames = 0;
    bool encoded = false;
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<float> enc; // [Hd, T]
    int32_t t_enc = 0;
};

class JointBatch {
public:
    JointBatch(CohereSession& s, const CohereModel& m, int n) : s_(s), m_(m), shape_(decoder_shape(m.hparams)), u_(size_t(n)) {}

    transcribe_status run(const float* const* samples, const int* counts, const std::vector<int32_t>& prompt);

private:
    void features(const float* const* samples, const int* counts);
    transcribe_status encode_all();
    transcribe_status prepare_cache(int32_t kv_cap);
    transcribe_status cross_kv();
    void append_results(const std::vector<std::vector<int>>& tokens, const std::vector<uint8_t>& stops);

    CohereSession& s_;
    const CohereModel& m_;
    const encdec::DecoderShape shape_;
    std::vector<Utterance> u_;
    int32_t t_max_ = 0;
    int64_t frontend_us_ = 0, encoder_us_ = 0, decoder_start_ = 0;
    std::vector<ggml_fp16_t> cross_mask_;
};

void JointBatch::features(const float* const* samples, const int* counts) {
    const int threads = s_.n_threads > 0 ? s_.n_threads : std::min(default_n_threads(0), 8);
    const int64_t t0 = ggml_time_us();
    parallel_for_all(int(u_.size()), threads, [&](int i) {
        Utterance& u = u_[size_t(i)];
        if (samples[i] == nullptr || counts[i] <= 0) return true;
        int rows = 0, frames = 0;
        if (m_.mel->compute(samples[i], size_t(counts[i]), u.features, rows, frames, 1, 0) == 0 && frames >= 1) {
            u.n_frames = frames;
            u.encoded = true;
        }
        return true;
    });
    frontend_us_ = ggml_time_us() - t0;
}

transcribe_status JointBatch::encode_all() {
    const EncodeMessages msg{"cohere encode_one_to_host: ggml_init failed \xE2\x80\x94 out of memory.",
                             "cohere encode_one_to_host: encoder graph allocation failed \xE2\x80\x94 out of memory.",
                             nullptr};
    for (size_t i = 0; i < u_.size(); ++i) {
        if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        Utterance& u = u_[i];
        if (!u.encoded) continue;
        if (const int32_t too_long = too_long_encoder_frames(m_, u.n_frames)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "cohere run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                    "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                    int(i), too_long, m_.hparams.encoder.pos_emb_max_len, double(m_.caps.max_audio_ms) / 1000.0);
            u.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
            u.encoded = false;
            continue;
        }
        if (encode_to_host(s_, m_, u.features.data(), u.n_frames, false, msg, u.t_enc, encoder_us_) !=
            TRANSCRIBE_STATUS_OK) {
            u.encoded = false;
            continue;
        }
        u.enc = s_.enc_host;
        t_max_ = std::max(t_max_, u.t_enc);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status JointBatch::prepare_cache(int32_t kv_cap) {
    encdec::KvCache& kv = s_.kv;
    const int n = int(u_.size());
    if (kv.allocated() && kv.n_batch == n && kv.t_enc == t_max_ && kv.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_past_mirror = 0;
        kv.cross_ready = false;
        return TRANSCRIBE_STATUS_OK;
    }
    kv.free();
    if (!encdec::kv_cache_init_batched(kv, m_.plan.primary, kv_cap, t_max_, m_.hparams.dec_hidden,
                                       m_.hparams.dec_n_layers, n, kv_cache_type(s_.kv_type), k_family))
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "cohere run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status JointBatch::cross_kv() {
    const int n = int(u_.size());
    const int64_t w = m_.hparams.dec_hidden;
    if (!reset_compute_ctx(s_, 8 * k_mib))
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "cohere run_batch: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.");
    s_.encoder_out = nullptr;
    const encdec::DecoderBuild b =
        encdec::build_cross_kv_graph_batched(s_.compute_ctx, m_.weights.dec, shape_, s_.kv, t_max_, n);
    if (!b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_session_graph(s_, b.graph, k_family))
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "cohere run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<float> padded(size_t(w) * size_t(t_max_) * size_t(n), 0.0f);
    for (size_t i = 0; i < u_.size(); ++i)
        if (u_[i].encoded) std::copy(u_[i].enc.begin(), u_[i].enc.end(), padded.begin() + ptrdiff_t(i * size_t(w) * size_t(t_max_)));
    ggml_backend_tensor_set(b.encoder_out, padded.data(), 0, padded.size() * sizeof(float));
    if (!compute_session_graph(s_, b.graph)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    s_.kv.cross_ready = true;
    // No row is fully masked: an utterance without audio still sees its first frame.
    cross_mask_.assign(size_t(t_max_) * size_t(n), ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < u_.size(); ++i) {
        const int32_t open = u_[i].encoded ? std::min(u_[i].t_enc, t_max_) : 1;
        for (int32_t t = 0; t < open; ++t) cross_mask_[i * size_t(t_max_) + size_t(t)] = ggml_fp32_to_fp16(0.0f);
    }
    return TRANSCRIBE_STATUS_OK;
}

void JointBatch::append_results(const std::vector<std::vector<int>>& tokens, const std::vector<uint8_t>& stops) {
    const int64_t decoder_us = ggml_time_us() - decoder_start_;
    int64_t count = 0;
    for (const Utterance& u : u_) count += u.encoded ? 1 : 0;
    count = std::max<int64_t>(count, 1);
    for (size_t i = 0; i < u_.size(); ++i) {
        transcribe_session::ResultSet r;
        r.status = u_[i].status;
        if (u_[i].encoded) {
            std::string text;
            transcript_texts(m_, tokens[i], r.raw_text, text);
            transcribe_session::SegmentEntry seg;
            seg.text = text;
            r.segments.push_back(std::move(seg));
            r.text = std::move(text);
            r.has_result = true;
            r.status = stops[i] == stop_repetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                       : stops[i] == stop_budget    ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                                    : TRANSCRIBE_STATUS_OK;
            if (stops[i] != stop_end_token) s_.truncated = true;
        }
        r.t_frontend_us = frontend_us_ / count;
        r.t_encoder_us = encoder_us_ / count;
        r.t_decoder_us = decoder_us / count;
        s_.result_sets.push_back(std::move(r));
    }
}

transcribe_status JointBatch::run(const float* const* samples, const int* counts, const std::vector<int32_t>& prompt) {
    const int n = int(u_.size());
    features(samples, counts);
    transcribe_status st = encode_all();
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (t_max_ <= 0) {
        for (const Utterance& u : u_) {
            transcribe_session::ResultSet r;
            r.status = u.status;
            s_.result_sets.push_back(std::move(r));
        }
        return TRANSCRIBE_STATUS_OK;
    }
    const int32_t n_ctx = decoder_context(m_, s_.n_ctx);
    const int32_t max_new = std::max(token_budget(m_, t_max_, n_ctx), 0);
    const int32_t kv_cap = encdec::step_view_length(int64_t(max_new) + k_prompt_tokens, n_ctx);
    st = prepare_cache(kv_cap);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    decoder_start_ = ggml_time_us();
    st = cross_kv();
    if (st != TRANSCRIBE_STATUS_OK) return st;

    configure_sched_n_threads(s_.sched, s_.n_threads);
    const StepBuildFn build = [&](int kv_len, EncDecStepIO& io) {
        if (!reset_compute_ctx(s_, 16 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        s_.encoder_out = nullptr;
        const encdec::BatchedStepBuild b = encdec::build_step_graph_batched(
            s_.compute_ctx, m_.weights.dec, shape_, s_.kv, kv_len, t_max_, n, s_.flash_decoder);
        if (!b.graph || !b.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_session_graph(s_, b.graph, k_family)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(b.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
        io.token_ids = b.token_ids;
        io.pos_ids = b.pos_ids;
        io.kv_idx = b.kv_idx;
        io.self_mask = b.self_mask;
        io.argmax = b.argmax;
        io.graph = b.graph;
        return TRANSCRIBE_STATUS_OK;
    };
    std::vector<uint8_t> active(u_.size());
    for (size_t i = 0; i < u_.size(); ++i) active[i] = u_[i].encoded ? 1 : 0;
    std::vector<std::vector<int>> tokens(u_.size());
    std::vector<uint8_t> stops;
    const std::vector<int> prompt_ints(prompt.begin(), prompt.end());
    st = run_batched_encdec_step_loop(&s_, s_.sched, build, prompt_ints, k_prompt_tokens,
                                      encdec::initial_batched_view(kv_cap), max_new, kv_cap,
                                      m_.hparams.eos_token_id, n, active, tokens, nullptr, &stops);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    append_results(tokens, stops);
    if (env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "cohere run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                "(serial x%d)  decode=%.1fms (batched)",
                n, t_max_, kv_cap, k_prompt_tokens, double(frontend_us_) / 1000.0, double(encoder_us_) / 1000.0, n,
                double(ggml_time_us() - decoder_start_) / 1000.0);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0 || session->model == nullptr ||
        session->model->arch != &cohere::arch)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<CohereSession&>(*session);
    const auto& m = static_cast<const CohereModel&>(*session->model);
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const bool joint = n >= 2 && joint_kind(m.plan.kind) && s.flash_decoder && !debug::enabled();
    // A session context shorter than the prompt cannot hold it in the shared cache either;
    // each utterance then fails on its own.
    const bool fits = decoder_context(m, s.n_ctx) >= k_prompt_tokens;
    if (!joint || !fits)
        return run_batch_serial(session, samples, counts, n,
                                [&](const float* x, int c) { return run(session, x, c, params); });
    debug::init();
    std::vector<int32_t> prompt;
    const transcribe_status st = prompt_ids(m, params ? params->language : nullptr, "cohere run_batch", prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return JointBatch(s, m, n).run(samples, counts, prompt);
}

} // namespace transcribe::cohere
