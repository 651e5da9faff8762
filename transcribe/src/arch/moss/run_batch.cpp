// Several recordings in one call: each encoded on its own, all prompts prefilled in one batched
// graph and decoded together. Without decoder flash attention, with dumps on, for one recording,
// or when a prompt needs chunked prefill or its own hot-word budget, they run one after another.
#include <algorithm>

#include "blocks/audio_lm/batch_steps.h"
#include "blocks/audio_lm/load_steps.h"
#include "blocks/audio_lm/session_steps.h"
#include "arch/moss/decoder.h"
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/transcript.h"
#include "blocks/causal_lm_session_host.h"
#include "blocks/kv_cache.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/threads.h"

namespace transcribe::moss {
namespace {

// Processes the recordings one at a time through run, with run_batch_serial making the
// per-recording calls.
transcribe_status serial(MossSession& s, const float* const* samples, const int* n_samples, int n,
                         const transcribe_run_params* params) {
    return run_batch_serial(&s, samples, n_samples, n, [&](const float* x, int count) { return run(&s, x, count, params); });
}

// Readies the batched KV cache for B sequences of K rows each, using the decoder's head size,
// KV-head count, layer count and the session's cache type.
transcribe_status prepare_batched_cache(MossSession& s, const MossModel& m, int B, int K) {
    const MossHParams& hp = m.hparams;
    if (!causal_lm::kv_ready_batched(s.kv_batched, m.backend_plan.primary, K, hp.dec_head_dim, hp.dec_n_kv_heads,
                                     hp.dec_n_layers, B, audio_lm::kv_cache_type(s.kv_type))) {
        log_msg(3, "moss run_batch: batched KV allocation failed");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int B,
                            const transcribe_run_params* params) {
    if (B < 1 || n_samples == nullptr || samples == nullptr || session == nullptr || session->model == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<MossSession&>(*session);
    const auto& m = static_cast<const MossModel&>(*session->model);
    if (m.backend_plan.backends.empty() || !m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const MossHParams& hp = m.hparams;
    // The batched path needs decoder flash attention, more than one recording and dumps turned
    // off. Otherwise every recording runs serially.
    if (!s.decoder_use_flash || B == 1 || debug::enabled()) return serial(s, samples, n_samples, B, params);
    const int n_ctx = effective_context(s, hp);
    const int prefix = int(hp.prompt_prefix_tokens.size()), def_suffix = int(hp.prompt_suffix_tokens.size());
    std::vector<int> suffix;
    size_t n_fit = 0;
    // One suffix is fitted for the whole batch with a budget that ignores the audio span, the
    // largest budget any recording could have. If fitting fails, the batch takes the serial path,
    // where each recording is fitted on its own.
    if (moss_prompt_suffix(m, params, n_ctx - prefix - def_suffix - k_generation_reserve, suffix, n_fit) !=
        TRANSCRIBE_STATUS_OK)
        return serial(s, samples, n_samples, B, params);
    const int chunk = causal_lm::prefill_chunk_size();
    // Each prompt is sized from its sample count before any encoding. own_budget is what that
    // recording would get alone: context minus reserve, prefix, span and default suffix. If the
    // shared n_fit exceeds it, or the prompt exceeds the prefill chunk, the whole batch runs
    // serially.
    for (int b = 0; b < B; ++b) {
        if (samples[b] == nullptr || n_samples[b] < 1) continue;
        std::vector<int> tokens, pos;
        build_prompt_tokens(hp, audio_token_length(n_samples[b], hp), tokens, pos, &suffix);
        const int own_budget = std::max(0, n_ctx - k_generation_reserve - (int(tokens.size()) - int(suffix.size()) + def_suffix));
        if (size_t(own_budget) < n_fit) return serial(s, samples, n_samples, B, params);
        if (int(tokens.size()) > chunk) {
            log_msg(4,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) \xE2\x80\x94 running the batch serially "
                    "so prefill can chunk",
                    b, tokens.size(), chunk);
            return serial(s, samples, n_samples, B, params);
        }
    }
    debug::init();
    std::vector<audio_lm::BatchPrompt> prompts(static_cast<size_t>(B));
    // Every entry starts as invalid-argument, which null or empty recordings keep. An encoding
    // failure or an over-long prompt overwrites it, and only rows marked ok join the batch.
    std::vector<transcribe_status> status(static_cast<size_t>(B), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    int T = 0, T_audio_max = 0;
    for (int b = 0; b < B; ++b) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        if (samples[b] == nullptr || n_samples[b] < 1) continue;
        audio_lm::BatchPrompt& p = prompts[size_t(b)];
        int n_audio = 0;
        int64_t fe_us = 0, enc_us = 0;
        // A failure here, returned or thrown, is this recording's alone (7 when memory ran out).
        const transcribe_status st = member_stage("moss run_batch", [&] {
            const transcribe_status encoded =
                encode_one(s, m, samples[b], n_samples[b], false, p.audio, n_audio, fe_us, enc_us);
            if (encoded == TRANSCRIBE_STATUS_OK) build_prompt_tokens(hp, n_audio, p.tokens, p.audio_positions, &suffix);
            return encoded;
        });
        // Stage times accumulate in the session across all recordings, including failed ones.
        s.t_frontend_us += fe_us;
        s.t_encoder_us += enc_us;
        if (st != TRANSCRIBE_STATUS_OK) {
            status[size_t(b)] = st;
            continue;
        }
        if (int64_t(p.tokens.size()) + k_generation_reserve > n_ctx) {
            status[size_t(b)] = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        p.ok = true;
        status[size_t(b)] = TRANSCRIBE_STATUS_OK;
        // T is the longest prompt, the length the batched prefill graph is built for. T_audio_max
        // sets the generation budget.
        T = std::max(T, int(p.tokens.size()));
        T_audio_max = std::max(T_audio_max, n_audio);
    }
    // With no usable recording, each entry gets its own status and the call itself returns OK.
    if (T == 0) {
        for (int b = 0; b < B; ++b) {
            transcribe_session::ResultSet r;
            r.status = status[size_t(b)];
            s.result_sets.push_back(std::move(r));
        }
        return TRANSCRIBE_STATUS_OK;
    }
    // G follows the single-run rule using the longest audio; for T_audio_max=300 it is 728, capped
    // by the context left after T and never negative. K is then the smallest power of two from
    // 1024 up that covers T+G, capped at n_ctx.
    const int G = std::max(0, std::min(std::max(2 * T_audio_max, 128) + 128, n_ctx - T));
    int K = 1024;
    while (K < T + G) K *= 2;
    K = std::min(K, n_ctx);
    if (transcribe_status st = prepare_batched_cache(s, m, B, K); st != TRANSCRIBE_STATUS_OK) return st;
    if (audio_lm::reset_compute_ctx(s, 32) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    causal_lm::PrefillBatchedGraph pg =
        build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, T, B, s.decoder_use_flash);
    if (!pg.graph || !pg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The scheduler has to exist before the graph is allocated on it.
    if (transcribe_status sched_st = audio_lm::ensure_sched(s, m.backend_plan); sched_st != TRANSCRIBE_STATUS_OK) return sched_st;
    if (!audio_lm::alloc_graph(s, pg.graph, "moss", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    if (transcribe_status st = audio_lm::prefill_batched(s, pg, T, hp.dec_hidden, prompts); st != TRANSCRIBE_STATUS_OK)
        return st;

    causal_lm::StepBatchedState state;
    std::vector<std::vector<int>> tokens(static_cast<size_t>(B));
    // Failed rows stay inactive with token 0 and no past. Active rows start from their prefill
    // token p.first, at a position equal to their own prompt length.
    for (int b = 0; b < B; ++b) {
        const audio_lm::BatchPrompt& p = prompts[size_t(b)];
        state.active.push_back(p.ok ? 1 : 0);
        state.tokens.push_back(p.ok ? p.first : 0);
        state.n_past.push_back(p.ok ? int32_t(p.tokens.size()) : 0);
        if (p.ok) tokens[size_t(b)].push_back(p.first);
    }
    if (audio_lm::reset_compute_ctx(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    causal_lm::StepBatchedGraph sg =
        build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, K, B, s.decoder_use_flash);
    if (!sg.graph || !sg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!audio_lm::alloc_graph(s, sg.graph, "moss", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    configure_sched_n_threads(s.sched, s.n_threads);
    const causal_lm::StepBatchedIO io{sg.input_ids, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
    std::vector<uint8_t> reasons;
    if (transcribe_status st =
            causal_lm::run_batched_step_loop(&s, s.sched, io, B, K, hp.eos_id, G, state, tokens, nullptr, &reasons);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    // Reason 2 maps to a repetition stop and any other non-zero reason to truncation, and either
    // one sets the session's truncated flag. Failed rows return only their recorded status.
    for (int b = 0; b < B; ++b) {
        transcribe_session::ResultSet r;
        if (prompts[size_t(b)].ok) {
            r = finalize_utterance(m, params, tokens[size_t(b)], n_samples[b]);
            if (reasons[size_t(b)] != 0) {
                s.truncated = true;
                r.status = reasons[size_t(b)] == 2 ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                                                   : TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
            }
        } else {
            r.status = status[size_t(b)];
        }
        s.result_sets.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::moss
