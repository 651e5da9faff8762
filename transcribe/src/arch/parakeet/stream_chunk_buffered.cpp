// One buffered streaming window: left context, centre and right context of the stream's audio
// re-encoded by the one-shot encoder under a (left, chunk, right) attention mask; only the
// centre's encoder frames are decoded, continuing the stream's RNN-T decoder.
#include <algorithm>

#include "arch/parakeet/run.h"
#include "backend/host_memory.h"
#include "arch/parakeet/stream.h"
#include "backend/scheduler.h"
#include "blocks/fastconformer.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"

namespace transcribe::parakeet {
namespace {

// Pushes the "stream.chunk.N." debug name prefix for as long as the object lives, so every dump
// made while this chunk runs carries the chunk number. The destructor pops it again on each early
// return as well.
struct PrefixScope {
    explicit PrefixScope(int chunk) {
        char p[64];
        std::snprintf(p, sizeof(p), "stream.chunk.%d.", chunk);
        debug::push_name_prefix(p);
    }
    ~PrefixScope() { debug::pop_name_prefix(); }
};

} // namespace

// n is the number of stream samples this call moves window_end forward by, final marks the last
// window, and pad_right is the count of zero samples added after the end of the audio. On any
// failure it returns before the commit at the end, so the stream's window state stays as it was.
transcribe_status emit_buffered_chunk(ParakeetSession& s, const ParakeetModel& m, int64_t n, bool final,
                                      int64_t pad_right) {
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    if (!m.frontend) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet buffered: model has no MelFrontend");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const auto& hp = m.hparams;
    // Samples per encoder frame, for example a subsampling factor of 8 times a hop of 160 gives
    // 1280.
    const int64_t fs = int64_t(hp.encoder.subsampling_factor) * hp.fe.hop_length;
    if (fs <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    StreamState& st = stream_state(s);

    // The new window; committed to the stream only when the chunk succeeds.
    const int64_t L = st.left_samples, C = st.chunk_samples, R = st.right_samples;
    // With no pending look-ahead, the right context is what is left of the previous right context
    // plus the n new samples, after C of them move into the centre. On the first window n is C+R,
    // so this gives R. On later windows n is C and it stays at R. The final window has none.
    const int64_t ctx_right = final ? 0 : st.ctx_right + n - C;
    // The final window's centre takes all the remaining audio plus the zero padding.
    const int64_t ctx_centre = (final ? st.ctx_right + n : C) + pad_right;
    // The left context is the previous left context plus the previous centre, capped so the window
    // never exceeds L+C+R. In steady state the cap is L. For example the second window gets min(C,
    // L).
    const int64_t ctx_left = std::min(st.ctx_left + st.ctx_centre, L + C + R - (st.ctx_right + n));
    const int64_t W = ctx_left + ctx_centre + ctx_right;
    const int64_t window_frames = W / fs;
    // Absolute index in stream_pcm of the window's first sample. Its end is
    // window_end+n+pad_right. Any index below 0 or past stream_pcm stays zero, which is how
    // pad_right turns into silence.
    const int64_t first = st.window_end + n + pad_right - W;
    std::vector<float> window(size_t(std::max<int64_t>(W, 0)), 0.0f);
    for (int64_t k = 0; k < W; ++k) {
        const int64_t i = first + k;
        if (i >= 0 && i < int64_t(st.stream_pcm.size())) window[size_t(k)] = st.stream_pcm[size_t(i)];
    }

    const PrefixScope prefix(st.caches.chunk_index);
    const bool dbg = debug::enabled();
    if (dbg) {
        const int64_t shape[1] = {W};
        debug::dump_host_f32("audio_in", window.data(), W, shape, 1, "buffered_streaming.audio_in");
    }
    int64_t t0 = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    // Features for the whole window are written into s.features. A non-zero result is passed back
    // as the status.
    const int fst = m.frontend->compute(window.data(), window.size(), s.features, n_mels, n_frames, 0, 0);
    if (fst != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)",
                transcribe_status_string(static_cast<transcribe_status>(fst)));
        return static_cast<transcribe_status>(fst);
    }
    s.t_frontend_us += ggml_time_us() - t0;

    // The cache-aware reusable graph and last_enc_out both point into compute_ctx, so they are
    // dropped before that context is freed.
    st.chunk_graph.clear();
    s.last_enc_out = nullptr;
    if (s.compute_ctx) free_ggml_context(s.compute_ctx);
    // Holds tensor metadata only (no_alloc is true). The tensor data is placed by the scheduler.
    ggml_init_params ip{4u * 1024u * 1024u, nullptr, true};
    s.compute_ctx = checked_ggml_init(ip);
    if (!s.compute_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Tells the graph builder the (left, chunk, right) frame geometry and how many of the frames
    // hold real audio.
    BufferedStreamMaskOverride ov;
    ov.left = st.left_frames;
    ov.chunk = st.chunk_frames;
    ov.right = st.right_frames;
    ov.valid_frames = int32_t(window_frames);
    const EncoderBuild b = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, attention_type(s.kv_type),
                                               m.backend_name.c_str(), &ov, 1, false, false, 0);
    if (!b.mel_in || !b.out || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status sched_st = ensure_scheduler(&s, &m); sched_st != TRANSCRIBE_STATUS_OK) return sched_st;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", __LINE__, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;

