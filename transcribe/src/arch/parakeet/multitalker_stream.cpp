// Multitalker streaming passes: every active speaker runs through the cache-aware streaming
// chunk on its own caches and decoder state, chunk after chunk, taking part only in the chunks
// where it (or the chunk before) is active; its tokens are then placed on the recording's
// frame grid and made into that speaker's result.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/results.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "debug/debug_dump.h"

namespace transcribe::parakeet {
namespace {

// One speaker's stream between its chunks.
struct Inst {
    // The diarizer's 0-based speaker index; it picks the speaker's probability column, the debug
    // prefix and SpeakerDecode::speaker.
    int32_t speaker = 0;
    // Swapped into the session's stream state only while one of this speaker's chunks runs, so
    // each speaker's encoder caches carry over only between its own chunks.
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    std::vector<TdtToken> raw_tokens;
    // Indexed by the stream's own encoder-frame count and used to put token frames back on the
    // recording's grid, e.g. a stream that took part in chunks 4 and 10 with C = 2 holds {8, 9,
    // 20, 21}.
    std::vector<int32_t> frame_map; // recording frame of every encoder frame the stream consumed
    MultitalkerPass pass;           // the speaker's probabilities and background
    // Makes start_stream run only before the speaker's first chunk; later chunks continue on the
    // caches it left.
    bool initialised = false;
};

// Lends the speaker's stream to the session for one chunk and takes it back.
class Borrow {
public:
    // Swaps the speaker's caches, decoder state and tokens into the session, and the session's own
    // into `inst`. The destructor swaps them back, so both sides are restored on every exit from
    // the scope, errors included.
    Borrow(ParakeetSession& s, Inst& inst) : st_(stream_state(s)), s_(s), inst_(inst) { swap(); }
    ~Borrow() { swap(); }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    void swap() {
        std::swap(st_.caches, inst_.caches);
        std::swap(st_.decoder, inst_.decoder);
        std::swap(s_.raw_tokens, inst_.raw_tokens);
    }
    StreamState& st_;
    ParakeetSession& s_;
    Inst& inst_;
};

// Runs while a Borrow is in place, so it sets up the lent speaker caches rather than the session's
// own.
transcribe_status start_stream(ParakeetSession& s, const ParakeetModel& m) {
    const transcribe_status st = init_streaming_caches(s, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    ParakeetStreamingCaches& c = stream_state(s).caches;
    // A fresh buffer holds whatever the allocator left; the convolution caches are read as is.
    ggml_backend_buffer_clear(c.buffer, 0);
    reset_streaming_decoder_state(s, m);
    // Attention context comes from the model, and the position counters start at zero as for a new
    // stream.
    c.att_right = m.hparams.encoder.att_context_right;
    c.att_left = m.hparams.encoder.att_context_left;
    c.channel_len = 0;
    c.chunk_index = 0;
    return TRANSCRIBE_STATUS_OK;
}

// Feature columns [window, end) of every band; columns before the recording are zeros.
void gather_window(const std::vector<float>& features, int n_bands, int n_frames, const MultitalkerChunk& ch,
                   std::vector<float>& out) {
    // The window may start before the recording. With window = -3 and end = 10 there are 13
    // columns: the first 3 stay zero and the rest read recording columns 0 to 9.
    const int cols = ch.end - ch.window;
    out.assign(size_t(n_bands) * size_t(cols), 0.0f);
    for (int b = 0; b < n_bands; ++b)
        for (int j = std::max(0, -ch.window); j < cols; ++j)
            out[size_t(b) * size_t(cols) + size_t(j)] = features[size_t(b) * size_t(n_frames) + size_t(ch.window + j)];
}

transcribe_status chunk_loop(ParakeetSession& s, const ParakeetModel& m, const Diarization& diar, bool gated,
                             bool ref_bg_compat, const std::vector<float>& features, int n_bands, int n_frames,
                             std::vector<Inst>& insts) {
    const auto& e = m.hparams.encoder;
    // C encoder frames per chunk, each made from `sub` feature frames.
    const int C = e.att_context_right + 1, sub = e.subsampling_factor;
    const int pec = std::max(0, e.streaming.pre_encode_cache_size), dep = e.streaming.drop_extra_pre_encoded;
    const std::vector<MultitalkerChunk> grid = multitalker_chunk_grid(e, n_frames);
    std::vector<float> base, window, compat;
    std::vector<bool> taking(insts.size());
    for (size_t L = 0; L < grid.size(); ++L) {
        const MultitalkerChunk& ch = grid[L];
        // t0 is the diarization frame of the chunk's first encoder frame.
        const int l = int(L), t0 = C * l;
        int k = 0;
        for (size_t i = 0; i < insts.size(); ++i) {
            // A speaker takes part if it is active in this chunk or the one before it. With C = 2
            // and l = 2 that is frames [2, 6).
            taking[i] = diar.active_in(insts[i].speaker, C * (l - 1), C * (l + 1));
            k += taking[i] ? 1 : 0;
        }
        // The window is gathered once per chunk and copied for each speaker, because masking
        // rewrites the copy.
        if (k > 0) gather_window(features, n_bands, n_frames, ch, base);
        for (size_t i = 0; i < insts.size(); ++i) {
            if (!taking[i]) continue;
            if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
            Inst& inst = insts[i];
            window = base;
            // The first chunk's window starts at column 0 and carries no history, so its history
            // width is 0.
            const int cache = l == 0 ? 0 : pec, cols = ch.end - ch.window;
            const float* spk = nullptr;
            const float* bg = nullptr;
            // O is the number of diarization frames that the chunk covers. At or past the end of
            // the diarization it is 0 or less, so in gated mode spk and bg stay null and a count
            // of 0 is passed.
            const int O = std::min(C, diar.T - t0);
            if (!gated) {
                mask_chunk_features(inst.pass, sub, C, l, cache, window, n_bands, cols);
            } else if (O > 0) {
                spk = inst.pass.speaker_probs.data() + t0;
                if (ref_bg_compat) {
                    // Built fresh for each speaker from the first k speaker columns, k being the
                    // number of speakers taking part in this chunk.
                    compat = compat_background(diar, t0, O, inst.speaker, k);
                    bg = compat.data();
                } else {
                    bg = inst.pass.background.data() + t0;
                }
            }
            char prefix[32];
            // Debug dumps of this chunk carry the speaker's name. The pop below runs after the
            // Borrow has returned the state and before any error return.
            std::snprintf(prefix, sizeof(prefix), "mt.spk%d", inst.speaker);
            debug::push_name_prefix(prefix);
            transcribe_status st;
            {
                Borrow lent(s, inst);
                st = inst.initialised ? TRANSCRIBE_STATUS_OK : start_stream(s, m);
                if (st == TRANSCRIBE_STATUS_OK) {
                    // The rise in frames_decoded is the number of encoder frames this chunk
                    // produced. Frame f of them is recording frame t0 + f.
                    const int64_t before = stream_state(s).decoder.frames_decoded;
                    // Extra pre-encoded frames are dropped on every chunk but the first, whose
                    // window has no history.
                    st = emit_streaming_chunk(s, m, window.data(), cols, l == 0 ? 0 : dep, ch.end - ch.start, spk, bg,
                                              spk ? O : 0);
                    if (st == TRANSCRIBE_STATUS_OK)
                        for (int64_t f = 0; f < stream_state(s).decoder.frames_decoded - before; ++f)
                            inst.frame_map.push_back(int32_t(t0 + f));
                }
            }
            debug::pop_name_prefix();
            // Set after any attempt, so a later chunk never restarts the stream.
            inst.initialised = true;
            if (st != TRANSCRIBE_STATUS_OK) return st;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

std::vector<MultitalkerChunk> multitalker_chunk_grid(const fastconformer::EncoderHParams& e, int n_frames) {
    const int sub = e.subsampling_factor, C = e.att_context_right + 1;
    // The first chunk takes `first` feature frames and each later one C * sub. With first = 9 and
    // C * sub = 16, n_frames = 20 gives [0, 9) and then [9, 20).
    const int first = e.streaming.sampling_frames_first + e.att_context_right * sub;
    const int pec = std::max(0, e.streaming.pre_encode_cache_size);
    std::vector<MultitalkerChunk> grid;
    for (int L = 0;; ++L) {
        MultitalkerChunk ch;
        ch.start = L == 0 ? 0 : first + (L - 1) * C * sub;
        ch.end = std::min(n_frames, ch.start + (L == 0 ? first : C * sub));
        // Later windows reach back pec frames into the previous chunk's features.
        ch.window = L == 0 ? 0 : ch.start - pec;
        if (ch.window >= ch.end || ch.end - ch.start < 1) break;
        grid.push_back(ch);
        // first + L * C * sub is chunk L's unclipped end; once it reaches n_frames no more chunks
        // follow.
        if (first + L * C * sub >= n_frames) break;
    }
    return grid;
}

void mask_chunk_features(const MultitalkerPass& pass, int32_t sub, int32_t C, int index, int cache,
                         std::vector<float>& chunk, int n_bands, int n_cols) {
    // A sub below 1 is treated as 8.
    if (sub < 1) sub = 8;
    const int64_t T = int64_t(pass.speaker_probs.size());
    for (int c = 0; c < n_cols; ++c) {
        // d is the diarization frame of column c. With C = 2, index = 3, cache = 9 and sub = 8,
        // columns 9 to 16 map to d = 6 and 17 to 24 map to d = 7.
        const int64_t d = int64_t(C) * index + (c - cache) / sub;
        // History columns are never active, so they are cleared like silent frames.
        const bool active = c >= cache && d < T && pass.speaker_probs[size_t(d)] > pass.threshold;
        for (int b = 0; b < n_bands; ++b) {
            float& v = chunk[size_t(b) * size_t(n_cols) + size_t(c)];
            // Exact zeros, such as the padding before the recording, become silence_fill whatever
            // the activity. Other values in inactive columns become 0.
            if (v == 0.0f)
                v = pass.silence_fill;
            else if (!active)
                v = 0.0f;
        }
    }
}

std::vector<float> compat_background(const Diarization& diar, int t0, int O, int32_t spk, int k) {
    // Size max(O, 0). Frames at or beyond T stay 0.
    std::vector<float> bg(size_t(std::max(O, 0)), 0.0f);
    for (int j = 0; j < O; ++j)
        for (int c = 0; c < std::min(k, diar.n_spk); ++c)
            if (c != spk && t0 + j < diar.T && diar.probs[size_t(t0 + j) * diar.n_spk + c] > 0.5f) bg[size_t(j)] = 1.0f;
    return bg;
}

transcribe_status run_streaming_passes(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                       const transcribe_run_params* params, const Diarization& diar, bool gated,
                                       bool ref_bg_compat, std::vector<SpeakerDecode>& out, StageTimes& times) {
    int64_t t0 = ggml_time_us();
    std::vector<float> features;
    int n_bands = 0, n_frames = 0;
    // The features are computed once for the whole recording and shared by every speaker's pass. A
    // non-zero front-end result is returned as the status.
    const int fst = m->frontend->compute(samples, size_t(n_samples), features, n_bands, n_frames, 0, 0);
    if (fst != 0) return static_cast<transcribe_status>(fst);
    times.frontend += ggml_time_us() - t0;

    std::vector<Inst> insts(diar.active.size());
    for (size_t i = 0; i < insts.size(); ++i) {
        // One stream per active speaker, in the diarization's ascending order.
        insts[i].speaker = diar.active[i];
        diar.conditioning(diar.active[i], insts[i].pass.speaker_probs, insts[i].pass.background);
    }
    // The chunks read the prompt language of the session's stream: lend it this run's.
    StreamState& st = stream_state(*s);
    transcribe_run_params run_params = *params;
    // The session's own run params are restored right after the loop, whatever status it returns.
    std::swap(st.run_params, run_params);
    t0 = ggml_time_us();
    transcribe_status status =
        chunk_loop(*s, *m, diar, gated, ref_bg_compat, features, n_bands, n_frames, insts);
    times.encoder += ggml_time_us() - t0;
    std::swap(st.run_params, run_params);
    // The kept chunk graph reads the speakers' caches, which go with this run.
    st.chunk_graph.clear();
    if (status != TRANSCRIBE_STATUS_OK) return status;

    t0 = ggml_time_us();
    for (Inst& inst : insts) {
        // A speaker with no tokens or no consumed frames adds no decode.
        if (inst.raw_tokens.empty() || inst.frame_map.empty()) continue;
        const int64_t n = int64_t(inst.frame_map.size());
        for (TdtToken& t : inst.raw_tokens)
            t.frame = inst.frame_map[size_t(std::min<int64_t>(std::max(t.frame, 0), n - 1))];
        transcribe_run_params p = *params;
        // AUTO makes resolve_granularity use the model's default granularity, not the caller's.
        p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
        // build_result_from_raw_tokens appends, so each speaker starts from an empty result.
        s->clear_result();
        s->raw_tokens = std::move(inst.raw_tokens);
        status = build_result_from_raw_tokens(s, m, &p);
        // On failure, the decodes already in `out` stay there and the failing status is returned.
        if (status != TRANSCRIBE_STATUS_OK) break;
        SpeakerDecode d;
        d.speaker = inst.speaker;
        take_speaker_result(s, d);
        out.push_back(std::move(d));
    }
    times.decoder += ggml_time_us() - t0;
    return status;
}

} // namespace transcribe::parakeet
