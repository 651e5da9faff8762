// A single-utterance run: the whole clip padded as a stream would be, encoded in one graph,
// then the decoder walks the audio tokens one position at a time (or several at once, with
// drafted tokens verified in one pass) until the end token or the end of the audio.
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/run.h"
#include "arch/voxtral_realtime/run_support.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"

namespace transcribe::voxtral_realtime {
namespace {

// Upper bound on drafted tokens per verify pass. A pass computes c + 1 rows, so at most 9.
constexpr int32_t k_max_drafts = 8;

// State shared by prefill and decoding. The prompt is bos followed by padding ids, and generated
// starts with the token chosen by prefill.
struct Decoder {
    Session& s;
    const Model& m;
    const HParams& hp;
    int32_t n_audio = 0;
    std::vector<int32_t> prompt;
    std::vector<int32_t> generated;
};

// The clip is placed after P left-pad tokens of silence and zero-filled up to padded_tokens
// tokens. The mel is computed on the host, transposed for the encoder graph and encoded in one
// pass. The n_audio rows of dec_hidden floats are left in s.audio_emb.
transcribe_status encode(Session& s, const Model& m, const float* samples, int count, int32_t delay, bool dumps,
                         int32_t& n_audio) {
    const HParams& hp = m.hparams;
    const int64_t t0 = ggml_time_us();
    const int64_t spt = samples_per_token(hp), P = m.left_pad_tokens;
    // The vector starts zero-filled, so the left pad and the tail are silence. With P = 32, the
    // first sample lands at index 32 * spt.
    std::vector<float> padded(size_t(padded_tokens(hp, P, count, delay) * spt), 0.0f);
    std::memcpy(padded.data() + P * spt, samples, size_t(count) * sizeof(float));
    int bins = 0, frames = 0;
    const int st = m.mel->compute(padded.data(), padded.size(), s.mel, bins, frames, s.n_threads, 0);
    if (st != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime run: mel compute failed (%s)",
                transcribe_status_string(transcribe_status(st)));
        return transcribe_status(st);
    }
    // The frontend must produce exactly as many bins as the encoder's first convolution expects.
    if (bins != hp.enc_num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime run: mel bins %d != %d", bins, hp.enc_num_mel_bins);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    s.t_frontend_us = ggml_time_us() - t0;
    if (dumps) {
        const int64_t shape[] = {bins, frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t(s.mel.size()), shape, 2, "frontend.mel");
    }
    if (!ensure_sched(s, m)) return sched_failure_status(s);
    const int64_t t1 = ggml_time_us();
    if (!fresh_compute_ctx(s, 64 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    FullEncoderBuild g = build_encoder_graph(s.compute_ctx, m.weights, hp, frames, s.flash_enc);
    // A refused build has already logged its line, so only the status is returned here.
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, 1))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    const int64_t M = bins, F = frames, T = g.t_enc;
    std::vector<float> input(static_cast<size_t>(M * F));
    for (int64_t f = 0; f < F; ++f)
        for (int64_t b = 0; b < M; ++b) input[size_t(f * M + b)] = s.mel[size_t(b * F + f)];
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int64_t i = 0; i < T; ++i) pos[size_t(i)] = int32_t(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask = closed_mask(T, T);
    // Encoder row i opens columns i - window + 1 through i. For example, with a window of 4, row
    // 10 attends to frames 7..10.
    for (int64_t i = 0; i < T; ++i) open_cells(mask, T, i, i - hp.enc_sliding_window + 1, i + 1);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute_graph(s, g.graph))
        return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run: encoder compute failed");
    if (dumps) {
        char name[64];
        for (size_t b = 0; b < g.block_outs.size(); ++b) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", b);
            debug::dump_tensor(name, g.block_outs[b], "enc.block");
        }
        debug::dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        debug::dump_tensor("enc.out", g.enc_out, "enc");
        debug::dump_tensor("proj.out", g.proj_out, "proj");
    }
    // The number of audio tokens comes from the builder's own frame arithmetic, not from the
    // sample count.
    n_audio = g.n_audio;
    s.audio_emb.resize(size_t(n_audio) * size_t(hp.dec_hidden));
    ggml_backend_tensor_get(g.output, s.audio_emb.data(), 0, s.audio_emb.size() * sizeof(float));
    s.t_encoder_us = ggml_time_us() - t1;
    return TRANSCRIBE_STATUS_OK;
}

// Points at row p of the audio tokens. Callers must keep p plus the rows they read within
// audio_emb.
const float* audio_row(const Decoder& d, int64_t p) { return d.s.audio_emb.data() + size_t(p) * size_t(d.hp.dec_hidden); }

