// Several utterances. Without flash attention, for one utterance or while dumping, they run one
// by one; otherwise front ends run in parallel, encoder, adaptor and prompt per utterance, and
// the decoders together: one padded prefill, then the batched greedy step loop.
#include <algorithm>
#include <cmath>

#include "arch/funasr_nano/funasr_model.h"
#include "arch/funasr_nano/run_steps.h"
#include "arch/moonshine/runner.h"
#include "blocks/causal_lm_session_host.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/audio_limit.h"
#include "runtime/batch.h"
#include "runtime/threads.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* k_label = "funasr_nano run_batch";

// Per-utterance state carried from the front end to the batched decode.
struct Utterance {
    // Set only when every stage succeeded and the prompt fits; only active rows take part in the
    // prefill and step loop.
    bool active = false;
    // Starts as INVALID_ARGUMENT, so a null or empty input that skips every stage reports that.
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<float> features;
    int frames = 0;
    std::vector<int32_t> prompt;
    int n_audio = 0;
    // Host copy of the first n_audio adapted rows, needed because the next utterance overwrites
    // s.adapted.
    std::vector<float> audio;
    std::vector<int> generated;
};

int pow2_cover(int64_t need) {
    int64_t c = 1024;
    while (c < need && c < (int64_t(1) << 30)) c *= 2;
    return int(c);
}

