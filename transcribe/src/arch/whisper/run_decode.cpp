// The decoder stage of a run: the window's K/V cache and cross K/V, and one decoding attempt
// at a temperature (prompt pass, then one token per step).
#include <cmath>
#include <limits>

#include "arch/whisper/graphs.h"
#include "arch/whisper/run_context.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"
#include "runtime/threads.h"

namespace transcribe::whisper {
namespace {

// Byte unit for the compute-context sizes passed to ensure_compute_ctx below.
constexpr uint64_t k_mib = 1024 * 1024;
// Additive value for a blocked key in the f32 masks; added to an attention score it leaves that
// key with a negligible weight.
constexpr float k_masked = -1e9f;
// Cap on decode steps per attempt. The prompt pass chooses one token and each step chooses one
// more, so an attempt samples at most 257 tokens and keeps at most 256 in generated.
constexpr int k_max_steps = 256;

// Blocks every key column at or past n_audio_ctx, in every row alike. With a mask 1504 wide and
// n_audio_ctx 1500, columns 1500 to 1503 get k_masked. A graph without a cross mask passes null
// and is skipped.
void fill_cross_mask(ggml_tensor* t, int n_audio_ctx) {
    if (t == nullptr) return;
    const int64_t g = t->ne[0], rows = t->ne[1];
    std::vector<float> v(size_t(g * rows));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < g; ++c) v[size_t(r * g + c)] = c < n_audio_ctx ? 0.0f : k_masked;
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Writes consecutive positions from first, e.g. first 0 and n 3 give 0, 1, 2.
void set_positions(ggml_tensor* t, int first, int n) {
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[size_t(i)] = first + i;
    ggml_backend_tensor_set(t, pos.data(), 0, pos.size() * sizeof(int32_t));
}

// Rows of the mask's width: 0 where the key is at or before the query's own position.
void fill_causal_mask(ggml_tensor* t, int n_past, int n_tokens) {
    if (t == nullptr) return;
    const int64_t width = t->ne[0];
    std::vector<float> v(size_t(width * n_tokens));
    for (int r = 0; r < n_tokens; ++r)
        for (int64_t c = 0; c < width; ++c)
            v[size_t(r * width + c)] = (c <= n_past + r && c < n_past + n_tokens) ? 0.0f : k_masked;
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Backend kinds whose step loop builds, allocates and fills a new one-token decoder graph per
// token instead of reusing one fixed step graph; run_attempt also picks this mode whenever debug
// is enabled.
bool rebuilds_per_step(BackendKind kind) {
    return kind == BackendKind::unknown || kind == BackendKind::cpu || kind == BackendKind::accel;
}

// Dumps the prompt pass's intermediate tensors; called only when the attempt is asked to dump the
// decoder.
void dump_decoder(const DecoderGraph& g) {
    debug::dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    debug::dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    debug::dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
        debug::dump_tensor(name, g.block_outs[i], stage);
    }
    debug::dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    debug::dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    debug::dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// Suppression, timestamp rules and the token choice for one position.
int32_t choose_token(RunContext& rc, std::vector<float>& logits, const std::vector<int32_t>& generated, bool first,
                     float T, float& logprob) {
    // Edits logits in place, in this order: suppression, then timestamp rules, then the choice.
    // begin_suppress_tokens applies only when first is true, that is to the token chosen from the
    // prompt pass. Each part is timed in a prompt or step slot chosen by first.
    const WhisperHParams& hp = rc.m.hparams;
    const int32_t n_vocab = rc.cls.n_vocab;
    {
        PerfScope t(rc.s, first ? perf_prompt_suppress : perf_step_suppress);
        suppress_ids(logits.data(), n_vocab, hp.suppress_tokens);
        if (first) suppress_ids(logits.data(), n_vocab, hp.begin_suppress_tokens);
    }
    {
        PerfScope t(rc.s, first ? perf_prompt_ts : perf_step_ts);
        apply_whisper_timestamp_rules(logits.data(), generated, rc.want_ts, hp.no_timestamps_token_id,
                                      rc.cls.timestamp_begin, n_vocab, rc.eot, rc.max_initial);
    }
    // Zero or negative temperature is greedy: argmax and its log-probability in one call, and
    // rc.gen is not used.
    if (T <= 0.0f) {
        PerfScope t(rc.s, first ? perf_prompt_sample : perf_step_sample);
        return sample_argmax_and_logprob(logits.data(), n_vocab, logprob);
    }
    int32_t token;
    {
        PerfScope t(rc.s, first ? perf_prompt_sample : perf_step_sample);
        // Draws with rc.gen at temperature T, using the session's sample_probs buffer as scratch.
        token = sample_from_logits(logits.data(), n_vocab, rc.gen, rc.s.sample_probs, T);
    }
    PerfScope t(rc.s, first ? perf_prompt_logprob : perf_step_logprob);
    // The acceptance figure is the token's log-probability under the model itself: scaling
    // the raw logits by T would judge every sampled attempt far too harshly.
    logprob = logprob_of_token_hf(logits.data(), n_vocab, token, 1.0f);
    return token;
}

// Runs the per-token decoder steps after the prompt pass. With rebuild false, setup builds one
// step graph whose key window is fixed, and run only writes the token, position, cache index and
// mask into it; with rebuild true, setup does nothing and run builds a fresh graph each step.
// self_mask is the host copy of the fixed graph's fp16 mask, one entry per key slot.
struct StepRunner {
    RunContext& rc;
    int n_audio_ctx;
    int kv_pad;
    bool rebuild;
    bool dump_gen;
    StepGraph step;
    std::vector<ggml_fp16_t> self_mask;

    // n is the prompt length. The window comes from step_key_window: n 10 with n_text_ctx 448
    // doubles 256 to 512, then caps it at 448.
    transcribe_status setup(int n) {
        if (rebuild) return TRANSCRIBE_STATUS_OK;
        WhisperSession& s = rc.s;
        PerfScope t(s, perf_step_build);
        if (!ensure_compute_ctx(s, 8 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        step = build_step_graph(s.compute_ctx, rc.m.weights, rc.m.hparams, s.kv, step_key_window(n, rc.n_text_ctx),
                                n_audio_ctx, s.flash_dec);
        if (step.logits == nullptr || step.graph == nullptr) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: build_step_graph failed");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (!sched_alloc(s, step.graph, "whisper step", __LINE__)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: sched_alloc_graph failed (step)");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // Only the n prompt keys start open; each step opens one more slot in run. The fixed
        // graph's mask is fp16 with -infinity, unlike the f32 k_masked masks.
        self_mask.assign(size_t(step.max_n_kv), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        for (int i = 0; i < n && i < step.max_n_kv; ++i) self_mask[size_t(i)] = ggml_fp32_to_fp16(0.0f);
        fill_cross_mask(step.cross_mask, n_audio_ctx);
        return TRANSCRIBE_STATUS_OK;
    }

    // Only the fixed graph can fill: once n_past reaches max_n_kv there is no slot left to write.
    // The rebuild mode relies on the loop's n_text_ctx check instead.
    bool window_full(int n_past) const { return !rebuild && n_past >= step.max_n_kv; }

    transcribe_status run(int32_t token, int n_past, int step_index, std::vector<float>& logits) {
        WhisperSession& s = rc.s;
        const size_t bytes = logits.size() * sizeof(float);
        if (!rebuild) {
            {
                PerfScope t(s, perf_step_alloc);
                const int64_t kv = n_past;
                // Opens slot n_past before compute so the new token attends to its own key; the
                // loop checks window_full first, which keeps this index below max_n_kv.
                self_mask[size_t(n_past)] = ggml_fp32_to_fp16(0.0f);
                ggml_backend_tensor_set(step.token_ids, &token, 0, sizeof token);
                ggml_backend_tensor_set(step.pos_ids, &n_past, 0, sizeof n_past);
                ggml_backend_tensor_set(step.kv_idx, &kv, 0, sizeof kv);
                ggml_backend_tensor_set(step.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
            }
            {
                PerfScope t(s, perf_step_compute);
                // The step thread pool is reset before every compute with the bounded thread
                // count.
                s.step_threads.reset(bounded_threads(s.n_threads));
                if (compute_step(s.sched, step.graph, s.step_threads) != GGML_STATUS_SUCCESS)
                    return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            PerfScope t(s, perf_step_get);
            ggml_backend_tensor_get(step.logits, logits.data(), 0, bytes);
            return TRANSCRIBE_STATUS_OK;
        }
        DecoderGraph g;
        {
            PerfScope t(s, perf_step_build);
            if (!ensure_compute_ctx(s, 4 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            // One token at position n_past over the cache filled so far, padded by kv_pad.
            g = build_decoder_graph_kv(s.compute_ctx, rc.m.weights, rc.m.hparams, s.kv, 1, n_past, n_audio_ctx, kv_pad,
                                       true, s.flash_dec);
            if (g.graph == nullptr || g.output_tensor == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        {
            PerfScope t(s, perf_step_alloc);
            if (!sched_alloc(s, g.graph, "whisper step", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
            ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
            fill_causal_mask(g.causal_mask, n_past, 1);
            fill_cross_mask(g.cross_mask, n_audio_ctx);
        }
        {
            PerfScope t(s, perf_step_compute);
            s.step_threads.reset(bounded_threads(s.n_threads));
            if (compute_step(s.sched, g.graph, s.step_threads) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        PerfScope t(s, perf_step_get);
        ggml_backend_tensor_get(g.output_tensor, logits.data(), 0, bytes);
        // The dump happens only in rebuild mode, which debug forces, and only at step index 19,
        // the 20th step.
        if (dump_gen && step_index == 19) debug::dump_tensor("dec.logits_raw.gen20", g.output_tensor, "decoder.logits_raw.gen20");
        return TRANSCRIBE_STATUS_OK;
    }
};

} // namespace

// Keeps the existing cache when it is allocated with batch 1, the run's text context and this
// window's cross length; otherwise frees and reallocates it. It then computes the cross K/V from
// s.enc_out.tensor, so the encoder must have run on this window first, and cross_ready is set only
// after that compute succeeds.
transcribe_status prepare_window_cache(RunContext& rc, int n_audio_ctx) {
    WhisperSession& s = rc.s;
    const WhisperModel& m = rc.m;
    WhisperKvCache& kv = s.kv;
    const bool fits = kv.ctx != nullptr && kv.n_batch == 1 && kv.n_ctx == rc.n_text_ctx && kv.n_cross == n_audio_ctx;
    if (!fits) {
        kv.free();
        if (!kv_cache_init(kv, m.plan.primary, rc.n_text_ctx, n_audio_ctx, m.hparams.dec_d_model,
                           m.hparams.dec_n_layers, kv_cache_type(m, s.kv_type))) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: KV cache init failed");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
    }
    DecoderGraph g;
    {
        PerfScope t(s, perf_cross_build);
        if (!ensure_compute_ctx(s, 8 * k_mib)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: ggml_init for cross_kv failed");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        g = build_cross_kv_graph(s.compute_ctx, m.weights, m.hparams, kv, s.enc_out.tensor, n_audio_ctx);
        if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler is fetched after the graph is built and before allocation; on failure the
    // session supplies the status.
    if (session_sched(s, m) == nullptr) return sched_failure_status(s);
    {
        PerfScope t(s, perf_cross_alloc);
        if (!sched_alloc(s, g.graph, "whisper cross_kv", __LINE__)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: alloc_graph failed (cross_kv)");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
    }
    {
        PerfScope t(s, perf_cross_compute);
        s.cross_threads.reset(bounded_threads(s.n_threads));
        const ggml_status cs = compute_step(s.sched, g.graph, s.cross_threads);
        if (cs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: cross_kv compute failed (%d)", int(cs));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
    }
    kv.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_attempt(RunContext& rc, const std::vector<int32_t>& input, int no_speech_row, int n_audio_ctx,
                              float T, bool first_attempt, bool dump_decoder_now, float& no_speech, Attempt& a) {
    WhisperSession& s = rc.s;
    const WhisperModel& m = rc.m;
    const int32_t n_vocab = rc.cls.n_vocab;
    const int n = int(input.size());
    a = Attempt{};
    a.temperature = T;
    a.generated.reserve(128);
    // The self-attention cache restarts at slot 0 on every attempt, so a retry at another
    // temperature overwrites the previous attempt's keys while the window's cross K/V stays.
    s.kv.head = s.kv.n_used = 0;
    // Key padding is 32 only for Metal with flash decoding, else 1.
    const int kv_pad = (m.plan.kind == BackendKind::metal && s.flash_dec) ? 32 : 1;

    std::vector<float> logits(static_cast<size_t>(n_vocab));
    // The pass reads the raw logits of the start-token row and of the last row only; the
    // vocabulary head dominates a long prompt's cost, so the prompt rows before the start
    // token skip it unless the whole pass is dumped.
    const int head_from = dump_decoder_now ? 0 : no_speech_row;
    DecoderGraph g;
    {
        PerfScope t(s, perf_prompt_build);
        if (!ensure_compute_ctx(s, 16 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        g = build_decoder_graph_kv(s.compute_ctx, m.weights, m.hparams, s.kv, n, 0, n_audio_ctx, kv_pad, false,
                                   s.flash_dec, head_from);
        if (g.graph == nullptr || g.output_tensor == nullptr || g.logits_raw == nullptr)
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    {
        PerfScope t(s, perf_prompt_alloc);
        if (!sched_alloc(s, g.graph, "whisper prompt", __LINE__)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: alloc_graph failed (prompt)");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // The whole input is written at positions 0 to n-1 under a plain causal mask, filling
        // cache slots 0 to n-1 in one pass.
        ggml_backend_tensor_set(g.token_ids, input.data(), 0, input.size() * sizeof(int32_t));
        set_positions(g.pos_ids, 0, n);
        fill_causal_mask(g.causal_mask, 0, n);
        fill_cross_mask(g.cross_mask, n_audio_ctx);
    }
    {
        PerfScope t(s, perf_prompt_compute);
        s.prompt_threads.reset(bounded_threads(s.n_threads));
        if (compute_step(s.sched, g.graph, s.prompt_threads) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // After the prompt pass the cache holds n entries; steps append from there.
    s.kv.head = s.kv.n_used = n;
    if (dump_decoder_now) dump_decoder(g);
    const size_t row_bytes = size_t(n_vocab) * sizeof(float);
    // no_speech is written only on the first attempt and is passed by reference, so later attempts
    // are judged with that same value. It stays 0 when the no-timestamps id is out of range, since
    // id minus one must index the row.
    if (first_attempt) {
        no_speech = 0.0f;
        const int32_t nt = m.hparams.no_timestamps_token_id;
        if (nt > 0 && nt <= n_vocab) {
            PerfScope t(s, perf_prompt_get);
            // Head rows start at head_from. Without a dump head_from equals no_speech_row, so this
            // reads row 0; with a dump head_from is 0 and it reads row no_speech_row.
            ggml_backend_tensor_get(g.logits_raw, logits.data(), size_t(no_speech_row - head_from) * row_bytes,
                                    row_bytes);
            no_speech = no_speech_probability(logits.data(), n_vocab, nt - 1);
        }
    }
    {
        PerfScope t(s, perf_prompt_get);
        // The last input's row: with n 20 and no_speech_row 3 it is row 16 of the 17 head rows.
        ggml_backend_tensor_get(g.logits_raw, logits.data(), size_t(n - 1 - head_from) * row_bytes, row_bytes);
    }
    float lp = 0.0f;
    int32_t token;
    {
        PerfScope t(s, perf_prompt_cpu);
        token = choose_token(rc, logits, a.generated, true, T, lp);
    }
    a.logprob_sum = lp;
    a.n_sampled = 1;

    // Setup runs after the first token is chosen, with the prompt length n.
    StepRunner runner{rc, n_audio_ctx, kv_pad, rebuilds_per_step(m.plan.kind) || debug::enabled(), dump_decoder_now,
                      {}, {}};
    transcribe_status st = runner.setup(n);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    int n_past = n;
    bool stopped_early = false;
    // Each step checks, in order: end token, which is never stored; abort; storing the token; the
    // text context limit; the fixed key window. Only then does it compute the next logits.
    for (int step = 0; step < k_max_steps; ++step) {
        if (token == rc.eot) {
            a.ended_with_eot = true;
            stopped_early = true;
            break;
        }
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        a.generated.push_back(token);
        // The token just stored stays in generated although no step runs for it.
        if (n_past >= rc.n_text_ctx) {
            stopped_early = true;
            break;
        }
        if (runner.window_full(n_past)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", runner.step.max_n_kv, n_past);
            stopped_early = true;
            break;
        }
        st = runner.run(token, n_past, step, logits);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        ++n_past;
        s.kv.head = s.kv.n_used = n_past;
        PerfScope t(s, perf_step_cpu);
        token = choose_token(rc, logits, a.generated, false, T, lp);
        a.n_sampled += 1;
        a.logprob_sum += lp;
    }
    // When all 256 steps run, the last chosen token is never stored, but an end token still marks
    // the attempt as ended.
    if (!stopped_early && token == rc.eot) a.ended_with_eot = true;
    // The compression ratio is taken over the kept tokens plus the end token when the attempt
    // ended with it.
    std::vector<int32_t> judged = a.generated;
    if (a.ended_with_eot) judged.push_back(rc.eot);
    a.compression_ratio = compute_compression_ratio_hf(judged, n_vocab);
    // The verdict uses the sum over all n_sampled choices, including the final unstored one, with
    // the thresholds from the run extension.
    a.verdict = judge_attempt(a.logprob_sum, a.n_sampled, a.compression_ratio, no_speech, rc.ext.logprob_threshold,
                              rc.ext.compression_ratio_threshold, rc.ext.no_speech_threshold);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::whisper
