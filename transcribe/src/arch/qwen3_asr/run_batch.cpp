// Several utterances in one call: features in parallel, one convolution pass and one encoder
// graph, one batched prefill and one batched greedy loop. Without decoder flash attention, with
// dumps on, or for a single utterance, the utterances run one after another.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "blocks/audio_lm/batch_steps.h"
#include "blocks/audio_lm/load_steps.h"
#include "blocks/audio_lm/session_steps.h"
#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run_steps.h"
#include "blocks/causal_lm_session_host.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/threads.h"

namespace transcribe::qwen3_asr {
namespace {

// Per-input state. The defaults make a null or empty input report INVALID_ARGUMENT, and status is
// copied into the result when valid is false.
struct Utterance {
    bool valid = false;
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    int n_frames = 0;
    std::vector<float> mel;
    EncoderTiming timing;
    int n_audio = 0;
    audio_lm::BatchPrompt p; // prompt, audio vectors at their placeholders, first answer token
};

// Runs each input through the single-utterance run via the shared serial helper.
transcribe_status run_batch_serial(QwenAsrSession& s, const float* const* samples, const int* n_samples, int n,
                                   const transcribe_run_params* params) {
    return transcribe::run_batch_serial(&s, samples, n_samples, n,
                                        [&](const float* x, int count) { return run(&s, x, count, params); });
}

// encode_all fills each p.audio. run_batch then fills p.tokens and p.audio_positions, and
// prefill_all runs them all. This order is required because prefill reads all three.
class Batch {
public:
    Batch(QwenAsrSession& s, const QwenAsrModel& m, int n) : s_(s), m_(m), hp_(m.hparams), u_(size_t(n)) {}

