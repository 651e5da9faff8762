// Several utterances in one call: every clip padded as the single run pads it, one encoder
// graph over all of them (the encoder is causal, so zero frames after a clip's end change
// nothing of its own), one prefill of the shared prompt and greedy steps in lock step, each
// utterance reading its own audio token at every position. Without flash attention, with
// dumps on or for a single clip, the utterances run one by one through the single run.
#include <algorithm>
#include <cstring>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/run.h"
#include "arch/voxtral_realtime/run_support.h"
#include "blocks/causal_lm_step_loop.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/graph_session.h"
#include "runtime/threads.h"

namespace transcribe::voxtral_realtime {
namespace {

// The delay every batched utterance uses; it fixes the prompt length T, each clip's padding and
// the time-conditioning scales.
constexpr int32_t k_batch_delay = 30;
// Distinct site numbers let logs tell the three batched allocations apart.
enum Site : int { site_encoder = 11, site_prefill, site_step };

// Per-clip state; status starts as INVALID_ARGUMENT so a clip skipped for a null pointer or a
// non-positive count reports that, and active stays true only while the clip is still in the
// batch.
struct Utterance {
    bool active = false;
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    int count = 0;
    // Bin-major: bin b of frame f sits at b * frames + f.
    std::vector<float> mel; // bins x frames
    int frames = 0;
    int32_t n_audio = 0;
    std::vector<float> emb; // n_audio rows of H
};

// The session's abort callback stops the loop; greedy decoding here has no repetition guard.
class Host final : public causal_lm::StepLoopHost {
public:
    explicit Host(Session& s) : s_(s) {}
    bool abort_requested() override { return s_.abort_requested(); }
    void mark_aborted() override { s_.aborted = true; }
    bool stop_on_repetition(std::vector<int>&, const char*, transcribe_log_level) override { return false; }
    void trim_repetition_at_budget_stop(std::vector<int>&, const char*, transcribe_log_level) override {}
    // The step loop takes its thread setup from the session.
    StepThreads* step_threads() override { return &session_step_threads(s_); }

private:
    Session& s_;
};

transcribe_status out_of_memory(const char* message) { return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, message); }

// One result set per utterance, in input order, carrying only its status; used when no utterance
// reaches decoding.
void append_status_only(Session& s, const std::vector<Utterance>& us) {
    for (const Utterance& u : us) {
        transcribe_session::ResultSet r;
        r.status = u.status;
        s.result_sets.push_back(std::move(r));
    }
}

// Only this utterance leaves the batch; the others go on.
void too_long(int index, int32_t n_audio, const HParams& hp, Utterance& u) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
            "voxtral_realtime run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens exceed the "
            "model's %d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
            "transcribe_capabilities.max_audio_ms.",
            index, n_audio, hp.dec_max_positions);
    u.active = false;
    u.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
}

// Pads each clip as the single run does: P tokens of zero samples, the clip, then zeros up to the
// padded token count for the batch delay.
void compute_mels(Session& s, const Model& m, const float* const* samples, const int* counts,
                  std::vector<Utterance>& us) {
    const HParams& hp = m.hparams;
    const int64_t spt = samples_per_token(hp), P = m.left_pad_tokens;
    for (size_t i = 0; i < us.size(); ++i) {
        Utterance& u = us[i];
        if (samples[i] == nullptr || counts[i] <= 0) continue;
        u.count = counts[i];
        const int64_t tokens = padded_tokens(hp, P, u.count, k_batch_delay);
        // The position cap is checked before any mel work, so an overlong clip costs no front-end
        // time.
        if (beyond_positions(hp, tokens)) {
            too_long(int(i), int32_t(tokens), hp, u);
            continue;
        }
        u.status = member_stage("voxtral_realtime run_batch", [&] {
            std::vector<float> padded(size_t(tokens * spt), 0.0f);
            // The clip starts after the left padding, e.g. with P = 2 and 1280 samples per token
            // it starts at sample 2560.
            std::memcpy(padded.data() + P * spt, samples[i], size_t(u.count) * sizeof(float));
            int bins = 0;
            // A bin count other than the encoder's rejects this clip alone.
            if (m.mel->compute(padded.data(), padded.size(), u.mel, bins, u.frames, s.n_threads, 0) != 0 ||
                bins != hp.enc_num_mel_bins)
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            return TRANSCRIBE_STATUS_OK;
        });
        u.active = u.status == TRANSCRIBE_STATUS_OK;
    }
}

