// A single-utterance run: log-mel features, one encoder pass, the chat prompt with one audio
// placeholder per encoder frame prefilled in one pass, then greedy decoding with a prebuilt
// step graph until the end token, a repetition or the generation budget stops it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "arch/canary_qwen/graphs.h"
#include "backend/backend_teardown.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/repetition_guard.h"
#include "runtime/threads.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* k_label = "canary_qwen run";
constexpr size_t k_mib = 1024 * 1024;
enum Site : int { site_encoder = 1, site_prefill, site_step };

transcribe_status fail(transcribe_status st, const char* message) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", message);
    return st;
}

bool fresh_compute_ctx(CanaryQwenSession& s, size_t bytes) {
    if (s.compute_ctx) ggml_free(s.compute_ctx);
    s.compute_ctx = ggml_init(ggml_init_params{bytes, nullptr, true});
    return s.compute_ctx != nullptr;
}

bool alloc_graph(CanaryQwenSession& s, ggml_cgraph* graph, int site) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, k_family, site, -1);
}

bool compute(CanaryQwenSession& s, ggml_cgraph* graph) {
    configure_sched_n_threads(s.sched, s.n_threads);
    return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// 1024, 2048, 4096, ... : the first at or above `need`, capped at `cap`.
int32_t window(int64_t need, int32_t cap) {
    int64_t w = 1024;
    while (w < need && w < cap) w *= 2;
    return int32_t(std::min<int64_t>(w, cap));
}

// The first index of the largest value; a NaN never wins.
int32_t host_argmax(const std::vector<float>& v) {
    int32_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[size_t(best)] || std::isnan(v[size_t(best)])) best = int32_t(i);
    return best;
}

