// Encoder graphs: the chunked convolution front and the Transformer over the whole utterance.
#include "arch/qwen3_asr/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/audio_lm/encoder_block.h"
#include "blocks/audio_lm/session_steps.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::qwen3_asr {
namespace {

using debug::dump_point;

// run_subsample splits the chunks into passes of k_subsample_batch. Inside each pass the graph
// runs the convolutions on groups of k_conv_group and joins the results along the chunk axis, so
// at most 16 chunks go through one im2col at a time.
constexpr int k_conv_group = 16;        // chunks per convolution call: bounds the im2col matrices
constexpr int k_subsample_batch = 512;  // chunks per convolution graph

using blocks::linear;
using conformer::layer_norm;
using blocks::perm_cont;


// Stride 2 and padding 1 on both axes halve time and frequency, rounding up for a kernel of 3,
// which is what aftercnn_len counts. The bias of C values is reshaped to 1 x 1 x C x 1 so ggml_add
// broadcasts one value per output channel over every position.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x) {
    ggml_tensor* y = ggml_conv_2d(ctx, kernel, x, 2, 2, 1, 1, 1, 1);
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
    return blocks::gelu_erf(ctx, y);
}

// ln_post and the two-layer projection to the decoder's width.
ggml_tensor* encoder_head(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* x, ggml_tensor** ln_out) {
    ggml_tensor* h = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    // The batched graph passes null and skips this dump.
    if (ln_out) *ln_out = dump_point(h, "enc.ln_post.out");
    h = blocks::gelu_erf(ctx, linear(ctx, w.proj1_w, w.proj1_b, h));
    return linear(ctx, w.proj2_w, w.proj2_b, h);
}

} // namespace

// Each stage halves, rounding up: 100 frames give 50, then 25, then 13.
int32_t aftercnn_len(int32_t frames) { return (((frames + 1) / 2 + 1) / 2 + 1) / 2; }

EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp) {
    EncoderTiming t;
    t.n_mel_frames = n_mel_frames;
    // Set before the early return, so even a rejected input reports its chunk size.
    t.chunk_frames = 2 * hp.enc_n_window;
    // n_chunks stays 0 here, which build_encoder_graph refuses.
    if (n_mel_frames <= 0 || hp.enc_n_window <= 0) return t;
    const int32_t c = t.chunk_frames;
    t.n_chunks = (n_mel_frames + c - 1) / c;
    t.last_chunk_frames = n_mel_frames - (t.n_chunks - 1) * c;
    // Equals aftercnn_len(chunk_frames), because the first halving of 2 x n_window is exactly
    // n_window; run_subsample and the batched graph use that other form.
    t.per_chunk_aftercnn = ((hp.enc_n_window + 1) / 2 + 1) / 2;
    t.last_chunk_aftercnn = aftercnn_len(t.last_chunk_frames);
    t.padded_tokens = t.n_chunks * t.per_chunk_aftercnn;
    // With n_window 50 and 250 frames: chunk 100, 3 chunks, last chunk 50 frames, 13 tokens per
    // chunk and 7 in the last, so 39 padded and 33 audio tokens, while aftercnn_len(250) gives 32
    // for total_aftercnn.
    t.audio_tokens = t.last_chunk_aftercnn + (t.n_chunks - 1) * t.per_chunk_aftercnn;
    t.total_aftercnn = aftercnn_len(n_mel_frames);
    return t;
}

void pack_mel_chunks(const float* features, int rows, int frames, const EncoderTiming& timing,
                     std::vector<float>& out) {
    const size_t c = size_t(timing.chunk_frames);
    // Zero-filled first, so the frames past last_chunk_frames in the final chunk stay zero. When
    // rows equals enc_num_mel_bins, the layout matches mel_in in build_subsample_graph: time
    // fastest, then rows, then chunk.
    out.assign(size_t(timing.n_chunks) * size_t(rows) * c, 0.0f);
    for (int i = 0; i < timing.n_chunks; ++i) {
        // Only the last chunk is short; every other chunk copies a full chunk_frames from offset i
        // x chunk_frames of row j.
        const size_t len = i + 1 == timing.n_chunks ? size_t(timing.last_chunk_frames) : c;
        for (int j = 0; j < rows; ++j)
            std::memcpy(out.data() + (size_t(i) * rows + j) * c, features + size_t(j) * frames + size_t(i) * c,
                        len * sizeof(float));
    }
}

