// The FastConformer encoder graph: subsampling, attention geometry, conformer blocks.
#include "blocks/fastconformer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/flash_attention_env.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::fastconformer {
namespace {

// Makes an F32 4-D tensor, names it and flags it as a graph input so that the host can fill it
// after allocation.
ggml_tensor* new_input(ggml_context* ctx, const char* name, int64_t a, int64_t b, int64_t c, int64_t d) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// A null tensor passes straight through, so callers can wrap a builder's result before they check
// it. Otherwise the tensor is named and registered for the debug dump.
ggml_tensor* mark(ggml_tensor* t, const char* name) {
    if (!t) return t;
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// Copies the block's pointers into the view the shared conformer builder reads. bn_mean and bn_var
// are not carried over; only the folded scale and shift are, plus the bn_w/bn_b pair.
conformer::BlockView block_view(const Block& b) {
    conformer::BlockView v;
    v.norm_ff1_w = b.norm_ff1_w, v.norm_ff1_b = b.norm_ff1_b;
    v.ff1_linear1_w = b.ff1_linear1_w, v.ff1_linear1_b = b.ff1_linear1_b;
    v.ff1_linear2_w = b.ff1_linear2_w, v.ff1_linear2_b = b.ff1_linear2_b;
    v.norm_attn_w = b.norm_attn_w, v.norm_attn_b = b.norm_attn_b;
    v.linear_q_w = b.linear_q_w, v.linear_q_b = b.linear_q_b;
    v.linear_k_w = b.linear_k_w, v.linear_k_b = b.linear_k_b;
    v.linear_v_w = b.linear_v_w, v.linear_v_b = b.linear_v_b;
    v.linear_out_w = b.linear_out_w, v.linear_out_b = b.linear_out_b;
    v.linear_pos_w = b.linear_pos_w;
    v.pos_bias_u = b.pos_bias_u, v.pos_bias_v = b.pos_bias_v;
    v.norm_conv_w = b.norm_conv_w, v.norm_conv_b = b.norm_conv_b;
    v.pointwise1_w = b.pointwise1_w, v.pointwise1_b = b.pointwise1_b;
    v.depthwise_w = b.depthwise_w, v.depthwise_b = b.depthwise_b;
    v.pointwise2_w = b.pointwise2_w, v.pointwise2_b = b.pointwise2_b;
    v.bn_scale = b.bn_scale, v.bn_shift = b.bn_shift;
    v.conv_ln_w = b.bn_w, v.conv_ln_b = b.bn_b; // with layer norm the "bn" pair is its weight and bias
    v.norm_ff2_w = b.norm_ff2_w, v.norm_ff2_b = b.norm_ff2_b;
    v.ff2_linear1_w = b.ff2_linear1_w, v.ff2_linear1_b = b.ff2_linear1_b;
    v.ff2_linear2_w = b.ff2_linear2_w, v.ff2_linear2_b = b.ff2_linear2_b;
    v.norm_out_w = b.norm_out_w, v.norm_out_b = b.norm_out_b;
    return v;
}

// Picks the flash key/value type from the requested attention type. Any type other than F32 or
// F16, including the GGML_TYPE_COUNT default, gets kFlashKvF16UnlessF32.
int32_t flash_kv(ggml_type t) {
    if (t == GGML_TYPE_F32) return conformer::kFlashKvF32;
    if (t == GGML_TYPE_F16) return conformer::kFlashKvF16;
    return conformer::kFlashKvF16UnlessF32;
}

// Observer callback for block 0, where `user` is the EncoderBuild. A stage that is not in the
// table is ignored. A matching stage is named "enc.block.0.<stage>" and stored in its field.
void block0_stage(void* user, const char* stage, ggml_tensor* t) {
    auto* b = static_cast<EncoderBuild*>(user);
    struct Slot {
        const char* stage;
        ggml_tensor** field;
    };
    const Slot slots[] = {{"after_ff1", &b->block0_after_ff1},
                          {"after_attn", &b->block0_after_attn},
                          {"after_conv", &b->block0_after_conv},
                          {"after_ff2", &b->block0_after_ff2},
                          {"out", &b->block0_out}};
    for (const Slot& s : slots) {
        if (std::strcmp(stage, s.stage) != 0) continue;
        // 64 bytes holds the longest name, "enc.block.0.after_attn".
        char name[64];
        std::snprintf(name, sizeof(name), "enc.block.0.%s", stage);
        *s.field = mark(t, name);
    }
}

// Window height grows with the span s = L + R. For example, s = 140 falls in the [128, 256) band
// and gives 32, and s = 1024 or more gives 256.
int32_t local_block_chunk(int64_t s) {
    if (s < 128) return 16;
    if (s < 256) return 32;
    if (s < 512) return 64;
    if (s < 1024) return 128;
    return 256;
}

// What every conformer block of the encoder shares, whatever its attention.
conformer::BlockParams common_block_params(const EncoderHParams& hp, const EncoderOptions& opt) {
    conformer::BlockParams p;
    p.d_model = hp.d_model;
    p.n_head = hp.n_heads;
    p.conv_kernel = hp.conv_kernel;
    p.flash_kv_type = flash_kv(opt.att_type);
    // Flash starts as on and the environment may turn it off. The second flag the override fills
    // is not used here.
    bool flash = true, unused = true;
    flash::apply_env_overrides(flash, unused);
    // opt.flash -1 takes the environment's answer; 0 or 1 is used as given.
    p.flash = opt.flash < 0 ? flash : opt.flash != 0;
    // Uses the same policy choice as build_subsampling, so the subsampling and the blocks agree.
    p.conv = opt.policy ? *opt.policy : conv_policy(hp, opt.backend_name, false);
    p.conv_left = hp.conv_context_left;
    p.conv_right = hp.conv_context_right;
    p.conv_norm = hp.conv_norm_type == kLayerNorm ? 1 : 0;
    return p;
}

// Block i's output, kept and (for the middle and last blocks) named for dumps.
void record_block_output(EncoderBuild& b, int32_t i, ggml_tensor* x) {
    // block_outs must already hold n_layers entries; both stack builders assign it before their
    // loop.
    b.block_outs[static_cast<size_t>(i)] = x;
    char name[64];
    // `i >= 1` skips block 0, whose output the observer already names "enc.block.0.out". When the
    // middle and last indices coincide, both fields get the same tensor.
    if (i == b.mid_block_index && i >= 1) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
        b.mid_block_out = mark(x, name);
    }
    if (i == b.last_block_index && i >= 1) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
        b.last_block_out = mark(x, name);
    }
}

} // namespace

