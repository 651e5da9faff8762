// Several utterances in one call: mel features in parallel, one encoder pass per utterance,
// every prompt in one padded prefill, then greedy decoding of all of them in lock step over a
// batched cache. Without decoder flash attention, with dumps on, or for one utterance, the
// utterances run one after another instead.
#include <algorithm>

#include "blocks/audio_lm/batch_steps.h"
#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/run_steps.h"
#include "blocks/causal_lm_session_host.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/audio_limit.h"
#include "runtime/batch.h"
#include "runtime/threads.h"

namespace transcribe::canary_qwen {
namespace {

// Site ids passed to audio_lm::alloc_graph for the prefill and step graphs; site_step is 13.
enum Site : int { site_prefill = 12, site_step };
constexpr const char* k_label = "canary_qwen run_batch";

// Per-utterance state for the batch. The status starts as invalid-argument, so an utterance
// skipped for null samples or a non-positive count keeps it. An n_frames of 0 marks an utterance
// without features, which encoding skips.
struct Utterance {
    const float* samples = nullptr;
    int count = 0;
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int n_frames = 0;
    int32_t n_audio = 0;
    audio_lm::BatchPrompt p; // prompt ids, audio rows at their placeholders, first token
};

// Runs each utterance through the single-utterance run, using the generic serial batch helper.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params) {
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float* x, int count) { return run(session, x, count, params); });
}

// Features are computed in parallel, one utterance per task. Each task writes only its own
// Utterance. Audio rejected as too long has null samples here, so it keeps its too-long status.
void compute_mels(const CanaryQwenSession& s, const CanaryQwenModel& m, std::vector<Utterance>& us) {
    const int threads = bounded_threads(s.n_threads);
    parallel_for_all(int(us.size()), threads, [&](int i) {
        Utterance& u = us[size_t(i)];
        if (u.samples == nullptr || u.count <= 0) return true;
        u.status = member_stage(k_label, [&] {
            int bins = 0, frames = 0;
            // A compute failure or zero frames gives invalid-argument and leaves n_frames at 0.
            if (m.mel->compute(u.samples, size_t(u.count), u.mel, bins, frames, 1, 0) != 0 || frames < 1)
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            u.n_frames = frames;
            return TRANSCRIBE_STATUS_OK;
        });
        return true;
    });
}

// One utterance's encoding and prompt; 17 when the prompt leaves no room for output.
transcribe_status encode_one(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t limit, Utterance& u, int index) {
    // Audio rows sit right after the fixed prompt prefix. For example, with 5 prefix tokens and 3
    // audio rows, the positions are 5, 6 and 7.
    const auto prefix = int32_t(m.prompt_prefix.size());
    // Fills u.p.audio with the encoded rows and u.n_audio with their count.
    const transcribe_status st = encode(s, m, u.mel.data(), u.n_frames, false, u.p.audio, u.n_audio);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    u.p.tokens = chat_prompt(m, u.n_audio);
    const auto n_prompt = int32_t(u.p.tokens.size());
    // The sum is taken in int64_t. With limit 2048, an 1800-token prompt needs 1800 + 256 = 2056
    // and is refused.
    if (int64_t(n_prompt) + k_generation_reserve > limit) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary_qwen run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
                "room for output within the %d-token context (need %d). Shorten the audio (see "
                "transcribe_capabilities.max_audio_ms) or split it.",
                index, u.n_audio, n_prompt - u.n_audio, limit, n_prompt + k_generation_reserve);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    u.p.audio_positions.resize(size_t(u.n_audio));
    for (int32_t j = 0; j < u.n_audio; ++j) u.p.audio_positions[size_t(j)] = prefix + j;
    return TRANSCRIBE_STATUS_OK;
}

// Encodes each utterance alone and builds its prompt; one that fails there is left out with its
// status (7 when memory ran out), as its single run would answer.
transcribe_status encode_each(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t limit, std::vector<Utterance>& us,
                              int64_t& encoder_us) {
    for (size_t i = 0; i < us.size(); ++i) {
        // An abort stops the whole batch between utterances, and no result sets are pushed.
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        Utterance& u = us[i];
        if (u.n_frames == 0) continue;
        const int64_t t0 = ggml_time_us();
        u.status = member_stage(k_label, [&] { return encode_one(s, m, limit, u, int(i)); });
        // Encoder time includes building the prompt and is summed over all utterances.
        encoder_us += ggml_time_us() - t0;
        // Only utterances marked ok take part in prefill and decoding.
        u.p.ok = u.status == TRANSCRIBE_STATUS_OK;
    }
    return TRANSCRIBE_STATUS_OK;
}

