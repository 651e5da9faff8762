// Several utterances with one prompt. Without decoder flash attention, for one utterance or
// while dumping, they run one by one; otherwise the front ends run in parallel, each utterance
// is encoded and projected on its own, and one padded prefill and the batched greedy step loop
// serve them all.
#include <algorithm>
#include <cmath>

#include "api/env.h"
#include "blocks/audio_lm/batch_steps.h"
#include "arch/granite/granite_model.h"
#include "arch/granite/mel_input.h"
#include "blocks/causal_lm_session_host.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/audio_limit.h"
#include "runtime/batch.h"
#include "runtime/graph_session.h"
#include "runtime/threads.h"

namespace transcribe::granite {
namespace {

// Tag passed to encode_utterance and project_utterance for this path.
constexpr const char* k_encode_tag = "granite encode_one";
constexpr const char* k_label = "granite run_batch";
// Tokens held back from the context when building affixes and when checking vocabulary room.
constexpr int k_reserve = 320;
// Each prompt must leave at least this many tokens of context for output. It is also the lowest
// generation budget.
constexpr int k_min_output = 256;

// Per-utterance state through the stages. status starts as INVALID_ARGUMENT, so a null or empty
// input that is skipped reports that. active is set only once the prompt fits.
struct Utterance {
    std::vector<float> mel;
    int frames = 0;
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    int n_audio = 0;
    std::vector<float> audio;
    std::vector<int32_t> prompt;
    bool active = false;
};

transcribe_status reset_ctx_g(GraniteSession& s, size_t mib, const char* msg) {
    // mib << 20 converts MiB to bytes: 64 becomes 67,108,864.
    return reset_compute_ctx(s, mib << 20) ? TRANSCRIBE_STATUS_OK : fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY, msg);
}

transcribe_status prepare_batched_cache(GraniteSession& s, const GraniteModel& m, int n, int len) {
    const GraniteHParams& hp = m.hparams;
    // Sizes one KV cache for n sequences of len positions. The last argument is 0 for an F32 cache
    // and 1 otherwise.
    if (!causal_lm::kv_ready_batched(s.kv_batched, m.plan.primary, len, hp.dec_head_dim, hp.dec_n_kv_heads,
                                     hp.dec_n_layers, n, s.kv_type == TRANSCRIBE_KV_F32 ? 0 : 1)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) \xE2\x80\x94 out of memory.",
                len, n);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Encoder and projector of one utterance, through the session's buffers.
transcribe_status encode_one(GraniteSession& s, const GraniteModel& m, Utterance& x) {
    // encode_utterance reads the features from s.mel, so the utterance's features are swapped in.
    // The second swap restores both buffers even when encoding failed.
    s.mel.swap(x.mel);
    std::vector<float> enc_out;
    transcribe_status st = encode_utterance(s, m, x.frames, k_encode_tag, enc_out);
    s.mel.swap(x.mel);
    if (st == TRANSCRIBE_STATUS_OK) st = project_utterance(s, m, enc_out, x.frames, k_encode_tag);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    x.n_audio = s.n_audio_tokens;
    // The projected features are copied out, because the session buffer is reused by the next
    // utterance.
    x.audio = s.audio_features;
    return TRANSCRIBE_STATUS_OK;
}

// The utterance's prompt: the affixes around its audio rows; 17 when it leaves no room for output.
transcribe_status place_prompt(Utterance& x, const std::vector<int32_t>& prefix, const std::vector<int32_t>& suffix,
                               int context, int index) {
    // The prompt is prefix, then n_audio zero placeholders for the audio rows, then suffix. With a
    // prefix of 10, 200 audio tokens and a suffix of 5, that is 215 tokens, which needs a context
    // of at least 215 + 256 = 471.
    x.prompt = prefix;
    x.prompt.resize(prefix.size() + size_t(x.n_audio), 0);
    x.prompt.insert(x.prompt.end(), suffix.begin(), suffix.end());
    const int t_u = int(x.prompt.size());
    if (context >= t_u + k_min_output) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
            "granite run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for "
            "output within the %d-token context (need %d). Shorten the audio (see "
            "transcribe_capabilities.max_audio_ms) or split it.",
            index, x.n_audio, t_u - x.n_audio, context, t_u + k_min_output);
    return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
}

} // namespace

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params) {
    // Runs each utterance through the single run with the same params.
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float* x, int count) { return run(session, x, count, params); });
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (n < 1 || samples == nullptr || counts == nullptr || session == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<GraniteSession&>(*session);
    const auto& m = static_cast<const GraniteModel&>(*s.model);
    const GraniteHParams& hp = m.hparams;
    if (m.plan.backends.empty() || !m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    // Without decoder flash attention, while dumping, or for a single utterance, every item takes
    // the single-run path.
    if (!s.flash_dec || debug::enabled() || n == 1) return run_batch_serial(session, samples, counts, n, params);
    // A positive n_ctx below the decoder's maximum positions is used as the context. Anything else
    // falls back to that maximum.
    const int context = s.n_ctx > 0 && s.n_ctx < hp.dec_max_positions ? s.n_ctx : hp.dec_max_positions;
    std::vector<int32_t> prefix, suffix;
    int n_vocab_tokens = 0;
    // n_vocab_tokens reports how many tokens the affixes spend on vocabulary. They are checked
    // against each utterance's room below.
    if (build_granite_affixes(m, params, context - k_reserve, prefix, suffix, &n_vocab_tokens) != TRANSCRIBE_STATUS_OK)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    std::vector<Utterance> u(static_cast<size_t>(n));
    // Beyond the stated maximum: neither its features nor its encoding are computed.
    const std::vector<bool> too_long = utterances_beyond_max_audio(m, samples, counts, n, "granite run_batch:");
    for (int i = 0; i < n; ++i)
        if (too_long[size_t(i)]) u[size_t(i)].status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    int64_t t0 = ggml_time_us();
    // The lambda always returns true, so one failure never stops the others. Each outcome is kept
    // in its own status.
    parallel_for_all(n, bounded_threads(s.n_threads), [&](int i) {
        Utterance& x = u[size_t(i)];
        if (samples[i] == nullptr || counts[i] <= 0 || too_long[size_t(i)]) return true;
        int frames = 0;
        x.status = member_stage(k_label, [&] {
            return granite_conformer::compute_mel_encoder_input(*m.frontend, samples[i], counts[i], 1, k_family, x.mel,
                                                                frames);
        });
        // frames is set only on success, so the encoding loop skips failed items by their zero
        // frame count.
        if (x.status == TRANSCRIBE_STATUS_OK) x.frames = frames;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    int64_t enc_us = 0;
    // Encoding runs one utterance at a time because it works through the session's shared buffers.
    for (int i = 0; i < n; ++i) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        Utterance& x = u[size_t(i)];
        if (x.frames <= 0) continue;
        // Reset before each encode so enc_us adds up the per-utterance encoder times.
        s.t_encoder_us = 0;
        x.status = member_stage(k_label, [&] { return encode_one(s, m, x); });
        enc_us += s.t_encoder_us;
        if (x.status == TRANSCRIBE_STATUS_OK && x.n_audio <= 0) x.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        if (x.status != TRANSCRIBE_STATUS_OK) continue;
        // Each utterance then fits the vocabulary to its own room.
        if (std::max(0, context - k_reserve - x.n_audio) < n_vocab_tokens)
            return run_batch_serial(session, samples, counts, n, params);
        x.status = member_stage(k_label, [&] { return place_prompt(x, prefix, suffix, context, i); });
        x.active = x.status == TRANSCRIBE_STATUS_OK;
    }
    auto status_only = [](const Utterance& x) {
        transcribe_session::ResultSet r;
        r.status = x.status;
        return r;
    };
    // The longest prompt and the most audio tokens across active utterances set the padded prefill
    // size.
    int t_max = 0, a_max = 0, n_active = 0;
    for (const Utterance& x : u)
        if (x.active) {
            t_max = std::max(t_max, int(x.prompt.size()));
            a_max = std::max(a_max, x.n_audio);
            ++n_active;
        }
    // With nothing active, each utterance still gets a result set carrying its own status, and the
    // call itself returns OK.
    if (n_active == 0) {
        for (const Utterance& x : u) s.result_sets.push_back(status_only(x));
        return TRANSCRIBE_STATUS_OK;
    }
    // The budget is the predicted token count, but at least 256, capped by the context left after
    // the longest prompt and never below zero. A prediction of 120 with a context of 4096 and a
    // longest prompt of 600 gives min(256, 3496) = 256.
    const int budget = std::max(0, std::min(std::max(granite_predicted_tokens(m, params, std::max(a_max, 1)), k_min_output),
                                            context - t_max));
    // The KV cache length is picked from the longest prompt plus the budget, limited by the
    // context.
    const int n_kv = causal_lm::pick_kv_cache_context(int64_t(budget) + t_max, context);
    transcribe_status st = prepare_batched_cache(s, m, n, n_kv);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    t0 = ggml_time_us();
    st = reset_ctx_g(s, 64, "granite run_batch: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const causal_lm::PrefillBatchedGraph pg =
        build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, t_max, a_max, n, s.flash_dec);
    if (!pg.graph || !pg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_session_graph(s, pg.graph, k_family))
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "granite run_batch: batched prefill graph allocation failed \xE2\x80\x94 out of memory.");
    // Audio rows go right after the prefix: with a prefix of 10 and 3 audio tokens, positions 10,
    // 11 and 12. The features are moved by swap, which leaves u[i].audio empty.
    std::vector<audio_lm::BatchPrompt> prompts(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        audio_lm::BatchPrompt& p = prompts[i];
        p.ok = u[i].active;
        if (!p.ok) continue;
        p.tokens = u[i].prompt;
        for (int a = 0; a < u[i].n_audio; ++a) p.audio_positions.push_back(int(prefix.size()) + a);
        p.audio.swap(u[i].audio);
    }
    // Prefill fills each prompt's first generated token, which seeds the step loop.
    if ((st = audio_lm::prefill_batched(s, pg, t_max, hp.dec_hidden, prompts)) != TRANSCRIBE_STATUS_OK) return st;
    const int64_t prefill_us = ggml_time_us() - t0;

    causal_lm::StepBatchedState state;
    // Inactive sequences stay at zero in every state vector and are not stepped.
    state.active.assign(size_t(n), 0);
    state.tokens.assign(size_t(n), 0);
    state.n_past.assign(size_t(n), 0);
    std::vector<std::vector<int>> generated(static_cast<size_t>(n));
    for (size_t i = 0; i < u.size(); ++i) {
        if (!u[i].active) continue;
        state.active[i] = 1;
        state.tokens[i] = prompts[i].first;
        // n_past starts at the prompt length, so step positions continue right after each
        // sequence's own prompt rather than the padded length.
        state.n_past[i] = int32_t(u[i].prompt.size());
        generated[i] = {prompts[i].first};
    }
    // The compute context is reset to 32 MiB for the step graph. The prefill graph is no longer
    // needed.
    st = reset_ctx_g(s, 32, "granite run_batch: step compute context allocation failed \xE2\x80\x94 out of memory.");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const causal_lm::StepBatchedGraph sg =
        build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, n_kv, n, s.flash_dec);
    if (!sg.graph || !sg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_session_graph(s, sg.graph, k_family))
        return fail_with(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                         "granite run_batch: batched step graph allocation failed \xE2\x80\x94 out of memory.");
    const causal_lm::StepBatchedIO io{sg.input_ids, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> reasons;
    // Each sequence stops on the end token, on repetition or when the budget runs out. The reason
    // is recorded per sequence in reasons.
    st = causal_lm::run_batched_step_loop(&s, s.sched, io, n, n_kv, hp.eos_id, budget, state, generated, &stats,
                                          &reasons);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        size_t longest = 0;
        for (const auto& g : generated) longest = std::max(longest, g.size());
        log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                n, n_kv, int(longest), t_max, a_max, mel_us / 1e3, enc_us / 1e3, n, prefill_us / 1e3,
                stats.elapsed_us / 1e3, stats.n_steps > 0 ? stats.elapsed_us / 1e3 / stats.n_steps : 0.0);
    }

    for (int i = 0; i < n; ++i) {
        const Utterance& x = u[size_t(i)];
        if (!x.active) {
            s.result_sets.push_back(status_only(x));
            continue;
        }
        std::vector<int>& ids = generated[size_t(i)];
        // Only a trailing end token is removed before decoding.
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        const std::vector<int32_t> ids32(ids.begin(), ids.end());
        const std::string text = m.tok.decode(ids32.data(), int(ids32.size()));
        // The audio duration in milliseconds is counts * 1000 / sample_rate. 48000 samples at
        // 16000 Hz give 3000 ms.
        ParsedResult res = finalize_granite_result(m, params, text, int64_t(counts[i]) * 1000 / hp.fe.sample_rate);
        transcribe_session::ResultSet r;
        r.raw_text = text;
        r.text = std::move(res.text);
        r.words = std::move(res.words);
        r.segments = std::move(res.segments);
        r.speaker_segments = std::move(res.speaker_segments);
        r.result_timestamps = res.timestamps;
        r.has_result = true;
        // A sequence with no recorded reason is treated as reason 0.
        const uint8_t reason = size_t(i) < reasons.size() ? reasons[size_t(i)] : 0;
        r.status = reason == stop_repetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                   : reason == stop_budget   ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                             : TRANSCRIBE_STATUS_OK;
        // The session is marked truncated if any sequence stopped for a reason other than the end
        // token.
        if (reason != stop_end_token) s.truncated = true;
        // The stage timings are split evenly over the active utterances rather than measured per
        // item.
        r.t_frontend_us = mel_us / n_active;
        r.t_encoder_us = enc_us / n_active;
        r.t_decoder_us = stats.elapsed_us / n_active;
        s.result_sets.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::granite