Geometry attention_geometry(const EncoderHParams& hp, int64_t T, bool rc_override) {
    Geometry g;
    const int64_t L = hp.att_context_left, R = hp.att_context_right;
    // Full relative table, 2T-1 rows centred at T-1. For example, T = 100 gives 199 rows with
    // centre 99.
    auto square = [&] {
        g.square_mask = true;
        g.pos_len = 2 * T - 1;
        g.pos_centre = T - 1;
    };
    if (hp.att_context_style == kChunkedLimited) {
        g.chunked_limited = true;
        // A chunked style with an unbounded side cannot window, so it falls back to the square T x
        // T mask.
        if (L < 0 || R < 0) {
            square();
            return g;
        }
        // The chunk is R+1 frames, and the left context is rounded down to whole chunks. For
        // example, L = 70 and R = 15 give chunk 16, la 64 and width 80.
        const int64_t chunk = R + 1, la = L - L % chunk, width = chunk + la;
        // Windowing is taken only when T exceeds twelve windows; width 80 needs T > 960. Shorter
        // sequences use the square mask.
        if (T > 12 * width) {
            g.win_chunk = static_cast<int32_t>(chunk);
            g.win_left = static_cast<int32_t>(la);
            g.win_width = static_cast<int32_t>(width);
            // Continuing the example, pos_len = 80 + 16 - 1 = 95 and the centre is 16 + 64 - 1 =
            // 79.
            g.pos_len = width + chunk - 1;
            g.pos_centre = g.win_chunk + g.win_left - 1;
        } else {
            square();
        }
        return g;
    }
    // A chunked-with-right-context model uses a square mask only under rc_override. Otherwise it
    // is treated like the regular style below.
    if (hp.att_context_style == kChunkedLimitedWithRc && rc_override) {
        g.chunked_limited = true;
        square();
        return g;
    }
    // Full context means both sides are bounded and each covers T-1 frames. For example, L = R =
    // 64 with T = 50 turns the limits off.
    g.full_context = L >= 0 && R >= 0 && std::min(L, R) >= T - 1;
    if (L < 0 || R < 0 || g.full_context) {
        g.pos_len = 2 * T - 1;
        g.pos_centre = T - 1;
        return g;
    }
    // Local windowing needs R <= L and a window narrower than T. For example, L = 64 and R = 16
    // give s = 80, h = 16 and width 96. With T > 96 this makes pos_len 111 and centre 79.
    if (R <= L) {
        const int64_t s = L + R;
        const int32_t h = local_block_chunk(s);
        const int64_t width = s + h;
        if (width < T) {
            g.win_chunk = h;
            g.win_left = static_cast<int32_t>(L);
            g.win_width = static_cast<int32_t>(width);
            g.pos_len = width + h - 1;
            g.pos_centre = g.win_chunk + g.win_left - 1;
            return g;
        }
    }
    // Otherwise a banded table of L+R+1 rows centred at L.
    g.pos_len = L + R + 1;
    g.pos_centre = L;
    return g;
}

