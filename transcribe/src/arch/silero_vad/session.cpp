/*
 * Scores voice activity for a stream of fixed-size frames, carrying state across calls. vad_score
 * walks the frames in blocks: build_windows turns each frame plus the carried context into STFT
 * rows, encode_block turns a padded batch of windows into LSTM input gates, and decode_block steps
 * the LSTM state and writes one probability per frame. vad_reset sizes and zeroes the context,
 * window and state buffers that build_windows reads, so it must run before the first vad_score.
 * With tensor dumping on, scored frames are counted, and the trace is written out at the next
 * reset.
 */
#include "arch/silero_vad/session.h"

#include <algorithm>
#include <cstdio>

#include "api/c_records.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "ggml.h"
#include "runtime/threads.h"

namespace transcribe::silero_vad {
namespace {

// The batch handed to encode_block is never below this; a last block of 1 frame is encoded as 4
// windows, the 3 extra all zero, while count stays 1.
constexpr int32_t k_min_batch = 4;
// Upper bound passed to default_n_threads when the session has no thread count of its own.
constexpr int k_default_thread_cap = 8;
constexpr const char* k_stage_encoder = "encoder";
constexpr const char* k_stage_decoder = "decoder";

// Every dumped array has traced_frames as its leading dimension; stage i's output uses
// encoder_steps[i] and the output width encoder_channels[i + 1].
void write_trace(const Session& s, const HParams& hp) {
    const int64_t f = s.traced_frames, h = hp.lstm_hidden;
    const DumpTrace& t = s.trace;
    const int64_t mag_shape[] = {f, hp.stft_frames, hp.freq_bins};
    debug::dump_host_f32(k_stft_mag_name, t.stft_mag.data(), int64_t(t.stft_mag.size()), mag_shape, 3, k_stage_encoder);
    for (int i = 0; i < 4; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, k_enc_out_format, i);
        const int64_t shape[] = {f, hp.encoder_steps[size_t(i)], hp.encoder_channels[size_t(i) + 1]};
        const std::vector<float>& v = t.enc_out[size_t(i)];
        debug::dump_host_f32(name, v.data(), int64_t(v.size()), shape, 3, k_stage_encoder);
    }
    const int64_t state_shape[] = {f, h};
    debug::dump_host_f32("dec.lstm_h", t.lstm_h.data(), int64_t(t.lstm_h.size()), state_shape, 2, k_stage_decoder);
    debug::dump_host_f32("dec.lstm_c", t.lstm_c.data(), int64_t(t.lstm_c.size()), state_shape, 2, k_stage_decoder);
    const int64_t prob_shape[] = {f};
    debug::dump_host_f32("vad.probs", t.probs.data(), int64_t(t.probs.size()), prob_shape, 1, k_stage_decoder);
}

// Zeroing traced_frames stops the next reset from writing the same trace twice.
void clear_trace(Session& s) {
    s.trace.stft_mag.clear();
    for (std::vector<float>& v : s.trace.enc_out) v.clear();
    s.trace.lstm_h.clear();
    s.trace.lstm_c.clear();
    s.trace.probs.clear();
    s.traced_frames = 0;
}

} // namespace

Session::~Session() = default;

int vad_frame_samples(const transcribe_model* model) {
    return static_cast<const Model*>(model)->hparams.frame_samples;
}

transcribe_vad_session* vad_new_session() { return new Session(); }

// Ends the current stream: any pending trace is written first, then emptied, then all carried
// state goes back to zero at the sizes the hyperparameters give.
void vad_reset(transcribe_vad_session* session) {
    Session& s = *static_cast<Session*>(session);
    const HParams& hp = s.vad_model().hparams;
    if (debug::enabled() && s.traced_frames > 0) write_trace(s, hp);
    clear_trace(s);
    const size_t h = size_t(hp.lstm_hidden);
    s.lstm_h.assign(h, 0.0f);
    s.lstm_c.assign(h, 0.0f);
    s.context.assign(size_t(hp.context_samples), 0.0f);
    s.window_buf.assign(size_t(hp.padded_samples), 0.0f);
    // Four hidden-sized slices of gate scratch per step.
    s.gates.assign(4 * h, 0.0f);
}

transcribe_status vad_score(transcribe_vad_session* session, const float* samples, int64_t n, float* probs) {
    Session& s = *static_cast<Session*>(session);
    const Model& m = s.vad_model();
    const HParams& hp = m.hparams;
    debug::init();
    // Resolved lazily on the first score, so a count set on the session beforehand wins.
    if (s.n_threads < 1) s.n_threads = default_n_threads(k_default_thread_cap);
    const size_t h4 = 4 * size_t(hp.lstm_hidden);
    // Each frame becomes stft_frames rows of n_fft samples.
    const size_t window_values = size_t(hp.stft_frames) * size_t(hp.n_fft);
    // The last block takes the remainder: count 2 gives batch 4 under k_min_batch, and
    // probabilities are written for the 2 real frames only.
    for (int64_t offset = 0; offset < n; offset += k_block_frames) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const int64_t count = std::min<int64_t>(n - offset, k_block_frames);
        const int32_t batch = std::max<int32_t>(int32_t(count), k_min_batch);
        const int64_t t0 = ggml_time_us();
        // Re-zeroed every block so the padding windows past count never hold an earlier block's
        // samples.
        s.batch_windows.assign(window_values * size_t(batch), 0.0f);
        s.gates_in.resize(h4 * size_t(batch));
        // Only count windows are written; the context carried in the session advances once per
        // real frame.
        build_windows(s, hp, samples + size_t(offset) * size_t(hp.frame_samples), count, s.batch_windows.data());
        const transcribe_status st = encode_block(s, m, s.batch_windows.data(), batch, count, s.gates_in.data());
        if (st != TRANSCRIBE_STATUS_OK) return st;
        const int64_t t1 = ggml_time_us();
        decode_block(s, m, s.gates_in.data(), count, probs + offset);
        // Weights that drive the state out of range give NaN, which the head's ReLU would hide
        // behind finite probabilities: a block that leaves the state NaN fails.
        if (!all_finite(s.lstm_c.data(), int(s.lstm_c.size())) || !all_finite(probs + offset, int(count))) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: the model's state is no longer finite", k_family);
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // Timings are added only for blocks that pass the finiteness check; window building counts
        // as encoder time.
        s.t_encoder_us += t1 - t0;
        s.t_decoder_us += ggml_time_us() - t1;
        if (debug::enabled()) s.traced_frames += count;
    }
    return TRANSCRIBE_STATUS_OK;
}

const VadOps k_vad_ops = {&vad_frame_samples, &vad_new_session, &vad_reset, &vad_score};

} // namespace transcribe::silero_vad
