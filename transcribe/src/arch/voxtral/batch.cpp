// Several utterances in one call: mel features in parallel, every chunk of every utterance in
// one encoder graph, every prompt in one prefill graph, then greedy decoding in lock step.
// Whatever the batched graphs cannot do (no flash attention, dumps, instructions, prompts that
// need chunked prefill) runs the utterances one by one instead.
#include <cmath>
#include <cstring>

#include "arch/voxtral/graphs.h"
#include "arch/voxtral/prompts.h"
#include "arch/voxtral/run_support.h"
#include "blocks/causal_lm_session_host.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"
#include "runtime/batch.h"
#include "runtime/threads.h"

namespace transcribe::voxtral {
namespace {

// Allocation sites passed to alloc_graph. Encoder is 11, and prefill and step follow as 12 and 13.
enum Site : int { site_encoder = 11, site_prefill, site_step };
constexpr const char* k_label = "voxtral run_batch";

// Per-utterance state carried through mel, encoder, prompt, prefill and decode. valid gates every
// stage after mel extraction.
struct Utterance {
    const float* samples = nullptr;
    int count = 0;
    bool valid = false;
    // Left unchanged for null or empty input, so such utterances report INVALID_ARGUMENT.
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT; // when not valid
    std::vector<float> mel;
    int mel_frames = 0;
    // Stays 0 until mel extraction succeeds, and batched() marks an utterance valid only when this
    // is positive.
    int64_t n_chunks = 0;
    std::vector<float> audio; // n_chunks x tokens per chunk rows of H
    Prompt prompt;
    int32_t n_prompt = 0;
    // Audio token count: n_chunks times tokens per chunk. These are the prompt rows that take
    // encoder output instead of token embeddings.
    int32_t n_audio = 0;
    std::vector<int> tokens;
};

// One slot of the batched encoder graph. Slot k in the list is input and output block k.
struct ChunkRef {
    size_t utterance;
    int64_t chunk;
};

// Fallback path: calls the single-utterance run once per input.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params) {
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float* x, int count) { return run(session, x, count, params); });
}

// True when a prompt of this batch would exceed one prefill chunk.
bool needs_chunked_prefill(const ChunkGeometry& geo, const float* const* samples, const int* counts, int n) {
    const int32_t chunk = causal_lm::prefill_chunk_size();
    for (int i = 0; i < n; ++i) {
        if (samples[i] == nullptr || counts[i] <= 0 || geo.tokens <= 0 || geo.samples <= 0) continue;
        const long long need = (long long)geo.tokens * geo.chunks_for(counts[i]);
        if (need > chunk) {
            log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
                    "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) \xE2\x80\x94 running the batch "
                    "serially so prefill can chunk",
                    i, need, chunk);
            return true;
        }
    }
    return false;
}

void compute_mels(const VoxtralSession& s, const VoxtralModel& m, const ChunkGeometry& geo,
                  std::vector<Utterance>& us) {
    const int threads = bounded_threads(s.n_threads);
    parallel_for_all(int(us.size()), threads, [&](int i) {
        Utterance& u = us[size_t(i)];
        if (u.samples == nullptr || u.count <= 0) return true;
        u.status = member_stage(k_label, [&] {
            const int64_t chunks = geo.chunks_for(u.count);
            std::vector<float> padded(size_t(chunks * geo.samples), 0.0f);
            std::memcpy(padded.data(), u.samples, size_t(u.count) * sizeof(float));
            int bins = 0, frames = 0;
            if (chunks < 1 || m.frontend->compute(padded.data(), padded.size(), u.mel, bins, frames, 1, 0) != 0 ||
                bins != m.hparams.enc_num_mel_bins || int64_t(frames) < chunks * geo.frames)
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            u.n_chunks = chunks;
            u.mel_frames = frames;
            return TRANSCRIBE_STATUS_OK;
        });
        return true;
    });
}

// Emits one status-only result per utterance, in input order, for batches where nothing reaches
// decoding.
void append_status_only(VoxtralSession& s, const std::vector<Utterance>& us) {
    for (const Utterance& u : us) {
        transcribe_session::ResultSet r;
        r.status = u.status;
        s.result_sets.push_back(std::move(r));
    }
}