// Encodes the session's mel buffer; the projected frames land in s.audio_emb. A = frames.
transcribe_status encode(CanaryQwenSession& s, const CanaryQwenModel& m, int n_frames, int32_t& n_audio,
                         bool dumps) {
    const CanaryQwenHParams& hp = m.hparams;
    if (!fresh_compute_ctx(s, 32 * k_mib)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary_qwen run: ggml_init failed (encoder)");
    const CanaryQwenEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, m.backend_name.c_str());
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!s.sched) {
        std::vector<ggml_backend_t> backends = m.plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 16384, false, true);
        if (!s.sched) return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "canary_qwen run: ggml_backend_sched_new failed");
    }
    if (!alloc_graph(s, g.graph, site_encoder))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary_qwen run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<float> mask_unused;
    fastconformer::upload_encoder_inputs(g.enc, hp.encoder, s.mel.data(), s.relpos, s.inv_freq, mask_unused);
    if (!compute(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen run: encoder compute failed (%d)", int(TRANSCRIBE_STATUS_BACKEND_ERROR));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (dumps) {
        const fastconformer::EncoderBuild& e = g.enc;
        char mid[32], last[32];
        std::snprintf(mid, sizeof mid, "enc.block.%d.out", e.mid_block_index);
        std::snprintf(last, sizeof last, "enc.block.%d.out", e.last_block_index);
        const std::tuple<const char*, ggml_tensor*, const char*> points[] = {
            {"enc.pre_encode.out", e.pre_encode_out, "encoder.pre_encode"},
            {"enc.block.0.out", e.block0_out, "encoder.block0"},
            {mid, e.mid_block_out, "encoder.block_mid"},
            {last, e.last_block_out, "encoder.block_last"},
            {"enc.final", e.enc_final, "encoder.final"},
            {"perception.proj.out", g.output, "perception.proj.out"}};
        for (const auto& [name, t, stage] : points)
            if (t) debug::dump_tensor(name, t, stage);
    }
    n_audio = int32_t(g.output->ne[1]);
    s.audio_emb.resize(size_t(n_audio) * size_t(hp.dec_hidden));
    ggml_backend_tensor_get(g.output, s.audio_emb.data(), 0, s.audio_emb.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

// Generation budget: 12 tokens per second of audio, never fewer than the reserve, within the
// room the context leaves.
int32_t generation_budget(const CanaryQwenModel& m, int32_t n_audio, int32_t n_prompt, int32_t limit) {
    int64_t base = 0;
    if (n_audio >= 1) {
        const double ms = m.decoder_profile.ms_per_frame;
        if (ms > 0) {
            const double b = std::min(ms * n_audio / 1000.0 * 12.0, 2147483647.0);
            base = b > 0 ? int64_t(std::floor(b)) : 0;
        } else {
            base = n_audio;
        }
    }
    int64_t budget = std::max<int64_t>(base, k_generation_reserve);
    budget = std::min<int64_t>(budget, int64_t(limit) - n_prompt);
    return int32_t(std::max<int64_t>(budget, 0));
}

transcribe_status prefill(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<int32_t>& ids,
                          int32_t n_audio, bool dumps, std::vector<float>& logits) {
    const CanaryQwenHParams& hp = m.hparams;
    const int32_t T = int32_t(ids.size());
    if (!fresh_compute_ctx(s, 32 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary_qwen run: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
    const CanaryQwenPrefillGraph g =
        build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T, n_audio, int(m.prompt_prefix.size()),
                            int(m.prompt_suffix.size()), s.flash_dec, !dumps);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, site_prefill)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary_qwen run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                T);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    if (n_audio > 0 && g.audio) ggml_backend_tensor_set(g.audio, s.audio_emb.data(), 0, ggml_nbytes(g.audio));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    for (int32_t r = 0; r < T; ++r)
        for (int32_t c = 0; c < T; ++c) mask[size_t(r) * size_t(T) + size_t(c)] = c <= r ? open : hidden;
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen run: prefill compute failed (%d)", int(TRANSCRIBE_STATUS_BACKEND_ERROR));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.kv.n_used = s.kv.n_prefill = T;
    if (dumps) {
        const int n = m.hparams.dec_n_layers;
        char mid[32], last[32];
        std::snprintf(mid, sizeof mid, "dec.block.%d.out", n / 2);
        std::snprintf(last, sizeof last, "dec.block.%d.out", n - 1);
        const std::tuple<const char*, ggml_tensor*, const char*> points[] = {
            {"dec.audio_injected", g.audio_injected, "decoder.audio_injected"},
            {"dec.block.0.out", g.block0_out, "decoder.block0"},
            {mid, g.block_mid_out, "decoder.block_mid"},
            {last, g.block_last_out, "decoder.block_last"},
            {"dec.out_before_head", g.out_before_head, "decoder.out_before_head"},
            {"dec.logits_raw.gen0", g.logits, "decoder.logits.gen0"}};
        for (const auto& [name, t, stage] : points)
            if (t) debug::dump_tensor(name, t, stage);
    }
    logits.resize(size_t(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

// Greedy steps after the prefill; `out` holds the first token. Ends on EOS, a repetition
// (flags set) or the budget (`ended` stays false).
transcribe_status decode(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t T, int32_t budget, int32_t width,
                         bool dumps, std::vector<int32_t>& out, bool& ended) {
    const int32_t eos = m.hparams.eos_id;
    ended = out.back() == eos;
    if (ended) return TRANSCRIBE_STATUS_OK;
    if (!fresh_compute_ctx(s, 16 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary_qwen step: compute context allocation failed \xE2\x80\x94 out of memory.");
    const CanaryQwenStepGraph g = build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, width, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, site_step))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "canary_qwen step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                    "transcribe_session_params.n_ctx or shorten the audio.");
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(size_t(width), ggml_fp32_to_fp16(-INFINITY));
    configure_sched_n_threads(s.sched, s.n_threads);
    for (int32_t p = T; int32_t(out.size()) < budget; ++p) {
        // Polled once a step, so a long decode can be stopped.
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const int32_t token = out.back();
        const int64_t row = p;
        if (p == T)
            std::fill(mask.begin(), mask.begin() + T + 1, open);
        else
            mask[size_t(p)] = open;
        ggml_backend_tensor_set(g.id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen run: step compute failed (%d)", int(TRANSCRIBE_STATUS_BACKEND_ERROR));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        out.push_back(next);
        if (dumps && p == T + 7) debug::dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
        s.kv.n_used = p + 1;
        if (next == eos) {
            ended = true;
            break;
        }
        if (stop_on_repetition(out, k_label, TRANSCRIBE_LOG_LEVEL_WARN)) {
            s.truncated = s.repetition_stopped = true;
            break;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status run(transcribe_session* session, const float* samples, int count, const transcribe_run_params*) {
    if (session == nullptr || samples == nullptr || count < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = dynamic_cast<CanaryQwenSession*>(session);
    const auto* m = s ? dynamic_cast<const CanaryQwenModel*>(s->model) : nullptr;
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    const bool dumps = debug::init();
    s->clear_result();
    const CanaryQwenHParams& hp = m->hparams;

    const int64_t t0 = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    const int fst = m->mel->compute(samples, size_t(count), s->mel, n_mels, n_frames, s->n_threads, 0);
    if (fst != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)",
                transcribe_status_string(transcribe_status(fst)));
        return transcribe_status(fst);
    }
    s->t_frontend_us = ggml_time_us() - t0;
    const int64_t t1 = ggml_time_us();
    int32_t A = 0;
    transcribe_status st = encode(*s, *m, n_frames, A, dumps);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s->t_encoder_us = ggml_time_us() - t1;

    std::vector<int32_t> ids = m->prompt_prefix;
    ids.insert(ids.end(), size_t(A), hp.audio_locator_id);
    ids.insert(ids.end(), m->prompt_suffix.begin(), m->prompt_suffix.end());
    const int32_t T = int32_t(ids.size());
    const int32_t L = s->n_ctx > 0 && s->n_ctx < hp.dec_max_positions ? s->n_ctx : hp.dec_max_positions;
    if (int64_t(T) + k_generation_reserve > L) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary_qwen run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                "or split it into segments.",
                A, T - A, L, T + k_generation_reserve);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    const int32_t budget = generation_budget(*m, A, T, L);
    const int32_t N = window(int64_t(T) + budget, L);
    if (s->kv.k != nullptr && s->kv.n_ctx >= N) {
        ggml_backend_buffer_clear(s->kv.buf, 0);
    } else {
        s->kv.free();
        if (!causal_lm::kv_init(s->kv, m->plan.primary, N, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                                kv_cache_type(s->kv_type))) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                    "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                    N, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
    }
    s->kv.n_used = s->kv.n_prefill = 0;

    const int64_t t_dec = ggml_time_us();
    std::vector<float> logits;
    st = prefill(*s, *m, ids, A, dumps, logits);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<int32_t> out{host_argmax(logits)};
    bool ended = false;
    st = decode(*s, *m, T, budget, window(int64_t(T) + budget, s->kv.n_ctx), dumps, out, ended);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!ended && !s->repetition_stopped) {
        s->truncated = true;
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "canary_qwen run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
                "before end-of-stream; the transcript may be incomplete.",
                int(out.size()));
        trim_repetition_at_budget_stop(out, k_label, TRANSCRIBE_LOG_LEVEL_WARN);
    }
    s->last_tokens = out;
    if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
    const std::string text = m->tok.decode(out.data(), int(out.size()));
    s->t_decoder_us = ggml_time_us() - t_dec;
    s->text = text;
    s->raw_text = text;
    s->result_timestamps = 0;
    s->has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = hp.fe_sample_rate > 0 ? int64_t(count) * 1000 / hp.fe_sample_rate : 0;
    s->segments.push_back(seg);
    if (s->repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    return s->truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::canary_qwen