// Fills one encoder graph of B slots of F frames each; inactive slots and frames past a clip's end
// stay zero.
transcribe_status encode_all(Session& s, const Model& m, std::vector<Utterance>& us, int F) {
    const HParams& hp = m.hparams;
    const int B = int(us.size());
    if (!fresh_compute_ctx(s, 64 * k_mib))
        return out_of_memory("voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    EncoderBuildBatched g = build_encoder_graph_batched(s.compute_ctx, m.weights, hp, F, B, s.flash_enc);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, site_encoder))
        return out_of_memory("voxtral_realtime run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    const size_t M = size_t(hp.enc_num_mel_bins);
    std::vector<float> input(M * size_t(F) * size_t(B), 0.0f);
    for (size_t i = 0; i < us.size(); ++i) {
        const Utterance& u = us[i];
        if (!u.active) continue;
        float* dst = input.data() + i * M * size_t(F);
        // Transposes bin-major mel into frame-major input, one frame's M bins contiguous: mel[b *
        // frames + f] goes to dst[f * M + b].
        for (int f = 0; f < u.frames; ++f)
            for (size_t b = 0; b < M; ++b) dst[size_t(f) * M + b] = u.mel[b * size_t(u.frames) + size_t(f)];
    }
    const int T = g.t_enc;
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask = closed_mask(T, T);
    // Each row i sees keys i - window + 1 through i, e.g. window 4 opens 7..10 for row 10; the
    // same mask serves every slot.
    for (int i = 0; i < T; ++i) open_cells(mask, T, i, int64_t(i) - hp.enc_sliding_window + 1, i + 1);
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute_graph(s, g.graph))
        return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run_batch: encoder compute failed");
    // The output holds B blocks of N rows of H, so utterance i starts at float i * N * H.
    const size_t H = size_t(hp.dec_hidden), N = size_t(g.n_audio);
    for (size_t i = 0; i < us.size(); ++i) {
        Utterance& u = us[i];
        if (!u.active) continue;
        // The stride-2 convolution gives (frames - 2) / 2 + 1 frames, and the projector folds
        // proj_downsample of them per token: 3000 frames with downsample 4 give 1500, then 375
        // tokens; the count is capped at N, which is sized for the longest clip.
        const int32_t n = (((u.frames - 2) / 2 + 1) / hp.proj_downsample);
        if (n < 1) {
            u.active = false;
            u.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            continue;
        }
        u.n_audio = std::min<int32_t>(n, int32_t(N));
        u.emb.resize(size_t(u.n_audio) * H);
        ggml_backend_tensor_get(g.output, u.emb.data(), i * N * H * sizeof(float), u.emb.size() * sizeof(float));
    }
    return TRANSCRIBE_STATUS_OK;
}

// The batched cache: the first of 1024, 2048, ... above h rows, capped at the position cap.
transcribe_status ensure_batched_cache(Session& s, const Model& m, int B, int32_t h) {
    const HParams& hp = m.hparams;
    // The loop uses <=, so h = 1024 gives 2048 and h = 3000 gives 4096.
    int64_t len = 1024;
    while (len <= h) len *= 2;
    // The position cap applies only when it is positive.
    if (hp.dec_max_positions >= 1) len = std::min<int64_t>(len, hp.dec_max_positions);
    // The cache is rebuilt only when the slot count changes or it is too short; a longer cache is
    // reused.
    if (s.kv_batched.k == nullptr || s.kv_batched_n != B || s.kv_batched_ctx < len) {
        s.kv_batched.free();
        if (!causal_lm::kv_init_batched(s.kv_batched, m.plan.primary, int(len), hp.dec_head_dim, hp.dec_n_kv_heads,
                                        hp.dec_n_layers, B, kv_cache_type(s.kv_type)))
            return out_of_memory(
                "voxtral_realtime run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
        s.kv_batched_n = B;
        s.kv_batched_ctx = int32_t(len);
    }
    // Cleared on every call so no K/V rows of an earlier batch are read.
    ggml_backend_buffer_clear(s.kv_batched.buf, 0);
    return TRANSCRIBE_STATUS_OK;
}

// Prefills T rows per slot: BOS at row 0, pad ids after it, each row paired with the same row of
// the utterance's audio embeddings, and cache rows 0..T-1; the argmax of row T - 1 is each slot's
// first generated token.
transcribe_status prefill_all(Session& s, const Model& m, const std::vector<Utterance>& us, int32_t T,
                              std::vector<int32_t>& first) {
    const HParams& hp = m.hparams;
    const int B = int(us.size());
    const size_t H = size_t(hp.dec_hidden), rows = size_t(T) * size_t(B);
    if (!fresh_compute_ctx(s, 64 * k_mib))
        return out_of_memory("voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    PrefillBuildBatched g =
        build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, s.ada.scale_all, T, B, s.flash_dec);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (g.argmax == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (!alloc_graph(s, g.graph, site_prefill))
        return out_of_memory("voxtral_realtime run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<int32_t> ids(rows, m.pad_id), pos(static_cast<size_t>(T)), last(static_cast<size_t>(B), T - 1);
    std::vector<float> audio(rows * H, 0.0f), keep(rows, 1.0f);
    std::vector<int64_t> kv_rows(rows);
    for (int b = 0; b < B; ++b) {
        const size_t base = size_t(b) * size_t(T);
        ids[base] = m.bos_id;
        for (int32_t r = 0; r < T; ++r) kv_rows[base + size_t(r)] = r;
        if (us[size_t(b)].active)
            std::copy_n(us[size_t(b)].emb.begin(), size_t(T) * H, audio.begin() + std::ptrdiff_t(base * H));
    }
    for (int32_t r = 0; r < T; ++r) pos[size_t(r)] = r;
    std::vector<ggml_fp16_t> mask = closed_mask(T, T);
    // Plain causal mask: row r sees rows 0..r.
    for (int32_t r = 0; r < T; ++r) open_cells(mask, T, r, 0, r + 1);
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_rows.data(), 0, kv_rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (!compute_graph(s, g.graph))
        return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run_batch: prefill compute failed");
    first.resize(size_t(B));
    // One token per slot, inactive slots included.
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return TRANSCRIBE_STATUS_OK;
}

// Greedy steps of every utterance in lock step; each reads its own audio token at its
// position (its last one once it is done, while it rides along).
transcribe_status run_batch_step_loop(Session& s, const Model& m, const StepBuildBatched& g, int32_t width,
                                      const std::vector<Utterance>& us, const std::vector<int32_t>& first, int32_t T,
                                      std::vector<std::vector<int>>& generated) {
    const HParams& hp = m.hparams;
    const size_t B = us.size(), H = size_t(hp.dec_hidden);
    causal_lm::StepBatchedState state;
    for (size_t i = 0; i < B; ++i) {
        state.active.push_back(us[i].active);
        state.tokens.push_back(first[i]);
        state.n_past.push_back(T);
        // The prefill's token is the first of the list; one more per position up to n_i.
        state.max_new_per_slot.push_back(us[i].active ? us[i].n_audio - T + 1 : 0);
        if (us[i].active) generated[i] = {first[i]};
    }
    std::vector<float> audio(B * H, 0.0f);
    causal_lm::StepBatchedIO io{g.ids, g.positions, g.kv_idx, g.mask, g.argmax, g.graph};
    io.fill_inputs = [&](const std::vector<int32_t>& positions) {
        for (size_t i = 0; i < B; ++i) {
            const Utterance& u = us[i];
            if (!u.active) continue;
            // Past its last audio token an utterance repeats it, e.g. n_audio 50 at position 52
            // reads row 49.
            const int32_t row = positions[i] < u.n_audio ? positions[i] : std::max(0, u.n_audio - 1);
            std::copy_n(u.emb.begin() + std::ptrdiff_t(size_t(row) * H), H, audio.begin() + std::ptrdiff_t(i * H));
        }
        ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    };
    Host host(s);
    const transcribe_status st = causal_lm::run_batched_step_loop(host, s.sched, io, int(B), width, m.eos_id, width,
                                                                  state, generated, nullptr, nullptr);
    if (st == TRANSCRIBE_STATUS_BACKEND_ERROR)
        return fail(st, "voxtral_realtime run_batch: step compute failed");
    // An end token written by a step ends the list without joining it.
    for (size_t i = 0; i < B; ++i)
        if (generated[i].size() > 1 && generated[i].back() == m.eos_id) generated[i].pop_back();
    return st;
}

// Stages in order: mels, one batched encoder pass, delay scales, length checks, cache, prefill, a
// step graph of width h and the lock-step loop; results are appended in input order, one per
// utterance.
transcribe_status batched(Session& s, const Model& m, const float* const* samples, const int* counts, int n) {
    const HParams& hp = m.hparams;
    std::vector<Utterance> us(static_cast<size_t>(n));
    const int64_t t0 = ggml_time_us();
    compute_mels(s, m, samples, counts, us);
    int F = 0;
    for (const Utterance& u : us)
        if (u.active) F = std::max(F, u.frames);
    const int64_t frontend_us = ggml_time_us() - t0;
    // F is the longest active clip's frame count; at 4 or fewer nothing is encoded and each
    // utterance reports only its status.
    if (F <= 4) {
        append_status_only(s, us);
        return TRANSCRIBE_STATUS_OK;
    }
    if (!ensure_sched(s, m)) return sched_failure_status(s);
    const int64_t t1 = ggml_time_us();
    transcribe_status st = encode_all(s, m, us, F);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t encoder_us = ggml_time_us() - t1;
    // Runs after the encoder output is copied to the host, because it replaces the compute
    // context.
    if ((st = compute_ada_scales(s, m, k_batch_delay)) != TRANSCRIBE_STATUS_OK) return st;

    // BOS, the left padding tokens and the delay; e.g. 32 pad tokens give T = 63.
    const int32_t T = 1 + m.left_pad_tokens + k_batch_delay;
    int32_t h = T;
    for (size_t i = 0; i < us.size(); ++i) {
        Utterance& u = us[i];
        if (!u.active) continue;
        // At least T + 1 audio tokens are needed so the prefill has T rows and the loop at least
        // one step.
        if (u.n_audio <= T) {
            // Too short for the delay, as the single run finds it.
            u.active = false;
            u.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        } else if (beyond_positions(hp, u.n_audio)) {
            too_long(int(i), u.n_audio, hp, u);
        } else {
            h = std::max(h, u.n_audio);
        }
    }
    // h stays T only when no utterance is left.
    if (h <= T) {
        append_status_only(s, us);
        return TRANSCRIBE_STATUS_OK;
    }
    const int64_t t2 = ggml_time_us();
    // The cache has a slot for every utterance, inactive ones included, so slot i matches input i.
    if ((st = ensure_batched_cache(s, m, n, h)) != TRANSCRIBE_STATUS_OK) return st;
    std::vector<int32_t> first;
    if ((st = prefill_all(s, m, us, T, first)) != TRANSCRIBE_STATUS_OK) return st;
    if (!fresh_compute_ctx(s, 32 * k_mib))
        return out_of_memory("voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    StepBuildBatched g =
        build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, s.ada.scale_all, h, n, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, site_step))
        return out_of_memory("voxtral_realtime run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
    // The step loop computes through the scheduler itself, so the thread count is set here once.
    configure_sched_n_threads(s.sched, s.n_threads);
    std::vector<std::vector<int>> generated(us.size());
    if ((st = run_batch_step_loop(s, m, g, h, us, first, T, generated)) != TRANSCRIBE_STATUS_OK) return st;
    const int64_t decoder_us = ggml_time_us() - t2;

    int n_active = 0;
    for (const Utterance& u : us) n_active += u.active ? 1 : 0;
    // Timings are split evenly over active utterances, e.g. 900 µs over 3 gives 300 each; the max
    // keeps the divisor at least 1.
    const int64_t share = std::max(1, n_active);
    for (size_t i = 0; i < us.size(); ++i) {
        const Utterance& u = us[i];
        transcribe_session::ResultSet r;
        if (!u.active) {
            r.status = u.status;
            s.result_sets.push_back(std::move(r));
            continue;
        }
        const std::vector<int32_t> ids(generated[i].begin(), generated[i].end());
        r.status = TRANSCRIBE_STATUS_OK;
        r.text = detok_generated(m, ids);
        r.raw_text = m.tok.decode(ids.data(), int(ids.size()));
        r.has_result = true;
        transcribe_session::SegmentEntry seg;
        seg.text = r.text;
        // The segment spans the whole clip: 48000 samples at 16000 Hz end at 3000 ms; a sample
        // rate below 1 is taken as 1.
        seg.t1_ms = int64_t(u.count) * 1000 / std::max(1, hp.fe.sample_rate);
        r.segments.push_back(seg);
        r.t_frontend_us = frontend_us / share;
        r.t_encoder_us = encoder_us / share;
        r.t_decoder_us = decoder_us / share;
        s.result_sets.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Runs each clip through the single run in order via the shared runtime helper.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params) {
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float* x, int count) { return run(session, x, count, params); });
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = static_cast<Session*>(session);
    const auto* m = static_cast<const Model*>(s->model);
    // The batched path needs back-ends and a mel front end on the model.
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    // Batching requires flash attention in the decoder; with dumps on or a single clip the serial
    // path is taken.
    if (!s->flash_dec || debug::enabled() || n == 1) return run_batch_serial(session, samples, counts, n, params);
    return batched(*s, *m, samples, counts, n);
}

} // namespace transcribe::voxtral_realtime
