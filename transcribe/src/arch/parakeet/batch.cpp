// Batched runs: utterances that each fit one segment share one padded encoder graph and are
// decoded one by one on the host; any other batch runs utterance by utterance.
#include <algorithm>
#include <limits>

#include "arch/parakeet/graphs.h"
#include "backend/host_memory.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "backend/scheduler.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/batch.h"
#include "runtime/threads.h"

namespace transcribe::parakeet {
namespace {

// Each utterance runs on its own. When `longform` is set on a model with VAD, those too long for
// one segment go through run_longform, and all others go through run_one_shot_inner.
transcribe_status run_serial(ParakeetSession* s, ParakeetModel* m, const float* const* samples, const int* counts,
                             int count, const transcribe_run_params* params, bool longform) {
    const longform::Params lp = longform::longform_params(m->hparams);
    return run_batch_serial(s, samples, counts, count, [&](const float* x, int n) {
        if (longform && m->hparams.has_vad && !longform::fits_one_segment(n, lp))
            return run_longform(s, m, x, n, params);
        return run_one_shot_inner(s, m, x, n, params);
    });
}

// The square chunked mask of the whole padded batch: query q sees its chunk and the
// `left / chunk` chunks before it.
void fill_square_mask(std::vector<float>& mask, const fastconformer::EncoderHParams& e, int64_t T) {
    // Every entry starts blocked at -infinity, and the loop opens the allowed ones with 0.
    // Example: right = 1 and left = 4 give C = 2 and Lc = 2. Query 5 lies in chunk 2 and sees keys
    // 0 through 5.
    mask.assign(size_t(T * T), -std::numeric_limits<float>::infinity());
    const int64_t C = int64_t(e.att_context_right) + 1;
    // Returns before the division by C below.
    if (C < 1) return;
    // A negative left context counts as 0, so each query sees only its own chunk.
    const int64_t Lc = std::max(e.att_context_left, 0) / C;
    for (int64_t q = 0; q < T; ++q) {
        const int64_t k = q / C;
        // hi is clipped to T for a final partial chunk.
        const int64_t lo = std::max<int64_t>(k - Lc, 0) * C, hi = std::min((k + 1) * C, T);
        for (int64_t j = lo; j < hi; ++j) mask[size_t(q * T + j)] = 0.0f;
    }
}

// Windowed masks, one run of blocks per utterance at its own valid length.
void fill_windowed_masks(std::vector<float>& mask, const fastconformer::EncoderHParams& e,
                         const fastconformer::Geometry& g, int64_t T, const std::vector<int32_t>& valid,
                         int64_t per) {
    const int B = int(valid.size());
    // Each utterance owns `per` floats, starting at per * i. All are zeroed before filling.
    mask.assign(size_t(per) * size_t(B), 0.0f);
    for (int i = 0; i < B; ++i) {
        float* dst = mask.data() + size_t(per) * size_t(i);
        // A valid length of 0 is raised to 1.
        const int64_t v = std::max<int32_t>(valid[size_t(i)], 1);
        if (e.att_context_style == fastconformer::kChunkedLimited) {
            const int64_t chunk = int64_t(e.att_context_right) + 1;
            fastconformer::compute_chunked_limited_window_mask(dst, v, T, chunk, e.att_context_left / chunk);
        } else {
            fastconformer::compute_local_window_mask(dst, v, T, g.win_chunk, e.att_context_left, e.att_context_right);
        }
    }
}

} // namespace

// Packs every utterance's features padded to T_max and builds one encoder graph for all B of them.
// It uploads the inputs, computes, copies the output to the host, and decodes each utterance's
// slice in turn.
transcribe_status run_batch_encode(ParakeetSession* s, ParakeetModel* m, const std::vector<std::vector<float>>& features,
                                   const std::vector<int32_t>& frames, const std::vector<int32_t>& n_samples,
                                   int n_mels, int T_max, int64_t front_end_us, const transcribe_run_params* params) {
    const ParakeetHParams& hp = m->hparams;
    const int B = int(features.size());
    // Masks are built when the model asks for them or when any utterance is shorter than T_max.
    // With masking off, frames {300, 300} need none, but {300, 250} do.
    bool masks = hp.length_masking_enabled;
    for (int32_t f : frames) masks = masks || f != T_max;
    std::vector<int> lengths(frames.begin(), frames.end());
    pack_pad_channel_major(s->features, features, lengths, n_mels, T_max);

    // b.out lives in compute_ctx and is stored in last_enc_out at the end. The pointer is
    // therefore cleared before that context is freed and rebuilt.
    s->last_enc_out = nullptr;
    if (s->compute_ctx) free_ggml_context(s->compute_ctx);
    s->compute_ctx = nullptr;
    s->on_scratch_released();
    // ggml_init_params is {mem_size, mem_buffer, no_alloc}: 4 MiB for tensor metadata only. The
    // tensor data is placed later by the scheduler.
    ggml_init_params ip{0x400000, nullptr, true};
    s->compute_ctx = checked_ggml_init(ip);
    if (!s->compute_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const EncoderBuild b = build_encoder_graph(s->compute_ctx, m->weights, hp, T_max, attention_type(s->kv_type),
                                               m->backend_name.c_str(), B, masks, false, 0);
    if (!b.mel_in || !b.out || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (transcribe_status sched_st = ensure_scheduler(s, m); sched_st != TRANSCRIBE_STATUS_OK) return sched_st;
    ggml_backend_sched_reset(s->sched);
    // Inputs have no backend memory until the graph is allocated, so all tensor_set calls come
    // after this.
    if (!alloc_sched_graph(s->sched, b.graph, "parakeet", __LINE__, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(b.mel_in, s->features.data(), 0, ggml_nbytes(b.mel_in));
    const int D = int(b.out->ne[0]), T_enc = int(b.out->ne[1]);
    if (D < 1 || T_enc < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // Every utterance decodes all T_enc frames unless masks are on. With masks, each length is
    // derived from that utterance's sample count and frame count.
    std::vector<int32_t> enc_len(size_t(B), T_enc);
    if (masks) {
        std::vector<fastconformer::StageLengths> stage(static_cast<size_t>(B));
        for (int i = 0; i < B; ++i)
            stage[size_t(i)] = fastconformer::pre_encode_stage_lengths(hp.encoder, hp.fe.hop_length, n_samples[size_t(i)],
                                                                       frames[size_t(i)]);
        fastconformer::fill_length_masks(b, stage, frames, T_enc, enc_len);
    }
    if (b.pos_emb) {
        fastconformer::fill_positional_table(s->pos_buf, s->inv_freq, hp.encoder.d_model, b.pos_emb->ne[1],
                                             b.geometry.pos_centre);
        ggml_backend_tensor_set(b.pos_emb, s->pos_buf.data(), 0, s->pos_buf.size() * sizeof(float));
    }
    if (b.prompt_one_hot) {
        const transcribe_status pst =
            upload_prompt_one_hot(b.prompt_one_hot, hp, params ? params->language : nullptr, B, "parakeet run_batch");
        if (pst != TRANSCRIBE_STATUS_OK) return pst;
    }
    if (b.attn_mask) {
        const fastconformer::Geometry& g = b.geometry;
        if (g.win_chunk > 0) {
            // Floats per utterance: one mask block of ne[0] * ne[1] per window, times ceil(T_enc /
            // win_chunk) windows. For example, T_enc 100 with win_chunk 32 gives 4 windows.
            const int64_t per = b.attn_mask->ne[0] * b.attn_mask->ne[1] * ((T_enc + g.win_chunk - 1) / g.win_chunk);
            fill_windowed_masks(s->mask_buf, hp.encoder, g, T_enc, enc_len, per);
        } else {
            fill_square_mask(s->mask_buf, hp.encoder, T_enc);
        }
        // The upload is capped at the smaller of the host buffer and the tensor, so neither is
        // overrun.
        ggml_backend_tensor_set(b.attn_mask, s->mask_buf.data(), 0,
                                std::min(s->mask_buf.size() * sizeof(float), ggml_nbytes(b.attn_mask)));
    }

    const int64_t t0 = ggml_time_us();
    configure_sched_n_threads(s->sched, s->n_threads);
    const ggml_status cst = compute_sched_graph(s->sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run_batch: graph_compute failed (%d)", int(cst));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Only the graph compute is timed here; the front end is timed in run_batch and passed in.
    const int64_t encoder_us = ggml_time_us() - t0;
    s->t_encoder_us = encoder_us;
    if (debug::enabled()) dump_encoder_stage(b.pre_encode_out, "enc.pre_encode.out", "encoder.pre_encode");
    dump_all_block_outputs(b);
    s->last_enc_out = b.out;
    // Utterance i's output starts at i * T_enc * D in enc_out. Each is decoded with its own
    // enc_len, so padded frames past it are not passed on.
    const uint64_t stride = uint64_t(T_enc) * uint64_t(D);
    s->enc_out.resize(size_t(stride) * size_t(B));
    ggml_backend_tensor_get(b.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
    const char* dump_name = hp.has_prompt && b.prompted ? "dec.enc_out_prompted" : nullptr;
    return decode_batch_slices(s, B, s->enc_out.data(), stride, encoder_us, front_end_us,
                               [&](int i, const float* slice) {
                                   return decode_and_populate(s, m, params, slice, enc_len[size_t(i)], D, i, dump_name);
                               });
}

// Rejects an empty batch and null pointers before any work.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int count,
                            const transcribe_run_params* params) {
    if (count <= 0 || !samples || !n_samples || !session || !session->model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = static_cast<ParakeetSession*>(session);
    auto* m = static_cast<ParakeetModel*>(session->model);
    if (m->plan.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    const ParakeetHParams& hp = m->hparams;
    if (params && params->diarize == 2 && m->has_feature(6))
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are decoded "
                "single-speaker (use transcribe_run for multitalker)");
    // With VAD, a single utterance too long for one segment sends the whole batch down the serial
    // longform path before any features are computed.
    if (hp.has_vad) {
        const longform::Params lp = longform::longform_params(hp);
        for (int i = 0; i < count; ++i) {
            if (samples[i] && n_samples[i] >= 1 && !longform::fits_one_segment(n_samples[i], lp))
                return run_serial(s, m, samples, n_samples, count, params, true);
        }
    }
    std::vector<std::vector<float>> features(static_cast<size_t>(count));
    std::vector<int32_t> frames(size_t(count), 0), mels(size_t(count), 0), sizes(size_t(count), 0);
    const int64_t t0 = ggml_time_us();
    // Any utterance whose features failed, even for memory, sends the batch one by one: each then
    // answers what its single run answers.
    const bool all = parallel_for_all(count, s->n_threads, [&](int i) {
        const size_t k = size_t(i);
        if (!samples[i] || n_samples[i] < 1) return false;
        sizes[k] = n_samples[i];
        int rows = 0, cols = 0;
        const transcribe_status st = member_stage("parakeet run_batch", [&] {
            return m->frontend->compute(samples[i], size_t(n_samples[i]), features[k], rows, cols, 1, 0) == 0
                       ? TRANSCRIBE_STATUS_OK
                       : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        });
        if (st != TRANSCRIBE_STATUS_OK || cols <= 0) return false;
        frames[k] = cols;
        mels[k] = rows;
        return true;
    });
    const int64_t front_end_us = ggml_time_us() - t0;
    if (!all) return run_serial(s, m, samples, n_samples, count, params, false);
    // The shared graph uses the largest mel count and frame count. Shorter utterances are
    // zero-padded up to T_max by pack_pad_channel_major.
    const int n_mels = *std::max_element(mels.begin(), mels.end());
    const int T_max = *std::max_element(frames.begin(), frames.end());
    return run_batch_encode(s, m, features, frames, sizes, n_mels, T_max, front_end_us, params);
}

} // namespace transcribe::parakeet
