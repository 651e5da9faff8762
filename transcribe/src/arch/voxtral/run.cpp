// A single-utterance run: log-mel features of whole 30-second chunks, one encoder pass per
// chunk, the prompt prefilled in one pass or chunk by chunk, then greedy decoding until the
// end token, the budget or a repetition stop.
#include <cmath>
#include <cstring>

#include "arch/voxtral/graphs.h"
#include "arch/voxtral/prompts.h"
#include "arch/voxtral/run_support.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"
#include "runtime/threads.h"

namespace transcribe::voxtral {
namespace {

// Label for repetition warnings and for the too-long message.
constexpr const char* k_label = "voxtral run";
// Call sites of graph allocation, for the scheduler's buffer log.
enum Site : int { site_encoder = 1, site_prefill, site_chunk, site_step };

// Holds per-run state for the helpers below. Its references point into the session and the model,
// so it must not outlive the call to run.
struct RunState {
    VoxtralSession& s;
    const VoxtralModel& m;
    const VoxtralHParams& hp;
    ChunkGeometry geo;
    // n_chunks is the number of encoder chunks covering the input; run sets n_audio to n_chunks *
    // geo.tokens.
    int64_t n_chunks = 0;
    int32_t n_audio = 0;
    // compute_mel fills these from the front end, and encode_chunks reads them.
    int mel_bins = 0;
    int mel_frames = 0;
    bool dumps = false;
};

// Zero-pads the samples to whole chunks so the last chunk is full-length. The memcpy needs count ≤
// n_chunks * geo.samples, which run provides through chunks_for(count).
transcribe_status compute_mel(RunState& r, const float* samples, int count) {
    const int64_t t0 = ggml_time_us();
    std::vector<float> padded(size_t(r.n_chunks * r.geo.samples), 0.0f);
    std::memcpy(padded.data(), samples, size_t(count) * sizeof(float));
    const int st = r.m.frontend->compute(padded.data(), padded.size(), r.s.mel, r.mel_bins, r.mel_frames, r.s.n_threads, 0);
    if (st != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral run: MelFrontend::compute failed (%s)",
                transcribe_status_string(transcribe_status(st)));
        return transcribe_status(st);
    }
    r.s.t_frontend_us = ggml_time_us() - t0;
    // The mel bin count must match the encoder's input width. A mismatch comes from the model's
    // configuration, so it is reported as a load error.
    if (r.mel_bins != r.hp.enc_num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral run: mel bins %d != %d", r.mel_bins, r.hp.enc_num_mel_bins);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // With fewer frames than n_chunks * geo.frames, chunk_frames would read past the last frame of
    // the final chunk.
    if (int64_t(r.mel_frames) < r.n_chunks * r.geo.frames) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral run: mel frames %d < %d*%d", r.mel_frames, int(r.n_chunks),
                r.geo.frames);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (r.dumps) {
        const int64_t shape[] = {r.mel_bins, r.mel_frames};
        debug::dump_host_f32("enc.mel.in", r.s.mel.data(), int64_t(r.s.mel.size()), shape, 2, "frontend.mel.norm");
    }
    return TRANSCRIBE_STATUS_OK;
}

// Each chunk gets a fresh compute context and its own encoder graph. Its output rows have
// dec_hidden floats, and they are copied into audio_emb at offset i * geo.tokens * H. run sized
// audio_emb to n_audio * dec_hidden beforehand.
transcribe_status encode_chunks(RunState& r) {
    VoxtralSession& s = r.s;
    const int64_t H = r.hp.dec_hidden;
    const int64_t t0 = ggml_time_us();
    std::vector<float> input(size_t(r.geo.frames) * size_t(r.mel_bins));
    for (int64_t i = 0; i < r.n_chunks; ++i) {
        // An abort is checked before each chunk, so a long input can stop between encoder passes.
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        if (!fresh_compute_ctx(s, 32 * k_mib))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral run: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
        VoxtralEncoderGraph g = build_encoder_graph(s.compute_ctx, r.m.weights, r.hp, r.geo.frames, s.encoder_use_flash);
        if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_graph(s, g.graph, site_encoder))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                        "voxtral run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
        // Copies chunk i's frames out of the bin-major mel into the frame-major layout the graph
        // input takes.
        chunk_frames(s.mel, r.mel_bins, r.mel_frames, i * r.geo.frames, r.geo.frames, input.data());
        ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
        if (!compute_graph(s, g.graph)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral run: encoder compute failed (%d)", int(TRANSCRIBE_STATUS_BACKEND_ERROR));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // Intermediate tensors are dumped for the first chunk only.
        if (i == 0 && r.dumps) {
            char name[64];
            for (size_t b = 0; b < g.block_outs.size(); ++b) {
                std::snprintf(name, sizeof name, "enc.block.%zu.out", b);
                debug::dump_tensor(name, g.block_outs[b], "enc.block");
            }
            debug::dump_tensor("enc.out", g.enc_out, "enc");
            debug::dump_tensor("proj.out", g.proj_out, "proj");
        }
        const size_t n = size_t(r.geo.tokens) * size_t(H);
        ggml_backend_tensor_get(g.output, s.audio_emb.data() + size_t(i) * n, 0, n * sizeof(float));
    }
    s.t_encoder_us = ggml_time_us() - t0;
    return TRANSCRIBE_STATUS_OK;
}

// Builds an n_rows by n_kv mask for query rows that start at position n_past.
// fill_prefill_chunk_mask fills it.
std::vector<ggml_fp16_t> causal_mask(int n_kv, int n_rows, int n_past) {
    std::vector<ggml_fp16_t> mask(size_t(n_kv) * size_t(n_rows));
    causal_lm::fill_prefill_chunk_mask(mask.data(), n_kv, n_rows, n_past);
    return mask;
}

// Writes first, first+1, …, first+n-1. For example, first 8 and n 3 give 8, 9, 10.
void set_i32_range(ggml_tensor* t, int32_t first, int n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = first + i;
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

// The same sequence as int64, which the KV row index tensor uses.
void set_i64_range(ggml_tensor* t, int64_t first, int n) {
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = first + i;
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int64_t));
}

} // namespace