// The final argument is 0 only for an F32 cache type and 1 for any other.
transcribe_status prepare_batched_cache(FunAsrNanoSession& s, const FunAsrNanoModel& m, int n, int len) {
    const DecoderHParams& d = m.hparams.decoder;
    if (!causal_lm::kv_ready_batched(s.kv_batched, m.plan.primary, len, d.head_dim, d.n_kv_heads, d.n_layers, n,
                                     s.kv_type == TRANSCRIBE_KV_F32 ? 0 : 1)) {
        log_msg(
            TRANSCRIBE_LOG_LEVEL_ERROR,
            "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of "
            "memory. Lower transcribe_session_params.n_ctx or the batch size.",
            len, n);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Prompts, audio rows, masks and cache rows of the padded prefill.
void upload_prefill(const FunAsrNanoBatchedPrefillGraph& g, const std::vector<Utterance>& u, int offset, int hidden) {
    // t is the padded prompt length t_max and n counts every row, including inactive ones. Every
    // row gets positions and cache rows 0..t-1 and a causal mask, so padding sits after each
    // prompt and cannot affect its earlier tokens.
    const int t = g.n_tokens, n = g.n_batch;
    const size_t rows = size_t(t) * size_t(n);
    std::vector<int32_t> ids(rows, 0), positions(rows), last(size_t(n), 0);
    std::vector<int64_t> kv_rows(rows);
    std::vector<float> keep(rows, 1.0f), audio(rows * size_t(hidden), 0.0f);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(rows * size_t(t), ninf);
    for (int b = 0; b < n; ++b) {
        const size_t base = size_t(b) * size_t(t);
        for (int i = 0; i < t; ++i) {
            positions[base + size_t(i)] = i;
            kv_rows[base + size_t(i)] = i;
            // Row i of each utterance opens columns 0..i. For example, with t = 4, row 1 opens
            // columns 0 and 1.
            std::fill_n(mask.begin() + long((base + size_t(i)) * size_t(t)), i + 1, zero);
        }
        const Utterance& x = u[size_t(b)];
        // Inactive rows stay all-zero ids with keep 1 and last 0; their outputs are ignored later.
        if (!x.active) continue;
        std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + long(base));
        for (int a = 0; a < x.n_audio; ++a) {
            // keep 0 marks rows whose embedding is replaced by the audio rows copied in beside it.
            // The single offset works because every prompt shares the same prefix before the
            // audio.
            keep[base + size_t(offset + a)] = 0.0f;
            std::copy_n(x.audio.begin() + long(size_t(a) * size_t(hidden)), hidden,
                        audio.begin() + long((base + size_t(offset + a)) * size_t(hidden)));
        }
        // The first token is read from each prompt's own last row, not from the padded end.
        last[size_t(b)] = int32_t(x.prompt.size()) - 1;
    }
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_rows, kv_rows.data(), 0, kv_rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
}

} // namespace

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params) {
    // Each utterance goes through run with the same params.
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float* s, int count) { return run(session, s, count, params); });
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (n <= 0 || samples == nullptr || !usable(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<FunAsrNanoSession&>(*session);
    const auto& m = static_cast<const FunAsrNanoModel&>(*s.model);
    const FunAsrNanoHParams& hp = m.hparams;
    // The batched path needs flash attention, more than one utterance, dumping off and a counts
    // array; otherwise it runs one by one.
    if (!s.flash_dec || n == 1 || debug::enabled() || counts == nullptr)
        return run_batch_serial(session, samples, counts, n, params);
    transcribe_status st = check_caller_text(params, k_label);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    debug::init();
    const int limit = context_limit(s, hp);
    const char* language = params ? params->language : nullptr;
    const bool use_itn = resolve_use_itn(m, params);
    prompting::FittedPrompt fitted;
    // Hot words are fitted once, against the largest room any utterance could have. When that
    // fails, the serial path fits them per utterance instead.
    if (fit_hotwords(m.tok, params, limit - k_reserve, k_label, fitted) != TRANSCRIBE_STATUS_OK)
        return run_batch_serial(session, samples, counts, n, params);
    const size_t fitted_tokens = fitted.term_tokens.size() + fitted.context_tokens.size();

    std::vector<Utterance> u(static_cast<size_t>(n));
    // Beyond the stated maximum: neither its features nor its encoding are computed.
    const std::vector<bool> too_long = utterances_beyond_max_audio(m, samples, counts, n, "funasr_nano run_batch:");
    for (int i = 0; i < n; ++i)
        if (too_long[size_t(i)]) u[size_t(i)].status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    int64_t t0 = ggml_time_us();
    // Front ends run in parallel, each writing only its own Utterance. Skipped inputs keep their
    // preset status.
    parallel_for_all(n, bounded_threads(s.n_threads), [&](int i) {
        Utterance& x = u[size_t(i)];
        if (samples[i] == nullptr || counts[i] <= 0 || too_long[size_t(i)]) return true;
        x.status = member_stage(k_label, [&] {
            const int f = m.frontend->compute(samples[i], size_t(counts[i]), x.features);
            if (f <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            x.frames = f;
            return TRANSCRIBE_STATUS_OK;
        });
        return true;
    });
    const int64_t frontend_us = ggml_time_us() - t0;
    int64_t encoder_us = 0;
    int offset = 0;
    const int hidden = hp.decoder.hidden_size;
    // Encoding is serial because it uses the session's shared context and scheduler.
    for (int i = 0; i < n; ++i) {
        // An abort here returns without adding any result sets.
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        Utterance& x = u[size_t(i)];
        if (x.frames <= 0) continue;
        s.t_encoder_us = 0;
        x.status = member_stage(k_label, [&] {
            // The utterance's features are swapped into the session for encode_and_adapt and
            // swapped back, with no copy either way.
            s.features.swap(x.features);
            const transcribe_status st = encode_and_adapt(s, m, x.frames, true);
            s.features.swap(x.features);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            x.n_audio = compute_fake_token_len(x.frames, hp.adaptor.use_low_frame_rate);
            // Only the first n_audio rows are kept, one hidden-size vector per audio token.
            x.audio.assign(s.adapted.begin(), s.adapted.begin() + long(size_t(x.n_audio) * size_t(hidden)));
            return TRANSCRIBE_STATUS_OK;
        });
        encoder_us += s.t_encoder_us;
        if (x.status != TRANSCRIBE_STATUS_OK) continue;
        // Each utterance then fits its hot words to its own room.
        if (size_t(std::max(limit - k_reserve - x.n_audio, 0)) < fitted_tokens)
            return run_batch_serial(session, samples, counts, n, params);
        // Where the audio rows begin is the same in every prompt; one that failed half built leaves
        // it to the others.
        int own_offset = 0;
        x.status = member_stage(k_label, [&] {
            return build_funasr_nano_prompt(m.tok, m.chat, fitted.terms_text, language, use_itn, x.n_audio, x.prompt,
                                            own_offset);
        });
        if (x.status != TRANSCRIBE_STATUS_OK) continue;
        // Taken from any successful prompt; all prompts give the same value.
        offset = own_offset;
        const int t_i = int(x.prompt.size());
        if (t_i + k_generation_reserve > limit) {
            log_msg(
                TRANSCRIBE_LOG_LEVEL_ERROR,
                "funasr_nano run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
                "room for output within the %d-token context (need %d). Shorten the audio (see "
                "transcribe_capabilities.max_audio_ms) or split it.",
                i, x.n_audio, t_i - x.n_audio, limit, t_i + k_generation_reserve);
            x.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        x.active = true;
    }
    // The padded length and audio width are the maxima over active utterances.
    int t_max = 0, a_max = 0, n_active = 0;
    for (const Utterance& x : u) {
        if (!x.active) continue;
        t_max = std::max(t_max, int(x.prompt.size()));
        a_max = std::max(a_max, x.n_audio);
        ++n_active;
    }
    auto status_only = [&](const Utterance& x) {
        transcribe_session::ResultSet r;
        r.status = x.status;
        return r;
    };
    // With nothing to decode, each utterance still gets a result set carrying only its status.
    if (n_active == 0) {
        for (const Utterance& x : u) s.result_sets.push_back(status_only(x));
        return TRANSCRIBE_STATUS_OK;
    }
    // One shared budget, sized from the longest audio and limited by the room left after the
    // longest prompt.
    const int budget = output_budget(m, a_max, limit - t_max);
    const int cache_len = std::min(pow2_cover(int64_t(t_max) + budget), limit);
    st = prepare_batched_cache(s, m, n, cache_len);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    if (reset_ctx(s, 32) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    FunAsrNanoBatchedPrefillGraph pg = build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, t_max,
                                                                   std::max(a_max, 1), n, s.flash_dec);
    if (!pg.graph || !pg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!moonshine::alloc_graph(s, pg.graph, k_family)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    upload_prefill(pg, u, offset, hidden);
    configure_sched_n_threads(s.sched, s.n_threads);
    if (compute_sched_graph(s.sched, pg.graph) != GGML_STATUS_SUCCESS)
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    // One argmax per row; entries of inactive rows are never used.
    std::vector<int32_t> first(static_cast<size_t>(n), 0);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

    // n_past starts at each prompt's own length, so each row's first step follows its real last
    // token rather than the padding.
    causal_lm::StepBatchedState state;
    state.active.assign(static_cast<size_t>(n), 0);
    state.tokens.assign(static_cast<size_t>(n), 0);
    state.n_past.assign(static_cast<size_t>(n), 0);
    std::vector<std::vector<int>> generated(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Utterance& x = u[size_t(i)];
        if (!x.active) continue;
        state.active[size_t(i)] = 1;
        state.tokens[size_t(i)] = first[size_t(i)];
        state.n_past[size_t(i)] = int32_t(x.prompt.size());
        generated[size_t(i)] = {first[size_t(i)]};
    }
    if (reset_ctx(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    FunAsrNanoBatchedStepGraph sg =
        build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, cache_len, n, s.flash_dec);
    if (!sg.io.graph || !sg.io.out_tokens) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!moonshine::alloc_graph(s, sg.io.graph, k_family)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> reasons;
    st = causal_lm::run_batched_step_loop(&s, s.sched, sg.io, n, cache_len, hp.eos_id, budget, state, generated, &stats,
                                          &reasons);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // Timings are split evenly among active utterances. For example, 900 µs of encoding over 3
    // gives 300 each.
    const int64_t shares = std::max(n_active, 1);
    for (int i = 0; i < n; ++i) {
        const Utterance& x = u[size_t(i)];
        if (!x.active) {
            s.result_sets.push_back(status_only(x));
            continue;
        }
        std::vector<int>& ids = generated[size_t(i)];
        // A trailing eos is dropped as in run; rows stopped by budget or repetition end without
        // one.
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        transcribe_session::ResultSet r;
        r.text = r.raw_text = m.tok.decode(ids.data(), int(ids.size()));
        r.has_result = true;
        r.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        // A row with no entry in reasons counts as a normal end. 2 means a repetition stop and 1
        // means truncation.
        const uint8_t reason = i < int(reasons.size()) ? reasons[size_t(i)] : 0;
        r.status = reason == 2   ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                   : reason == 1 ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                 : TRANSCRIBE_STATUS_OK;
        // The session-wide flag is set when any row stopped early.
        if (reason != 0) s.truncated = true;
        transcribe_session::SegmentEntry seg;
        seg.text = r.text;
        // Result sets are appended in input order, one per utterance, each covering its whole
        // audio.
        seg.t1_ms = int64_t(counts[i]) * 1000 / hp.frontend.sample_rate;
        r.segments.push_back(std::move(seg));
        r.t_frontend_us = frontend_us / shares;
        r.t_encoder_us = encoder_us / shares;
        r.t_decoder_us = stats.elapsed_us / shares;
        s.result_sets.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::funasr_nano
