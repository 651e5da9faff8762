// One utterance: log-mel features, the encoder in one piece or, for long input, in windows with
// context on both sides whose central parts are joined, then the host decoder.
#include <algorithm>
#include <cstring>
#include <string>

#include "arch/gigaam/gigaam_model.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::gigaam {

// Returns no bounds when n encoder frames fit one window. Otherwise it uses k = ceil(n /
// k_window_frames) windows with bounds i * n / k, from 0 to n; the 64-bit product avoids int
// overflow. For example, with n = 2500 and a window size of 1000, k = 3 and the bounds are 0, 833,
// 1666, 2500.
std::vector<int> plan_windows(int n) {
    std::vector<int> b;
    if (n <= k_single_window_max) return b;
    const int k = (n + k_window_frames - 1) / k_window_frames;
    for (int i = 0; i <= k; ++i) b.push_back(int(int64_t(i) * n / k));
    return b;
}

// Decodes greedily with CTC or RNN-T according to is_ctc, then fills the session result. A
// negative batch_index names the dump as a single run; otherwise the dump name carries .b<index>.
transcribe_status decode_and_populate(GigaamSession& s, const GigaamModel& m, const float* enc, int n_frames, int width,
                                      int batch_index) {
    const int64_t t0 = ggml_time_us();
    if (debug::enabled()) {
        const std::string name = batch_index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(batch_index);
        const int64_t shape[2] = {n_frames, width};
        debug::dump_host_f32(name.c_str(), enc, int64_t(n_frames) * width, shape, 2, "decoder.enc_out");
    }
    std::vector<int32_t> ids, frames;
    const transcribe_status st =
        m.hparams.is_ctc ? decode_ctc_greedy(m.host, m.hparams, enc, n_frames, ids, frames)
                         : decode_rnnt_greedy(m.host, m.hparams, enc, n_frames, k_max_symbols_per_frame, ids, frames,
                                              s.n_threads);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The decoder time is recorded only when decoding succeeded.
    s.t_decoder_us = ggml_time_us() - t0;
    s.raw_text = m.tok.decode(ids.data(), int(ids.size()));
    // At most one leading space is dropped from text. raw_text keeps it.
    s.text = (!s.raw_text.empty() && s.raw_text[0] == ' ') ? s.raw_text.substr(1) : s.raw_text;
    s.has_result = true;
    s.result_timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    s.tokens.clear();
    s.tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry e;
        e.id = ids[i];
        e.text = m.tok.token(ids[i]);
        // frames[i] runs parallel to ids. Each token spans exactly one encoder frame: frame 10
        // gives t0 = 10 * k_ms_per_frame and t1 = t0 + k_ms_per_frame.
        e.t0_ms = int64_t(frames[i]) * k_ms_per_frame;
        e.t1_ms = e.t0_ms + k_ms_per_frame;
        s.tokens.push_back(std::move(e));
    }
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// Encodes each span [b[i], b[i+1]) with up to k_window_context encoder frames of context on each
// side, clamped to [0, n]. It keeps only the central rows and pastes them into one n × width
// buffer, which is then decoded. One encoder frame covers four mel frames here.
transcribe_status run_windows(GigaamSession& s, const GigaamModel& m, int n_mel, int n, const std::vector<int>& b) {
    const int bands = m.hparams.fe.num_mels;
    const int64_t t0 = ggml_time_us();
    std::vector<float> joined, window;
    int width = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        // cs and ce are the window's start and end in encoder frames, context included.
        const int cs = std::max(b[i] - k_window_context, 0);
        const int ce = std::min(b[i + 1] + k_window_context, n);
        const int len = ce - cs;
        const int first = 4 * cs;
        // A window that reaches the end takes every remaining mel frame, so a tail shorter than
        // four frames is still encoded. Otherwise it takes 4 * len frames: cs = 100, len = 300
        // gives first = 400 and count = 1200.
        const int count = b[i + 1] + k_window_context >= n ? n_mel - first : 4 * len;
        s.slice.resize(size_t(bands) * size_t(count));
        // The slice is band-major. For each band, count frames are copied from that band's row of
        // s.mel, whose length is n_mel.
        for (int band = 0; band < bands; ++band)
            std::memcpy(s.slice.data() + size_t(band) * size_t(count),
                        s.mel.data() + size_t(band) * size_t(n_mel) + size_t(first), size_t(count) * sizeof(float));
        int tw = 0;
        const transcribe_status st = encode_mel_slice(s, m, s.slice.data(), count, false, window, tw, width);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // The output must have exactly len frames, or the central-row offsets below would point at
        // the wrong rows.
        if (tw != len) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam: window %d produced %d frames, expected %d", int(i), tw, len);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // The joined buffer is allocated on the first window, because width is only known after an
        // encode.
        if (i == 0) joined.assign(size_t(n) * size_t(width), 0.0f);
        // Skips b[i] - cs rows of left context. With b[i] = 833 and 50 frames of context, cs = 783
        // and the first 50 rows are dropped.
        std::copy(window.begin() + int64_t(b[i] - cs) * width, window.begin() + int64_t(b[i + 1] - cs) * width,
                  joined.begin() + int64_t(b[i]) * width);
    }
    s.t_encoder_us = ggml_time_us() - t0;
    s.encoded = std::move(joined);
    return decode_and_populate(s, m, s.encoded.data(), n, width, -1);
}

} // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n_samples, const transcribe_run_params*) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The casts reject sessions and models of other families. A failed cast gives nullptr and so
    // INVALID_ARGUMENT.
    auto* s = dynamic_cast<GigaamSession*>(session);
    const auto* m = s ? dynamic_cast<const GigaamModel*>(s->model) : nullptr;
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();

    int64_t t0 = ggml_time_us();
    int n_mel = 0;
    transcribe_status st = m->frontend.compute(samples, uint64_t(n_samples), s->mel, n_mel, s->n_threads);
    s->t_frontend_us = ggml_time_us() - t0;
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t shape[2] = {m->hparams.fe.num_mels, n_mel};
    debug::dump_host_f32("frontend.mel.out", s->mel.data(), int64_t(s->mel.size()), shape, 2, "frontend.mel");
    // Checked after the dump, so even an empty feature set is dumped.
    if (n_mel < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Window planning counts encoder frames, not mel frames.
    const int n = encoder_frames(n_mel);
    const std::vector<int> bounds = plan_windows(n);
    // A non-empty plan sends long input down the windowed path. The code below encodes everything
    // in one piece.
    if (!bounds.empty()) return run_windows(*s, *m, n_mel, n, bounds);

    int frames = 0, width = 0;
    st = encode_mel_slice(*s, *m, s->mel.data(), n_mel, true, s->encoded, frames, width);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!m->hparams.is_ctc) {
        const int64_t enc_shape[2] = {frames, width};
        debug::dump_host_f32("rnnt.encoded", s->encoded.data(), int64_t(s->encoded.size()), enc_shape, 2,
                             "decoder.rnnt.encoded");
    }
    return decode_and_populate(*s, *m, s->encoded.data(), frames, width, -1);
}

} // namespace transcribe::gigaam
