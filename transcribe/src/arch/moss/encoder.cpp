/*
 * Turns raw samples into decoder-width audio vectors in two graph stages, run on the session's
 * scheduler. encode_one cuts the input into fixed windows and zero-pads each one. For each window
 * it computes mel features, builds and runs the encoder graph, and keeps only the leading encoder
 * frames that cover the real samples, which is merge times the window's token count. The kept
 * frames of all windows are joined on the host and passed once through the adaptor graph, which
 * groups merge frames per token and projects them. Each graph is built in a freshly reset compute
 * context, and each window's encoder output is copied to the host before the next reset.
 */
#include "arch/moss/encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "blocks/audio_lm/encoder_block.h"
#include "blocks/audio_lm/session_steps.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::moss {
namespace {

using debug::dump_point;

using blocks::linear;
using conformer::layer_norm;


// Convolution with the given stride, then a bias, then gelu_erf. The conv output has time in ne[0]
// and channels in ne[1], so the length-C bias is reshaped to [1, C, 1, 1] to broadcast along time.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride) {
    ggml_tensor* y = conformer::conv_1d_f32(ctx, kernel, x, stride, 1, 1);
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, bias->ne[0], 1, 1));
    return blocks::gelu_erf(ctx, y);
}

// Every handle is null-checked because a failed or one-layer build leaves some of them unset.
// last_block is dumped under its own graph name, "enc.block.N.out".
void dump_window(const EncoderGraph& g) {
    if (!debug::enabled()) return;
    if (g.pos_add) debug::dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
    if (g.block0) debug::dump_tensor("enc.block.0.out", g.block0, "enc.block.0");
    if (g.last_block) debug::dump_tensor(ggml_get_name(g.last_block), g.last_block, "enc.block.last");
    if (g.final_norm) debug::dump_tensor("enc.ln_post.out", g.final_norm, "enc.ln_post");
}

} // namespace

// The 2 is the stride-2 convolution that halves mel frames. With hop 160 and merge 4, div is 1280:
// 480000 samples give 479999/1280+1 = 375 tokens, and 1281 samples give 2. The product is taken in
// 64 bits so large keys cannot overflow it.
int audio_token_length(int n_samples, const MossHParams& hp) {
    const int64_t div = 2 * int64_t(hp.fe.hop_length) * hp.audio_merge_size;
    if (n_samples <= 0 || div <= 0) return 0;
    return int((int64_t(n_samples) - 1) / div + 1);
}