    transcribe_status encode_all(const float* const* samples, const int* n_samples, int budget) {
        const int n = int(u_.size());
        const int64_t t0 = ggml_time_us();
        const int threads = bounded_threads(s_.n_threads);
        // Each worker writes only its own Utterance. A null or empty input returns early and keeps
        // the default invalid state.
        parallel_for_all(n, threads, [&](int i) {
            Utterance& u = u_[size_t(i)];
            if (samples[i] == nullptr || n_samples[i] < 1) return true;
            u.status = member_stage("qwen3_asr run_batch", [&] {
                int rows = 0;
                // A nonzero frontend result becomes INVALID_ARGUMENT for that utterance alone.
                return m_.frontend->compute(samples[i], size_t(n_samples[i]), u.mel, rows, u.n_frames, 1, 0) == 0
                           ? TRANSCRIBE_STATUS_OK
                           : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            });
            u.valid = u.status == TRANSCRIBE_STATUS_OK;
            return true;
        });
        s_.t_frontend_us += ggml_time_us() - t0;
        // K is the largest chunk count over valid utterances, at least 1, and sets the
        // per-utterance slot count in the batched encoder.
        int K = 1;
        for (int i = 0; i < n; ++i) {
            Utterance& u = u_[size_t(i)];
            if (!u.valid) continue;
            u.timing = compute_encoder_timing(u.n_frames, hp_);
            if (u.timing.n_chunks < 1) {
                // A model whose timing gives no chunk, as the single run answers it.
                u.valid = false;
                u.status = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
                continue;
            }
            // budget is L - P - 271 from the caller. An utterance over it is rejected alone and
            // the rest carry on.
            if (u.timing.audio_tokens > budget) {
                log_msg(3,
                        "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens, at most %d fit "
                        "the context with the prompt and output. See transcribe_capabilities.max_audio_ms.",
                        i, u.timing.audio_tokens, budget);
                u.valid = false;
                u.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
                continue;
            }
            u.n_audio = u.timing.audio_tokens;
            K = std::max(K, u.timing.n_chunks);
        }
        // With nothing valid, OK is returned and run_batch reports each utterance's status through
        // its W == 0 path.
        if (std::none_of(u_.begin(), u_.end(), [](const Utterance& u) { return u.valid; })) return TRANSCRIBE_STATUS_OK;
        if (audio_lm::reset_compute_ctx(s_, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        if (transcribe_status sched_st = audio_lm::ensure_sched(s_, m_.backend_plan); sched_st != TRANSCRIBE_STATUS_OK) return sched_st;
        const int64_t t1 = ggml_time_us();
        // Each chunk holds 2*enc_n_window frames of enc_num_mel_bins values. Every utterance gets
        // K chunk slots. Example: n 3 and K 4 give 12 slots, and shorter or invalid utterances
        // leave their slots zero.
        const size_t chunk_in = size_t(2 * hp_.enc_n_window) * size_t(hp_.enc_num_mel_bins);
        std::vector<float> packed(size_t(n) * size_t(K) * chunk_in, 0.0f), one, conv;
        for (int i = 0; i < n; ++i) {
            const Utterance& u = u_[size_t(i)];
            if (!u.valid) continue;
            pack_mel_chunks(u.mel.data(), hp_.enc_num_mel_bins, u.n_frames, u.timing, one);
            std::memcpy(packed.data() + size_t(i) * size_t(K) * chunk_in, one.data(), one.size() * sizeof(float));
        }
        // The convolution runs over all n*K slots, padding included, so the layout matches the
        // batched graph.
        if (transcribe_status st = run_subsample(s_, m_, packed.data(), n * K, conv); st != TRANSCRIBE_STATUS_OK)
            return st;
        EncoderGraphBatched g = build_encoder_graph_batched(s_.compute_ctx, m_.weights, hp_, K, n, s_.encoder_use_flash);
        if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!audio_lm::alloc_graph(s_, g.graph, "qwen3_asr", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.subsample_in, conv.data(), 0, conv.size() * sizeof(float));
        const std::vector<float> pe = build_sinusoid_pe(hp_.enc_d_model, g.per_chunk_aftercnn, 10000.0);
        ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, pe.size() * sizeof(float));
        const size_t T = size_t(g.padded_tokens);
        // Each utterance has its own T×T mask. Every row opens only the first n_audio columns, so
        // padding is never attended. An invalid utterance opens one column so no row is entirely
        // -inf.
        std::vector<float> mask(T * T * size_t(n), -INFINITY);
        for (int i = 0; i < n; ++i) {
            const size_t open = size_t(std::max(u_[size_t(i)].valid ? u_[size_t(i)].n_audio : 1, 1));
            for (size_t r = 0; r < T; ++r) std::fill_n(mask.begin() + ptrdiff_t((size_t(i) * T + r) * T), open, 0.0f);
        }
        // The flash path takes the mask in f16, the other path in f32.
        if (s_.encoder_use_flash) {
            std::vector<ggml_fp16_t> half(mask.size());
            for (size_t k = 0; k < mask.size(); ++k) half[k] = ggml_fp32_to_fp16(mask[k]);
            ggml_backend_tensor_set(g.attn_mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
        } else {
            ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        if (audio_lm::compute(s_, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        s_.t_encoder_us += ggml_time_us() - t1;
        // The output has T padded rows per utterance. Only the first n_audio rows are kept for
        // each.
        std::vector<float> out(size_t(hp_.enc_output_dim) * T * size_t(n));
        ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
        for (int i = 0; i < n; ++i) {
            Utterance& u = u_[size_t(i)];
            if (!u.valid) continue;
            const float* first = out.data() + size_t(i) * T * size_t(hp_.enc_output_dim);
            u.p.audio.assign(first, first + size_t(u.n_audio) * size_t(hp_.enc_output_dim));
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // W is the longest prompt and A the largest audio count (at least 1). The prompts are moved
    // into one vector for prefill_batched and moved back afterwards, so each u.p keeps what the
    // prefill wrote into it.
    transcribe_status prefill_all() {
        const int n = int(u_.size());
        int W = 0, A = 1;
        std::vector<audio_lm::BatchPrompt> prompts(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            Utterance& u = u_[size_t(i)];
            u.p.ok = u.valid;
            if (!u.valid) continue;
            W = std::max(W, int(u.p.tokens.size()));
            A = std::max(A, u.n_audio);
        }
        if (audio_lm::reset_compute_ctx(s_, 32) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        PrefillGraphBatched g = build_prefill_graph_batched(s_.compute_ctx, m_.weights, hp_, s_.kv_batched, W, A,
                                                            n, s_.decoder_use_flash);
        if (!g.graph || !g.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!audio_lm::alloc_graph(s_, g.graph, "qwen3_asr", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        for (int i = 0; i < n; ++i) prompts[size_t(i)] = std::move(u_[size_t(i)].p);
        const transcribe_status st = audio_lm::prefill_batched(s_, g, W, hp_.dec_hidden, prompts);
        for (int i = 0; i < n; ++i) u_[size_t(i)].p = std::move(prompts[size_t(i)]);
        return st;
    }

    std::vector<Utterance>& utterances() { return u_; }

private:
    QwenAsrSession& s_;
    const QwenAsrModel& m_;
    const QwenAsrHParams& hp_;
    std::vector<Utterance> u_;
};

// Allocates or reuses a cache of C rows for each of n utterances. Failure is reported as out of
// memory.
transcribe_status prepare_batched_cache(QwenAsrSession& s, const QwenAsrModel& m, int n, int C) {
    const QwenAsrHParams& hp = m.hparams;
    if (!causal_lm::kv_ready_batched(s.kv_batched, m.backend_plan.primary, C, hp.dec_head_dim, hp.dec_n_kv_heads,
                                     hp.dec_n_layers, n, audio_lm::kv_cache_type(s.kv_type))) {
        log_msg(3,
                "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of "
                "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                C, n);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Parses the answer the same way the single run does; a non-null prefix means the language was
// forced. Status is always OK here, and the caller overrides it for early stops.
transcribe_session::ResultSet finalize_utterance(const QwenAsrModel& m, std::vector<int> tokens,
                                                 const std::vector<int32_t>* prefix, int n_samples) {
    transcribe_session::ResultSet r;
    if (!tokens.empty() && tokens.back() == m.hparams.eos_token_id) tokens.pop_back();
    r.raw_text = m.vocab.decode(tokens.data(), int(tokens.size()));
    const Answer a = read_answer(r.raw_text, prefix != nullptr);
    r.text = a.transcript;
    r.detected_language = a.language;
    r.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    r.has_result = true;
    r.status = TRANSCRIBE_STATUS_OK;
    transcribe_session::SegmentEntry seg;
    seg.text = a.transcript;
    seg.t1_ms = samples_to_ms(n_samples, m.hparams.fe.sample_rate);
    r.segments.push_back(seg);
    return r;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                            const transcribe_run_params* params) {
    if (n <= 0 || n_samples == nullptr || samples == nullptr || session == nullptr || session->model == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<QwenAsrSession&>(*session);
    const auto& m = static_cast<const QwenAsrModel&>(*session->model);
    if (m.backend_plan.backends.empty() || !m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const QwenAsrHParams& hp = m.hparams;
    // Batching needs decoder flash attention and dumps off, and a single input gains nothing from
    // it.
    if (!s.decoder_use_flash || debug::enabled() || n == 1) return run_batch_serial(s, samples, n_samples, n, params);
    debug::init();
    std::vector<int32_t> prefix;
    const bool forced = params && params->language && params->language[0];
    // Every prefix failure here becomes UNSUPPORTED_LANGUAGE, while the single run passes the
    // exact status through.
    if (forced && encode_language_prefix(m.vocab, params->language, prefix) != TRANSCRIBE_STATUS_OK)
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    const int P = int(prefix.size());
    const int L = context_limit(s, hp);
    std::vector<int32_t> system;
    // The system budget is sized without audio, so each utterance checks below whether it still
    // fits. A fitting failure falls back to the serial path.
    if (encode_system_context(m.vocab, params, std::max(L - P - k_prompt_reserve, 0), system) != TRANSCRIBE_STATUS_OK)
        return run_batch_serial(s, samples, n_samples, n, params);
    s.truncated = false;
    Batch batch(s, m, n);
    // Same audio limit as the single run's first check: L - P - 271.
    if (transcribe_status st = batch.encode_all(samples, n_samples, L - P - k_prompt_reserve);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    std::vector<Utterance>& u = batch.utterances();
    int A = 0, W = 0;
    for (int i = 0; i < n; ++i) {
        Utterance& x = u[size_t(i)];
        if (!x.valid) continue;
        // If the shared system tokens do not fit beside this utterance's audio, the whole batch
        // runs serially so each run fits its own context. Example: L 4096, P 0 and audio 3000
        // leave 825, so 900 system tokens go serial.
        if (std::max(L - k_prompt_reserve - P - x.n_audio, 0) < int(system.size()))
            return run_batch_serial(s, samples, n_samples, n, params);
        std::vector<int64_t> pos;
        build_prompt_tokens(hp, m.chat_tokens, x.n_audio, system, forced ? &prefix : nullptr, x.p.tokens, pos);
        x.p.audio_positions.assign(pos.begin(), pos.end());
        const int len = int(x.p.tokens.size());
        // Checks the full prompt plus the 256-token answer reserve.
        if (L < len + k_answer_reserve) {
            log_msg(3,
                    "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens exceed "
                    "the %d-token context. See transcribe_capabilities.max_audio_ms.",
                    i, x.n_audio, len - x.n_audio, L);
            x.valid = false;
            x.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        A = std::max(A, x.n_audio);
        W = std::max(W, len);
    }
    // W == 0 means no utterance reached the prompt stage, so each one gets a result carrying only
    // its status.
    if (W == 0) {
        for (const Utterance& x : u) {
            transcribe_session::ResultSet r;
            r.status = x.status;
            s.result_sets.push_back(std::move(r));
        }
        return TRANSCRIBE_STATUS_OK;
    }
    // The answer budget uses the largest audio and the room after the longest prompt, then N and C
    // are derived as in the single run.
    const int M = token_budget(m, A, L - W);
    int N = 1024;
    while (N < W + M) N *= 2;
    const int C = std::min(N, L);
    if (transcribe_status st = prepare_batched_cache(s, m, n, C); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = batch.prefill_all(); st != TRANSCRIBE_STATUS_OK) return st;

    causal_lm::StepBatchedState state;
    std::vector<std::vector<int>> tokens(static_cast<size_t>(n));
    // Inactive slots get token 0 and n_past 0. Active ones continue after their own prompt with
    // their first answer token.
    for (int i = 0; i < n; ++i) {
        const Utterance& x = u[size_t(i)];
        state.active.push_back(x.valid ? 1 : 0);
        state.tokens.push_back(x.valid ? x.p.first : 0);
        state.n_past.push_back(x.valid ? int32_t(x.p.tokens.size()) : 0);
        if (x.valid) tokens[size_t(i)].push_back(x.p.first);
    }
    if (audio_lm::reset_compute_ctx(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    StepGraphBatched g = build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, C, n,
                                                  s.decoder_use_flash);
    if (!g.graph || !g.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!audio_lm::alloc_graph(s, g.graph, "qwen3_asr", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    configure_sched_n_threads(s.sched, s.n_threads);
    const causal_lm::StepBatchedIO io{g.input_ids, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> reasons;
    // Fills tokens and a per-utterance reason: 0 for a normal end, 2 for a repetition stop, and
    // any other nonzero value for a truncated answer.
    if (transcribe_status st = causal_lm::run_batched_step_loop(&s, s.sched, io, n, C, hp.eos_token_id, M, state,
                                                                tokens, &stats, &reasons);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    int n_valid = 0;
    for (const Utterance& x : u) n_valid += x.valid ? 1 : 0;
    // Shared timings are split evenly over the valid utterances. The divisor is at least 1.
    const int64_t per = std::max(n_valid, 1);
    for (int i = 0; i < n; ++i) {
        const Utterance& x = u[size_t(i)];
        transcribe_session::ResultSet r;
        if (x.valid) {
            r = finalize_utterance(m, tokens[size_t(i)], forced ? &prefix : nullptr, n_samples[i]);
            if (reasons[size_t(i)] != 0) {
                r.status = reasons[size_t(i)] == 2 ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                                                   : TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
                s.truncated = true;
            }
            r.t_frontend_us = s.t_frontend_us / per;
            r.t_encoder_us = s.t_encoder_us / per;
            r.t_decoder_us = stats.elapsed_us / per;
        } else {
            r.status = x.status;
        }
        s.result_sets.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::qwen3_asr