// Runs all T prompt positions in one pass, pairing prompt id i with audio row i and using a causal
// mask, which fills cache rows 0..T-1. With all_logits false the output holds dec_vocab_size
// values, and their greedy argmax becomes the first generated token.
transcribe_status prefill(Decoder& d, int32_t& first) {
    Session& s = d.s;
    const int32_t T = int32_t(d.prompt.size());
    if (!fresh_compute_ctx(s, 64 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    PrefillBuild g = build_prefill_graph(s.compute_ctx, d.m.weights, d.hp, s.kv, s.ada.scale_all, T, s.flash_dec, false);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, 2))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: prefill graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(g.ids, d.prompt.data(), 0, size_t(T) * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio_row(d, 0), 0, size_t(T) * size_t(d.hp.dec_hidden) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask = closed_mask(T, T);
    for (int32_t i = 0; i < T; ++i) open_cells(mask, T, i, 0, i + 1);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute_graph(s, g.graph))
        return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run: prefill compute failed");
    std::vector<float> logits(size_t(d.hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    first = argmax(logits.data(), logits.size());
    return TRANSCRIBE_STATUS_OK;
}

// The step graph is built once with n_kv = N and reused for every position. Each pass feeds the
// previous token with audio row p, writes K/V at cache row p and reads back the argmax. The loop
// stops at the end token, which is not appended, or when p reaches N.
transcribe_status decode_plain(Decoder& d) {
    Session& s = d.s;
    const int32_t T = int32_t(d.prompt.size()), N = d.n_audio, H = d.hp.dec_hidden;
    if (!fresh_compute_ctx(s, 128 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    StepBuild g = build_step_graph(s.compute_ctx, d.m.weights, d.hp, s.kv, s.ada.scale_all, N, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, 3))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: step graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<ggml_fp16_t> mask = closed_mask(N, 1);
    int32_t last = d.generated.back();
    for (int32_t p = T; last != d.m.eos_id && p < N; ++p) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        // The mask is kept between steps. The first step opens columns 0..T (the whole prompt plus
        // itself), and each later step only adds its own column. For example, with T = 63, p = 63
        // opens 0..63 and p = 64 adds 64.
        open_cells(mask, N, 0, p == T ? 0 : p, p + 1);
        const int64_t row = p;
        ggml_backend_tensor_set(g.ids, &last, 0, sizeof last);
        ggml_backend_tensor_set(g.audio, audio_row(d, p), 0, size_t(H) * sizeof(float));
        ggml_backend_tensor_set(g.positions, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute_session_step(s, g.graph) != GGML_STATUS_SUCCESS)
            return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run: step compute failed");
        ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
        if (last != d.m.eos_id) d.generated.push_back(last);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Drafts come from the history: after the last time `last` was seen, the tokens that followed
// it then. Verification keeps exactly what greedy stepping would have produced.
transcribe_status decode_speculative(Decoder& d, int32_t c) {
    Session& s = d.s;
    const int32_t T = int32_t(d.prompt.size()), N = d.n_audio, H = d.hp.dec_hidden, R = c + 1;
    // Rows past the audio are computed but never attended to.
    s.audio_emb.resize(size_t(N + c) * size_t(H), 0.0f);
    if (!fresh_compute_ctx(s, 128 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    VerifyBuild g = build_verify_graph(s.compute_ctx, d.m.weights, d.hp, s.kv, s.ada.scale_all, R, N, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, 4))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: verify graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<int32_t> history = d.prompt;
    history.push_back(d.generated.back());
    std::unordered_map<int32_t, int32_t> seen;
    for (int32_t i = 0; i < T; ++i) seen[d.prompt[size_t(i)]] = i;
    int32_t cur = T, last = d.generated.back();
    std::vector<int32_t> draft(static_cast<size_t>(c)), ids(static_cast<size_t>(R)), pos(static_cast<size_t>(R)), predicted(static_cast<size_t>(R));
    std::vector<int64_t> rows(static_cast<size_t>(R));
    std::vector<ggml_fp16_t> mask = closed_mask(N, R);
    while (last != d.m.eos_id && cur < N) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const auto at = seen.find(last);
        for (int32_t k = 0; k < c; ++k) {
            // For example, with last last seen at history index 40 and c = 3, the drafts are
            // history[41..43]. Indices past the end, or an unseen last, fall back to the padding
            // id.
            const int64_t src = at == seen.end() ? -1 : int64_t(at->second) + 1 + k;
            // Any in-range id will do: a wrong draft is simply not accepted.
            draft[size_t(k)] = src >= 0 && src < int64_t(history.size()) ? history[size_t(src)] : d.m.pad_id;
        }
        for (int32_t k = 0; k < R; ++k) {
            ids[size_t(k)] = k == 0 ? last : draft[size_t(k - 1)];
            pos[size_t(k)] = cur + k;
            rows[size_t(k)] = cur + k;
            // Row k attends up to column cur + k, so it sees the drafts before it. Since cur only
            // grows, cells opened by earlier passes stay valid.
            open_cells(mask, N, k, 0, int64_t(cur) + k + 1);
        }
        ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, audio_row(d, cur), 0, size_t(R) * size_t(H) * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute_graph(s, g.graph))
            return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run: verify compute failed");
        ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
        int32_t accepted = 0;
        // predicted[k] is the token after ids[k]. When it equals draft k, which is also ids[k +
        // 1], row k + 1 was computed from the right input, so its prediction also holds. The bound
        // keeps committed positions inside the audio. For example, with predicted {a, b, x, y} and
        // drafts {a, b, z}, accepted is 2 and a, b, x are committed.
        while (accepted < c && predicted[size_t(accepted)] == draft[size_t(accepted)] && cur + accepted + 2 <= N)
            ++accepted;
        const size_t before = history.size();
        bool eos = false;
        for (int32_t k = 0; k <= accepted; ++k) {
            const int32_t id = predicted[size_t(k)];
            if (id == d.m.eos_id) {
                eos = true;
                break;
            }
            history.push_back(id);
            d.generated.push_back(id);
            // The token committed at step k sits at history index cur + 1 + k.
            seen[id] = cur + 1 + k;
        }
        // history[cur] is last, so its entry points at the position it was just fed from.
        seen[last] = cur;
        // Nothing is committed only when predicted[0] is the end token, because the commit loop
        // always examines k = 0.
        if (history.size() == before) {
            if (!eos)
                log_msg(TRANSCRIBE_LOG_LEVEL_INFO,
                        "voxtral_realtime speculation: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) \xE2\x80\x94 "
                        "breaking",
                        cur, N, predicted[0]);
            break;
        }
        // The newest committed token's index becomes the next position to feed.
        cur = int32_t(history.size()) - 1;
        last = history.back();
        if (eos) break;
    }
    return TRANSCRIBE_STATUS_OK;
}

// all is row-major with V logits per position, so the requested row starts at row * V.
void dump_logits_row(const char* name, const std::vector<float>& all, int64_t V, int64_t row) {
    const int64_t shape[] = {V};
    debug::dump_host_f32(name, all.data() + size_t(row * V), V, shape, 1, "dec");
}

// With dumps on: the prompt and the transcript fed again in one pass, so that every decoder
// stage can be compared with a reference over the same ids.
transcribe_status dump_teacher_forced(Decoder& d) {
    Session& s = d.s;
    const int32_t N = d.n_audio, T = int32_t(d.prompt.size());
    // Rows past the transcript carry the debug id when one is set, else a fixed filler; a vocabulary
    // too small for the filler gets the padding id, which load keeps in range.
    int32_t filler = d.hp.debug_token_id >= 0 ? d.hp.debug_token_id : k_dump_filler_id;
    if (filler >= d.hp.n_vocab) filler = d.m.pad_id;
    std::vector<int32_t> ids = d.prompt;
    ids.insert(ids.end(), d.generated.begin(), d.generated.end());
    // The transcript never reaches past N - T tokens, so this only appends filler up to N.
    ids.resize(size_t(N), filler);
    // The pass reuses the single-run cache, so the dumps have to follow decoding.
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.n_used = s.kv.n_prefill = 0;
    if (!fresh_compute_ctx(s, 256 * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    PrefillBuild g = build_prefill_graph(s.compute_ctx, d.m.weights, d.hp, s.kv, s.ada.scale_all, N, s.flash_dec, true);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!alloc_graph(s, g.graph, 5))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: tail-forward graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio_row(d, 0), 0, size_t(N) * size_t(d.hp.dec_hidden) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(N));
    for (int32_t i = 0; i < N; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask = closed_mask(N, N);
    for (int32_t i = 0; i < N; ++i) open_cells(mask, N, i, 0, i + 1);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute_graph(s, g.graph))
        return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run: teacher-forced dump compute failed");
    debug::dump_tensor("dec.token_emb", g.token_emb, "dec");
    debug::dump_tensor("dec.audio_injected", g.audio_injected, "dec");
    debug::dump_tensor("dec.block.0.out", g.block0_out, "dec");
    char name[64];
    for (int l : {d.hp.dec_n_layers / 2, d.hp.dec_n_layers - 1}) {
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        debug::dump_tensor(name, l == d.hp.dec_n_layers / 2 ? g.block_mid_out : g.block_last_out, "dec");
    }
    debug::dump_tensor("dec.out_before_head", g.out_before_head, "dec");
    const int64_t V = d.hp.dec_vocab_size;
    std::vector<float> all(size_t(V) * size_t(N));
    ggml_backend_tensor_get(g.logits, all.data(), 0, all.size() * sizeof(float));
    // Row T - 1 is the last prompt position, the row whose argmax prefill took as the first
    // generated token.
    dump_logits_row("dec.logits_raw", all, V, T - 1);
    if (T + 7 < N) dump_logits_row("dec.logits_raw.gen8", all, V, T + 7);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status too_long(int32_t n_audio, const HParams& hp) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
            "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
            "transcribe_capabilities.max_audio_ms.",
            n_audio + 1, hp.dec_max_positions);
    return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
}

// Row count of the cache for N positions and c drafts: the first of 2048, 4096, ... above N + c.
int32_t cache_length(int64_t need) {
    int64_t n = 2048;
    while (n <= need) n *= 2;
    return int32_t(std::min<int64_t>(n, INT32_MAX / 2));
}

} // namespace

// A null pointer, a struct too small to hold the field, or a negative request yields 1 draft. An
// explicit 0 selects plain stepping, and larger requests are capped at k_max_drafts.
int32_t draft_count(const transcribe_run_params* params) {
    if (params == nullptr || params->struct_size < TRANSCRIBE_RUN_PARAMS_MIN_SIZE || params->speculative_tokens < 0)
        return 1;
    return std::min(params->speculative_tokens, k_max_drafts);
}

transcribe_status forward_buffer(Session& s, const Model& m, const float* samples, int count, int32_t delay,
                                 bool dumps, int32_t c, std::string& text) {
    if (!m.mel) return fail(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");
    const HParams& hp = m.hparams;
    // The padded length is checked against the position limit before any audio is encoded.
    if (const int64_t n = padded_tokens(hp, m.left_pad_tokens, count, delay); beyond_positions(hp, n))
        return too_long(int32_t(n), hp);
    Decoder d{s, m, hp};
    transcribe_status st = encode(s, m, samples, count, delay, dumps, d.n_audio);
    // The feed-forward norm scales depend on the delay, so they are computed for this run's delay
    // before any decoder graph is built.
    if (st == TRANSCRIBE_STATUS_OK) st = compute_ada_scales(s, m, delay);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // With the run delay of 30 and 32 left-pad tokens, the prompt is bos plus 62 padding ids, 63
    // in all, lined up with audio rows 0..62.
    d.prompt.assign(size_t(1 + delay + m.left_pad_tokens), m.pad_id);
    d.prompt[0] = m.bos_id;
    const int32_t T = int32_t(d.prompt.size()), N = d.n_audio;
    // At least one audio position must follow the prompt for decoding to read.
    if (N <= T) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", T, N);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (N >= hp.dec_max_positions) return too_long(N, hp);
    // A verify pass writes rows up to N - 1 + c.
    if (s.kv.k == nullptr || s.kv.n_ctx <= int64_t(N) + c) {
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m.plan.primary, cache_length(int64_t(N) + c), hp.dec_head_dim,
                                hp.dec_n_kv_heads, hp.dec_n_layers, kv_cache_type(s.kv_type)))
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime run: KV cache allocation failed \xE2\x80\x94 out of memory.");
    }
    const int64_t t_dec = ggml_time_us();
    // The counters are reset with the contents so that prefill starts from an empty cache.
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.n_used = s.kv.n_prefill = 0;
    int32_t first = 0;
    st = prefill(d, first);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    d.generated.push_back(first);
    st = c == 0 ? decode_plain(d) : decode_speculative(d, c);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s.t_decoder_us = ggml_time_us() - t_dec;
    // Dumps come after decoding because they need the transcript, and they overwrite the cache.
    if (dumps && (st = dump_teacher_forced(d)) != TRANSCRIBE_STATUS_OK) return st;
    s.last_tokens = d.generated;
    text = detok_generated(m, d.generated);
    s.raw_text = m.tok.decode(d.generated.data(), int(d.generated.size()));
    return TRANSCRIBE_STATUS_OK;
}

// Runs one clip with the fixed k_run_delay. The result is a single segment starting at 0 and
// ending at the clip's length; for example, 48000 samples at 16000 Hz give 3000 ms.
transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || count <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = static_cast<Session*>(session);
    const auto* m = static_cast<const Model*>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    std::string text;
    const transcribe_status st =
        forward_buffer(*s, *m, samples, count, k_run_delay, debug::enabled(), draft_count(params), text);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s->text = text;
    s->result_timestamps = 0;
    s->has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = int64_t(count) * 1000 / std::max(1, m->hparams.fe.sample_rate);
    s->segments.push_back(seg);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::voxtral_realtime
