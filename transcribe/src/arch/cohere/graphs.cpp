// The encoder graph (the shared FastConformer, then the projection to the decoder width) and
// the decoder's shape for the shared encoder-decoder graphs.
#include "arch/cohere/cohere_model.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::cohere {

CohereEncoderBuild build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                       int n_mel_frames, ggml_type attn_type, const char* backend_name,
                                       bool flash) {
    CohereEncoderBuild b;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return b;
    }
    if (hp.encoder.subsampling_factor != 8 || hp.fe.num_mels != 128) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                hp.encoder.subsampling_factor, hp.fe.num_mels);
        return b;
    }
    fastconformer::EncoderOptions opt;
    opt.n_mels = hp.fe.num_mels;
    opt.att_type = attn_type;
    opt.backend_name = backend_name;
    opt.family = k_family;
    opt.flash = flash ? 1 : 0;
    opt.mid_block = hp.encoder.n_layers / 2 - 1;
    ggml_tensor* x = fastconformer::build_subsampling(ctx, w.enc, hp.encoder, n_mel_frames, opt, b.enc);
    if (x) x = fastconformer::build_blocks(ctx, w.enc, hp.encoder, x, opt, b.enc);
    if (!x) return b;
    x = ggml_add(ctx, ggml_mul_mat(ctx, w.enc_dec_proj_w, x), w.enc_dec_proj_b);
    ggml_set_name(x, "enc_dec_proj.out");
    debug::mark_tensor_for_dump(x);
    ggml_set_output(x);
    b.proj_out = b.enc.out = x;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (!gf) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere encoder: ggml_new_graph_custom failed");
        return b;
    }
    ggml_build_forward_expand(gf, x);
    b.graph = b.enc.graph = gf;
    return b;
}

encdec::DecoderShape decoder_shape(const CohereHParams& hp) {
    encdec::DecoderShape s;
    s.hidden = hp.dec_hidden;
    s.n_heads = hp.dec_n_heads;
    s.relu = hp.dec_activation == "relu";
    s.log_softmax = hp.log_softmax;
    s.dumps = encdec::LayerDumps::block_out;
    s.family = k_family;
    return s;
}

} // namespace transcribe::cohere
