// One utterance: filter bank, encoder and adaptor, the prompt, prefill, then greedy steps until
// end of stream, the budget, the end of the cache or a repetition stop.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "arch/funasr_nano/funasr_model.h"
#include "arch/funasr_nano/run_steps.h"
#include "blocks/audio_lm/load_steps.h"
#include "arch/moonshine/runner.h"
#include "blocks/ctc_greedy.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/audio_limit.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"
#include "runtime/threads.h"

namespace transcribe::funasr_nano {
namespace {

constexpr size_t k_mib = 1024 * 1024;
constexpr const char* k_label = "funasr_nano run";

void dump(const ggml_tensor* t, const char* stage) {
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// Smallest power of two that is at least need, starting from 1024 and capped at 2^30. For example,
// need 500 gives 1024 and need 1500 gives 2048. Rounding keeps cache and graph sizes to a few
// distinct shapes.
int pow2_cover(int64_t need) {
    int64_t c = 1024;
    while (c < need && c < (int64_t(1) << 30)) c *= 2;
    return int(c);
}

} // namespace

// run and run_batch call this before they static_cast the session and model. A model of another
// type, no backends or no front end makes the session unusable.
bool usable(const transcribe_session* session) {
    const auto* m = session ? dynamic_cast<const FunAsrNanoModel*>(session->model) : nullptr;
    return m != nullptr && !m->plan.backends.empty() && m->frontend != nullptr;
}

// A session n_ctx is honoured only when it is positive and below the model's position limit. For
// example, n_ctx 0 gives max_position_embeddings, and n_ctx 4096 with a 32768 limit gives 4096.
int context_limit(const FunAsrNanoSession& s, const FunAsrNanoHParams& hp) {
    const int max_pos = hp.decoder.max_position_embeddings;
    return (s.n_ctx > 0 && s.n_ctx < max_pos) ? s.n_ctx : max_pos;
}

transcribe_status reset_ctx(FunAsrNanoSession& s, size_t mib) {
    return moonshine::ensure_compute_ctx(s, mib * k_mib) ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// Runs the encoder graph, then the adaptor graph, on the same compute context. The context is
// reset in between, which discards the encoder's tensors, so the encoder output is copied to
// s.encoded on the host and uploaded again as the adaptor's input. It reads s.features, which must
// hold n_frames × d_input floats, and leaves the result in s.adapted. quiet suppresses error logs.
transcribe_status encode_and_adapt(FunAsrNanoSession& s, const FunAsrNanoModel& m, int n_frames, bool quiet) {
    const FunAsrNanoHParams& hp = m.hparams;
    auto fail = [&](transcribe_status st, const char* msg) {
        if (!quiet && msg) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", msg);
        return st;
    };
    if (reset_ctx(s, 32) != TRANSCRIBE_STATUS_OK)
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
    FunAsrNanoEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames);
    // A graph that cannot be built is reported as a load error, without a log message.
    if (!eg.graph || !eg.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status st = ensure_session_sched(s, m.plan.backends, 16384, nullptr); st != TRANSCRIBE_STATUS_OK)
        return fail(st, "funasr_nano run: ggml_backend_sched_new failed");
    if (!moonshine::alloc_graph(s, eg.graph, k_family))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "funasr_nano run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(eg.features, s.features.data(), 0, s.features.size() * sizeof(float));
    // Position encodings are rebuilt for each call because their length follows n_frames.
    sanm::build_sinusoidal_pe(s.positions, hp.encoder.dims.d_input, n_frames);
    ggml_backend_tensor_set(eg.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    int64_t t0 = ggml_time_us();
    ggml_status cs = compute_sched_graph(s.sched, eg.graph);
    // Both stages add to t_encoder_us. run_batch relies on this by zeroing it before each
    // utterance.
    s.t_encoder_us += ggml_time_us() - t0;
    if (cs != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano run: encoder graph compute failed (%d)", int(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    dump(eg.embed_out, "encoder.embed.pos_added");
    sanm_family::dump_sanm_encoder_taps(eg.taps);
    s.encoded.resize(size_t(n_frames) * size_t(hp.encoder.dims.d_model));
    ggml_backend_tensor_get(eg.output, s.encoded.data(), 0, s.encoded.size() * sizeof(float));

    if (reset_ctx(s, 8) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    FunAsrNanoAdaptorGraph ag = build_adaptor_graph(s.compute_ctx, m.weights, hp, n_frames);
    if (!ag.graph || !ag.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!moonshine::alloc_graph(s, ag.graph, k_family))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "funasr_nano run: adaptor graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(ag.input, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
    t0 = ggml_time_us();
    cs = compute_sched_graph(s.sched, ag.graph);
    s.t_encoder_us += ggml_time_us() - t0;
    if (cs != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano run: adaptor graph compute failed (%d)", int(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    dump(ag.linear1, "adaptor.linear1");
    dump(ag.linear2, "adaptor.linear2");
    dump(ag.block0, "adaptor.blocks.0");
    dump(ag.output, "adaptor.out");
    // Sized n_frames × llm_dim. run_batch copies only the first n_audio rows out of it.
    s.adapted.resize(size_t(n_frames) * size_t(hp.adaptor.llm_dim));
    ggml_backend_tensor_get(ag.output, s.adapted.data(), 0, s.adapted.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// Prefill and greedy steps into `out`; returns the decode status (0, 18 or 19 set on the session).
transcribe_status decode(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<int32_t>& prompt,
                         int audio_offset, int n_audio, int budget, std::vector<int32_t>& out) {
    // Needs s.adapted from encode_and_adapt and a prompt from build_funasr_nano_prompt. On
    // success, `out` ends with eos or stops short of it.
    const FunAsrNanoHParams& hp = m.hparams;
    const DecoderHParams& d = hp.decoder;
    const int n_prompt = int(prompt.size());
    const int limit = context_limit(s, hp);
    // Cache length is the power-of-two cover of prompt plus budget, capped at the context limit.
    // For example, 300 prompt tokens and a 200-token budget give 1024.
    const int cache_len = std::min(pow2_cover(int64_t(n_prompt) + budget), limit);
    const transcribe_status cache = audio_lm::run_cache(s.kv, m.plan.primary, cache_len, d.head_dim, d.n_kv_heads,
                                                         d.n_layers, s.kv_type, k_family);
    if (cache != TRANSCRIBE_STATUS_OK) return cache;
    if (reset_ctx(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const bool dumping = debug::enabled();
    // The count after the audio, n_prompt - audio_offset - n_audio, is the assistant-header tail.
    FunAsrNanoPrefillGraph pg = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, n_prompt, n_audio, audio_offset,
                                                    n_prompt - audio_offset - n_audio, s.flash_dec, !dumping);
    if (!pg.graph || !pg.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!moonshine::alloc_graph(s, pg.graph, k_family)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "funasr_nano run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                n_prompt);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    if (n_audio > 0)
        ggml_backend_tensor_set(pg.audio_in, s.adapted.data(), 0,
                                size_t(n_audio) * size_t(d.hidden_size) * sizeof(float));
    // Prefill positions run 0..n_prompt-1, matching the cache rows the prefill writes.
    std::vector<int32_t> pos(static_cast<size_t>(n_prompt), 0);
    for (int i = 0; i < n_prompt; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    // Causal mask in which row r sees columns 0..r. For example, n_prompt 3 gives row 0 = [0,
    // -inf, -inf] and row 2 = [0, 0, 0].
    std::vector<ggml_fp16_t> mask(size_t(n_prompt) * size_t(n_prompt), ninf);
    for (int r = 0; r < n_prompt; ++r)
        for (int c = 0; c <= r; ++c) mask[size_t(r) * size_t(n_prompt) + size_t(c)] = zero;
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    ggml_status cs = compute_sched_graph(s.sched, pg.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano run: prefill graph compute failed (%d)", int(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Marks the prompt's cache rows as filled before stepping starts at row n_prompt.
    s.kv.n_used = n_prompt;
    dump(pg.token_emb, "dec.token_emb");
    dump(pg.with_audio, "dec.audio_injected");
    dump(pg.block_first, "dec.block.0");
    dump(pg.block_last, "dec.block.last");
    dump(pg.before_head, "dec.out_before_head");
    dump(pg.logits, "decoder.logits.prefill");
    std::vector<float> logits(size_t(d.vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // `out` is reset to the single token picked from the prefill's last logits, so the budget
    // check below already counts it.
    out.assign(1, ctc::first_argmax(logits.data(), d.vocab_size));

    if (reset_ctx(s, 8) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // Capped by the cache actually allocated, s.kv.n_ctx, as well as by the cover. Each step
    // attends over these n_kv rows.
    const int n_kv = std::min(pow2_cover(int64_t(n_prompt) + budget), s.kv.n_ctx);
    FunAsrNanoStepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, n_kv, s.flash_dec);
    if (!sg.graph || !sg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!moonshine::alloc_graph(s, sg.graph, k_family)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "funasr_nano step: decode graph allocation failed \xE2\x80\x94 out of memory. "
                "Lower transcribe_session_params.n_ctx or shorten the audio.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    std::vector<ggml_fp16_t> step_mask(size_t(n_kv), ninf);
    const int eos = hp.eos_id;
    // An immediate eos ends decoding with out == {eos}, which run then strips to an empty
    // transcript.
    if (out.back() == eos) return TRANSCRIBE_STATUS_OK;
    bool ended = false;
    // Steps are limited to the cache rows left after the prompt, and also by the budget, whichever
    // comes first.
    const int max_steps = std::max(n_kv, n_prompt) - n_prompt;
    int p = n_prompt;
    for (int i = 0; i < max_steps && int(out.size()) < budget; ++i, ++p) {
        // Asked once per generated token, so a long decode stops soon after a request.
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        // Each step feeds the previous token at position p and writes its key/value row at index
        // p.
        const int32_t last = out.back();
        const int64_t row = p;
        ggml_backend_tensor_set(sg.input_id, &last, 0, sizeof last);
        ggml_backend_tensor_set(sg.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        // step_mask persists across steps. The first step opens rows 0..n_prompt, covering the
        // prompt plus the new row, and each later step opens only its own row. For example, with
        // n_prompt 5, step 0 opens 0..5 and step 1 opens 6.
        if (i == 0)
            std::fill(step_mask.begin(), step_mask.begin() + std::min(n_prompt + 1, n_kv), zero);
        else
            step_mask[size_t(p)] = zero;
        ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
        cs = compute_session_step(s, sg.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano run: step graph compute failed (%d)", int(cs));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        int32_t next = 0;
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
        out.push_back(next);
        // The raw logits are dumped at the eighth generated step, only when dumping.
        if (i == 7 && dumping) debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
        if (next == eos) {
            ended = true;
            break;
        }
        // A repetition stop keeps the tokens so far and returns OK. run turns the two flags into
        // OUTPUT_REPETITION.
        if (stop_on_repetition(out, k_label, TRANSCRIBE_LOG_LEVEL_WARN)) {
            s.truncated = true;
            s.repetition_stopped = true;
            return TRANSCRIBE_STATUS_OK;
        }
    }
    // Reached when the budget or the cache rows ran out. A repetition found at the tail is then
    // trimmed.
    if (!ended) {
        s.truncated = true;
        log_msg(
            TRANSCRIBE_LOG_LEVEL_WARN,
            "funasr_nano run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.",
            int(out.size()));
        trim_repetition_at_budget_stop(out, k_label, TRANSCRIBE_LOG_LEVEL_WARN);
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params) {
    // The session must pass usable before it is cast to the FunASR types below.
    if (samples == nullptr || n_samples < 1 || !usable(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<FunAsrNanoSession&>(*session);
    const auto& m = static_cast<const FunAsrNanoModel&>(*s.model);
    const FunAsrNanoHParams& hp = m.hparams;
    // A pending abort is honoured before any front-end or encoder work starts.
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if (exceeds_max_audio(m, n_samples, "funasr_nano run:")) return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    transcribe_status st = check_caller_text(params, k_label);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    debug::init();
    s.clear_result();
    s.t_frontend_us = s.t_encoder_us = s.t_decoder_us = 0;

    int64_t t0 = ggml_time_us();
    // Returns the number of low-frame-rate frames and fills s.features. Audio too short for one
    // frame gives 0.
    const int n_frames = m.frontend->compute(samples, size_t(n_samples), s.features);
    s.t_frontend_us = ggml_time_us() - t0;
    if (n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {n_frames, hp.encoder.dims.d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), int64_t(s.features.size()), shape, 2,
                             "frontend.lfr.cmvn");
    }
    st = encode_and_adapt(s, m, n_frames, false);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // Audio token count after the adaptor. This is how many placeholder rows the prompt reserves.
    const int n_audio = compute_fake_token_len(n_frames, hp.adaptor.use_low_frame_rate);
    const int limit = context_limit(s, hp);
    prompting::FittedPrompt fitted;
    // Hot words may use what remains after the audio and k_reserve. A negative result is clamped
    // to 0 in fit_hotwords.
    st = fit_hotwords(m.tok, params, limit - n_audio - k_reserve, k_label, fitted);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<int32_t> prompt;
    int offset = 0;
    st = build_funasr_nano_prompt(m.tok, m.chat, fitted.terms_text, params ? params->language : nullptr,
                                  resolve_use_itn(m, params), n_audio, prompt, offset);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int n_prompt = int(prompt.size());
    // The full prompt must leave at least k_generation_reserve tokens inside the context.
    // Otherwise nothing is decoded.
    if (int64_t(n_prompt) + k_generation_reserve > limit) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "funasr_nano run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                "or split it into segments.",
                n_audio, n_prompt - n_audio, limit, n_prompt + k_generation_reserve);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    // The room given to output_budget is what the context has left after the prompt.
    const int budget = output_budget(m, n_audio, limit - n_prompt);

    t0 = ggml_time_us();
    std::vector<int32_t> out;
    st = decode(s, m, prompt, offset, n_audio, budget, out);
    s.t_decoder_us = ggml_time_us() - t0;
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // eos is not part of the text. When decoding stopped on budget or repetition, there is none to
    // drop.
    if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
    s.text = s.raw_text = m.tok.decode(out.data(), int(out.size()));
    s.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = s.text;
    // One segment spans the whole input. For example, 16000 samples at 16000 Hz gives t1_ms 1000.
    seg.t1_ms = int64_t(n_samples) * 1000 / hp.frontend.sample_rate;
    s.segments.assign(1, std::move(seg));
    // The result is stored even when truncated or repetition-stopped; repetition is reported in
    // preference to truncation.
    if (s.repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    return s.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::funasr_nano
