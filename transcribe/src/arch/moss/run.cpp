// One recording: encode, prompt with the timed audio span, prefill (one pass or chunks), greedy
// steps, and the transcript parsed into attributed, timed segments.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "api/env.h"
#include "blocks/audio_lm/load_steps.h"
#include "blocks/audio_lm/session_steps.h"
#include "arch/moss/decoder.h"
#include "arch/moss/encoder.h"
#include "arch/moss/profile.h"
#include "arch/moss/prompt.h"
#include "arch/moss/transcript.h"
#include "backend/scheduler.h"
#include "blocks/kv_cache.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"

namespace transcribe::moss {
namespace {

constexpr const char* k_run_tag = "moss run";

// Returns consecutive values first..first+n-1, used as token positions and, once widened to 64
// bits, as cache row indices.
std::vector<int32_t> iota(int first, int n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = first + i;
    return v;
}

// Holds one recording's run: the session it reads and fills, the model, and the step timings in
// prof_. operator() calls the private stages in order, and each stage relies on the earlier ones
// having set up the cache and compute context.
class Run {
public:
    Run(MossSession& s, const MossModel& m) : s_(s), m_(m), hp_(m.hparams) {}

    transcribe_status operator()(const float* samples, int n_samples, const transcribe_run_params* params) {
        debug::init();
        const bool dumps = debug::enabled();
        const bool perf = env::flag("TRANSCRIBE_PERF_DEBUG");
        OpProf enc_prof, dec_prof;
        // The scheduler has to exist before a callback can be set on it. Encoder nodes are timed
        // into enc_prof, and after encoding the callback is switched to dec_prof.
        if (perf) {
            if (transcribe_status st = audio_lm::ensure_sched(s_, m_.backend_plan); st != TRANSCRIBE_STATUS_OK)
                return st;
            set_sched_eval_callback(s_.sched, op_prof_eval_cb, &enc_prof);
        }
        int T_audio = 0;
        if (transcribe_status st = encode_one(s_, m_, samples, n_samples, true, s_.audio_embeds, T_audio,
                                              s_.t_frontend_us, s_.t_encoder_us);
            st != TRANSCRIBE_STATUS_OK)
            return st;
        const int64_t t_dec = ggml_time_us();
        if (perf) set_sched_eval_callback(s_.sched, op_prof_eval_cb, &dec_prof);
        const int n_ctx = effective_context(s_, hp_);
        std::vector<int> prompt, positions;
        build_prompt_tokens(hp_, T_audio, prompt, positions, nullptr);
        // The hot-word budget is the context left after the prompt built with the default suffix,
        // minus the generation reserve. That default suffix is then cut off the end and replaced
        // by the fitted one. Audio positions are unaffected because the suffix follows the span.
        if (params && params->n_vocabulary > 0) {
            std::vector<int> suffix;
            size_t n_fit = 0;
            if (transcribe_status st =
                    moss_prompt_suffix(m_, params, n_ctx - int(prompt.size()) - k_generation_reserve, suffix, n_fit);
                st != TRANSCRIBE_STATUS_OK)
                return st;
            prompt.resize(prompt.size() - hp_.prompt_suffix_tokens.size());
            prompt.insert(prompt.end(), suffix.begin(), suffix.end());
        }
        // Each encoder frame needs exactly one placeholder position, or the injected rows would
        // not line up with the encoder output.
        if (int(positions.size()) != T_audio) {
            log_msg(3, "moss run: audio_positions(%zu) != T_enc(%d)", positions.size(), T_audio);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const int T = int(prompt.size());
        // Summed in 64 bits: the prompt plus the reserve for generated tokens must fit the
        // context.
        if (int64_t(T) + k_generation_reserve > n_ctx) {
            log_msg(3, "moss run: input too long \xE2\x80\x94 %d prompt + %d generation exceed the %d-token context.", T,
                    k_generation_reserve, n_ctx);
            return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
        }
        // L caps the generated tokens, including the first one from prefill. It is twice the audio
        // frames (at least 128), plus 128, but never more than the context left after the prompt.
        // For T_audio=300 it is 728; for T_audio=20 it is 256.
        const int L = std::min(std::max(2 * T_audio, 128) + 128, n_ctx - T);
        const int M = causal_lm::pick_kv_cache_context(int64_t(T) + L, n_ctx);
        if (transcribe_status st = prepare_cache(M); st != TRANSCRIBE_STATUS_OK) return st;
        // Prompts longer than the prefill chunk size are prefilled chunk by chunk; shorter ones
        // use a single graph for the whole prompt.
        const int chunk = causal_lm::prefill_chunk_size();
        std::vector<float> dense, keep, logits;
        build_injection(hp_.dec_hidden, T, s_.audio_embeds, positions, dense, keep);
        const int64_t t_prefill = ggml_time_us();
        transcribe_status st = chunk < T ? prefill_chunked(prompt, dense, keep, chunk, dumps, logits)
                                         : prefill(prompt, dense, keep, dumps, logits);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        prof_.prefill_us = ggml_time_us() - t_prefill;
        // The first generated token is the host-side argmax of the prefill logits, and decode
        // continues from it.
        std::vector<int> tokens{audio_lm::host_argmax(logits.data(), int(logits.size()))};
        if ((st = decode(T, L, dumps, tokens)) != TRANSCRIBE_STATUS_OK) return st;
        // A trailing end-of-sequence token is dropped so it is not decoded into text.
        if (!tokens.empty() && tokens.back() == hp_.eos_id) tokens.pop_back();
        const std::string text = m_.vocab.decode(tokens.data(), int(tokens.size()));
        s_.t_decoder_us += ggml_time_us() - t_dec;
        if (perf) {
            set_sched_eval_callback(s_.sched, nullptr, nullptr);
            log_run_profile(s_, prof_, T, T_audio, enc_prof, dec_prof);
        }
        // Duration in milliseconds is computed in 64 bits; for example, 16000 samples at 16000 Hz
        // give 1000 ms.
        install_transcript(s_, params, text, int64_t(n_samples) * 1000 / hp_.fe.sample_rate);
        // The transcript is installed and has_result is set before the repetition or truncation
        // status is returned, so those results stay readable.
        s_.has_result = true;
        if (s_.repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
        if (s_.truncated) return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
        return TRANSCRIBE_STATUS_OK;
    }

private:
    // Reuses the existing cache or grows it to M positions, using the decoder's head size, KV-head
    // count, layer count and the session's cache type. A failure is reported as out of memory.
    transcribe_status prepare_cache(int M) {
        if (audio_lm::reuse_or_grow_cache(s_.kv_cache, m_.backend_plan.primary, M, hp_.dec_head_dim,
                                          hp_.dec_n_kv_heads, hp_.dec_n_layers, audio_lm::kv_cache_type(s_.kv_type)))
            return TRANSCRIBE_STATUS_OK;
        log_msg(3, "moss run: KV cache allocation failed (n_ctx=%d)", M);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }

    // Runs the whole prompt through one graph. It uploads token ids, the injected audio rows,
    // their keep mask, positions 0..T-1 and a T-by-T causal mask. Afterwards it sets the cache
    // counters to T so decoding writes from row T.
    transcribe_status prefill(const std::vector<int>& prompt, const std::vector<float>& dense,
                              const std::vector<float>& keep, bool dumps, std::vector<float>& logits) {
        const int T = int(prompt.size());
        if (audio_lm::reset_compute_ctx(s_, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        PrefillGraph g = build_prefill_graph(s_.compute_ctx, m_.weights, hp_, s_.kv_cache, T, s_.decoder_use_flash,
                                             !dumps);
        if (!g.graph || !g.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!audio_lm::alloc_graph(s_, g.graph, "moss", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
        ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
        const std::vector<int32_t> pos = iota(0, T);
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
        causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (audio_lm::compute(s_, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(3, "moss run: prefill compute failed");
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        s_.kv_cache.n_used = s_.kv_cache.n_prefill = T;
        if (dumps) {
            debug::dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
            debug::dump_tensor("dec.audio_injected", g.injected, "dec.audio_injected");
            debug::dump_tensor("dec.block.0.out", g.block0, "dec.block.0");
            debug::dump_tensor(ggml_get_name(g.last_block), g.last_block, "dec.block.last");
            debug::dump_tensor("dec.out_before_head", g.pre_head, "dec.out_before_head");
            debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
        }
        // Exactly dec_vocab_size floats are read, a single row of logits from which the caller
        // picks the first token.
        logits.resize(size_t(hp_.dec_vocab_size));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        return TRANSCRIBE_STATUS_OK;
    }

    // Splits the prompt into ceil(T/chunk) pieces, each attending to all cache rows written so far
    // plus its own. For T=1000 and chunk=512, chunk 0 covers rows 0..511 with max_n_kv 512, and
    // chunk 1 covers rows 512..999 with max_n_kv 1000. Only the last chunk's graph has to produce
    // logits.
    transcribe_status prefill_chunked(const std::vector<int>& prompt, const std::vector<float>& dense,
                                      const std::vector<float>& keep, int chunk, bool dumps,
                                      std::vector<float>& logits) {
        const int T = int(prompt.size());
        const int n_chunks = (T + chunk - 1) / chunk;
        if (dumps)
            log_msg(2,
                    "moss run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    T, chunk);
        log_msg(4, "moss prefill: %d tokens in %d chunks of %d", T, n_chunks, chunk);
        const size_t H = size_t(hp_.dec_hidden);
        for (int j = 0; j < n_chunks; ++j) {
            const int offset = j * chunk, Tj = std::min(chunk, T - offset), max_n_kv = offset + Tj;
            const bool last = j + 1 == n_chunks;
            if (audio_lm::reset_compute_ctx(s_, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            PrefillChunkGraph g = build_prefill_chunk_graph(s_.compute_ctx, m_.weights, hp_, s_.kv_cache, Tj, max_n_kv,
                                                            s_.decoder_use_flash, last);
            if (!g.graph || (last && !g.logits)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            if (!audio_lm::alloc_graph(s_, g.graph, "moss", __LINE__)) {
                log_msg(3, "moss prefill: chunk %d/%d graph alloc failed", j + 1, n_chunks);
                return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            }
            ggml_backend_tensor_set(g.input_ids, prompt.data() + offset, 0, size_t(Tj) * sizeof(int32_t));
            ggml_backend_tensor_set(g.audio_dense, dense.data() + size_t(offset) * H, 0, size_t(Tj) * H * sizeof(float));
            ggml_backend_tensor_set(g.keep_mask, keep.data() + offset, 0, size_t(Tj) * sizeof(float));
            const std::vector<int32_t> pos = iota(offset, Tj);
            // kv_idx receives the same absolute positions as 64-bit row indices, naming the cache
            // rows this chunk fills.
            std::vector<int64_t> rows(pos.begin(), pos.end());
            ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
            // The mask has Tj rows and max_n_kv columns and is filled for a chunk starting at
            // offset, so rows from earlier chunks remain visible.
            std::vector<ggml_fp16_t> mask(size_t(Tj) * size_t(max_n_kv));
            causal_lm::fill_prefill_chunk_mask(mask.data(), max_n_kv, Tj, offset);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (audio_lm::compute(s_, g.graph) != GGML_STATUS_SUCCESS) {
                log_msg(3, "moss prefill: chunk %d/%d compute failed", j + 1, n_chunks);
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            // After each chunk the counters advance to the number of rows written so far.
            s_.kv_cache.n_used = s_.kv_cache.n_prefill = max_n_kv;
            if (last) {
                if (dumps) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
                logits.resize(size_t(hp_.dec_vocab_size));
                ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
            }
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // Greedy decoding with a single step graph that is built once and reused. n_kv is the smallest
    // power of two from 1024 up that covers T+L, capped at the cache size; T=900 and L=728 give
    // 2048. Each step feeds the last token at position i, writes cache row i and reads back the
    // argmax.
    transcribe_status decode(int T, int L, bool dumps, std::vector<int>& tokens) {
        int n_kv = 1024;
        while (n_kv < T + L) n_kv *= 2;
        n_kv = std::min(n_kv, s_.kv_cache.n_ctx);
        if (audio_lm::reset_compute_ctx(s_, 8) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        StepGraph g = build_step_graph(s_.compute_ctx, m_.weights, hp_, s_.kv_cache, n_kv, s_.decoder_use_flash);
        if (!g.graph || !g.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!audio_lm::alloc_graph(s_, g.graph, "moss", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        const int32_t eos = hp_.eos_id;
        // If prefill already chose end-of-sequence, no step runs and tokens holds only that token.
        if (tokens.front() == eos) return TRANSCRIBE_STATUS_OK;
        // The mask starts fully closed. The first step opens rows 0..T, covering the prompt and
        // the row being written, and each later step opens only its own row i.
        std::vector<ggml_fp16_t> mask(size_t(n_kv), ggml_fp32_to_fp16(-INFINITY));
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
        for (int i = T; i < n_kv; ++i) {
            const int64_t t0 = ggml_time_us();
            const int32_t id = tokens.back(), pos = i;
            const int64_t row = i;
            ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
            ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            if (i == T)
                std::fill(mask.begin(), mask.begin() + T + 1, open);
            else
                mask[size_t(i)] = open;
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            const int64_t t1 = ggml_time_us();
            if (compute_session_step(s_, g.graph) != GGML_STATUS_SUCCESS) {
                log_msg(3, "moss step: graph compute failed");
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            const int64_t t2 = ggml_time_us();
            if (dumps && tokens.size() == 8) debug::dump_tensor("dec.logits_raw.gen8", g.logits, "dec.logits_raw.gen");
            int32_t next = 0;
            ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
            // Per-step timings: uploading inputs, computing the graph, and reading the argmax.
            prof_.note_step(t1 - t0, t2 - t1, ggml_time_us() - t2);
            tokens.push_back(next);
            s_.kv_cache.n_used = i + 1;
            // Repetition is checked only for tokens other than end-of-sequence. Stopping here
            // marks the run truncated and repetition-stopped but still returns OK, so the text so
            // far is kept.
            if (next != eos && stop_on_repetition(tokens, k_run_tag, TRANSCRIBE_LOG_LEVEL_WARN)) {
                s_.truncated = s_.repetition_stopped = true;
                return TRANSCRIBE_STATUS_OK;
            }
            // Abort is checked only after the new token is kept and n_used has advanced.
            if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
            if (next == eos) return TRANSCRIBE_STATUS_OK;
            // Leaving through this break, or running out of rows at n_kv, counts as truncation.
            if (int(tokens.size()) >= L) break;
        }
        s_.truncated = true;
        log_msg(2, "moss run: output truncated at %d tokens", int(tokens.size()));
        trim_repetition_at_budget_stop(tokens, k_run_tag, TRANSCRIBE_LOG_LEVEL_WARN);
        return TRANSCRIBE_STATUS_OK;
    }

    MossSession& s_;
    const MossModel& m_;
    const MossHParams& hp_;
    RunProfile prof_;
};

} // namespace

// Checks the arguments and the model's backends and frontend, honours an abort requested before
// starting, then runs one Run over the recording.
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params) {
    if (samples == nullptr || n_samples <= 0 || session == nullptr || session->model == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<MossSession&>(*session);
    const auto& m = static_cast<const MossModel&>(*session->model);
    if (m.backend_plan.backends.empty() || !m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    return Run(s, m)(samples, n_samples, params);
}

} // namespace transcribe::moss
