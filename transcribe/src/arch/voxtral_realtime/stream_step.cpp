// One incremental step of a stream: log-mel frames for the new stable audio only, the
// embedder with carried convolution state, the encoder through its K/V ring, then one decoder
// position per new audio token through the decoder's ring. The whole transcript so far is
// published after every step; tokens are only ever appended.
#include <cstring>
#include <functional>

#include "arch/voxtral_realtime/graph_stream.h"
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/run_support.h"
#include "arch/voxtral_realtime/stream.h"
#include "api/env.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/graph_session.h"

namespace transcribe::voxtral_realtime {
namespace {

// Most encoder frames per encoder graph; k_enc_ring leaves room for this many after the window.
constexpr int32_t k_max_chunk = 512;

// After the end token or at the position cap no further audio token is read. Dumps keep every
// audio token for the closing dump.
bool decoder_stopped(const StreamState& st, const HParams& hp) {
    // Before prefill st.cur is no decoder position, so the cap only counts once the stream is
    // prefilled.
    return !debug::enabled() && (st.eos || (st.prefilled && st.cur >= hp.dec_max_positions));
}

// Shared by the embedder, encoder and prefill graphs. upload runs after allocation because the
// no-allocation context gives input tensors no storage before it. Only the compute itself is added
// to compute_us, when given.
transcribe_status run_stream_graph(Session& s, const Model& m, ggml_cgraph* graph, const std::function<void()>& upload,
                                   int64_t* compute_us = nullptr) {
    if (!ensure_sched(s, m)) return sched_failure_status(s);
    if (!alloc_graph(s, graph, 6))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: stream graph allocation failed \xE2\x80\x94 out of memory.");
    upload();
    const int64_t t0 = ggml_time_us();
    if (!compute_graph(s, graph)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime: stream graph compute failed (%d)", int(GGML_STATUS_FAILED));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (compute_us) *compute_us += ggml_time_us() - t0;
    return TRANSCRIBE_STATUS_OK;
}

// Each graph gets a new context of mib MiB for its tensor metadata, replacing the previous graph's
// context.
transcribe_status context(Session& s, size_t mib) {
    if (!fresh_compute_ctx(s, mib * k_mib))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OK;
}

// Runs the embedder over n mel frames starting at mel_consumed, with the convolution carry from
// the previous chunk. Returns g.n_out rows of enc_d_model in out and updates both carries for the
// next chunk.
transcribe_status embed(Session& s, const Model& m, int bins, int frames, int64_t a, int32_t n, std::vector<float>& out) {
    StreamState& st = s.stream;
    const HParams& hp = m.hparams;
    transcribe_status r = context(s, 64);
    if (r != TRANSCRIBE_STATUS_OK) return r;
    EmbedderChunkBuild g = build_embedder_chunk_graph(s.compute_ctx, m.weights, hp, n);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // s.mel holds frames a through a + frames - 1 of the stream, so stream frame mel_consumed is
    // column mel_consumed - a.
    const int64_t M = bins, first = st.mel_consumed - a;
    std::vector<float> chunk(size_t(M) * size_t(n));
    for (int64_t f = 0; f < n; ++f)
        for (int64_t b = 0; b < M; ++b) chunk[size_t(f * M + b)] = s.mel[size_t(b * frames + first + f)];
    r = run_stream_graph(s, m, g.graph, [&] {
        ggml_backend_tensor_set(g.mel_in, chunk.data(), 0, chunk.size() * sizeof(float));
        ggml_backend_tensor_set(g.conv0_cache, st.conv0_cache.data(), 0, st.conv0_cache.size() * sizeof(float));
        ggml_backend_tensor_set(g.conv1_cache, st.conv1_cache.data(), 0, st.conv1_cache.size() * sizeof(float));
    });
    if (r != TRANSCRIBE_STATUS_OK) return r;
    out.resize(size_t(hp.enc_d_model) * size_t(g.n_out));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    // The chunk's last two frames become the first convolution's carry; n is a positive multiple
    // of 2 * proj_downsample, so it is at least 2.
    std::memcpy(st.conv0_cache.data(), chunk.data() + size_t(M) * size_t(n - 2), size_t(2 * M) * sizeof(float));
    ggml_backend_tensor_get(g.conv1_next, st.conv1_cache.data(), 0, st.conv1_cache.size() * sizeof(float));
    // Advances only after success, so a failed chunk starts again at the same frame on the next
    // step.
    st.mel_consumed += n;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

void compact_enc_ring(Session& s, const Model& m, int32_t keep, int32_t fill) {
    causal_lm::KvCache& ring = s.stream.enc_ring;
    const size_t row = size_t(m.hparams.enc_n_heads) * size_t(m.hparams.enc_head_dim) * sizeof(float);
    std::vector<uint8_t> tmp(row * size_t(keep));
    for (int l = 0; l < m.hparams.enc_n_layers; ++l)
        for (ggml_tensor* t : {ring.k, ring.v}) {
            const size_t base = size_t(l) * size_t(ring.n_ctx) * row;
            ggml_backend_tensor_get(t, tmp.data(), base + size_t(fill - keep) * row, tmp.size());
            ggml_backend_tensor_set(t, tmp.data(), base, tmp.size());
        }
}

namespace {

// Runs n_frames embedder rows through the encoder in chunks of at most k_max_chunk. Each chunk
// attends to itself and the kept ring frames within the sliding window, and its dec_hidden audio
// rows are appended to st.emb.
transcribe_status encode_frames(Session& s, const Model& m, const std::vector<float>& frames, int64_t n_frames) {
    StreamState& st = s.stream;
    const HParams& hp = m.hparams;
    const int64_t D = hp.enc_d_model, H = hp.dec_hidden, W = hp.enc_sliding_window;
    for (int64_t done = 0; done < n_frames;) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const int32_t c = int32_t(std::min<int64_t>(k_max_chunk, n_frames - done));
        // An overflowing chunk first keeps only the last W frames (all, if fewer) at the ring's
        // front; ring_base counts the frames shifted out. E.g. W 1024, fill 1400, c 512: 1912 >
        // 1536, keep 1024, ring_base grows by 376.
        if (st.ring_fill + c > st.enc_ring.n_ctx) {
            const int32_t keep = int32_t(std::min<int64_t>(W, st.ring_fill));
            compact_enc_ring(s, m, keep, st.ring_fill);
            st.ring_base += st.ring_fill - keep;
            st.ring_fill = keep;
        }
        // r0 is the oldest slot the first query's window reaches; the view runs from r0 through
        // the chunk's own new slots.
        const int32_t r0 = int32_t(std::max<int64_t>(0, st.ring_fill - W + 1));
        const int32_t len = st.ring_fill + c - r0;
        transcribe_status r = context(s, 256);
        if (r != TRANSCRIBE_STATUS_OK) return r;
        EncoderChunkBuild g = build_encoder_chunk_graph(s.compute_ctx, m.weights, hp, st.enc_ring, c, st.ring_fill,
                                                        r0, len, s.flash_enc);
        if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        std::vector<int32_t> pos(static_cast<size_t>(c));
        for (int32_t i = 0; i < c; ++i) pos[size_t(i)] = int32_t(st.frames_done + i);
        std::vector<ggml_fp16_t> mask = closed_mask(len, c);
        for (int32_t i = 0; i < c; ++i) {
            const int64_t q = st.frames_done + i;
            // Ring slot r0 + j holds absolute frame ring_base + r0 + j.
            const int64_t lo = q - W + 1 - (st.ring_base + r0), hi = q - (st.ring_base + r0) + 1;
            // Opens absolute frames q - W + 1 through q, as view columns; open_cells clamps the
            // ends. E.g. W 4, ring_base 0, r0 2, q 5: columns 0..3.
            open_cells(mask, len, i, lo, hi);
        }
        r = run_stream_graph(s, m, g.graph, [&] {
            ggml_backend_tensor_set(g.frames_in, frames.data() + size_t(done * D), 0, size_t(c * D) * sizeof(float));
            ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        }, &st.t_enc_compute_us);
        if (r != TRANSCRIBE_STATUS_OK) return r;
        // Each of the chunk's g.n_audio audio tokens is one dec_hidden row.
        const size_t add = size_t(g.n_audio) * size_t(H);
        // Once the decoder has stopped, no further audio token will be read.
        if (!decoder_stopped(st, hp)) {
            const size_t at = st.emb.size();
            st.emb.resize(at + add);
            ggml_backend_tensor_get(g.output, st.emb.data() + at, 0, add * sizeof(float));
        } else {
            // Dropped tokens still count in tokens_produced; tokens_dropped keeps st.emb's first
            // row matched to audio token tokens_dropped.
            st.tokens_dropped += g.n_audio;
        }
        st.ring_fill += c;
        st.frames_done += c;
        st.tokens_produced += g.n_audio;
        done += c;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Fills the decoder with T positions at once: the ids (BOS, then pads) go in together with the
// first T audio rows under a causal mask. E.g. left_pad 32, delay 6: T 39, positions 0..38.
transcribe_status prefill(Session& s, const Model& m) {
    StreamState& st = s.stream;
    const HParams& hp = m.hparams;
    const int32_t T = 1 + m.left_pad_tokens + st.delay;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    // The cache is wiped and its counters reset so the prefill starts at position 0.
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.n_used = s.kv.n_prefill = 0;
    std::vector<int32_t> prompt(static_cast<size_t>(T), m.pad_id);
    prompt[0] = m.bos_id;
    transcribe_status r = context(s, 64);
    if (r != TRANSCRIBE_STATUS_OK) return r;
    PrefillBuild g = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada.scale_all, T, s.flash_dec, false);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask = closed_mask(T, T);
    // Causal: row i sees positions 0 through i.
    for (int32_t i = 0; i < T; ++i) open_cells(mask, T, i, 0, i + 1);
    // Reads st.emb from its front; stream_process drops no rows before prefill, and prefill only
    // runs once T rows exist.
    const float* rows = st.emb.data();
    r = run_stream_graph(s, m, g.graph, [&] {
        ggml_backend_tensor_set(g.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, rows, 0, size_t(T) * size_t(hp.dec_hidden) * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    });
    if (r != TRANSCRIBE_STATUS_OK) return r;
    std::vector<float> logits(size_t(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The first greedy token is pushed even when it is the end token; steps never push the end
    // token.
    st.last = argmax(logits.data(), logits.size());
    if (debug::enabled()) st.prefill_logits = logits;
    st.tokens.push_back(st.last);
    // An end token at once ends the stream's decoding, as it does the single run's.
    st.eos = st.last == m.eos_id;
    // The next step decodes position T with audio row T.
    st.cur = T;
    st.prefilled = true;
    return TRANSCRIBE_STATUS_OK;
}

// Allocates one step graph and reuses it for every position. Each pass writes the previous token,
// the current audio row, the position, the cache row to store into and a one-row mask, then reads
// back the argmax.
transcribe_status steps(Session& s, const Model& m, bool final) {
    StreamState& st = s.stream;
    const HParams& hp = m.hparams;
    transcribe_status r = context(s, 64);
    if (r != TRANSCRIBE_STATUS_OK) return r;
    const int32_t R = st.ring_len, Wd = hp.dec_sliding_window;
    StepBuild g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada.scale_all, R, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_sched(s, m)) return sched_failure_status(s);
    if (!alloc_graph(s, g.graph, 7))
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime: stream step graph allocation failed \xE2\x80\x94 out of memory.");
    // Decoding stops at the audio tokens produced so far; on the closing step it also stops at
    // final_tokens once that is fixed.
    int64_t limit = st.tokens_produced;
    if (final && st.final_tokens >= 0) limit = std::min(limit, st.final_tokens);
    const int64_t cap = hp.dec_max_positions;
    while (st.cur < std::min(cap, limit) && !st.eos) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        // The cache is a ring of R rows, and position p is stored in row p % R.
        const int64_t row = st.cur % R;
        std::vector<ggml_fp16_t> mask = closed_mask(R, 1);
        // Opens the last Wd positions through cur; R is at least Wd, so no two share a row. E.g.
        // Wd 8, R 16, cur 20: positions 13..20 open rows 13, 14, 15 and 0 through 4.
        for (int64_t p = std::max<int64_t>(st.cur - Wd, -1) + 1; p <= st.cur; ++p) open_cells(mask, R, 0, p % R, p % R + 1);
        // The audio row for position cur, offset by the rows already dropped from st.emb's front.
        const float* audio = st.emb.data() + size_t(st.cur - st.tokens_dropped) * size_t(hp.dec_hidden);
        ggml_backend_tensor_set(g.ids, &st.last, 0, sizeof st.last);
        ggml_backend_tensor_set(g.audio, audio, 0, size_t(hp.dec_hidden) * sizeof(float));
        ggml_backend_tensor_set(g.positions, &st.cur, 0, sizeof st.cur);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute_graph(s, g.graph)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime: stream graph compute failed (%d)",
                    int(GGML_STATUS_FAILED));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // With dumps on, keeps the logits of the eighth step after prefill.
        if (debug::enabled() && st.cur == 1 + m.left_pad_tokens + st.delay + 7) {
            st.gen8_logits.resize(size_t(hp.dec_vocab_size));
            ggml_backend_tensor_get(g.logits, st.gen8_logits.data(), 0, st.gen8_logits.size() * sizeof(float));
        }
        ggml_backend_tensor_get(g.argmax, &st.last, 0, sizeof st.last);
        ++st.cur;
        // The end token is never appended; once eos is set, this loop and every later step stop.
        if (st.last == m.eos_id)
            st.eos = true;
        else
            st.tokens.push_back(st.last);
    }
    // Warns once per stream when decoding hit the position cap with more audio tokens available
    // and no end token.
    if (cap < limit && !st.eos && st.cur >= cap && !st.warned) {
        st.warned = true;
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
                "be incomplete.",
                int(cap));
    }
    return TRANSCRIBE_STATUS_OK;
}

// Percentage of sum, or 0 when nothing was timed.
double share(int64_t part, int64_t sum) { return sum > 0 ? 100.0 * double(part) / double(sum) : 0.0; }

// The closing step's account of where the stream's time went and what it still holds.
void log_timing(const Session& s, const Model& m) {
    const StreamState& st = s.stream;
    const int64_t sum = st.t_mel_us + st.t_conv_us + st.t_enc_us + st.t_dec_us;
    auto ms = [](int64_t us) { return double(us) / 1000.0; };
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
            "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
            "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
            ms(st.t_mel_us), share(st.t_mel_us, sum), ms(st.t_conv_us), share(st.t_conv_us, sum), ms(st.t_enc_us),
            share(st.t_enc_us, sum), ms(st.t_enc_compute_us), ms(st.t_enc_us - st.t_enc_compute_us), ms(st.t_dec_us),
            share(st.t_dec_us, sum), ms(sum));
    const int rate = std::max(1, m.hparams.fe.sample_rate);
    log_msg(TRANSCRIBE_LOG_LEVEL_DEBUG,
            "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
            st.pcm.size(), double(st.pcm.size()) / rate, st.emb.size() / size_t(std::max(1, m.hparams.dec_hidden)),
            int(st.tokens_produced));
}

// Dumps the kept audio rows as a {dec_hidden, rows} tensor, plus whichever logits the prefill and
// the eighth step kept.
void dump_stream(const Session& s, const Model& m) {
    const StreamState& st = s.stream;
    const int64_t H = m.hparams.dec_hidden, V = m.hparams.dec_vocab_size;
    if (st.tokens_produced > 0 && !st.emb.empty()) {
        const int64_t shape[] = {H, int64_t(st.emb.size()) / H};
        debug::dump_host_f32("proj.out", st.emb.data(), int64_t(st.emb.size()), shape, 2, "proj");
    }
    const int64_t shape[] = {V};
    if (!st.prefill_logits.empty())
        debug::dump_host_f32("stream.logits_raw", st.prefill_logits.data(), V, shape, 1, "stream");
    if (!st.gen8_logits.empty())
        debug::dump_host_f32("stream.logits_raw.gen8", st.gen8_logits.data(), V, shape, 1, "stream");
}

// Replaces the session's result with the whole transcript so far, as one segment ending at end_ms
// with no timestamps.
void publish(Session& s, const std::string& text, int64_t end_ms) {
    s.text = text;
    // A stream keeps no raw text: what an earlier run left there is not this stream's.
    s.raw_text.clear();
    s.result_timestamps = 0;
    s.has_result = true;
    s.segments.clear();
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = end_ms;
    s.segments.push_back(seg);
}

} // namespace

// The stream's timeline puts left_pad * spt samples of silence before sample 0. Each step computes
// mel for a sample window of that timeline, then embeds and encodes only whole stable frame
// groups. It prefills and decodes the new audio tokens, releases spent rows and publishes the
// text. The closing step adds delay + 11 tokens of silence after the audio, rounded up to whole
// tokens.
transcribe_status stream_process(Session& s, const Model& m, bool final, bool* changed) {
    if (changed) *changed = false;
    StreamState& st = s.stream;
    // Kept so the step can report whether the published text changed.
    const std::string before = s.text;
    if (!m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // A non-final call with no held audio does nothing.
    if (st.pcm.empty() && !final) return TRANSCRIBE_STATUS_OK;
    const HParams& hp = m.hparams;
    const int64_t hop = hp.fe.hop_length, spt = samples_per_token(hp), P = m.left_pad_tokens;
    const int64_t received = st.samples_dropped + int64_t(st.pcm.size());
    // The window starts 4 frames before the first unconsumed frame, so frames near the last cut
    // are computed again with their left context. E.g. mel_consumed 100, hop 160: a 96, w 15360.
    const int64_t a = std::max<int64_t>(st.mel_consumed, 4) - 4, w = a * hop;
    // u ends the window. Before the close, u is the received audio shifted by the left pad. At the
    // close, it is the audio rounded up to whole tokens plus P + delay + 11 silent tokens. E.g.
    // spt 1280, received 5000, P 32, delay 6: u = 5120 + 49 * 1280 = 67840.
    const int64_t u = final ? (received + spt - 1) / spt * spt + (P + st.delay + 11) * spt : received + P * spt;
    if (w >= u) return TRANSCRIBE_STATUS_OK;
    std::vector<float> window(size_t(u - w), 0.0f);
    // Timeline sample x is pcm index x - P * spt - samples_dropped; positions before or past the
    // held audio stay 0.
    for (int64_t x = std::max(w, P * spt); x < u; ++x) {
        const int64_t i = x - P * spt - st.samples_dropped;
        if (i >= 0 && i < int64_t(st.pcm.size())) window[size_t(x - w)] = st.pcm[size_t(i)];
    }
    // Samples before the window start are never read again, so they leave pcm; samples_dropped
    // keeps the index mapping right.
    const int64_t drop = std::min<int64_t>(int64_t(st.pcm.size()), std::max<int64_t>(0, w - P * spt - st.samples_dropped));
    st.pcm.erase(st.pcm.begin(), st.pcm.begin() + drop);
    st.samples_dropped += drop;
    int bins = 0, frames = 0;
    const int64_t t_mel = ggml_time_us();
    const int ms = m.mel->compute(window.data(), window.size(), s.mel, bins, frames, s.n_threads, 0);
    if (ms != 0) return transcribe_status(ms);
    st.t_mel_us += ggml_time_us() - t_mel;
    if (bins != hp.enc_num_mel_bins) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // b is one past the last mel frame the window produced, in stream frame numbers.
    int64_t b = a + frames;
    if (!final) {
        // Before the close, only frames whose whole win_length of samples ends within u are used.
        const int64_t q = (u - hp.fe.win_length) / hop;
        b = std::min(b, std::max<int64_t>(q, -1) + 1);
    } else if (b > 4) {
        // At the close, fixes the audio tokens the padded audio yields: frames halved, then
        // divided by proj_downsample. E.g. b 1000, factor 4: ((998 >> 1) + 1) / 4 = 125.
        st.final_tokens = (((b - 2) >> 1) + 1) / hp.proj_downsample;
    }
    // Fewer than 5 frames: nothing is embedded yet.
    if (b < 5) return TRANSCRIBE_STATUS_OK;
    // Only whole groups of 2 * proj_downsample frames are embedded; the remainder waits. E.g. 37
    // new frames, factor 4: n 32.
    const int64_t n = (b - st.mel_consumed) / (2 * hp.proj_downsample) * (2 * hp.proj_downsample);
    transcribe_status r = TRANSCRIBE_STATUS_OK;
    if (n > 0) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        std::vector<float> emb;
        const int64_t t_conv = ggml_time_us();
        r = embed(s, m, bins, frames, a, int32_t(n), emb);
        if (r != TRANSCRIBE_STATUS_OK) return r;
        const int64_t t_enc = ggml_time_us();
        st.t_conv_us += t_enc - t_conv;
        // The embedder's output has half as many rows as its input frames: n mel frames give n / 2
        // encoder rows.
        r = encode_frames(s, m, emb, n / 2);
        if (r != TRANSCRIBE_STATUS_OK) return r;
        st.t_enc_us += ggml_time_us() - t_enc;
    }
    const int64_t t_dec = ggml_time_us();
    const int32_t T = 1 + m.left_pad_tokens + st.delay;
    // Prefill waits until the first T audio tokens exist.
    if (!st.prefilled && st.tokens_produced >= T && (r = prefill(s, m)) != TRANSCRIBE_STATUS_OK) return r;
    // Steps run only when audio tokens are ahead of the decoder.
    if (st.prefilled && !st.eos && st.cur < st.tokens_produced && (r = steps(s, m, final)) != TRANSCRIBE_STATUS_OK)
        return r;
    st.t_dec_us += ggml_time_us() - t_dec;
    // Rows before the decoder's position are done with; after the end token all of them are.
    const int64_t keep_from = debug::enabled()         ? st.tokens_dropped
                              : decoder_stopped(st, hp) ? st.tokens_produced
                              : st.prefilled            ? st.cur
                                                        : st.tokens_dropped;
    // Rows before keep_from leave st.emb's front; with the decoder stopped, that is every row
    // produced.
    if (keep_from > st.tokens_dropped) {
        const size_t rows = size_t(keep_from - st.tokens_dropped);
        st.emb.erase(st.emb.begin(), st.emb.begin() + std::min(st.emb.size(), rows * size_t(hp.dec_hidden)));
        st.tokens_dropped = keep_from;
    }
    if (final) {
        if (env::flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) log_timing(s, m);
        if (debug::enabled()) dump_stream(s, m);
    }
    // The segment ends at all audio received, in milliseconds.
    publish(s, detok_generated(m, st.tokens), received * 1000 / std::max(1, hp.fe.sample_rate));
    // The closing step always reports a change.
    if (changed) *changed = s.text != before || final;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::voxtral_realtime