std::vector<float> build_sinusoid_pe(int channels, int positions, double max_timescale) {
    std::vector<float> pe(size_t(std::max(channels, 0)) * size_t(std::max(positions, 0)), 0.0f);
    // Odd or non-positive sizes return the zero-filled buffer rather than an error.
    if (channels <= 0 || channels % 2 != 0 || positions <= 0) return pe;
    const int h = channels / 2;
    // Frequencies fall geometrically from 1 at j = 0 to 1 / max_timescale at j = h - 1; an h of 1
    // takes 0 to avoid dividing by zero. For 4 channels and a timescale of 10000, position 1 gets
    // sin 1, sin 0.0001, cos 1, cos 0.0001.
    const double inc = h > 1 ? -std::log(max_timescale) / double(h - 1) : 0.0;
    for (int t = 0; t < positions; ++t)
        for (int j = 0; j < h; ++j) {
            const double a = double(t) * std::exp(double(j) * inc);
            pe[size_t(t) * channels + j] = float(std::sin(a));
            pe[size_t(t) * channels + h + j] = float(std::cos(a));
        }
    return pe;
}

SubsampleGraph build_subsample_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                     int n_chunks) {
    SubsampleGraph g;
    // Returns with a null graph, which run_subsample checks before using the result.
    if (n_chunks <= 0 || ctx == nullptr) {
        log_msg(3, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx), n_chunks);
        return g;
    }
    const int64_t chunk_frames = 2 * int64_t(hp.enc_n_window);
    // Laid out as the conv_2d input width x height x channels x batch: time, mel bins, one
    // channel, and one chunk per batch entry.
    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, chunk_frames, hp.enc_num_mel_bins, 1, n_chunks);
    ggml_set_name(g.mel_in, "enc.mel_in");
    ggml_set_input(g.mel_in);
    const int64_t expect_w = aftercnn_len(int32_t(chunk_frames));
    ggml_tensor* joined = nullptr;
    for (int first = 0; first < n_chunks; first += k_conv_group) {
        const int n = std::min(k_conv_group, n_chunks - first);
        // A single group uses mel_in as is; otherwise a view takes n chunks starting at chunk
        // first, by byte offset first x nb[3].
        ggml_tensor* x = n_chunks <= k_conv_group
                             ? g.mel_in
                             : ggml_view_4d(ctx, g.mel_in, chunk_frames, hp.enc_num_mel_bins, 1, n, g.mel_in->nb[1],
                                            g.mel_in->nb[2], g.mel_in->nb[3], size_t(first) * g.mel_in->nb[3]);
        x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x);
        x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x);
        x = conv_gelu(ctx, w.conv2_w, w.conv2_b, x); // [W, F3, C, n]
        // The kernels come from the file, so a width other than aftercnn_len(chunk_frames) means
        // the weights do not fit the chunk size; the graph is left null.
        if (x->ne[0] != expect_w) {
            log_msg(3, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                    static_cast<long long>(x->ne[0]), static_cast<long long>(expect_w));
            return g;
        }
        const int64_t W = x->ne[0], F3 = x->ne[1], C = x->ne[2];
        x = perm_cont(ctx, x, 2, 0, 1, 3); // [F3, C, W, n]
        // Each time step then carries all C x F3 channel and frequency values as one vector, which
        // conv_out_w projects to the output width.
        x = ggml_reshape_3d(ctx, x, C * F3, W, n);
        x = ggml_mul_mat(ctx, w.conv_out_w, x); // [D, W, n]
        // Joined on the chunk axis in order, so chunk k of mel_in ends up as chunk k of out.
        joined = joined ? ggml_concat(ctx, joined, x, 2) : x;
    }
    g.out = joined;
    ggml_set_name(g.out, "enc.subsample.pass");
    ggml_set_output(g.out);
    // The node budget grows with the number of 16-chunk groups: 512 chunks give 32 groups, and 32
    // x 48 + 64 = 1600 nodes.
    g.graph = ggml_new_graph_custom(ctx, size_t((n_chunks + 15) / 16) * 48 + 64, false);
    if (!g.graph) {
        log_msg(3, "qwen3_asr subsample: ggml_new_graph_custom failed");
        g.out = nullptr;
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

transcribe_status run_subsample(QwenAsrSession& s, const QwenAsrModel& m, const float* packed, int n_chunks,
                                std::vector<float>& out) {
    const QwenAsrHParams& hp = m.hparams;
    // These are float counts per chunk, in and out; the byte counts below multiply by 4 for float.
    const size_t per_chunk_in = size_t(2 * hp.enc_n_window) * size_t(hp.enc_num_mel_bins);
    const size_t per_chunk_out = size_t(hp.enc_d_model) * size_t(aftercnn_len(2 * hp.enc_n_window));
    out.assign(per_chunk_out * size_t(std::max(n_chunks, 0)), 0.0f);
    // Builds and allocates one graph for batch chunks, then reuses it count times, each time on
    // the next batch chunks after first.
    auto pass = [&](int batch, int first, int count) -> transcribe_status {
        SubsampleGraph g = build_subsample_graph(s.compute_ctx, m.weights, hp, batch);
        // Every builder failure, including a post-convolution width mismatch, is reported as a
        // load error.
        if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!audio_lm::alloc_graph(s, g.graph, "qwen3_asr", __LINE__)) {
            log_msg(3, "qwen3_asr run: subsample graph allocation failed \xE2\x80\x94 out of memory.");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        for (int b = 0; b < count; ++b) {
            const size_t at = size_t(first) + size_t(b) * size_t(batch);
            ggml_backend_tensor_set(g.mel_in, packed + at * per_chunk_in, 0, size_t(batch) * per_chunk_in * 4);
            if (ggml_status st = audio_lm::compute(s, g.graph); st != GGML_STATUS_SUCCESS) {
                log_msg(3, "qwen3_asr run: subsample graph compute failed (%d)", int(st));
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            ggml_backend_tensor_get(g.out, out.data() + at * per_chunk_out, 0, size_t(batch) * per_chunk_out * 4);
        }
        return TRANSCRIBE_STATUS_OK;
    };
    // With 1100 chunks, a 512-chunk graph runs twice over chunks 0 to 1023, then a 76-chunk graph
    // runs once from chunk 1024. With no chunks, out is left empty and OK is returned.
    const int full = n_chunks / k_subsample_batch, rest = n_chunks % k_subsample_batch;
    if (full > 0)
        if (transcribe_status st = pass(k_subsample_batch, 0, full); st != TRANSCRIBE_STATUS_OK) return st;
    if (rest > 0) return pass(rest, full * k_subsample_batch, 1);
    return TRANSCRIBE_STATUS_OK;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& timing, bool use_flash) {
    EncoderGraph g;
    g.timing = timing;
    if (timing.n_chunks <= 0 || ctx == nullptr) {
        log_msg(3, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx), timing.n_chunks);
        return g;
    }
    const int64_t D = hp.enc_d_model, P = timing.per_chunk_aftercnn;
    g.subsample_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, P, timing.n_chunks);
    ggml_set_input(g.subsample_in);
    // An input is reused by the allocator once consumed; the mark keeps it for the dump.
    g.subsample_out = dump_point(g.subsample_in, "enc.subsample.out");
    g.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, P);
    ggml_set_name(g.pos_emb, "enc.pos_emb.in");
    ggml_set_input(g.pos_emb);
    // Positions restart in each chunk: pos_emb has one row per chunk position, and the add
    // broadcasts it over all chunks.
    ggml_tensor* x = ggml_cont(ctx, ggml_add(ctx, g.subsample_in, g.pos_emb));
    x = ggml_reshape_2d(ctx, x, D, timing.padded_tokens);
    // The last chunk's zero frames give tokens the prompt never sees.
    if (timing.audio_tokens < timing.padded_tokens) x = ggml_view_2d(ctx, x, D, timing.audio_tokens, x->nb[1], 0);
    g.pos_add_out = x = dump_point(x, "enc.pos_add.out");
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        // No mask is given, since this graph holds only one utterance's tokens.
        x = audio_lm::build_enc_block(ctx, x, nullptr, w.enc_blocks[size_t(i)], hp.enc_d_model, hp.enc_n_heads, use_flash);
        if (i == 0) g.block0_out = dump_point(x, "enc.block.0.out");
        if (i == hp.enc_n_layers - 1) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            g.last_block_out = dump_point(x, name);
        }
    }
    g.out = g.proj_out = dump_point(encoder_head(ctx, w, x, &g.ln_post_out), "enc.proj.out");
    ggml_set_output(g.out);
    // The node budget is fixed at 8192, whatever the layer count or length.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!g.graph) {
        log_msg(3, "qwen3_asr encoder: ggml_new_graph_custom failed");
        g.out = nullptr;
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    for (ggml_tensor* t : {g.pos_add_out, g.block0_out, g.last_block_out, g.ln_post_out})
        if (t) ggml_build_forward_expand(g.graph, t);
    return g;
}

EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                int n_chunks_max, int n_batch, bool use_flash) {
    EncoderGraphBatched g;
    if (n_batch <= 0 || n_chunks_max <= 0 || ctx == nullptr) {
        log_msg(3, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", n_chunks_max, n_batch);
        return g;
    }
    // T is the padded token count per utterance, n_chunks_max x P, with P computed as in
    // run_subsample.
    const int64_t D = hp.enc_d_model, P = aftercnn_len(2 * hp.enc_n_window), T = int64_t(n_chunks_max) * P;
    g.n_batch = n_batch;
    g.n_chunks_max = n_chunks_max;
    g.per_chunk_aftercnn = int32_t(P);
    g.padded_tokens = int32_t(T);
    // The chunks of all utterances are packed back to back, n_chunks_max each, and the reshape
    // below gives utterance b the chunks from b x n_chunks_max onwards. With n_chunks_max 3, P 13
    // and 2 utterances: 6 chunks in, T of 39, and a 39 x 39 mask per utterance.
    g.subsample_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, P, int64_t(n_chunks_max) * n_batch);
    ggml_set_name(g.subsample_in, "enc.subsample.out");
    ggml_set_input(g.subsample_in);
    g.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, P);
    ggml_set_name(g.pos_emb, "enc.pos_emb.in");
    ggml_set_input(g.pos_emb);
    // The mask is F16 when flash attention is on and F32 otherwise. Unlike the single graph, no
    // tokens are cut, so differences in length between utterances can reach the blocks only
    // through this mask.
    g.attn_mask = ggml_new_tensor_4d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, T, T, 1, n_batch);
    ggml_set_name(g.attn_mask, "enc.attn_mask.in");
    ggml_set_input(g.attn_mask);
    ggml_tensor* x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_add(ctx, g.subsample_in, g.pos_emb)), D, T, n_batch);
    for (int i = 0; i < hp.enc_n_layers; ++i)
        x = audio_lm::build_enc_block(ctx, x, g.attn_mask, w.enc_blocks[size_t(i)], hp.enc_d_model, hp.enc_n_heads, use_flash);
    g.out = encoder_head(ctx, w, x, nullptr);
    ggml_set_name(g.out, "enc.proj.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!g.graph) {
        log_msg(3, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        g.out = nullptr;
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

} // namespace transcribe::qwen3_asr
