// One utterance: features, encoder, chat prompt, prefill with the audio injected, greedy steps,
// and the answer read into transcript and heard language.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/audio_lm/load_steps.h"
#include "blocks/audio_lm/session_steps.h"
#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run_steps.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"

namespace transcribe::qwen3_asr {
namespace {

// Tag that the repetition checks use in their log lines.
constexpr const char* k_run_tag = "qwen3_asr run";

// Dumps run only when debugging is enabled. The last block is optional and is dumped under the
// tensor's own name.
void dump_encoder(const EncoderGraph& g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.subsample.out", g.subsample_out, "enc.subsample");
    debug::dump_tensor("enc.pos_add.out", g.pos_add_out, "enc.pos_add");
    debug::dump_tensor("enc.block.0.out", g.block0_out, "enc.block.0");
    if (g.last_block_out) debug::dump_tensor(ggml_get_name(g.last_block_out), g.last_block_out, "enc.block.last");
    debug::dump_tensor("enc.ln_post.out", g.ln_post_out, "enc.ln_post");
    debug::dump_tensor("enc.proj.out", g.proj_out, "enc.proj");
}

void dump_decoder(const PrefillGraph& g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    debug::dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    debug::dump_tensor("dec.block.0.out", g.block0_out, "dec.block.0");
    if (g.last_block_out) debug::dump_tensor(ggml_get_name(g.last_block_out), g.last_block_out, "dec.block.last");
    debug::dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    debug::dump_tensor("dec.logits_raw", g.logits_raw, "dec.logits_raw");
}

// Logs at level 3 and passes the status through unchanged, so error paths can log and return in
// one expression.
transcribe_status fail(transcribe_status st, const char* msg) {
    log_msg(3, "%s", msg);
    return st;
}

// One call handles one utterance in a fixed order: features, timing and length checks, encoder,
// system context, prompt, cache, prefill, greedy decode, then parsing. encode writes s_.enc_out,
// which prefill uploads. prefill fills the KV cache and sets its counters, and decode continues
// from them, so the three steps cannot be reordered.
class Run {
public:
    Run(QwenAsrSession& s, const QwenAsrModel& m) : s_(s), m_(m), hp_(m.hparams) {}