// The batched cache for n utterances of n_ctx positions: cleared when it already has that shape.
transcribe_status prepare_batched_cache(CanaryQwenSession& s, const CanaryQwenModel& m, int n, int32_t n_ctx) {
    const CanaryQwenHParams& hp = m.hparams;
    // kv_ready_batched returns false when it cannot allocate, and that becomes out-of-memory.
    if (!causal_lm::kv_ready_batched(s.kv_batched, m.plan.primary, n_ctx, hp.dec_head_dim, hp.dec_n_kv_heads,
                                     hp.dec_n_layers, n, kv_cache_type(s.kv_type))) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out "
                "of memory. Lower transcribe_session_params.n_ctx or the batch size.",
                n_ctx, n);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

// One prefill graph covers every utterance, padded to the longest prompt (t_max) and the most
// audio rows (a_max). The prompts are moved into a contiguous vector for prefill_batched and then
// moved back, so each Utterance again holds its prompt, including the first token.
transcribe_status prefill_all(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t t_max, int32_t a_max,
                              std::vector<Utterance>& us) {
    const int n = int(us.size());
    if (audio_lm::reset_compute_ctx(s, 32) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const CanaryQwenBatchedPrefillGraph g =
        build_prefill_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv_batched, t_max, a_max, n, s.flash_dec);
    // A graph or argmax that fails to build is reported as a load error.
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!audio_lm::alloc_graph(s, g.graph, k_family, site_prefill)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    std::vector<audio_lm::BatchPrompt> prompts(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) prompts[size_t(i)] = std::move(us[size_t(i)].p);
    const transcribe_status st = audio_lm::prefill_batched(s, g, t_max, m.hparams.dec_hidden, prompts);
    for (int i = 0; i < n; ++i) us[size_t(i)].p = std::move(prompts[size_t(i)]);
    return st;
}