conformer::ConvPolicy conv_policy(const EncoderHParams& hp, const char* backend_name, bool for_vad) {
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(backend_name);
    p.direct_conv0 = true;
    // Both depthwise flags read the same environment pair. Only the pre-encode default differs: it
    // is off on Metal, matched by substring.
    p.direct_dw = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
    const bool metal = backend_name && (std::strstr(backend_name, "Metal") || std::strstr(backend_name, "metal"));
    p.direct_dw_pre = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
    // The extra padding applies only to chunked-limited encoders and never to the VAD.
    p.pad2 = !for_vad && hp.att_context_style == kChunkedLimited;
    p.extent_masks = hp.length_masking == kMaskPerStage;
    // Pointwise convolutions stay in F32 under any length masking, while the extent masks come
    // only with per-stage masking.
    p.f32_pw = hp.length_masking != kMaskNone;
    p.fused = fused_nodes(backend_name);
    return p;
}

bool fused_nodes(const char* backend_name) {
    // A null back-end name counts as the CPU.
    return !backend_name || std::strstr(backend_name, "CPU") != nullptr;
}

ggml_tensor* build_subsampling(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp,
                               int64_t n_mel_frames, const EncoderOptions& opt, EncoderBuild& b) {
    // A batch of 0 or less is treated as 1.
    const int64_t batch = std::max<int32_t>(1, opt.batch);
    // Padding masks are built only when asked for, and then only when the batch can hold padded
    // utterances or the model itself masks lengths.
    const bool masks = opt.length_masks && (batch >= 2 || hp.length_masking != kMaskNone);
    // Shape [frames, n_mels, 1, batch]. It is made directly rather than through new_input, because
    // mark gives it its name.
    b.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, opt.n_mels, 1, batch);
    if (!b.mel_in) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s encoder: failed to allocate mel_in tensor", opt.family);
        return nullptr;
    }
    ggml_set_input(b.mel_in);
    mark(b.mel_in, "mel.in");
    const conformer::ConvPolicy policy = opt.policy ? *opt.policy : conv_policy(hp, opt.backend_name, false);
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre_encode, b.mel_in, policy, "enc.pre_encode", opt.family,
                                                 masks ? &b.pre_encode_masks : nullptr);
    if (!x) return nullptr;
    b.pre_encode_out = mark(x, "enc.pre_encode.out");
    if (hp.xscaling) {
        // Scales by sqrt(d_model); for example, d_model 512 gives about 22.63.
        x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
        ggml_set_name(x, "enc.pre_encode.xscaled");
    }
    return x;
}