// validate bounds this same value against the position table, so the window buffer sized from it
// in encode_one stays bounded.
int window_samples(const MossHParams& hp) {
    return hp.fe.n_samples >= 1 ? hp.fe.n_samples : 30 * hp.fe.sample_rate;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int F,
                                 bool use_flash) {
    EncoderGraph g;
    // F must be even because the second convolution halves it. Failure returns an EncoderGraph
    // with a null graph, which is what encode_one tests for.
    if (F < 1 || F % 2 != 0 || ctx == nullptr) {
        log_msg(3, "moss encoder: invalid n_mel_frames=%d", F);
        return g;
    }
    const int T_enc = F / 2;
    // Frames past the end of the position table would have no embedding to add.
    if (T_enc > hp.enc_max_source_positions) {
        log_msg(3, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T_enc, hp.enc_max_source_positions);
        return g;
    }
    // ne[0] is frames and ne[1] is mel bins; encode_one copies its whole mel buffer straight into
    // this tensor.
    g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, F, hp.enc_num_mel_bins);
    ggml_set_name(g.input, "enc.mel.in");
    ggml_set_input(g.input);
    ggml_tensor* x = conv_gelu(ctx, w.conv0_w, w.conv0_b, g.input, 1);
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]))); // [D, T_enc]
    // A full-length window uses the whole table. A shorter one takes a view of the first T_enc
    // rows at the table's own row stride.
    ggml_tensor* pos = T_enc == hp.enc_max_source_positions
                           ? w.pos_emb
                           : ggml_view_2d(ctx, w.pos_emb, hp.enc_d_model, T_enc, w.pos_emb->nb[1], 0);
    x = g.pos_add = dump_point(ggml_add(ctx, x, pos), "enc.pos_add.out");
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        x = audio_lm::build_enc_block(ctx, x, nullptr, w.enc_blocks[size_t(i)], hp.enc_d_model, hp.enc_n_heads,
                                      use_flash);
        // With a single encoder layer, i == 0 is also the last layer, but the ternary picks
        // block0, so last_block stays null.
        if (i == 0 || i == hp.enc_n_layers - 1) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            x = dump_point(x, name);
            (i == 0 ? g.block0 : g.last_block) = x;
        }
    }
    g.output = g.final_norm = dump_point(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
    ggml_set_output(g.output);
    // The false argument builds the graph without gradients.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!g.graph) {
        log_msg(3, "moss encoder: ggml_new_graph_custom failed");
        // Returning {} rather than g clears the tensor handles too, so callers see an entirely
        // empty result.
        return {};
    }
    ggml_build_forward_expand(g.graph, g.output);
    for (ggml_tensor* t : {g.pos_add, g.block0, g.last_block})
        if (t) ggml_build_forward_expand(g.graph, t);
    return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int T_trim) {
    AdaptorGraph g;
    const int merge = hp.audio_merge_size;
    // T_trim must be a positive multiple of merge so that every audio token gets exactly merge
    // frames. For example, 1500 frames with merge 4 give T_audio = 375.
    if (T_trim < 1 || merge < 1 || T_trim % merge != 0 || ctx == nullptr) {
        log_msg(3, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, merge);
        return g;
    }
    g.T_audio = T_trim / merge;
    // Laid out as [D, T_trim], one column per kept encoder frame, matching the host buffer
    // encode_one concatenates.
    g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T_trim);
    ggml_set_name(g.input, "enc.merge.in");
    ggml_set_input(g.input);
    // Each audio token is `merge` consecutive encoder frames, earliest first.
    ggml_tensor* x = g.merged =
        dump_point(ggml_cont(ctx, ggml_reshape_2d(ctx, g.input, int64_t(merge) * hp.enc_d_model, g.T_audio)), "enc.merge.out");
    // Two linear layers with SiLU between them; the result has width dec_hidden, which is the size
    // encode_one reads back per token.
    x = ggml_silu(ctx, linear(ctx, w.adaptor_fc1_w, w.adaptor_fc1_b, x));
    x = linear(ctx, w.adaptor_fc2_w, w.adaptor_fc2_b, x);
    // A mean-and-variance norm, with the decoder's epsilon.
    x = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, hp.dec_rms_norm_eps), w.adaptor_norm_w), w.adaptor_norm_b);
    g.output = g.adaptor_out = dump_point(x, "enc.adaptor.out");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, 2048, false);
    if (!g.graph) {
        log_msg(3, "moss adaptor: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.output);
    ggml_build_forward_expand(g.graph, g.merged);
    return g;
}

// out receives T_audio rows of dec_hidden floats, written in out_tokens. Elapsed microseconds are
// added to front_end_us and encoder_us, never reset, so callers can total them over several calls.
transcribe_status encode_one(MossSession& s, const MossModel& m, const float* samples, int n_samples,
                             bool dump_first_window, std::vector<float>& out, int& out_tokens, int64_t& front_end_us,
                             int64_t& encoder_us) {
    const MossHParams& hp = m.hparams;
    if (transcribe_status sched_st = audio_lm::ensure_sched(s, m.backend_plan); sched_st != TRANSCRIBE_STATUS_OK) return sched_st;
    const int window = window_samples(hp);
    // buffer holds one window and is reused for every window; trimmed collects the kept frames of
    // all windows in order.
    std::vector<float> buffer(static_cast<size_t>(window)), trimmed;
    int total = 0;
    // The last window may be partial. For example, a 480000-sample window over 720000 samples
    // gives chunks with 480000 and 240000 real samples.
    for (int64_t offset = 0; offset < n_samples; offset += window) {
        const bool first = offset == 0;
        const int real_len = int(std::min<int64_t>(n_samples - offset, window));
        const int token_len = audio_token_length(real_len, hp);
        // real_len is at least 1 inside the loop, so this fires only when hop or merge make the
        // divisor non-positive.
        if (token_len <= 0) {
            log_msg(3, "moss encode: degenerate token_len for chunk (real_len=%d)", real_len);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // Zero-fill before the copy so that a partial last window is padded with silence, and the
        // frontend always gets a full window.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        std::memcpy(buffer.data(), samples + offset, size_t(real_len) * sizeof(float));
        int64_t t0 = ggml_time_us();
        int rows = 0, frames = 0;
        const int r = m.frontend->compute(buffer.data(), buffer.size(), s.mel, rows, frames, s.n_threads, 0);
        if (r != 0) {
            log_msg(3, "moss encode: mel compute failed (%s)", transcribe_status_string(unsigned(r)));
            // A nonzero frontend result is passed through as the status code.
            return static_cast<transcribe_status>(r);
        }
        front_end_us += ggml_time_us() - t0;
        if (first && dump_first_window && debug::enabled()) {
            const int64_t shape[2] = {rows, frames};
            debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t(s.mel.size()), shape, 2, "frontend.mel.norm");
        }
        // Each window gets a fresh compute context, so nothing from the previous window's graph
        // survives past this point.
        if (audio_lm::reset_compute_ctx(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        t0 = ggml_time_us();
        EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, frames, s.encoder_use_flash);
        if (!g.graph || !g.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!audio_lm::alloc_graph(s, g.graph, "moss", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.input, s.mel.data(), 0, s.mel.size() * sizeof(float));
        if (audio_lm::compute(s, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(3, "moss encode: encoder graph compute failed");
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        encoder_us += ggml_time_us() - t0;
        if (first && dump_first_window) dump_window(g);
        const int T_enc = int(g.output->ne[1]);
        // With hop 160 and merge 4, a full 480000-sample window keeps 375 × 4 = 1500 frames, which
        // is all of T_enc when the frontend yields 3000 mel frames; a 240000-sample tail has 188
        // tokens and keeps 752.
        const int keep_cols = hp.audio_merge_size * token_len;
        if (T_enc < keep_cols) {
            log_msg(3, "moss encode: keep_cols=%d > T_whisper=%d", keep_cols, T_enc);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        std::vector<float> all(size_t(hp.enc_d_model) * size_t(T_enc));
        ggml_backend_tensor_get(g.output, all.data(), 0, all.size() * sizeof(float));
        // Frames are columns of D floats, so the first keep_cols × D floats are exactly the first
        // keep_cols frames.
        trimmed.insert(trimmed.end(), all.begin(), all.begin() + ptrdiff_t(size_t(keep_cols) * hp.enc_d_model));
        total += keep_cols;
    }
    // Each window adds a multiple of merge, so the modulus holds whenever the loop ran. With
    // n_samples ≤ 0 the loop never runs, total stays 0, and the call is refused here.
    if (total < 1 || total % hp.audio_merge_size != 0) {
        log_msg(3, "moss encode: bad T_trim_total=%d", total);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The last encoder context is dropped before the adaptor graph is built; its output already
    // lives in trimmed.
    if (audio_lm::reset_compute_ctx(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const int64_t t0 = ggml_time_us();
    AdaptorGraph g = build_adaptor_graph(s.compute_ctx, m.weights, hp, total);
    if (!g.graph || !g.output) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!audio_lm::alloc_graph(s, g.graph, "moss", __LINE__)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.input, trimmed.data(), 0, trimmed.size() * sizeof(float));
    if (audio_lm::compute(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(3, "moss encode: adaptor graph compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    encoder_us += ggml_time_us() - t0;
    if (dump_first_window && debug::enabled()) {
        debug::dump_tensor("enc.merge.out", g.merged, "enc.merge");
        debug::dump_tensor("enc.adaptor.out", g.adaptor_out, "enc.adaptor");
    }
    out_tokens = g.T_audio;
    out.resize(size_t(g.T_audio) * size_t(hp.dec_hidden));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::moss