    ggml_backend_tensor_set(b.mel_in, s.features.data(), 0, ggml_nbytes(b.mel_in));
    if (b.pos_emb) {
        const int64_t P = b.pos_emb->ne[1];
        // The relative positional table has P rows with its centre at (P-1)/2.
        fastconformer::fill_positional_table(s.pos_buf, s.inv_freq, hp.encoder.d_model, P, (P - 1) / 2);
        ggml_backend_tensor_set(b.pos_emb, s.pos_buf.data(), 0, s.pos_buf.size() * sizeof(float));
    }
    // Frames below window_frames get 1 and the rest get 0. For example T=20 with window_frames=17
    // zeroes the last 3. The clamp keeps the fill start inside the vector.
    if (b.conv_pad_mask) {
        const int64_t T = b.conv_pad_mask->ne[0];
        std::vector<float> pad(size_t(T), 1.0f);
        std::fill(pad.begin() + std::clamp<int64_t>(window_frames, 0, T), pad.end(), 0.0f);
        ggml_backend_tensor_set(b.conv_pad_mask, pad.data(), 0, pad.size() * sizeof(float));
        dump_encoder_stage(b.conv_pad_mask, "enc.conv.pad_mask", "encoder.conv.pad_mask");
    }
    if (b.attn_mask) {
        const int64_t T = b.attn_mask->ne[0];
        // The T×T host mask is zeroed before the chunked-limited-with-right-context pattern is
        // written into it.
        s.mask_buf.assign(size_t(T * T), 0.0f);
        fastconformer::compute_chunked_limited_with_rc_mask(s.mask_buf.data(), T, st.left_frames, st.chunk_frames,
                                                            st.right_frames, window_frames);
        ggml_backend_tensor_set(b.attn_mask, s.mask_buf.data(), 0, s.mask_buf.size() * sizeof(float));
    }
    // The prompt head reads the stream's language, as the cache-aware chunks do.
    if (b.prompt_one_hot) {
        const transcribe_status pst =
            upload_prompt_one_hot(b.prompt_one_hot, hp, st.run_params.language, 1, "parakeet buffered");
        if (pst != TRANSCRIBE_STATUS_OK) return pst;
    }

    t0 = ggml_time_us();
    configure_sched_n_threads(s.sched, s.n_threads);
    const ggml_status cst = compute_sched_graph(s.sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", int(cst));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.t_encoder_us += ggml_time_us() - t0;
    // The encoder output is exposed only after the compute has succeeded.
    s.last_enc_out = b.out;
    if (dbg) {
        dump_encoder_stage(b.mel_in, "enc.mel.in", "encoder.mel");
        dump_encoder_stages(b, false);
        dump_all_block_outputs(b);
    }

    // The output is laid out with D per frame (ne[0]) and O frames (ne[1]).
    const int64_t O = b.out->ne[1], D = b.out->ne[0];
    if (O < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet buffered: encoder produced %d frames", int(O));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    s.enc_out.resize(size_t(O * D));
    ggml_backend_tensor_get(b.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    dump_encoder_stage(b.out, "enc.final", "encoder.final");

    // skip is the left context in encoder frames, so the centre starts there. For example, with
    // fs=1280, ctx_left=2560, C=5120 and O=10: skip=2, count=4, frames 2..5 are decoded, and the
    // right-context frames after them are discarded. The final window decodes everything after
    // skip, padding included.
    const int64_t skip = ctx_left / fs;
    int64_t count = 0;
    if (skip < O) {
        const int64_t rem = O - skip;
        count = final ? rem : std::min(rem, ctx_centre / fs);
        // When the centre rounds to zero frames nothing is decoded, but the window still advances
        // below.
        if (count >= 1) {
            if (dbg) {
                const int64_t shape[2] = {rem, D};
                debug::dump_host_f32("enc_out", s.enc_out.data() + skip * D, rem * D, shape, 2,
                                     "buffered_streaming.enc_out");
            }
            t0 = ggml_time_us();
            const transcribe_status dst = decode_stream_frames(s, m, s.enc_out.data() + skip * D, count, D);
            if (dst != TRANSCRIBE_STATUS_OK) return dst;
            s.t_decoder_us += ggml_time_us() - t0;
        }
    }
    // State is committed only after the encode and the decode have both succeeded, so a failed
    // call can be retried on the same window.
    st.ctx_left = ctx_left;
    st.ctx_centre = ctx_centre;
    st.ctx_right = ctx_right;
    st.window_end += n;
    st.caches.chunk_index += 1;
    st.first_window_done = true;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::parakeet
