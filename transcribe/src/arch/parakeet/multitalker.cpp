// Multitalker decoding with the embedded diarizer: diarize on the encoder's chunk grid, decode
// every active speaker (chunk by chunk by default, or once over the whole recording, gated to
// its frames or with the other frames' features silenced), then merge the speakers'
// transcripts by start time.
#include "arch/parakeet/multitalker.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "api/env.h"
#include "api/speaker_segments.h"
#include "arch/parakeet/results.h"
#include "arch/parakeet/run.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::parakeet {
namespace {

// Pushes a debug name prefix for its scope and pops it on exit, so dumps from the enclosed call
// are grouped even when it returns early.
struct DumpPrefix {
    explicit DumpPrefix(const char* p) { debug::push_name_prefix(p); }
    ~DumpPrefix() { debug::pop_name_prefix(); }
};

// probs is row-major T × n_spk, indexed t × n_spk + s; the comparison is strict, so exactly 0.5 is
// not speech. The caller must keep end at or below T.
bool any_above(const std::vector<float>& probs, int n_spk, int s, int begin, int end, float threshold) {
    for (int t = std::max(0, begin); t < end; ++t)
        if (probs[size_t(t) * n_spk + s] > threshold) return true;
    return false;
}

// Skips empty text and puts one space between pieces, so no leading or doubled spaces appear.
void append_text(std::string& to, const std::string& text) {
    if (text.empty()) return;
    if (!to.empty()) to += ' ';
    to += text;
}

// The chunk grid of the encoder, for the diarizer (a negative cache length reads nothing).
sortformer::SortformerStreamParams diarizer_stream(const ParakeetModel& m) {
    // Starts from the diarizer's resolved stream settings, then aligns its chunks with the
    // encoder's. A chunk is att_context_right + 1 output frames, so a right context of 13 gives
    // 14. The first chunk reads right context × subsampling plus sampling_frames_first mel frames.
    const auto& e = m.hparams.encoder;
    sortformer::SortformerStreamParams p = sortformer::resolve_stream_params(m.diarizer->hparams, 0);
    p.chunk_len = e.att_context_right + 1;
    p.left_context = p.right_context = 0;
    p.fifo_len = p.spkcache_len = p.spkcache_update_period = 188;
    p.mel_first_chunk = e.att_context_right * e.subsampling_factor + e.streaming.sampling_frames_first;
    p.mel_left_context = std::max(0, e.streaming.pre_encode_cache_size);
    p.drop_front_frames = e.streaming.drop_extra_pre_encoded;
    return p;
}

// For each active speaker in order, builds its conditioning, decodes the whole recording once on a
// copy of params with timestamps forced to AUTO, adds the stage times and moves the session's
// result into out. In gated mode only the speaker's gated frames are decoded, speakers with none
// are skipped, and times are mapped back to the original timeline. The first failing pass returns
// its status at once.
transcribe_status offline_passes(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                 const transcribe_run_params* params, const Diarization& diar, bool gated,
                                 double frame_ms, std::vector<SpeakerDecode>& out, StageTimes& timing) {
    const int C = m->hparams.encoder.att_context_right + 1;
    for (int32_t spk : diar.active) {
        MultitalkerPass pass;
        pass.gated = gated;
        diar.conditioning(spk, pass.speaker_probs, pass.background);
        if (gated) {
            pass.frames = gated_frames(diar.probs, diar.T, diar.n_spk, spk, C);
            if (pass.frames.empty()) continue;
        }
        transcribe_run_params p = *params;
        p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
        // Clears the previous speaker's result so passes do not mix.
        s->clear_result();
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "mt.spk%d", spk);
        transcribe_status st;
        {
            DumpPrefix dp(prefix);
            st = run_one_shot_inner(s, m, samples, n_samples, &p, &pass);
        }
        if (st != TRANSCRIBE_STATUS_OK) return st;
        timing.frontend += s->t_frontend_us;
        timing.encoder += s->t_encoder_us;
        timing.decoder += s->t_decoder_us;
        SpeakerDecode d;
        d.speaker = spk;
        take_speaker_result(s, d);
        // frame_ms is truncated to whole milliseconds here.
        if (gated) map_gated_times(d, pass.frames, static_cast<int64_t>(frame_ms));
        out.push_back(std::move(d));
    }
    return TRANSCRIBE_STATUS_OK;
}

