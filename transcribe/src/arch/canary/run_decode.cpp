// The decoder half of a single run: the K/V cache, the cross K/V projection of the encoder
// output, the prompt prefill, greedy steps (a graph per step on CPU-class back-ends, one
// reusable step graph on GPU kinds) and the session's result.
#include "arch/canary/run_decode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "arch/canary/encode.h"
#include "backend/backend_teardown.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/repetition_guard.h"
#include "runtime/threads.h"

namespace transcribe::canary {
namespace {

constexpr const char* k_label = "canary run";
constexpr size_t k_graph_scratch = size_t(4) << 20;
constexpr size_t k_step_scratch = size_t(8) << 20;
constexpr double k_tokens_per_second = 12.0;
enum Site : int { site_cross = 2, site_prompt, site_step, site_step_graph };

bool alloc(CanarySession& s, ggml_cgraph* graph, int site) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, k_family, site, -1);
}

ggml_status compute(CanarySession& s, ggml_cgraph* graph) {
    configure_sched_n_threads(s.sched, s.n_threads);
    return ggml_backend_sched_graph_compute(s.sched, graph);
}

transcribe_status fail(transcribe_status st, const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return st;
}

int32_t host_argmax(const float* row, int64_t n) {
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (row[i] > row[best]) best = i;
    return int32_t(best);
}

// What decoding leaves for the result.
struct Decoded {
    std::vector<int> tokens;
    int32_t last = -1; // the last token read
};