// All utterances step together over one graph of the given width. Utterances that were not ok
// start inactive with token 0 and no past. Each active one starts with n_past at its prompt length
// and its output list seeded with the first token from prefill.
transcribe_status decode_all(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t width, int32_t budget,
                             const std::vector<Utterance>& us, std::vector<std::vector<int>>& tokens,
                             causal_lm::StepLoopStats& stats, std::vector<uint8_t>& reasons) {
    const int n = int(us.size());
    if (audio_lm::reset_compute_ctx(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const CanaryQwenBatchedStepGraph g =
        build_step_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv_batched, width, n, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!audio_lm::alloc_graph(s, g.graph, k_family, site_step)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // Applies the session's thread count to the scheduler before the step loop runs.
    configure_sched_n_threads(s.sched, s.n_threads);
    causal_lm::StepBatchedState state;
    tokens.assign(size_t(n), {});
    for (int i = 0; i < n; ++i) {
        const audio_lm::BatchPrompt& p = us[size_t(i)].p;
        state.active.push_back(p.ok ? 1 : 0);
        state.tokens.push_back(p.ok ? p.first : 0);
        state.n_past.push_back(p.ok ? int32_t(p.tokens.size()) : 0);
        if (p.ok) tokens[size_t(i)].push_back(p.first);
    }
    const causal_lm::StepBatchedIO io{g.input_ids, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    // Stops at eos_id or the shared budget, and records each utterance's stop reason in reasons.
    return causal_lm::run_batched_step_loop(&s, s.sched, io, n, width, m.hparams.eos_id, budget, state, tokens, &stats,
                                            &reasons);
}

// A result set that carries only a status, for utterances that produce no text.
transcribe_session::ResultSet status_only(transcribe_status status) {
    transcribe_session::ResultSet r;
    r.status = status;
    return r;
}

transcribe_status batched(CanaryQwenSession& s, const CanaryQwenModel& m, const float* const* samples,
                          const int* counts, int n) {
    const CanaryQwenHParams& hp = m.hparams;
    // The context limit used for both the per-utterance room check and the cache width.
    const int32_t limit = context_limit(s, hp);
    std::vector<Utterance> us(static_cast<size_t>(n));
    // Beyond the stated maximum: neither its features nor its encoding are computed.
    const std::vector<bool> too_long = utterances_beyond_max_audio(m, samples, counts, n, "canary_qwen run_batch:");
    for (int i = 0; i < n; ++i) {
        us[size_t(i)].samples = too_long[size_t(i)] ? nullptr : samples[i];
        us[size_t(i)].count = counts[i];
        // A too-long utterance gets its status here, before any feature is made.
        if (too_long[size_t(i)]) us[size_t(i)].status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    const int64_t t_mel = ggml_time_us();
    compute_mels(s, m, us);
    const int64_t frontend_us = ggml_time_us() - t_mel;
    int64_t encoder_us = 0;
    // Only an abort fails here; per-utterance failures stay in their own status.
    if (transcribe_status st = encode_each(s, m, limit, us, encoder_us); st != TRANSCRIBE_STATUS_OK) return st;
    int32_t t_max = 0, a_max = 0, n_ok = 0;
    for (const Utterance& u : us) {
        if (!u.p.ok) continue;
        t_max = std::max(t_max, int32_t(u.p.tokens.size()));
        a_max = std::max(a_max, u.n_audio);
        ++n_ok;
    }
    // When no utterance survived, every input gets its status-only result and the batch call
    // itself succeeds.
    if (n_ok == 0) {
        for (const Utterance& u : us) s.result_sets.push_back(status_only(u.status));
        return TRANSCRIBE_STATUS_OK;
    }
    // Kept at least 1 so the prefill graph always has one audio row.
    a_max = std::max(a_max, 1);
    // One budget for all: the longest audio of the batch sets it.
    const int32_t budget = generation_budget(m, a_max, t_max, limit);
    // Width is the number of cache positions given to each utterance, derived from the longest
    // prompt plus the budget and bounded using limit.
    const int32_t width = window(int64_t(t_max) + budget, limit);
    // A failure from here on fails the whole batch, and no result sets are pushed.
    if (transcribe_status st = prepare_batched_cache(s, m, n, width); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = prefill_all(s, m, t_max, a_max, us); st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<std::vector<int>> tokens;
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> reasons;
    if (transcribe_status st = decode_all(s, m, width, budget, us, tokens, stats, reasons); st != TRANSCRIBE_STATUS_OK)
        return st;

    // One result set per input, in input order.
    for (size_t i = 0; i < us.size(); ++i) {
        const Utterance& u = us[i];
        if (!u.p.ok) {
            s.result_sets.push_back(status_only(u.status));
            continue;
        }
        transcribe_session::ResultSet r;
        // The text decodes all generated tokens, the first token from prefill included, converted
        // to int32_t.
        r.text = decode_text(m, std::vector<int32_t>(tokens[i].begin(), tokens[i].end()));
        r.raw_text = r.text;
        r.result_timestamps = 0;
        r.has_result = true;
        r.segments.push_back(utterance_segment(r.text, u.count, hp.fe.sample_rate));
        // A repetition stop gives its own status, any other non-zero reason means truncated, and 0
        // is a clean finish. Both non-OK cases also set the session's truncated flag.
        r.status = reasons[i] == stop_repetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                   : reasons[i] != 0             ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                                 : TRANSCRIBE_STATUS_OK;
        if (r.status != TRANSCRIBE_STATUS_OK) s.truncated = true;
        // Timings are split evenly over the n_ok decoded utterances, which is at least 1 here.
        // Decoder time counts only the step loop, not the prefill.
        r.t_frontend_us = frontend_us / n_ok;
        r.t_encoder_us = encoder_us / n_ok;
        r.t_decoder_us = stats.elapsed_us / n_ok;
        s.result_sets.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Validates the inputs and then picks the serial or the batched path.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = dynamic_cast<CanaryQwenSession*>(session);
    const auto* m = s ? dynamic_cast<const CanaryQwenModel*>(s->model) : nullptr;
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The serial path is used when decoder flash attention is off, when dumps are on (debug::init
    // returns true), or for a single utterance.
    if (!s->flash_dec || debug::init() || n == 1) return run_batch_serial(session, samples, counts, n, params);
    return batched(*s, *m, samples, counts, n);
}

} // namespace transcribe::canary_qwen
