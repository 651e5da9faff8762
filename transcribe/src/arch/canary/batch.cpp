// Several utterances in one call. On GPU kinds with flash attention: features in parallel,
// encoding one by one, one batched cross-K/V projection and all utterances decoded in lockstep
// by one batched step graph. Elsewhere (and when dumping): the single run, one after another.
#include <algorithm>
#include <limits>
#include <vector>

#include "arch/canary/encode.h"
#include "arch/canary/prompt.h"
#include "arch/canary/run_decode.h"
#include "backend/backend_teardown.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/threads.h"
#include "api/env.h"

namespace transcribe::canary {
namespace {

constexpr const char* k_label = "canary run_batch";
constexpr size_t k_cross_scratch = size_t(8) << 20;
constexpr size_t k_step_scratch = size_t(16) << 20;
constexpr int k_max_feature_threads = 8;
enum Site : int { site_cross = 10, site_step };

struct Utterance {
    bool encoded = false;
    std::vector<float> features;
    int frames = 0;
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<float> enc;
    int32_t T = 0;
};

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params) {
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float* x, int count) { return run(session, x, count, params); });
}

transcribe_status fail(transcribe_status st, const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return st;
}

// Encodes every utterance with features; the too long ones are marked 17.
transcribe_status encode_all(CanarySession& s, const CanaryModel& m, std::vector<Utterance>& u, int64_t& encoder_us) {
    const CanaryHParams& hp = m.hparams;
    for (size_t i = 0; i < u.size(); ++i) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        Utterance& x = u[i];
        if (!x.encoded) continue;
        const int32_t predicted = canary_predict_t_enc(x.frames, hp.encoder.subsampling_factor);
        if (hp.encoder.pos_emb_max_len > 0 && uint32_t(predicted) > uint32_t(hp.encoder.pos_emb_max_len)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "canary run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                    "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                    int(i), predicted, hp.encoder.pos_emb_max_len, double(m.caps.max_audio_ms) / 1000.0);
            x.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
            x.encoded = false;
            continue;
        }
        if (encode_to_host(s, m, x.features.data(), x.frames, x.enc, x.T, encoder_us, "canary encode_one_to_host",
                           false) != TRANSCRIBE_STATUS_OK)
            x.encoded = false;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status prepare_cache(CanarySession& s, const CanaryModel& m, int n, int32_t T_max, int32_t kv_cap) {
    encdec::KvCache& c = s.cache;
    if (c.allocated() && c.n_batch == n && c.t_enc == T_max && c.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(c.buffer, 0);
        c.n_past = c.n_past_mirror = 0;
        c.cross_ready = false;
        return TRANSCRIBE_STATUS_OK;
    }
    c.free();
    const CanaryHParams& hp = m.hparams;
    if (!encdec::kv_cache_init_batched(c, m.plan.primary, kv_cap, T_max, hp.dec_d_model, hp.dec_n_layers, n,
                                       kv_cache_type(s.kv_type), k_family)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x "
                "%d batch) \xE2\x80\x94 out of memory.",
                kv_cap, T_max, hp.dec_d_model, hp.dec_n_layers, n);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status project_cross(CanarySession& s, const CanaryModel& m, const encdec::DecoderShape& shape,
                                const std::vector<Utterance>& u, int32_t T_max) {
    const int n = int(u.size());
    if (!new_scratch(s, k_cross_scratch))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "canary run_batch: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.");
    const encdec::DecoderBuild b =
        encdec::build_cross_kv_graph_batched(s.compute_ctx, m.weights.dec, shape, s.cache, T_max, n);
    if (b.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, k_family, site_cross, T_max))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "canary run_batch: cross-KV graph allocation failed \xE2\x80\x94 out of memory.");
    const size_t block = size_t(T_max) * size_t(shape.hidden);
    std::vector<float> input(block * size_t(n), 0.0f);
    for (int i = 0; i < n; ++i)
        if (u[size_t(i)].encoded) std::copy(u[size_t(i)].enc.begin(), u[size_t(i)].enc.end(), input.begin() + i * block);
    ggml_backend_tensor_set(b.encoder_out, input.data(), 0, input.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, b.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    s.cache.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// n rows of T_max: each opens its own frames (an unencoded one its first, so no row is empty).
std::vector<ggml_fp16_t> cross_mask(const std::vector<Utterance>& u, int32_t T_max) {
    std::vector<ggml_fp16_t> mask(u.size() * size_t(T_max),
                                  ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (size_t i = 0; i < u.size(); ++i) {
        const int32_t open = u[i].encoded ? std::min(u[i].T, T_max) : 1;
        std::fill_n(mask.begin() + i * size_t(T_max), open, ggml_fp32_to_fp16(0.0f));
    }
    return mask;
}

transcribe_status run_joint(CanarySession& s, const CanaryModel& m, const float* const* samples, const int* counts,
                            int n, const transcribe_run_params* params) {
    debug::init();
    const CanaryHParams& hp = m.hparams;
    Request r;
    if (resolve_request(hp, params, false, r) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    const std::vector<int> prompt = [&] {
        const std::vector<int32_t> p = build_prompt(m, r, {}); // joint decoding carries no prefix
        return std::vector<int>(p.begin(), p.end());
    }();
    if (prompt.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int32_t n_prompt = int32_t(prompt.size());
    const int32_t n_ctx = decoder_context(hp, s.n_ctx);
    if (n_prompt > n_ctx) return run_batch_serial(&s, samples, counts, n, params);

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t t_fe = ggml_time_us();
    parallel_for_all(n, s.n_threads > 0 ? s.n_threads : default_n_threads(k_max_feature_threads), [&](int i) {
        Utterance& x = u[size_t(i)];
        int rows = 0;
        if (samples[i] != nullptr && counts[i] > 0 &&
            m.mel->compute(samples[i], size_t(counts[i]), x.features, rows, x.frames, 1, 0) == 0 && x.frames >= 1)
            x.encoded = true;
        return true;
    });
    const int64_t frontend_us = ggml_time_us() - t_fe;
    int64_t encoder_us = 0;
    transcribe_status st = encode_all(s, m, u, encoder_us);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    int32_t T_max = 0;
    for (const Utterance& x : u)
        if (x.encoded) T_max = std::max(T_max, x.T);
    if (T_max <= 0) {
        for (const Utterance& x : u) {
            transcribe_session::ResultSet rs;
            rs.status = x.status;
            s.result_sets.push_back(std::move(rs));
        }
        return TRANSCRIBE_STATUS_OK;
    }

    const int32_t max_new = std::max(token_budget(m, T_max, n_ctx, n_prompt), 0);
    const int32_t kv_cap = encdec::step_view_length(int64_t(max_new) + n_prompt, n_ctx);
    st = prepare_cache(s, m, n, T_max, kv_cap);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t t_dec = ggml_time_us();
    const encdec::DecoderShape shape = decoder_shape(hp);
    st = project_cross(s, m, shape, u, T_max);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const std::vector<ggml_fp16_t> cmask = cross_mask(u, T_max);
    const StepBuildFn build = [&](int view, EncDecStepIO& io) -> transcribe_status {
        if (!new_scratch(s, k_step_scratch)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        const encdec::BatchedStepBuild b = encdec::build_step_graph_batched(s.compute_ctx, m.weights.dec, shape,
                                                                            s.cache, view, T_max, n, s.flash_decoder);
        if (b.graph == nullptr || b.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        // The cross mask is uploaded once per graph, not per step: kept as an output, its memory
        // is never handed to a later node of the same graph.
        ggml_set_output(b.cross_mask);
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, b.graph, k_family, site_step, view)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(b.cross_mask, cmask.data(), 0, cmask.size() * sizeof(ggml_fp16_t));
        io.token_ids = b.token_ids;
        io.pos_ids = b.pos_ids;
        io.kv_idx = b.kv_idx;
        io.self_mask = b.self_mask;
        io.argmax = b.argmax;
        io.graph = b.graph;
        return TRANSCRIBE_STATUS_OK;
    };
    std::vector<uint8_t> active(u.size());
    for (size_t i = 0; i < u.size(); ++i) active[i] = u[i].encoded ? 1 : 0;
    std::vector<std::vector<int>> tokens(u.size());
    std::vector<uint8_t> stops;
    configure_sched_n_threads(s.sched, s.n_threads);
    st = run_batched_encdec_step_loop(&s, s.sched, build, prompt, n_prompt, encdec::initial_batched_view(kv_cap),
                                      max_new, kv_cap, hp.eos_token_id, n, active, tokens, nullptr, &stops);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    const int64_t decoder_us = ggml_time_us() - t_dec;
    const int64_t count = std::max<int64_t>(1, std::count(active.begin(), active.end(), 1));
    const bool keep = params && params->keep_special_tokens;
    for (size_t i = 0; i < u.size(); ++i) {
        transcribe_session::ResultSet rs;
        rs.status = u[i].status;
        if (u[i].encoded) {
            transcript_texts(m, keep, {}, tokens[i], rs.text, rs.raw_text);
            transcribe_session::SegmentEntry seg;
            seg.text = rs.text;
            rs.segments.push_back(seg);
            rs.has_result = true;
            rs.status = stops[i] == stop_repetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                        : stops[i] == stop_budget   ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                                    : TRANSCRIBE_STATUS_OK;
            if (stops[i] != stop_end_token) s.truncated = true;
        }
        rs.t_frontend_us = frontend_us / count;
        rs.t_encoder_us = encoder_us / count;
        rs.t_decoder_us = decoder_us / count;
        s.result_sets.push_back(std::move(rs));
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                n, T_max, kv_cap, n_prompt, double(frontend_us) / 1000.0, double(encoder_us) / 1000.0, n,
                double(decoder_us) / 1000.0);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = dynamic_cast<CanarySession*>(session);
    const auto* m = s ? dynamic_cast<const CanaryModel*>(s->model) : nullptr;
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const bool joint = n >= 2 && uses_step_graph(m->plan.kind) && s->flash_decoder && !debug::enabled();
    if (!joint) return run_batch_serial(session, samples, counts, n, params);
    return run_joint(*s, *m, samples, counts, n, params);
}

} // namespace transcribe::canary