// The cache of the session, rebuilt when the encoder length differs or when a cache left by
// a batched run is shorter than the prompt; otherwise reused with its counters reset.
transcribe_status prepare_cache(CanarySession& s, const CanaryModel& m, int32_t T, int32_t n_ctx, int32_t n_prompt) {
    encdec::KvCache& c = s.cache;
    if (c.allocated() && (c.t_enc != T || c.n_ctx < n_prompt)) c.free();
    if (c.allocated()) {
        c.n_past = c.n_past_mirror = 0;
        c.cross_ready = false;
        return TRANSCRIBE_STATUS_OK;
    }
    const CanaryHParams& hp = m.hparams;
    if (!encdec::kv_cache_init(c, m.plan.primary, n_ctx, T, hp.dec_d_model, hp.dec_n_layers,
                               kv_cache_type(s.kv_type), k_family)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) \xE2\x80\x94 out of "
                "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                n_ctx, T, hp.dec_d_model, hp.dec_n_layers);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status project_cross(CanarySession& s, const CanaryModel& m, const encdec::DecoderShape& shape, int32_t T) {
    if (!new_scratch(s, k_graph_scratch))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "canary run: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.");
    const encdec::DecoderBuild b = encdec::build_cross_kv_graph(s.compute_ctx, m.weights.dec, shape, s.cache, T);
    if (b.graph == nullptr) return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "canary run: build_cross_kv_graph failed");
    if (!alloc(s, b.graph, site_cross))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary run: cross-KV graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(b.encoder_out, s.enc_host.data(), 0, ggml_nbytes(b.encoder_out));
    const ggml_status cs = compute(s, b.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: cross_kv compute failed (%d)", int(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.cache.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

void dump_prompt(const encdec::DecoderBuild& b, int n_layers) {
    const char* parts[] = {"self_attn", "cross_attn", "ffn"};
    for (int l = 0; l < n_layers && l < encdec::kMaxRecordedLayers; ++l) {
        if (l != 0 && l != n_layers / 2 && l != n_layers - 1) continue;
        ggml_tensor* const t[] = {b.self_attn_out[l], b.cross_attn_out[l], b.ffn_out[l]};
        for (int k = 0; k < 3; ++k) {
            char name[64], stage[64];
            std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", l, parts[k]);
            std::snprintf(stage, sizeof stage, "decoder.layer%d.%s", l, parts[k]);
            if (t[k]) debug::dump_tensor(name, t[k], stage);
        }
    }
}

// The prompt in one pass; `first` receives the token after it.
transcribe_status prefill(CanarySession& s, const CanaryModel& m, const encdec::DecoderShape& shape,
                          const std::vector<int32_t>& prompt, int32_t T, bool dumps, int32_t& first) {
    const int n = int(prompt.size());
    if (!new_scratch(s, k_graph_scratch))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "canary run: decoder-prompt compute context allocation failed \xE2\x80\x94 out of memory.");
    const encdec::DecoderBuild b = encdec::build_decoder_graph_kv(s.compute_ctx, m.weights.dec, shape, s.cache, n, 0,
                                                                  T, !dumps, s.flash_decoder);
    if (b.graph == nullptr || b.logits == nullptr)
        return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
    if (!alloc(s, b.graph, site_prompt))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "canary run: decoder-prompt graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(b.token_ids, prompt.data(), 0, size_t(n) * sizeof(int32_t));
    ggml_backend_tensor_set(b.pos_ids, pos.data(), 0, size_t(n) * sizeof(int32_t));
    if (b.causal_mask) {
        std::vector<float> mask;
        encdec::fill_causal_mask(mask, n);
        ggml_backend_tensor_set(b.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    const ggml_status cs = compute(s, b.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: decoder prompt compute failed (%d)", int(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.cache.n_past = s.cache.n_past_mirror = n;
    if (dumps) dump_prompt(b, m.hparams.dec_n_layers);
    if (b.argmax) {
        ggml_backend_tensor_get(b.argmax, &first, 0, sizeof first);
    } else {
        std::vector<float> logits(size_t(ggml_nelements(b.logits)));
        ggml_backend_tensor_get(b.logits, logits.data(), 0, logits.size() * sizeof(float));
        const int64_t V = b.logits->ne[0];
        first = host_argmax(logits.data() + (n - 1) * V, V);
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

bool uses_step_graph(BackendKind kind) {
    return kind != BackendKind::unknown && kind != BackendKind::cpu && kind != BackendKind::accel;
}

int32_t token_budget(const CanaryModel& m, int32_t T, int32_t n_ctx, int32_t n_prompt) {
    const double f = m.decoder_profile.ms_per_frame;
    int64_t budget = T;
    if (f > 0) {
        const double b = std::clamp(double(T) * f / 1000.0 * k_tokens_per_second, 0.0, 2147483647.0);
        budget = int64_t(b);
    }
    return int32_t(std::min<int64_t>(std::max<int64_t>(budget, k_min_token_budget), int64_t(n_ctx) - n_prompt));
}

namespace {

// One step at position `pos`: the token it chooses lands in d.last.
transcribe_status compute_step(CanarySession& s, ggml_cgraph* graph, ggml_tensor* argmax, int32_t pos, Decoded& d) {
    const ggml_status cs = compute(s, graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: decoder step compute failed (%d)", int(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.cache.n_past = s.cache.n_past_mirror = pos + 1;
    ggml_backend_tensor_get(argmax, &d.last, 0, sizeof d.last);
    return TRANSCRIBE_STATUS_OK;
}

// Keeps the chosen token unless it ends the output; false when decoding ends here (end token,
// or a repetition the guard stopped).
bool keep_token(CanarySession& s, Decoded& d, int32_t eos) {
    if (d.last == eos) return false;
    d.tokens.push_back(d.last);
    if (!stop_on_repetition(d.tokens, k_label, TRANSCRIBE_LOG_LEVEL_WARN)) return true;
    s.truncated = s.repetition_stopped = true;
    return false;
}

// CPU-class back-ends: a one-token graph per step, the scheduler reserved once for the largest.
transcribe_status decode_full_graph(CanarySession& s, const CanaryModel& m, const encdec::DecoderShape& shape,
                                    int32_t T, int32_t n_prompt, int32_t max_new, Decoded& d) {
    const int32_t n_ctx = s.cache.n_ctx;
    const int32_t eos = m.hparams.eos_token_id;
    if (new_scratch(s, k_graph_scratch)) {
        const encdec::DecoderBuild r =
            encdec::build_decoder_graph_kv(s.compute_ctx, m.weights.dec, shape, s.cache, 1, n_ctx - 1, T, true,
                                           s.flash_decoder);
        if (r.graph) ggml_backend_sched_reserve(s.sched, r.graph);
    }
    if (n_ctx - n_prompt < 2 || d.last == eos) return TRANSCRIBE_STATUS_OK;
    for (int32_t k = 0;; ++k) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const int32_t pos = n_prompt + k;
        if (pos >= n_ctx) {
            log_msg(TRANSCRIBE_LOG_LEVEL_WARN, "canary run: KV cache full at n_past=%d", pos);
            return TRANSCRIBE_STATUS_OK;
        }
        if (!new_scratch(s, k_graph_scratch))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary run: decoder step ggml_init failed");
        const encdec::DecoderBuild b = encdec::build_decoder_graph_kv(s.compute_ctx, m.weights.dec, shape, s.cache, 1,
                                                                      pos, T, true, s.flash_decoder);
        if (b.graph == nullptr || b.argmax == nullptr)
            return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "canary run: decoder step graph build failed");
        if (!alloc(s, b.graph, site_step))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary run: step graph allocation failed \xE2\x80\x94 out of memory.");
        const int32_t token = d.last;
        ggml_backend_tensor_set(b.token_ids, &token, 0, sizeof token);
        ggml_backend_tensor_set(b.pos_ids, &pos, 0, sizeof pos);
        const transcribe_status st = compute_step(s, b.graph, b.argmax, pos, d);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (!keep_token(s, d, eos) || max_new <= k + 2) return TRANSCRIBE_STATUS_OK;
    }
}

// GPU kinds: one step graph over a fixed view of the cache; the mask hides unwritten rows.
transcribe_status decode_step_graph(CanarySession& s, const CanaryModel& m, const encdec::DecoderShape& shape,
                                    int32_t T, int32_t n_prompt, int32_t max_new, Decoded& d) {
    const int32_t n_ctx = s.cache.n_ctx;
    const int32_t eos = m.hparams.eos_token_id;
    const int32_t view = encdec::step_view_length(int64_t(std::max(max_new, 0)) + n_prompt, n_ctx);
    if (!new_scratch(s, k_step_scratch))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "canary run: step compute context allocation failed \xE2\x80\x94 out of memory.");
    const encdec::StepBuild b =
        encdec::build_step_graph(s.compute_ctx, m.weights.dec, shape, s.cache, view, T, s.flash_decoder);
    if (b.graph == nullptr || b.argmax == nullptr) return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "canary run: build_step_graph failed");
    if (!alloc(s, b.graph, site_step_graph))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary run: step graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<ggml_fp16_t> mask(size_t(view), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    std::fill(mask.begin(), mask.begin() + std::min(n_prompt, view), ggml_fp32_to_fp16(0.0f));
    if (n_ctx - n_prompt < 2 || d.last == eos) return TRANSCRIBE_STATUS_OK;
    for (int32_t n_past = n_prompt, step = 2;; ++n_past, ++step) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        if (n_past == std::max(view, n_prompt)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_WARN, "canary run: hit max_n_kv=%d at n_past=%d", view, n_past);
            return TRANSCRIBE_STATUS_OK;
        }
        const int32_t token = d.last;
        const int64_t row = n_past;
        mask[size_t(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(b.token_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(b.pos_id, &n_past, 0, sizeof n_past);
        ggml_backend_tensor_set(b.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(b.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const transcribe_status st = compute_step(s, b.graph, b.argmax, n_past, d);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (!keep_token(s, d, eos) || max_new <= step) return TRANSCRIBE_STATUS_OK;
    }
}

} // namespace

encdec::DecoderShape decoder_shape(const CanaryHParams& hp) {
    encdec::DecoderShape shape;
    shape.hidden = hp.dec_d_model;
    shape.n_heads = hp.dec_n_heads;
    shape.relu = hp.dec_activation == "relu";
    shape.log_softmax = true;
    shape.dumps = encdec::LayerDumps::sub_layers;
    shape.family = k_family;
    return shape;
}

void transcript_texts(const CanaryModel& m, bool keep_special, const std::vector<int32_t>& prefix,
                      const std::vector<int>& tokens, std::string& text, std::string& raw) {
    std::vector<int32_t> kept;
    for (int t : tokens)
        if (keep_special || !m.tok.is_strippable_special(t)) kept.push_back(t);
    text = m.tok.decode(kept.data(), int(kept.size()));
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    std::vector<int32_t> all = prefix;
    all.insert(all.end(), tokens.begin(), tokens.end());
    raw = m.tok.decode(all.data(), int(all.size()));
}

transcribe_status decode_and_finish(CanarySession& s, const CanaryModel& m, const transcribe_run_params* params,
                                    const std::vector<int32_t>& prompt, const std::vector<int32_t>& prefix, int32_t T,
                                    int32_t n_ctx, bool dumps) {
    const int32_t n_prompt = int32_t(prompt.size());
    transcribe_status st = prepare_cache(s, m, T, n_ctx, n_prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t t_dec = ggml_time_us();
    const encdec::DecoderShape shape = decoder_shape(m.hparams);
    st = project_cross(s, m, shape, T);
    Decoded d;
    if (st == TRANSCRIBE_STATUS_OK) st = prefill(s, m, shape, prompt, T, dumps, d.last);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s.clear_result();
    s.last_tokens.clear();
    const int32_t eos = m.hparams.eos_token_id;
    if (d.last != eos) d.tokens.push_back(d.last);
    const int32_t max_new = token_budget(m, T, s.cache.n_ctx, n_prompt);
    st = uses_step_graph(m.plan.kind) ? decode_step_graph(s, m, shape, T, n_prompt, max_new, d)
                                      : decode_full_graph(s, m, shape, T, n_prompt, max_new, d);
    if (st == TRANSCRIBE_STATUS_OK && !s.repetition_stopped && d.last != eos) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "canary run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget / decoder "
                "context (%d) before end-of-stream; the transcript may be incomplete.",
                int(d.tokens.size()), s.cache.n_ctx);
        trim_repetition_at_budget_stop(d.tokens, k_label, TRANSCRIBE_LOG_LEVEL_WARN);
    }
    // Text kept after a failure stops short of the end: the truncated flag says so beside the
    // failure's status.
    if (st != TRANSCRIBE_STATUS_OK && !d.tokens.empty()) s.truncated = true;
    s.t_decoder_us += ggml_time_us() - t_dec;
    s.last_tokens = d.tokens;
    if (!d.tokens.empty()) {
        transcript_texts(m, params && params->keep_special_tokens, prefix, d.tokens, s.text, s.raw_text);
        transcribe_session::SegmentEntry seg;
        seg.text = s.text;
        s.segments.push_back(seg);
        s.result_timestamps = 0;
        s.has_result = true;
    }
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (s.repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    return s.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::canary
