// The canary encoder graph: the shared FastConformer (8x subsampling, full-context
// relative-position blocks, batch-normalised convolution modules), then the projection to the
// decoder width when the file has one.
#include "arch/canary/graphs.h"

#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::canary {
namespace {

// The only geometry the graph builds; build_encoder_graph refuses files with any other subsampling
// factor or mel count.
constexpr int32_t k_subsampling = 8;
constexpr int32_t k_mels = 128;
// Must hold every node of the deepest encoder; it matches the scheduler size used in encode.cpp.
constexpr int k_graph_nodes = 16384;

} // namespace

// Pointwise convolutions follow the backend name. The depthwise direct path defaults to on, but
// the two named variables can switch it. conv0 and the pre-depthwise path stay off.
conformer::ConvPolicy encoder_conv_policy(const char* backend_name) {
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(backend_name);
    p.direct_conv0 = false;
    p.direct_dw = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
    p.direct_dw_pre = false;
    p.fused = fastconformer::fused_nodes(backend_name);
    return p;
}

// Only an explicit F32 or F16 option chooses an attention type. Any other option yields
// GGML_TYPE_COUNT, which the shared encoder receives as the choice.
ggml_type encoder_attention_type(int32_t kv_option) {
    if (kv_option == TRANSCRIBE_KV_F32) return GGML_TYPE_F32;
    if (kv_option == TRANSCRIBE_KV_F16) return GGML_TYPE_F16;
    return GGML_TYPE_COUNT;
}

// On any failure the graph pointer stays null, and callers check it. The intermediate tensors are
// copied out for debug dumps.
CanaryEncoderBuild build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                       int n_mel_frames, ggml_type attn_type, bool flash, const char* backend_name) {
    CanaryEncoderBuild b;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return b;
    }
    if (hp.encoder.subsampling_factor != k_subsampling || hp.fe.num_mels != k_mels) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                hp.encoder.subsampling_factor, hp.fe.num_mels);
        return b;
    }
    const conformer::ConvPolicy policy = encoder_conv_policy(backend_name);
    fastconformer::EncoderOptions opt;
    opt.n_mels = k_mels;
    opt.att_type = attn_type;
    opt.backend_name = backend_name;
    opt.family = k_family;
    opt.policy = &policy;
    opt.flash = flash ? 1 : 0;
    // Subsampling comes first, then the blocks. A null from either returns the build with no
    // graph.
    ggml_tensor* x = fastconformer::build_subsampling(ctx, w.enc, hp.encoder, n_mel_frames, opt, b.enc);
    if (x == nullptr) return b;
    x = fastconformer::build_blocks(ctx, w.enc, hp.encoder, x, opt, b.enc);
    if (x == nullptr) return b;
    b.mel_in = b.enc.mel_in;
    b.pos_emb = b.enc.pos_emb;
    b.pre_encode_out = b.enc.pre_encode_out;
    b.block0_out = b.enc.block0_out;
    b.mid_block_out = b.enc.mid_block_out;
    b.last_block_out = b.enc.last_block_out;
    // Without a projection, enc_final and out are the same tensor, renamed to enc.final further
    // down.
    b.enc_final = conformer::named(x, "enc.native");
    debug::mark_tensor_for_dump(x);
    if (hp.encoder_decoder_proj) {
        x = conformer::mul_mat_acc(ctx, w.proj_w, x);
        if (w.proj_b) x = ggml_add(ctx, x, w.proj_b);
    }
    b.proj_out = x;
    b.out = conformer::named(x, "enc.final");
    debug::mark_tensor_for_dump(x);
    // Marked as an output so the scheduler keeps its memory until the host copy is made after
    // compute.
    ggml_set_output(b.out);
    // Allocated from the same context as the tensors, with room for 16384 nodes and no gradients.
    b.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    if (b.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary encoder: ggml_new_graph_custom failed");
        return b;
    }
    ggml_build_forward_expand(b.graph, b.out);
    return b;
}

} // namespace transcribe::canary