ggml_tensor* build_blocks(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp, ggml_tensor* x,
                          const EncoderOptions& opt, EncoderBuild& b) {
    // The subsampling output is [d_model, T, B], so frames are ne[1] and the batch is ne[2].
    const int64_t T = x->ne[1], batch = x->ne[2];
    const bool masks = opt.length_masks && (batch >= 2 || hp.length_masking != kMaskNone);
    const Geometry g = attention_geometry(hp, T, opt.rc_override);
    b.geometry = g;
    b.pos_emb = new_input(ctx, "pos_emb.in", hp.d_model, g.pos_len, 1, 1);
    if (g.win_chunk > 0) {
        // One mask slice per window of win_chunk query frames per utterance, rounded up. For
        // example, T = 1000 with chunk 16 gives 63 windows.
        const int64_t blocks = (T + g.win_chunk - 1) / g.win_chunk;
        b.attn_mask = new_input(ctx, "attn.chunked_mask.in", g.win_width, g.win_chunk, 1, blocks * batch);
    } else if (g.square_mask) {
        b.attn_mask = new_input(ctx, "attn.chunked_mask.in", T, T, 1, 1);
    }
    // A one-row convolution mask is made only when the override's valid frames fall short of T.
    // The batched mask below replaces it when masks are on.
    if (opt.rc_override && opt.override_valid_frames >= 0 && opt.override_valid_frames < T)
        b.conv_pad_mask = new_input(ctx, "conv.pad_mask.in", T, 1, 1, 1);
    if (masks) {
        // The attention padding bias exists only without windowing; windowed masks are built per
        // batch already.
        if (g.win_chunk == 0) b.attn_pad_mask = new_input(ctx, "attn.pad_mask.in", T, 1, 1, batch);
        b.conv_pad_mask = new_input(ctx, "conv.pad_mask.batch.in", T, 1, batch, 1);
    }

    conformer::BlockParams p = common_block_params(hp, opt);
    // -1 tells the block builder that the context is unbounded when the sequence fits in it.
    p.att_left = g.full_context ? -1 : hp.att_context_left;
    p.att_right = g.full_context ? -1 : hp.att_context_right;
    p.att_style = g.chunked_limited ? 1 : 0;
    p.chunk = g.win_chunk;
    p.chunk_pad = g.win_left;
    p.window = g.win_width;
    p.att_mask = b.attn_mask;
    p.att_bias = b.attn_pad_mask;
    p.conv_mask = b.conv_pad_mask;

    // The observer is passed only for block 0, so only that block's stages are captured.
    const conformer::BlockObserver observer{&block0_stage, &b};
    b.block_outs.assign(static_cast<size_t>(hp.n_layers), nullptr);
    b.mid_block_index = opt.mid_block >= 0 ? opt.mid_block : hp.n_layers / 2;
    b.last_block_index = hp.n_layers - 1;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const conformer::BlockView v = block_view(w.blocks[static_cast<size_t>(i)]);
        // Each block consumes the previous block's output.
        x = conformer::build_conformer_block(ctx, x, b.pos_emb, v, p, i == 0 ? &observer : nullptr);
        if (!x) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s encoder: block %d could not be built", opt.family, i);
            return nullptr;
        }
        record_block_output(b, i, x);
    }
    b.enc_final = mark(x, "enc.final");
    return x;
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp,
                                 int64_t n_mel_frames, const EncoderOptions& opt) {
    EncoderBuild b;
    ggml_tensor* x = build_subsampling(ctx, w, hp, n_mel_frames, opt, b);
    // The blocks are built only when the subsampling succeeded. On any failure the build comes
    // back with a null out and graph.
    if (x) x = build_blocks(ctx, w, hp, x, opt, b);
    if (!x) return b;
    b.out = x;
    ggml_set_output(x);
    // Graph of up to 8192 nodes without gradient storage.
    b.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!b.graph) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s encoder: ggml_new_graph_custom failed", opt.family);
        return b;
    }
    ggml_build_forward_expand(b.graph, x);
    return b;
}

} // namespace transcribe::fastconformer