// Packs every listed chunk's frames into one contiguous input, slot k at k*per_chunk, runs a
// single encoder graph, and copies slot k's output rows back into its utterance's audio at that
// chunk's offset. u.audio must already be sized to n_chunks*tokens rows of dec_hidden.
transcribe_status encode_all(VoxtralSession& s, const VoxtralModel& m, const ChunkGeometry& geo,
                             const std::vector<ChunkRef>& chunks, std::vector<Utterance>& us) {
    const VoxtralHParams& hp = m.hparams;
    const size_t M = size_t(hp.enc_num_mel_bins), per_chunk = size_t(geo.frames) * M;
    std::vector<float> input(chunks.size() * per_chunk);
    for (size_t k = 0; k < chunks.size(); ++k) {
        const Utterance& u = us[chunks[k].utterance];
        chunk_frames(u.mel, int(M), u.mel_frames, chunks[k].chunk * geo.frames, geo.frames, input.data() + k * per_chunk);
    }
    if (!fresh_compute_ctx(s, 64 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral run_batch: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
    VoxtralBatchedEncoderGraph g =
        build_encoder_graph_batched(s.compute_ctx, m.weights, hp, geo.frames, int(chunks.size()), s.encoder_use_flash);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, site_encoder))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
    if (!compute_graph(s, g.graph)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    const size_t rows = size_t(geo.tokens) * size_t(hp.dec_hidden);
    for (size_t k = 0; k < chunks.size(); ++k) {
        Utterance& u = us[chunks[k].utterance];
        ggml_backend_tensor_get(g.output, u.audio.data() + size_t(chunks[k].chunk) * rows, k * rows * sizeof(float),
                                rows * sizeof(float));
    }
    return TRANSCRIBE_STATUS_OK;
}

struct PrefillOut {
    std::vector<int32_t> first;
    int64_t compute_us = 0;
};

// Stacks every prompt into B lanes of t_max rows, padded at the end, and runs one prefill into the
// batched KV cache. Lanes marked invalid keep zero ids and still run. Only the argmax at each
// lane's last prompt row, n_prompt-1, is read back as the first generated token.
transcribe_status prefill_all(VoxtralSession& s, const VoxtralModel& m, std::vector<Utterance>& us, int32_t t_max,
                              int32_t n_audio_max, PrefillOut& out) {
    const VoxtralHParams& hp = m.hparams;
    const int B = int(us.size());
    const size_t H = size_t(hp.dec_hidden), rows = size_t(t_max) * size_t(B);
    if (!fresh_compute_ctx(s, 64 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral run_batch: ggml_init (prefill) failed \xE2\x80\x94 out of memory.");
    VoxtralBatchedPrefillGraph g = build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, t_max,
                                                               std::max(1, n_audio_max), B, s.decoder_use_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, site_prefill))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<int32_t> ids(rows, 0), positions(static_cast<size_t>(t_max)), last(static_cast<size_t>(B), 0);
    std::vector<float> scale(rows, 1.0f), add(rows * H, 0.0f);
    std::vector<int64_t> kv_rows(rows);
    for (int l = 0; l < B; ++l) {
        const size_t base = size_t(l) * size_t(t_max);
        // Each lane writes its rows 0..t_max-1 into its own KV slots.
        for (int32_t r = 0; r < t_max; ++r) kv_rows[base + size_t(r)] = r;
        const Utterance& u = us[size_t(l)];
        if (!u.valid) continue;
        std::copy(u.prompt.ids.begin(), u.prompt.ids.end(), ids.begin() + std::ptrdiff_t(base));
        const size_t first = base + size_t(u.prompt.prefix);
        // A zero scale drops the token embedding at audio rows, where the encoder output in add
        // takes its place. For example, a 5-token prefix with 750 audio tokens zeroes lane rows
        // 5..754.
        std::fill_n(scale.begin() + std::ptrdiff_t(first), size_t(u.n_audio), 0.0f);
        std::copy(u.audio.begin(), u.audio.end(), add.begin() + std::ptrdiff_t(first * H));
        last[size_t(l)] = u.n_prompt - 1;
    }
    // Positions and the causal mask are shared by every lane, since every lane starts at position
    // 0.
    for (int32_t r = 0; r < t_max; ++r) positions[size_t(r)] = r;
    std::vector<ggml_fp16_t> mask(size_t(t_max) * size_t(t_max));
    causal_lm::fill_prefill_chunk_mask(mask.data(), t_max, t_max, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.keep_mask, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(g.audio_dense, add.data(), 0, add.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_rows.data(), 0, kv_rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    const int64_t t0 = ggml_time_us();
    if (!compute_graph(s, g.graph)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    out.compute_us = ggml_time_us() - t0;
    out.first.resize(size_t(B));
    ggml_backend_tensor_get(g.argmax, out.first.data(), 0, out.first.size() * sizeof(int32_t));
    return TRANSCRIBE_STATUS_OK;
}

// Runs the stages in order, each only for utterances still valid: mel, encoder, prompt and length
// check, KV allocation, prefill, lock-step decoding, then results. A stage that fails for one
// utterance only marks it invalid. A failure of a shared graph returns its status for the whole
// call.
transcribe_status batched(VoxtralSession& s, const VoxtralModel& m, const float* const* samples, const int* counts,
                          int n, const transcribe_run_params* params) {
    const VoxtralHParams& hp = m.hparams;
    const ChunkGeometry geo = chunk_geometry(hp);
    std::string instruction;
    const bool translate = instruct_instruction(params, instruction);
    const char* language = params ? params->language : nullptr;
    std::vector<Utterance> us(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        us[size_t(i)].samples = samples[i];
        us[size_t(i)].count = counts[i];
    }
    const int64_t t_mel = ggml_time_us();
    compute_mels(s, m, geo, us);
    const int64_t frontend_us = ggml_time_us() - t_mel;

    std::vector<ChunkRef> chunks;
    for (size_t i = 0; i < us.size(); ++i) {
        us[i].valid = us[i].n_chunks > 0;
        for (int64_t c = 0; c < us[i].n_chunks; ++c) chunks.push_back({i, c});
    }
    // No utterance produced a chunk, so nothing needs the scheduler. Each input reports its own
    // status and the call succeeds.
    if (chunks.empty()) {
        append_status_only(s, us);
        return TRANSCRIBE_STATUS_OK;
    }
    if (!ensure_sched(s, m)) return sched_failure_status(s);
    // encode_all writes into audio by offset, so audio is sized here first.
    for (Utterance& u : us)
        if (u.valid) u.audio.assign(size_t(u.n_chunks * geo.tokens) * size_t(hp.dec_hidden), 0.0f);
    const int64_t t_enc = ggml_time_us();
    transcribe_status st = encode_all(s, m, geo, chunks, us);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t encoder_us = ggml_time_us() - t_enc;

    const int32_t limit = context_limit(s, hp);
    int32_t t_max = 0, n_audio_max = 0;
    for (size_t i = 0; i < us.size(); ++i) {
        Utterance& u = us[i];
        if (!u.valid) continue;
        u.n_audio = int32_t(u.n_chunks * geo.tokens);
        u.status = member_stage(k_label, [&] {
            return translate ? build_instruct_prompt(m, instruction, u.n_audio, u.prompt)
                             : build_transcription_prompt(m, language, u.n_audio, u.prompt);
        });
        if (u.status != TRANSCRIBE_STATUS_OK) {
            u.valid = false;
            continue;
        }
        u.n_prompt = int32_t(u.prompt.ids.size());
        // The prompt plus k_generation_reserve must fit the context limit, or the utterance is
        // reported as AUDIO_TOO_LONG.
        if (int64_t(u.n_prompt) + k_generation_reserve > limit) {
            log_too_long("voxtral run_batch", int(i), u.n_audio, u.n_prompt, limit);
            u.valid = false;
            u.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        t_max = std::max(t_max, u.n_prompt);
        n_audio_max = std::max(n_audio_max, u.n_audio);
    }
    // t_max stays 0 only when no prompt survived, so there is nothing to prefill.
    if (t_max == 0) {
        append_status_only(s, us);
        return TRANSCRIBE_STATUS_OK;
    }

    const int32_t budget = token_budget(n_audio_max, t_max, limit);
    // One mask width serves all lanes. It is sized for the longest prompt plus the token budget,
    // and that width sizes the KV cache.
    const int32_t width = mask_width(int64_t(t_max) + budget, limit);
    if (!causal_lm::kv_ready_batched(s.kv_batched, m.backend_plan.primary, width, hp.dec_head_dim, hp.dec_n_kv_heads,
                                     hp.dec_n_layers, n, kv_cache_type(s.kv_type)))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                    "transcribe_session_params.n_ctx or shorten the audio.");

    PrefillOut pre;
    st = prefill_all(s, m, us, t_max, n_audio_max, pre);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    if (!fresh_compute_ctx(s, 32 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral run_batch: ggml_init (step) failed \xE2\x80\x94 out of memory.");
    VoxtralBatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, width, n, s.decoder_use_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, site_step))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
    configure_sched_n_threads(s.sched, s.n_threads);

    causal_lm::StepBatchedIO io{g.input_ids, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    causal_lm::StepBatchedState state;
    std::vector<std::vector<int>> tokens(static_cast<size_t>(n));
    // Lanes marked invalid start inactive. Valid ones start from their prefill token at position
    // n_prompt.
    for (size_t i = 0; i < us.size(); ++i) {
        state.active.push_back(us[i].valid);
        state.tokens.push_back(us[i].valid ? pre.first[i] : 0);
        state.n_past.push_back(us[i].valid ? us[i].n_prompt : 0);
        if (us[i].valid) tokens[i] = {pre.first[i]};
    }
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> reasons;
    st = causal_lm::run_batched_step_loop(&s, s.sched, io, n, width, hp.eos_id, budget, state, tokens, &stats, &reasons);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    int n_valid = 0;
    for (const Utterance& u : us) n_valid += u.valid ? 1 : 0;
    // Stage times are shared evenly among valid utterances. For example, 900 ms of encoder time
    // over 3 valid utterances gives 300 ms each. max(1, ...) guards against division by zero.
    const int64_t share = std::max(1, n_valid);
    for (size_t i = 0; i < us.size(); ++i) {
        const Utterance& u = us[i];
        transcribe_session::ResultSet r;
        if (!u.valid) {
            r.status = u.status;
            s.result_sets.push_back(std::move(r));
            continue;
        }
        decode_output(m, std::vector<int32_t>(tokens[i].begin(), tokens[i].end()), r.raw_text, r.text);
        r.result_timestamps = 0;
        r.has_result = true;
        r.segments.push_back(utterance_segment(r.text, u.count, hp.fe.sample_rate));
        // The loop's stop reason decides the status: repetition and budget exhaustion are
        // reported, and either one also sets the session's truncated flag.
        r.status = reasons[i] == stop_repetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                   : reasons[i] == stop_budget   ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                                                 : TRANSCRIBE_STATUS_OK;
        if (r.status != TRANSCRIBE_STATUS_OK) s.truncated = true;
        r.t_frontend_us = frontend_us / share;
        r.t_encoder_us = encoder_us / share;
        r.t_decoder_us = (stats.elapsed_us + pre.compute_us) / share;
        s.result_sets.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Validates the inputs, then uses the serial path when a batched graph cannot cover the call:
// flash attention disabled in either part, debug::init() returning true, a single utterance, the
// instruct task, or a prompt needing chunked prefill.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = dynamic_cast<VoxtralSession*>(session);
    const auto* m = s ? dynamic_cast<const VoxtralModel*>(s->model) : nullptr;
    if (m == nullptr || m->backend_plan.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const bool instruct = params != nullptr && params->task == TRANSCRIBE_TASK_INSTRUCT;
    if (!s->decoder_use_flash || !s->encoder_use_flash || debug::init() || n == 1 || instruct ||
        needs_chunked_prefill(chunk_geometry(m->hparams), samples, counts, n))
        return run_batch_serial(session, samples, counts, n, params);
    return batched(*s, *m, samples, counts, n, params);
}

} // namespace transcribe::voxtral