    transcribe_status operator()(const float* samples, int n_samples, const transcribe_run_params* params) {
        std::vector<int32_t> prefix;
        // Only a non-null, non-empty language forces the prefix.
        const bool forced = params && params->language && params->language[0];
        if (forced) {
            // An unknown language fails here, before any audio work is spent.
            if (transcribe_status st = encode_language_prefix(m_.vocab, params->language, prefix);
                st != TRANSCRIBE_STATUS_OK)
                return st;
        }
        const int P = int(prefix.size());
        debug::init();
        int n_frames = 0;
        if (transcribe_status st = compute_features(s_, m_, samples, n_samples, s_.mel, n_frames);
            st != TRANSCRIBE_STATUS_OK)
            return st;
        const EncoderTiming timing = compute_encoder_timing(n_frames, hp_);
        // A timing with no chunk is reported as a model problem, not as bad audio.
        if (timing.n_chunks < 1) {
            log_msg(3, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const int L = context_limit(s_, hp_);
        // need = audio + prefix + 271 (15 fixed + 256 answer), computed in 64 bits. Example: 1000
        // audio tokens with P 4 need 1275, so L 1024 is rejected.
        if (int64_t need = int64_t(timing.audio_tokens) + P + k_prompt_reserve; L < need)
            return too_long(timing.audio_tokens, P + k_fixed_prompt_tokens, L, need);
        if (audio_lm::reset_compute_ctx(s_, 16) != TRANSCRIBE_STATUS_OK)
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "qwen3_asr run: ggml_init for compute_ctx failed");
        if (transcribe_status sched_st = audio_lm::ensure_sched(s_, m_.backend_plan); sched_st != TRANSCRIBE_STATUS_OK)
            return fail(sched_st, "qwen3_asr run: ggml_backend_sched_new failed");
        // Must run before prefill, which reads s_.enc_out.
        if (transcribe_status st = encode(timing); st != TRANSCRIBE_STATUS_OK) return st;
        const int64_t t_dec = ggml_time_us();
        const int T_enc = timing.audio_tokens;

        std::vector<int32_t> system;
        // The system budget is what remains after prefix, audio and reserve. Example: L 4096, P 4,
        // T_enc 500 leaves 3321. The earlier check keeps it at or above 0.
        if (transcribe_status st = encode_system_context(m_.vocab, params, L - P - T_enc - k_prompt_reserve, system);
            st != TRANSCRIBE_STATUS_OK)
            return st;
        std::vector<int32_t> prompt;
        std::vector<int64_t> audio_pos;
        build_prompt_tokens(hp_, m_.chat_tokens, T_enc, system, forced ? &prefix : nullptr, prompt, audio_pos);
        const int Z = int(prompt.size());
        // The index of the first placeholder: 3 fixed tokens, the system tokens, then 6 more.
        const int prefix_len = int(audio_pos.front());
        // Checked again with the real prompt size, which now includes the system tokens.
        if (L < int64_t(Z) + k_answer_reserve) return too_long(T_enc, Z - T_enc, L, int64_t(Z) + k_answer_reserve);
        const int M = token_budget(m_, T_enc, L - Z);
        // N starts at 1024 and doubles until it covers prompt plus answer budget. Example: Z + M =
        // 1500 gives N 2048. C then caps it at the context limit.
        int N = 1024;
        while (N < Z + M) N *= 2;
        const int C = std::min(N, L);
        if (transcribe_status st = prepare_cache(C); st != TRANSCRIBE_STATUS_OK) return st;

        std::vector<int> tokens;
        // suffix_len counts the tokens after the audio: 6 fixed plus the prefix. Example: Z 540,
        // prefix_len 9, T_enc 500 gives 31.
        if (transcribe_status st = prefill(prompt, T_enc, prefix_len, Z - prefix_len - T_enc, tokens);
            st != TRANSCRIBE_STATUS_OK)
            return st;
        // The step graph's key/value width is N, clipped to the cache's n_ctx.
        if (transcribe_status st = decode(Z, M, std::min(N, s_.kv_cache.n_ctx), tokens); st != TRANSCRIBE_STATUS_OK)
            return st;
        // A final end token is dropped so it does not reach the decoded text.
        if (!tokens.empty() && tokens.back() == hp_.eos_token_id) tokens.pop_back();
        s_.raw_text = m_.vocab.decode(tokens.data(), int(tokens.size()));
        const Answer a = read_answer(s_.raw_text, forced);
        // Decoder time starts after the encoder, so it covers context fitting, prompt building,
        // prefill, decode and parsing.
        s_.t_decoder_us += ggml_time_us() - t_dec;
        s_.text = a.transcript;
        s_.detected_language = a.language;
        s_.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        s_.has_result = true;
        transcribe_session::SegmentEntry seg;
        seg.text = a.transcript;
        // One segment covers the whole input. Only its end time is set.
        seg.t1_ms = samples_to_ms(n_samples, hp_.fe.sample_rate);
        s_.segments.push_back(seg);
        // Repetition is checked before truncation because a repetition stop sets both flags.
        if (s_.repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
        if (s_.truncated) return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
        return TRANSCRIBE_STATUS_OK;
    }

private:
    static transcribe_status too_long(int audio, int prompt, int L, int64_t need) {
        log_msg(3,
                "qwen3_asr run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %lld). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                "or split it into segments.",
                audio, prompt, L, static_cast<long long>(need));
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }

    // The mel frames are packed into fixed chunks and run through the convolution stage first. The
    // Transformer graph then runs over the result. enc_out gets enc_output_dim floats per audio
    // token.
    transcribe_status encode(const EncoderTiming& timing) {
        const int64_t t0 = ggml_time_us();
        std::vector<float> packed, conv;
        pack_mel_chunks(s_.mel.data(), hp_.enc_num_mel_bins, timing.n_mel_frames, timing, packed);
        if (transcribe_status st = run_subsample(s_, m_, packed.data(), timing.n_chunks, conv);
            st != TRANSCRIBE_STATUS_OK)
            return st;
        EncoderGraph g = build_encoder_graph(s_.compute_ctx, m_.weights, hp_, timing, s_.encoder_use_flash);
        if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!audio_lm::alloc_graph(s_, g.graph, "qwen3_asr", __LINE__))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                        "qwen3_asr run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
        // Inputs are uploaded only after alloc_graph, because the tensors have no backing memory
        // before it.
        ggml_backend_tensor_set(g.subsample_in, conv.data(), 0, conv.size() * sizeof(float));
        // The positional table covers one chunk's post-convolution length, with base 10000.
        const std::vector<float> pe = build_sinusoid_pe(hp_.enc_d_model, timing.per_chunk_aftercnn, 10000.0);
        ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, pe.size() * sizeof(float));
        if (ggml_status st = audio_lm::compute(s_, g.graph); st != GGML_STATUS_SUCCESS) {
            log_msg(3, "qwen3_asr run: encoder graph compute failed (%d)", int(st));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        s_.t_encoder_us += ggml_time_us() - t0;
        dump_encoder(g);
        s_.enc_out.resize(size_t(hp_.enc_output_dim) * size_t(timing.audio_tokens));
        ggml_backend_tensor_get(g.out, s_.enc_out.data(), 0, s_.enc_out.size() * sizeof(float));
        return TRANSCRIBE_STATUS_OK;
    }

    transcribe_status prepare_cache(int C) {
        return audio_lm::run_cache(s_.kv_cache, m_.backend_plan.primary, C, hp_.dec_head_dim, hp_.dec_n_kv_heads,
                                   hp_.dec_n_layers, s_.kv_type, k_family);
    }

    // Runs the whole prompt at positions 0..Z-1 under a causal mask, with the encoder vectors
    // placed at the audio placeholders. The host argmax of the returned logits becomes the first
    // answer token, replacing anything already in tokens.
    transcribe_status prefill(const std::vector<int32_t>& prompt, int T_enc, int prefix_len, int suffix_len,
                              std::vector<int>& tokens) {
        const int Z = int(prompt.size());
        PrefillGraph g = build_prefill_graph(s_.compute_ctx, m_.weights, hp_, s_.kv_cache, Z, T_enc, prefix_len,
                                             suffix_len, s_.decoder_use_flash, !debug::enabled());
        if (!g.graph || !g.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!audio_lm::alloc_graph(s_, g.graph, "qwen3_asr", __LINE__)) {
            log_msg(3,
                    "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                    "transcribe_session_params.n_ctx or shorten the audio.",
                    Z);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.enc_out, s_.enc_out.data(), 0, s_.enc_out.size() * sizeof(float));
        std::vector<int32_t> pos(static_cast<size_t>(Z));
        for (int i = 0; i < Z; ++i) pos[size_t(i)] = i;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        const std::vector<ggml_fp16_t> mask = causal_mask(Z);
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_status st = audio_lm::compute(s_, g.graph); st != GGML_STATUS_SUCCESS) {
            log_msg(3, "qwen3_asr run: prefill graph compute failed (%d)", int(st));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // Both counters are set to Z, so the first decode step writes cache row Z.
        s_.kv_cache.n_prefill = s_.kv_cache.n_used = Z;
        dump_decoder(g);
        std::vector<float> logits(size_t(hp_.dec_vocab_size));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        tokens.assign(1, audio_lm::host_argmax(logits.data(), int(logits.size())));
        return TRANSCRIBE_STATUS_OK;
    }

    // Each step feeds the previous token at position k and writes KV row k. The mask is max_n_kv
    // wide, starts fully closed, and opens rows as they are filled.
    transcribe_status decode(int Z, int M, int max_n_kv, std::vector<int>& tokens) {
        if (audio_lm::reset_compute_ctx(s_, 8) != TRANSCRIBE_STATUS_OK)
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                        "qwen3_asr step: compute context allocation failed \xE2\x80\x94 out of memory.");
        StepGraph g = build_step_graph(s_.compute_ctx, m_.weights, hp_, s_.kv_cache, max_n_kv, s_.decoder_use_flash);
        if (!g.graph || !g.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!audio_lm::alloc_graph(s_, g.graph, "qwen3_asr", __LINE__))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                        "qwen3_asr step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                        "transcribe_session_params.n_ctx or shorten the audio.");
        const int32_t eos = hp_.eos_token_id;
        // When the first token is the end token, the answer is empty and no step runs.
        if (tokens.front() == eos) return TRANSCRIBE_STATUS_OK;
        std::vector<ggml_fp16_t> mask(size_t(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
        bool ended = false, repeated = false;
        // Stops once tokens, counting the prefill token, reaches M, or when k reaches the KV
        // width. If max_n_kv is not above Z, the loop does not run and the answer is marked
        // truncated.
        for (int k = Z; int(tokens.size()) < M && k != std::max(Z, max_n_kv); ++k) {
            // Polled every step: a long answer must stay cancellable.
            if (s_.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
            const int32_t id = tokens.back(), pos = k;
            const int64_t row = k;
            ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
            ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            // The first step opens rows 0..Z together. Example: Z 20 opens 21 entries. Later steps
            // open only their own row.
            if (k == Z)
                std::fill(mask.begin(), mask.begin() + Z + 1, open);
            else
                mask[size_t(k)] = open;
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (ggml_status st = compute_session_step(s_, g.graph); st != GGML_STATUS_SUCCESS) {
                log_msg(3, "qwen3_asr step: graph compute failed (%d)", int(st));
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            int32_t next = 0;
            ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
            tokens.push_back(next);
            // n_used counts the rows written so far, including this step's.
            s_.kv_cache.n_used = k + 1;
            if (next == eos) {
                ended = true;
                break;
            }
            // A repetition stop sets both the truncated and the repetition_stopped flags.
            if (stop_on_repetition(tokens, k_run_tag, TRANSCRIBE_LOG_LEVEL_WARN)) {
                s_.truncated = s_.repetition_stopped = true;
                repeated = true;
                break;
            }
        }
        // The budget or the KV width ran out before an end token, so the output is flagged
        // truncated and any repetition at its tail is trimmed.
        if (!ended && !repeated) {
            s_.truncated = true;
            log_msg(2,
                    "qwen3_asr run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
                    "before end-of-stream; the transcript may be incomplete.",
                    int(tokens.size()));
            trim_repetition_at_budget_stop(tokens, k_run_tag, TRANSCRIBE_LOG_LEVEL_WARN);
        }
        return TRANSCRIBE_STATUS_OK;
    }

    QwenAsrSession& s_;
    const QwenAsrModel& m_;
    const QwenAsrHParams& hp_;
};

} // namespace

// Inputs are validated, and a pending abort is honored before any work.
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params) {
    if (n_samples < 1 || samples == nullptr || session == nullptr || session->model == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<QwenAsrSession&>(*session);
    const auto& m = static_cast<const QwenAsrModel&>(*session->model);
    if (m.backend_plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    return Run(s, m)(samples, n_samples, params);
}

} // namespace transcribe::qwen3_asr