// Computes diarizer mel features and ensures a scheduler, then runs streaming diarization. It
// keeps the first T × n_spk predictions and picks active speakers. Each active speaker is decoded
// offline or streaming, then transcripts are merged, speaker segments built and granularity
// applied. Diarization time is reported inside encoder time.
transcribe_status run_multitalker_inner(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                        const transcribe_run_params* params, const MultitalkerSwitches& sw) {
    if (!m->diarizer || !m->diar_frontend || !m->frontend || !params) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    const sortformer::SortformerEmbedded& d = *m->diarizer;

    std::vector<float> mel;
    int bands = 0, F = 0;
    // A nonzero code from the front end is passed through as the run's status.
    const int fst = m->diar_frontend->compute(samples, size_t(n_samples), mel, bands, F, 0, 0);
    if (fst != 0) return static_cast<transcribe_status>(fst);
    if (transcribe_status sched_st = ensure_scheduler(s, m); sched_st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");
        return sched_st;
    }
    const int64_t t_d0 = ggml_time_us();
    transcribe_status st;
    {
        DumpPrefix dp("mt.diar");
        st = sortformer::run_diar_streaming_core(s->diar_scratch, d.hparams, d.enc_hparams, d.enc_weights, d.weights,
                                                 m->backend_name.c_str(), s->sched, s->n_threads, diarizer_stream(*m),
                                                 mel.data(), bands, F, s);
    }
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t diar_us = ggml_time_us() - t_d0;

    Diarization diar;
    diar.n_spk = d.hparams.max_speakers;
    // A subsampling factor below 1 falls back to 8. T is ceil(F / sub) capped by the frames the
    // diarizer produced, so 1000 mel frames at 8 give at most 125.
    const int diar_sub = d.hparams.enc_subsampling_factor < 1 ? 8 : d.hparams.enc_subsampling_factor;
    diar.T = std::min((F + diar_sub - 1) / diar_sub, s->diar_scratch.state.out_frames);
    diar.probs.assign(s->diar_scratch.state.out_preds.begin(),
                      s->diar_scratch.state.out_preds.begin() + ptrdiff_t(diar.T) * diar.n_spk);
    if (debug::enabled()) {
        const int64_t shape[2] = {diar.T, diar.n_spk};
        debug::dump_host_f32("mt.diar.probs", diar.probs.data(), int64_t(diar.T) * diar.n_spk, shape, 2, "diarize");
    }
    // A speaker is active when it exceeds 0.5 in any frame of the recording.
    for (int spk = 0; spk < diar.n_spk; ++spk)
        if (diar.active_in(spk, 0, diar.T)) diar.active.push_back(spk);
    // With nobody speaking, an empty result is marked present and the whole time is reported as
    // encoder time.
    if (diar.active.empty()) {
        s->t_frontend_us = s->t_decoder_us = 0;
        s->t_encoder_us = diar_us;
        s->result_timestamps = 0;
        s->has_result = true;
        return TRANSCRIBE_STATUS_OK;
    }
    const double frame_ms = d.hparams.frame_ms();
    std::vector<SpeakerDecode> decodes;
    StageTimes timing;
    st = sw.offline ? offline_passes(s, m, samples, n_samples, params, diar, sw.gated, frame_ms, decodes, timing)
                    : run_streaming_passes(s, m, samples, n_samples, params, diar, sw.gated, sw.ref_bg_compat, decodes,
                                           timing);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    merge_speakers(s, decodes);
    probs_to_segments(diar.probs.data(), diar.T, diar.n_spk, frame_ms, s->speaker_segments);
    apply_granularity(*s, resolve_granularity(*m, params));
    s->t_frontend_us = timing.frontend;
    s->t_encoder_us = diar_us + timing.encoder;
    s->t_decoder_us = timing.decoder;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Gated mode holds unless the mode variable is exactly "masked"; offline mode holds when its
// variable is set to any value. Both are reread on each call.
MultitalkerSwitches read_multitalker_switches() {
    // The compatibility switch is a process-wide choice, fixed at its first use.
    static const bool ref_bg_compat = env::str("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT").has_value();
    MultitalkerSwitches sw;
    const auto mode = env::str("TRANSCRIBE_MULTITALKER_MODE");
    sw.gated = !(mode && *mode == "masked");
    sw.offline = env::str("TRANSCRIBE_MULTITALKER_OFFLINE").has_value();
    sw.ref_bg_compat = ref_bg_compat;
    return sw;
}

transcribe_status run_multitalker(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                  const transcribe_run_params* params) {
    return run_multitalker(s, m, samples, n_samples, params, read_multitalker_switches());
}

// Takes explicit switches, so callers can bypass the environment entirely.
transcribe_status run_multitalker(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                  const transcribe_run_params* params, const MultitalkerSwitches& sw) {
    const transcribe_status st = run_multitalker_inner(s, m, samples, n_samples, params, sw);
    // A failed run leaves no speaker's partial result behind its status.
    if (st != TRANSCRIBE_STATUS_OK) s->clear_result();
    return st;
}

// end is clipped to T, so callers may pass any end.
bool Diarization::active_in(int32_t spk, int begin, int end) const {
    return any_above(probs, n_spk, spk, begin, std::min(end, T), 0.5f);
}

// speaker_probs is this speaker's column of probs. background[t] is 1 when another speaker in
// active exceeds 0.5 at t, otherwise 0. It reads active, so it must run after the active list is
// filled.
void Diarization::conditioning(int32_t spk, std::vector<float>& speaker_probs, std::vector<float>& background) const {
    speaker_probs.resize(size_t(T));
    background.assign(size_t(T), 0.0f);
    for (int t = 0; t < T; ++t) {
        speaker_probs[size_t(t)] = probs[size_t(t) * n_spk + spk];
        for (int32_t other : active)
            if (other != spk && probs[size_t(t) * n_spk + other] > 0.5f) background[size_t(t)] = 1.0f;
    }
}

// Moves the result fields out of the session, leaving them moved-from until the next clear_result.
void take_speaker_result(transcribe_session* s, SpeakerDecode& d) {
    d.tokens = std::move(s->tokens);
    d.words = std::move(s->words);
    d.segments = std::move(s->segments);
    d.text = std::move(s->text);
    d.raw_text = std::move(s->raw_text);
}

// Splits T frames into chunks of C. A chunk is kept when the speaker exceeds 0.5 in it or in the
// chunk before, so speech near a chunk's end keeps the next chunk too. When the last chunk is
// kept, the one-past-end frame is appended. With T=10, C=4 and speech only at frame 5, frames 4 to
// 9 are kept, plus 10.
std::vector<int32_t> gated_frames(const std::vector<float>& probs, int T, int n_spk, int spk, int C) {
    std::vector<int32_t> frames;
    if (C < 1) return frames;
    const int chunks = (T + C - 1) / C;
    for (int c = 0; c < chunks; ++c) {
        if (!any_above(probs, n_spk, spk, C * (c - 1), std::min(T, C * (c + 1)), 0.5f)) continue;
        for (int f = C * c; f < std::min(T, C * (c + 1)); ++f) frames.push_back(f);
        if (c == chunks - 1) frames.push_back(std::min(T, C * (c + 1)));
    }
    return frames;
}

// Times from a gated decode are on the compressed timeline. at() turns a millisecond time into a
// position in frames, clamped to the valid range, and returns the original frame index. An end
// maps through the frame holding t1 − 1 ms, plus one frame. With 80 ms frames and frames {4,5,…},
// a token at 0–160 ms becomes 320–480 ms.
void map_gated_times(SpeakerDecode& d, const std::vector<int32_t>& frames, int64_t fms) {
    if (frames.empty() || fms < 1) return;
    const int64_t n = static_cast<int64_t>(frames.size());
    auto at = [&](int64_t t) { return int64_t(frames[size_t(std::min(std::max<int64_t>(t, 0) / fms, n - 1))]); };
    auto map = [&](int64_t& t0, int64_t& t1) {
        const int64_t a = at(t0) * fms, b = (at(t1 - 1) + 1) * fms;
        t0 = a;
        t1 = b;
    };
    for (auto& t : d.tokens) map(t.t0_ms, t.t1_ms);
    for (auto& w : d.words) map(w.t0_ms, w.t1_ms);
    for (auto& g : d.segments) map(g.t0_ms, g.t1_ms);
}

// Collects every segment of every speaker and stable-sorts them by start time, so ties keep
// speaker order, then segment order. Each segment's tokens and words are copied with their
// segment, word and first_token indices renumbered to the merged positions, and the speaker
// becomes 1-based. Each speaker's raw text is appended once, when its segment 0 is placed.
void merge_speakers(transcribe_session* s, std::vector<SpeakerDecode>& decodes) {
    s->clear_result();
    struct SegRef {
        SpeakerDecode* d;
        int32_t index;
    };
    std::vector<SegRef> refs;
    for (SpeakerDecode& d : decodes)
        for (size_t i = 0; i < d.segments.size(); ++i) refs.push_back({&d, int32_t(i)});
    std::stable_sort(refs.begin(), refs.end(), [](const SegRef& a, const SegRef& b) {
        return a.d->segments[size_t(a.index)].t0_ms < b.d->segments[size_t(b.index)].t0_ms;
    });
    std::string text, raw;
    for (const SegRef& r : refs) {
        const auto& seg = r.d->segments[size_t(r.index)];
        const int32_t token_base = int32_t(s->tokens.size()), word_base = int32_t(s->words.size());
        const int32_t index = int32_t(s->segments.size());
        for (int32_t k = 0; k < seg.n_tokens; ++k) {
            const size_t at = size_t(seg.first_token + k);
            // Stops copying at the end of the speaker's token vector instead of reading past it.
            if (at >= r.d->tokens.size()) break;
            auto t = r.d->tokens[at];
            t.segment = index;
            // Word 7 in a segment whose first word is 5 becomes 14 when the merged list already
            // holds 12 words.
            if (t.word >= 0) t.word = t.word + word_base - seg.first_word;
            s->tokens.push_back(std::move(t));
        }
        for (int32_t k = 0; k < seg.n_words; ++k) {
            const size_t at = size_t(seg.first_word + k);
            if (at >= r.d->words.size()) break;
            auto w = r.d->words[at];
            w.segment = index;
            w.first_token = w.first_token + token_base - seg.first_token;
            s->words.push_back(std::move(w));
        }
        auto out = seg;
        out.first_word = word_base;
        out.first_token = token_base;
        out.speaker = r.d->speaker + 1;
        s->segments.push_back(std::move(out));
        append_text(text, seg.text);
        if (r.index == 0) append_text(raw, r.d->raw_text);
    }
    s->text = std::move(text);
    s->raw_text = std::move(raw);
}

// Features are band-major, one row of n_frames per band, and feature frame e maps to encoder frame
// e / sub; with sub 8, frame 17 maps to 2. Exact zeros are replaced by silence_fill. Any other
// value is zeroed where its encoder frame is past speaker_probs or the speaker's probability is
// not above threshold. A sub below 1 is treated as 8.
void mask_features(const MultitalkerPass& pass, int32_t sub, std::vector<float>& features, int n_bands, int n_frames) {
    if (sub < 1) sub = 8;
    const int64_t T = static_cast<int64_t>(pass.speaker_probs.size());
    for (int b = 0; b < n_bands; ++b) {
        float* row = features.data() + size_t(b) * size_t(n_frames);
        for (int e = 0; e < n_frames; ++e) {
            const int64_t E = e / sub;
            if (row[e] == 0.0f)
                row[e] = pass.silence_fill;
            else if (!(E < T && pass.speaker_probs[size_t(E)] > pass.threshold))
                row[e] = 0.0f;
        }
    }
}

// Keeps gated frames within [0, last_frame], in their original order.
std::vector<int32_t> kept_frames(const MultitalkerPass& pass, int32_t last_frame) {
    std::vector<int32_t> keep;
    for (int32_t e : pass.frames)
        if (e >= 0 && e <= last_frame) keep.push_back(e);
    return keep;
}

// F is the pre-encode output's frame count, zero when that tensor is absent. Each mask is
// right-aligned to F: a longer vector keeps its last F values, a shorter one is padded at the
// front. F=5 with three values gives pad, pad, a0, a1, a2. With keep non-empty, the mask is
// compacted to the kept frames, up to the mask's width. The speaker mask pads with 1, the
// background with 0, and each copy is limited to the tensor's byte size.
void upload_speaker_inputs(const MultitalkerPass& pass, const EncoderBuild& b, const std::vector<int32_t>& keep) {
    const int64_t F = b.pre_encode_out ? b.pre_encode_out->ne[1] : 0;
    auto upload = [&](ggml_tensor* mask, const std::vector<float>& a, float pad) {
        if (!mask) return;
        // Right-aligned: the last F values, or the whole vector at the end.
        std::vector<float> v(size_t(F), pad);
        const int64_t n = static_cast<int64_t>(a.size());
        if (n >= F)
            std::copy(a.end() - F, a.end(), v.begin());
        else
            std::copy(a.begin(), a.end(), v.end() - n);
        if (!keep.empty()) {
            const int64_t width = mask->ne[1];
            std::vector<float> w(size_t(width), pad);
            for (int64_t k = 0; k < std::min<int64_t>(int64_t(keep.size()), width); ++k) {
                const int32_t f = keep[size_t(k)];
                if (f >= 0 && f < F) w[size_t(k)] = v[size_t(f)];
            }
            v = std::move(w);
        }
        ggml_backend_tensor_set(mask, v.data(), 0, std::min(ggml_nbytes(mask), v.size() * sizeof(float)));
    };
    upload(b.spk_mask, pass.speaker_probs, 1.0f);
    upload(b.bg_mask, pass.background, 0.0f);
    if (b.mt_keep && !keep.empty())
        ggml_backend_tensor_set(b.mt_keep, keep.data(), 0,
                                std::min(ggml_nbytes(b.mt_keep), keep.size() * sizeof(int32_t)));
}

} // namespace transcribe::parakeet