namespace transcribe::fastconformer {
namespace {

// Makes a 2-D F32 output tensor whose name is formatted from `fmt` with the block index.
ggml_tensor* new_output(ggml_context* ctx, const char* fmt, int index, int64_t a, int64_t b) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
    if (!t) return nullptr;
    char name[64];
    std::snprintf(name, sizeof(name), fmt, index);
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

} // namespace

ggml_tensor* build_blocks_streaming(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp,
                                    ggml_tensor* x, const EncoderOptions& opt, StreamingCacheIO& io, bool kv_mode,
                                    ggml_cgraph* graph, EncoderBuild& b) {
    const size_t n_layers = static_cast<size_t>(hp.n_layers);
    const int64_t T = x->ne[1];
    // Cache sizes come from block 0's tensors, so channel_in and time_in must be filled even in
    // key/value mode.
    const int64_t cache_len = io.channel_in[0]->ne[1];
    const int64_t time_len = io.time_in[0]->ne[0];
    // The table spans the cache plus the chunk in both directions. For example, cache 70 and T =
    // 16 give 101 rows with centre 16 + 70 - 1 = 85.
    const int64_t P = cache_len + 2 * T - 1;
    // Precomputed per-block positional projections are reused only when there is one per layer and
    // they were made for exactly P rows. In that case pos_emb is not created here.
    const bool memo = io.pos_proj.size() == n_layers && io.pos_len == P;
    if (!memo) b.pos_emb = new_input(ctx, "stream.pos_emb.in", hp.d_model, P, 1, 1);
    b.attn_mask = new_input(ctx, "stream.attn.chunked_mask.in", T + cache_len, T, 1, 1);
    b.geometry = Geometry{};
    b.geometry.chunked_limited = true;
    b.geometry.pos_len = P;
    b.geometry.pos_centre = T + cache_len - 1;

    conformer::BlockParams p = common_block_params(hp, opt);
    // Streaming turns off the extent masks and F32 pointwise regardless of the chosen policy.
    p.conv.extent_masks = false;
    p.conv.f32_pw = false;
    p.att_style = 1;
    p.att_mask = b.attn_mask;
    p.graph = graph;

    io.channel_out.assign(n_layers, nullptr);
    io.time_out.assign(n_layers, nullptr);
    // The key/value outputs exist only in key/value mode, and the channel outputs stay null in
    // that mode.
    io.k_out.assign(kv_mode ? n_layers : 0, nullptr);
    io.v_out.assign(kv_mode ? n_layers : 0, nullptr);
    const conformer::BlockObserver observer{&block0_stage, &b};
    b.block_outs.assign(n_layers, nullptr);
    // Unlike build_blocks, opt.mid_block is ignored here.
    b.mid_block_index = hp.n_layers / 2;
    b.last_block_index = hp.n_layers - 1;
    for (size_t j = 0; j < n_layers; ++j) {
        const int i = static_cast<int>(j);
        ggml_tensor* tm = new_output(ctx, "stream.cache_tm_out.%d", i, time_len, hp.d_model);
        if (!tm) return nullptr;
        io.time_out[j] = tm;
        p.conv_cache = io.time_in[j];
        p.conv_cache_out = tm;
        p.att_cache = io.channel_in[j];
        // `p` is reused across layers, so every cache slot is reset before this layer's are set.
        p.att_cache_out = nullptr;
        p.k_cache = p.v_cache = p.k_cache_out = p.v_cache_out = nullptr;
        if (kv_mode) {
            io.k_out[j] = new_output(ctx, "stream.cache_k_out.%d", i, hp.d_model, cache_len);
            io.v_out[j] = new_output(ctx, "stream.cache_v_out.%d", i, hp.d_model, cache_len);
            // A failure here returns with the earlier layers' outputs still recorded in `io`.
            if (!io.k_out[j] || !io.v_out[j]) return nullptr;
            p.k_cache = io.k_in[j];
            p.v_cache = io.v_in[j];
            p.k_cache_out = io.k_out[j];
            p.v_cache_out = io.v_out[j];
        } else {
            io.channel_out[j] = new_output(ctx, "stream.cache_ch_out.%d", i, hp.d_model, cache_len);
            if (!io.channel_out[j]) return nullptr;
            p.att_cache_out = io.channel_out[j];
        }
        p.pos_proj = memo ? io.pos_proj[j] : nullptr;
        x = conformer::build_conformer_block(ctx, x, b.pos_emb, block_view(w.blocks[j]), p, i == 0 ? &observer : nullptr);
        if (!x) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s streaming encoder: block %d could not be built", opt.family, i);
            return nullptr;
        }
        record_block_output(b, i, x);
    }
    b.enc_final = mark(x, "enc.final");
    return x;
}

} // namespace transcribe::fastconformer
