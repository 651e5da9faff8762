// A single-utterance run: log-mel features, one encoder pass, the chat prompt with one audio
// placeholder per encoder frame prefilled in one pass, then greedy decoding with a prebuilt
// step graph until the end token, a repetition or the generation budget stops it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "api/env.h"
#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/run_steps.h"
#include "blocks/audio_lm/load_steps.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/audio_limit.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"
#include "runtime/threads.h"

namespace transcribe::canary_qwen {
namespace {

// Tag passed to the repetition guard's log messages.
constexpr const char* k_label = "canary_qwen run";
// Identifies the prefill and step allocations to alloc_graph.
enum Site : int { site_prefill = 2, site_step };

// The first index of the largest value; a NaN never wins.
int32_t host_argmax(const std::vector<float>& v) {
    // Ties keep the lower index. For example, [1, NaN, 3] → 2 and [NaN, 2] → 1. An empty vector
    // returns 0.
    int32_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[size_t(best)] || std::isnan(v[size_t(best)])) best = int32_t(i);
    return best;
}

// Where the decode spends its time (TRANSCRIBE_PERF_DEBUG): the prefill, and per step the input
// upload, the computation and the read-back of the chosen token.
struct DecodeProfile {
    bool on = false;
    double prefill_ms = 0;
    std::vector<double> input_ms, compute_ms, argmax_ms;

    static double ms(int64_t from_us) { return double(ggml_time_us() - from_us) / 1000.0; }

    // Logs the node count and up to 12 op kinds in op order. Op ids above 100 are not counted.
    void log_graph(const ggml_cgraph* graph) const {
        if (!on || graph == nullptr) return;
        const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph));
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
        int counts[101] = {};
        for (int i = 0; i < n; ++i) {
            const int op = int(ggml_graph_node(const_cast<ggml_cgraph*>(graph), i)->op);
            if (op >= 0 && op <= 100) ++counts[op];
        }
        for (int op = 0, shown = 0; op <= 100 && op < GGML_OP_COUNT && shown < 12; ++op) {
            if (counts[op] <= 0) continue;
            log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(ggml_op(op)),
                    counts[op]);
            ++shown;
        }
    }

    // The three per-step vectors are appended together in decode, so they share one length.
    void log_summary(int32_t n_prompt, int32_t max_n_kv, bool flash) const {
        if (!on) return;
        const size_t steps = compute_ms.size();
        double in = 0, comp = 0, arg = 0;
        for (size_t i = 0; i < steps; ++i) {
            in += input_ms[i];
            comp += compute_ms[i];
            arg += argmax_ms[i];
        }
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", n_prompt,
                max_n_kv, int(steps), flash ? 1 : 0);
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[profile_decode] prefill_compute=%.2f ms", prefill_ms);
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms", in, comp, arg);
        if (steps == 0) return;
        std::vector<double> sorted = compute_ms;
        std::sort(sorted.begin(), sorted.end());
        // Percentile by index floor(q·(steps-1)). For example, with 11 steps p90 is sorted[9].
        auto pct = [&](double q) { return sorted[std::min(size_t(q * double(steps - 1)), steps - 1)]; };
        const double n = double(steps);
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f", comp / n,
                pct(0.5), pct(0.9), pct(0.99), sorted.front(), sorted.back());
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", in / n);
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", arg / n);
    }
};