// The prompt through the decoder chunk by chunk, each chunk attending to the rows before it.
transcribe_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m, const Prompt& prompt, int32_t n_audio,
                                  int32_t chunk, std::vector<float>& logits) {
    const VoxtralHParams& hp = m.hparams;
    const int32_t T = int32_t(prompt.ids.size()), prefix = prompt.prefix;
    // Ceiling division: T=16 with chunk 8 gives 2 chunks, and T=17 gives 3.
    const int32_t n_chunks = (T + chunk - 1) / chunk;
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, n_chunks, chunk);
    for (int32_t j = 0; j < n_chunks; ++j) {
        // The prompt is laid out as prefix, then audio, then suffix, so each chunk holds
        // contiguous parts of the three. Example: prefix 3, n_audio 10, T 16, chunk 8. Chunk 0 (h
        // 0, end 8) gets 3 prefix, 5 audio and 0 suffix; chunk 1 (h 8, end 16) gets 0 prefix, 5
        // audio and 3 suffix.
        const int32_t h = j * chunk, n = std::min(T - h, chunk), end = h + n;
        const int32_t n_prefix = std::max(0, std::min(prefix, end) - h);
        const int32_t n_aud = std::max(0, std::min(prefix + n_audio, end) - std::max(prefix, h));
        const int32_t n_suffix = n - n_prefix - n_aud;
        const bool last = j == n_chunks - 1;
        if (!fresh_compute_ctx(s, 64 * k_mib))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral prefill: ggml_init failed \xE2\x80\x94 out of memory.");
        // Each chunk writes n new KV rows and attends to all end rows. Only the last chunk builds
        // logits.
        VoxtralPrefillChunkGraph g = build_prefill_chunk_graph(s.compute_ctx, m.weights, hp, s.kv_cache, n, end, n_prefix,
                                                               n_aud, n_suffix, s.decoder_use_flash, last);
        if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_graph(s, g.graph, site_chunk)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral prefill: chunk %d/%d graph alloc failed \xE2\x80\x94 out of memory.",
                    j + 1, n_chunks);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // Token ids are uploaded only when the graph has an id input.
        if (g.ids) ggml_backend_tensor_set(g.ids, prompt.ids.data() + h, 0, size_t(n) * sizeof(int32_t));
        if (n_aud > 0) {
            // The first audio row for this chunk is the chunk start minus the prefix. In the
            // example above, chunk 1 starts at audio row 8 - 3 = 5.
            const size_t row = size_t(hp.dec_hidden), first = size_t(std::max(prefix, h) - prefix);
            ggml_backend_tensor_set(g.audio, s.audio_emb.data() + first * row, 0, size_t(n_aud) * row * sizeof(float));
        }
        set_i32_range(g.positions, h, n);
        // KV rows h through end-1 are written, matching the positions set above.
        set_i64_range(g.kv_idx, h, n);
        // The mask has end columns, one per KV row visible so far, and n rows offset by h.
        const std::vector<ggml_fp16_t> mask = causal_mask(end, n, h);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute_graph(s, g.graph)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral prefill: chunk %d/%d compute failed (%d)", j + 1, n_chunks,
                    int(TRANSCRIBE_STATUS_BACKEND_ERROR));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // Marks rows 0 through end-1 as filled, so the next chunk's graph attends to them.
        s.kv_cache.n_used = s.kv_cache.n_prefill = end;
        if (last) {
            if (debug::enabled()) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
            // Only the last chunk's logits are read; they belong to the last prompt token.
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// Runs the whole prompt in one graph. It uses the compute context that run created just before, so
// it must not be called without one.
transcribe_status prefill_whole(RunState& r, const Prompt& prompt, std::vector<float>& logits) {
    VoxtralSession& s = r.s;
    const int32_t T = int32_t(prompt.ids.size());
    VoxtralPrefillGraph g = build_prefill_graph(s.compute_ctx, r.m.weights, r.hp, s.kv_cache, T, r.n_audio, prompt.prefix,
                                                prompt.suffix, s.decoder_use_flash, !r.dumps);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, site_prefill))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral run: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
                    "transcribe_session_params.n_ctx or shorten the audio.");
    ggml_backend_tensor_set(g.ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
    // All audio embeddings are uploaded at once, one row per placeholder.
    ggml_backend_tensor_set(g.audio, s.audio_emb.data(), 0, s.audio_emb.size() * sizeof(float));
    set_i32_range(g.positions, 0, T);
    const std::vector<ggml_fp16_t> mask = causal_mask(T, T, 0);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral run: prefill compute failed (%d)", int(TRANSCRIBE_STATUS_BACKEND_ERROR));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // The KV cache now holds T prompt rows, and decoding appends from row T.
    s.kv_cache.n_used = s.kv_cache.n_prefill = T;
    if (r.dumps) {
        const std::pair<ggml_tensor*, const char*> named[] = {{g.token_emb, "dec.token_emb"},
                                                              {g.audio_injected, "dec.audio_injected"},
                                                              {g.out_before_head, "dec.out_before_head"},
                                                              {g.logits_raw, "dec.logits_raw"}};
        for (const auto& [t, name] : named) debug::dump_tensor(name, t, name);
        const std::pair<ggml_tensor*, const char*> blocks[] = {
            {g.block0_out, "dec.block.0"}, {g.block_mid_out, "dec.block.mid"}, {g.block_last_out, "dec.block.last"}};
        for (const auto& [t, stage] : blocks) debug::dump_tensor(ggml_get_name(t), t, stage);
    }
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

// Builds the one-token decode graph for a given mask width. Each build replaces the session's
// compute context, so a graph from an earlier build must not be used afterwards.
struct StepBuilder {
    RunState& r;
    VoxtralStepGraph g;

    transcribe_status build(int32_t width) {
        VoxtralSession& s = r.s;
        if (!fresh_compute_ctx(s, 16 * k_mib))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral run: ggml_init (step) failed \xE2\x80\x94 out of memory.");
        g = build_step_graph(s.compute_ctx, r.m.weights, r.hp, s.kv_cache, width, s.decoder_use_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!alloc_graph(s, g.graph, site_step))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                        "voxtral run: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                        "transcribe_session_params.n_ctx or shorten the audio.");
        configure_sched_n_threads(s.sched, s.n_threads);
        return TRANSCRIBE_STATUS_OK;
    }
};

// Greedy decoding after the prompt; `out` holds the first token already.
transcribe_status decode(RunState& r, int32_t T, int32_t budget, int32_t limit, int32_t width,
                         std::vector<int32_t>& out, bool& ended) {
    VoxtralSession& s = r.s;
    const int32_t eos = r.hp.eos_id;
    StepBuilder step{r, {}};
    transcribe_status st = step.build(width);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // A -inf entry hides a KV row and 0 lets the step attend to it. The mask persists across
    // steps, so rows opened earlier stay open.
    const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY), open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(size_t(width), hidden);
    // The first token comes from the prefill logits and may already be eos.
    ended = out.back() == eos;
    // k is the position and KV row of the token being fed. The loop ends on eos, or once out
    // (which already includes the first token) reaches the budget.
    for (int32_t k = T; !ended && int32_t(out.size()) < budget; ++k) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        // When k reaches the mask width, the width doubles up to limit. For example, width 1024
        // with limit 3000 goes to 2048, then to 3000. At limit the loop breaks, and run then marks
        // the output truncated.
        if (k >= width) {
            if (width >= limit) break;
            width = int32_t(std::min<int64_t>(2 * int64_t(width), limit));
            // The KV cache grows only when the new width exceeds its capacity, to the size
            // pick_kv_cache_context chooses.
            if (s.kv_cache.n_ctx < width) {
                const int32_t grown = causal_lm::pick_kv_cache_context(width, limit);
                if (!causal_lm::kv_grow(s.kv_cache, r.m.backend_plan.primary, grown, r.hp.dec_head_dim, r.hp.dec_n_kv_heads,
                                        r.hp.dec_n_layers)) {
                    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                            "voxtral run: KV cache growth to %d positions failed \xE2\x80\x94 out of memory. Lower "
                            "transcribe_session_params.n_ctx.",
                            width);
                    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
                }
            }
            st = step.build(width);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            // Columns added by the resize start hidden; the loop opens them as k reaches them.
            mask.resize(size_t(width), hidden);
        }
        const int32_t token = out.back(), pos = k;
        const int64_t row = k;
        // The first step opens rows 0 through T: the T prompt rows plus row T, which this token
        // writes. With T=5 it opens 0 to 5, and each later step opens just row k.
        if (k == T)
            std::fill(mask.begin(), mask.begin() + T + 1, open);
        else
            mask[size_t(k)] = open;
        ggml_backend_tensor_set(step.g.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(step.g.position, &pos, 0, sizeof pos);
        // Row k is where this step stores its key and value.
        ggml_backend_tensor_set(step.g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(step.g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute_session_step(s, step.g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral run: step compute failed (%d)", int(TRANSCRIBE_STATUS_BACKEND_ERROR));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        if (r.dumps && k == T + 7) debug::dump_tensor("dec.logits_raw.gen8", step.g.logits, "dec.step");
        int32_t next = 0;
        // The argmax is computed inside the graph, so only one int32 is read back.
        ggml_backend_tensor_get(step.g.argmax, &next, 0, sizeof next);
        out.push_back(next);
        s.kv_cache.n_used = k + 1;
        if (next == eos) {
            ended = true;
        } else if (stop_on_repetition(out, k_label, TRANSCRIBE_LOG_LEVEL_WARN)) {
            s.truncated = s.repetition_stopped = true;
            break;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params) {
    // Rejects a null session, null samples or a non-positive count.
    if (session == nullptr || samples == nullptr || count <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = dynamic_cast<VoxtralSession*>(session);
    const auto* m = s ? dynamic_cast<const VoxtralModel*>(s->model) : nullptr;
    if (m == nullptr || m->backend_plan.primary == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    RunState r{*s, *m, m->hparams, chunk_geometry(m->hparams)};
    r.dumps = debug::init();
    std::string instruction;
    // instruct is true for translate runs as well as instruct runs.
    const bool instruct = instruct_instruction(params, instruction);
    if (!m->frontend) return fail(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "voxtral run: model has no MelFrontend");
    r.n_chunks = r.geo.chunks_for(count);
    // Clamped to INT32_MAX so that the product fits the int32 prompt size.
    r.n_audio = int32_t(std::min<int64_t>(r.n_chunks * r.geo.tokens, INT32_MAX));
    // The audio tokens follow from the sample count alone: a prompt the context cannot hold is
    // refused before the front end and the encoder run.
    Prompt prompt;
    transcribe_status st = instruct ? build_instruct_prompt(*m, instruction, r.n_audio, prompt)
                                    : build_transcription_prompt(*m, params ? params->language : nullptr, r.n_audio,
                                                                 prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int32_t T = int32_t(prompt.ids.size());
    const int32_t limit = context_limit(*s, r.hp);
    // The prompt length follows from the sample count alone, so a prompt that leaves no generation
    // reserve is refused before any front-end or encoder work.
    if (int64_t(T) + k_generation_reserve > limit) {
        log_too_long(k_label, -1, r.n_audio, T, limit);
        return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    st = compute_mel(r, samples, count);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // Zero-filled and sized to n_audio rows of dec_hidden floats before encode_chunks writes each
    // chunk's rows.
    s->audio_emb.assign(size_t(r.n_audio) * size_t(r.hp.dec_hidden), 0.0f);
    if (!ensure_sched(*s, *m)) return fail(sched_failure_status(*s), "voxtral run: ggml_backend_sched_new failed");
    st = encode_chunks(r);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // An instruct task may generate up to the rest of the context, limit - T. Transcription and
    // translate use token_budget.
    const int32_t budget_s = token_budget(r.n_audio, T, limit);
    const int32_t budget = instruct && params->task == TRANSCRIBE_TASK_INSTRUCT ? limit - T : budget_s;
    // The KV cache is sized for T + budget_s. An instruct run that goes beyond this grows the
    // cache inside decode.
    const int32_t need = causal_lm::pick_kv_cache_context(int64_t(T) + budget_s, limit);
    // The cache is reallocated only when it is absent or too small; otherwise the cache from an
    // earlier run is reused.
    if (s->kv_cache.n_ctx < need || s->kv_cache.k == nullptr) {
        s->kv_cache.free();
        if (!causal_lm::kv_init(s->kv_cache, m->backend_plan.primary, need, r.hp.dec_head_dim, r.hp.dec_n_kv_heads,
                                r.hp.dec_n_layers, kv_cache_type(s->kv_type))) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "voxtral run: KV cache allocation failed (grow to n_ctx=%d) \xE2\x80\x94 out of memory. Lower "
                    "transcribe_session_params.n_ctx or shorten the audio.",
                    need);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
    }
    const int64_t t_dec = ggml_time_us();
    // Zeroes the cache and resets its counters, so this run's prefill writes from row 0.
    ggml_backend_buffer_clear(s->kv_cache.buf, 0);
    s->kv_cache.n_used = s->kv_cache.n_prefill = 0;

    // This context serves prefill_whole. prefill_chunked replaces it with a new one for each
    // chunk.
    if (!fresh_compute_ctx(*s, 64 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral run: ggml_init (prefill) failed \xE2\x80\x94 out of memory.");
    std::vector<float> logits(size_t(r.hp.dec_vocab_size));
    const int32_t chunk = causal_lm::prefill_chunk_size();
    // Prompts longer than one prefill chunk go through prefill_chunked, and shorter ones run in a
    // single pass.
    if (chunk < T) {
        if (r.dumps)
            log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                    "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is "
                    "dumped (per-chunk hidden states have no single-shot counterpart)",
                    T, chunk);
        configure_sched_n_threads(s->sched, s->n_threads);
        st = prefill_chunked(*s, *m, prompt, r.n_audio, chunk, logits);
    } else {
        st = prefill_whole(r, prompt, logits);
    }
    if (st != TRANSCRIBE_STATUS_OK) return st;

    std::vector<int32_t> out{argmax(logits)};
    // The mask starts wide enough for the prompt plus the smaller of the two budgets, capped at
    // the cache size; decode widens it as needed.
    const int32_t width = mask_width(int64_t(T) + std::min(budget_s, budget), s->kv_cache.n_ctx);
    bool ended = false;
    st = decode(r, T, budget, limit, width, out, ended);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s->t_decoder_us = ggml_time_us() - t_dec;
    // Neither eos nor a repetition stop means the budget or the context limit ended decoding, so
    // the output is marked truncated and any repetition at its end is trimmed.
    if (!ended && !s->repetition_stopped) {
        s->truncated = true;
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "voxtral run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                int(out.size()));
        trim_repetition_at_budget_stop(out, k_label, TRANSCRIBE_LOG_LEVEL_WARN);
    }
    s->last_tokens = out;
    // decode_output drops a final eos and trims surrounding white space into text, keeping the
    // untrimmed string in raw.
    decode_output(*m, out, s->raw_text, s->text);
    s->result_timestamps = 0;
    s->has_result = true;
    s->segments.push_back(utterance_segment(s->text, count, r.hp.fe.sample_rate));
    // A repetition stop returns its own status, ahead of plain truncation.
    if (s->repetition_stopped) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    return s->truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::voxtral