transcribe_status prefill(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<int32_t>& ids,
                          int32_t n_audio, bool dumps, DecodeProfile& prof, std::vector<float>& logits) {
    const CanaryQwenHParams& hp = m.hparams;
    const int32_t T = int32_t(ids.size());
    // Gives the prefill a fresh compute context. The step graph later gets its own.
    if (audio_lm::reset_compute_ctx(s, 32) != TRANSCRIBE_STATUS_OK)
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary_qwen run: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
    const CanaryQwenPrefillGraph g =
        build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T, n_audio, int(m.prompt_prefix.size()),
                            int(m.prompt_suffix.size()), s.flash_dec, !dumps);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!audio_lm::alloc_graph(s, g.graph, k_family, site_prefill)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary_qwen run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                T);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    // audio_emb must hold hidden × n_audio floats, because the whole tensor is copied from it.
    if (n_audio > 0 && g.audio) ggml_backend_tensor_set(g.audio, s.audio_emb.data(), 0, ggml_nbytes(g.audio));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    for (int32_t r = 0; r < T; ++r)
        for (int32_t c = 0; c < T; ++c) mask[size_t(r) * size_t(T) + size_t(c)] = c <= r ? open : hidden;
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    // The profiling flag is read here, and decode uses the same profile object.
    prof.on = env::flag("TRANSCRIBE_PERF_DEBUG");
    const int64_t t0 = ggml_time_us();
    if (audio_lm::compute(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen run: prefill compute failed (%d)", int(TRANSCRIBE_STATUS_BACKEND_ERROR));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    prof.prefill_ms = DecodeProfile::ms(t0);
    // The cache now holds the T prompt rows, so the first step writes row T.
    s.kv.n_used = s.kv.n_prefill = T;
    if (dumps) {
        const int n = m.hparams.dec_n_layers;
        char mid[32], last[32];
        // Tap names are built from the layer count. For example, 28 layers give block.14 and
        // block.27.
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
    // The graph yields one row of dec_vocab_size floats.
    logits.resize(size_t(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

// Greedy steps after the prefill; `out` holds the first token. Ends on EOS, a repetition
// (flags set) or the budget (`ended` stays false).
transcribe_status decode(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t T, int32_t budget, int32_t width,
                         bool dumps, DecodeProfile& prof, std::vector<int32_t>& out, bool& ended) {
    const int32_t eos = m.hparams.eos_id;
    // A first token that is already EOS needs no step graph.
    ended = out.back() == eos;
    if (ended) return TRANSCRIBE_STATUS_OK;
    if (audio_lm::reset_compute_ctx(s, 16) != TRANSCRIBE_STATUS_OK)
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "canary_qwen step: compute context allocation failed \xE2\x80\x94 out of memory.");
    // One step graph is built and allocated, then reused for every token with only its inputs
    // rewritten.
    const CanaryQwenStepGraph g = build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, width, s.flash_dec);
    prof.log_graph(g.graph);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!audio_lm::alloc_graph(s, g.graph, k_family, site_step))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "canary_qwen step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                    "transcribe_session_params.n_ctx or shorten the audio.");
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // The mask has `width` entries, all hidden at the start. Entries are opened as rows fill.
    std::vector<ggml_fp16_t> mask(size_t(width), ggml_fp32_to_fp16(-INFINITY));
    configure_sched_n_threads(s.sched, s.n_threads);
    // p is the cache row and position of the token being fed. out starts with one token, so at
    // most budget-1 steps run.
    for (int32_t p = T; int32_t(out.size()) < budget; ++p) {
        // Polled once a step, so a long decode can be stopped.
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const int64_t t_in = ggml_time_us();
        const int32_t token = out.back();
        const int64_t row = p;
        // The first step opens rows 0..T, which are the prompt plus the new row; each later step
        // opens only row p. For example, with T=111 the first step opens 0..111 and the next opens
        // 112.
        if (p == T)
            std::fill(mask.begin(), mask.begin() + T + 1, open);
        else
            mask[size_t(p)] = open;
        ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        // The new keys and values are written at row p.
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t_comp = ggml_time_us();
        if (compute_session_step(s, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen run: step compute failed (%d)", int(TRANSCRIBE_STATUS_BACKEND_ERROR));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        const int64_t t_arg = ggml_time_us();
        int32_t next = 0;
        // The arg-max is taken inside the graph, so only one int32 is read back.
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        if (prof.on) {
            prof.input_ms.push_back(double(t_comp - t_in) / 1000.0);
            prof.compute_ms.push_back(double(t_arg - t_comp) / 1000.0);
            prof.argmax_ms.push_back(DecodeProfile::ms(t_arg));
        }
        out.push_back(next);
        // The step at p = T+7 produces out[8]; out[0] came from the prefill.
        if (dumps && p == T + 7) debug::dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
        // Row p is now filled.
        s.kv.n_used = p + 1;
        if (next == eos) {
            ended = true;
            break;
        }
        // Both flags are set, so run reports the repetition rather than the budget.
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
    // A run needs a loaded backend and a mel front end.
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    // Returns whether debug dumps are enabled for this run.
    const bool dumps = debug::init();
    s->clear_result();
    const CanaryQwenHParams& hp = m->hparams;
    if (exceeds_max_audio(*m, count, "canary_qwen run:")) return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;

    const int64_t t0 = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    // A non-zero return is a status code and is passed back unchanged.
    const int fst = m->mel->compute(samples, size_t(count), s->mel, n_mels, n_frames, s->n_threads, 0);
    if (fst != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)",
                transcribe_status_string(transcribe_status(fst)));
        return transcribe_status(fst);
    }
    s->t_frontend_us = ggml_time_us() - t0;
    const int64_t t1 = ggml_time_us();
    int32_t A = 0;
    // Encodes the features into audio_emb and sets A to the number of audio rows.
    transcribe_status st = encode(*s, *m, s->mel.data(), n_frames, dumps, s->audio_emb, A);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s->t_encoder_us = ggml_time_us() - t1;

    // The prompt holds one placeholder per audio row between the fixed segments.
    const std::vector<int32_t> ids = chat_prompt(*m, A);
    const int32_t T = int32_t(ids.size());
    const int32_t L = context_limit(*s, hp);
    // The check is made in 64 bits, and the prompt must leave k_generation_reserve rows free
    // within L.
    if (int64_t(T) + k_generation_reserve > L) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary_qwen run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                "or split it into segments.",
                A, T - A, L, T + k_generation_reserve);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    const int32_t budget = generation_budget(*m, A, T, L);
    // N, derived from prompt plus budget and the limit L, sizes the cache that run_cache prepares.
    const int32_t N = window(int64_t(T) + budget, L);
    const transcribe_status cache = audio_lm::run_cache(s->kv, m->plan.primary, N, hp.dec_head_dim,
                                                         hp.dec_n_kv_heads, hp.dec_n_layers, s->kv_type, k_family);
    if (cache != TRANSCRIBE_STATUS_OK) return cache;

    const int64_t t_dec = ggml_time_us();
    std::vector<float> logits;
    DecodeProfile prof;
    st = prefill(*s, *m, ids, A, dumps, prof, logits);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<int32_t> out{host_argmax(logits)};
    bool ended = false;
    // The width is derived from the cache's actual n_ctx, and it sets the step graph's key/value
    // span and mask length.
    const int32_t width = window(int64_t(T) + budget, s->kv.n_ctx);
    st = decode(*s, *m, T, budget, width, dumps, prof, out, ended);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // With no EOS and no repetition the budget ran out, so the output is marked truncated and any
    // trailing repetition is trimmed.
    if (!ended && !s->repetition_stopped) {
        s->truncated = true;
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "canary_qwen run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
                "before end-of-stream; the transcript may be incomplete.",
                int(out.size()));
        trim_repetition_at_budget_stop(out, k_label, TRANSCRIBE_LOG_LEVEL_WARN);
    }
    prof.log_summary(T, width, s->flash_dec);
    // When decoding ended on EOS, that token is the last entry.
    s->last_tokens = out;
    const std::string text = decode_text(*m, out);
    s->t_decoder_us = ggml_time_us() - t_dec;
    s->text = text;
    s->raw_text = text;
    s->result_timestamps = 0;
    s->has_result = true;
    // One segment spans the whole utterance, computed from the sample count and the sample rate.
    s->segments.push_back(utterance_segment(text, count, hp.fe.sample_rate));
    // A repetition also sets `truncated`, so it is checked first.
    if (s->repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    return s->truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::canary_qwen
