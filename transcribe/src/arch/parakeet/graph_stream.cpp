// The cache-aware streaming encoder: one chunk of mel frames through the subsampling, then the
// conformer blocks attending over their cached history.
#include "arch/parakeet/graphs.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::parakeet {

// Validates its inputs and subsamples one chunk, optionally dropping leading history frames, then
// injects the speaker kernels. The conformer blocks are built into a separate graph that also
// records the cache writes. `finish_encoder_graph` then makes `b.graph`, and every node of that
// separate graph is appended to it.
EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                           int n_mel_chunk_frames, int drop_extra, StreamingEncoderCacheIO& io,
                                           ggml_type att_type, const char* backend_name, bool multitalker) {
    EncoderBuild b;
    const auto& e = hp.encoder;
    if (!ctx || n_mel_chunk_frames < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void*>(ctx), n_mel_chunk_frames);
        return b;
    }
    if (e.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                e.subsampling_factor);
        return b;
    }
    if (e.att_context_style != fastconformer::kChunkedLimited) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return b;
    }
    const size_t n_layers = static_cast<size_t>(e.n_layers);
    // Both cache vectors need one entry per layer, and a model with zero layers is refused.
    if (io.channel_in.size() != n_layers || io.time_in.size() != n_layers || n_layers == 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                "time=%zu)",
                e.n_layers, io.channel_in.size(), io.time_in.size());
        return b;
    }
    fastconformer::EncoderOptions opt;
    opt.n_mels = hp.fe.num_mels;
    opt.att_type = att_type;
    opt.backend_name = backend_name;
    opt.family = "parakeet";
    ggml_tensor* x = fastconformer::build_subsampling(ctx, w.enc, e, n_mel_chunk_frames, opt, b);
    if (!x) return b;
    ggml_set_name(b.mel_in, "stream.mel.in");
    // Drops the first `drop_extra` pre-encoded frames. For example, t_pre 17 with drop_extra 2
    // keeps 15 frames starting at frame 2. `ggml_cont` makes the view contiguous for the blocks.
    if (drop_extra > 0) {
        const int64_t t_pre = x->ne[1];
        // At least one frame must remain after the drop.
        if (drop_extra >= t_pre) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld",
                    drop_extra, static_cast<long long>(t_pre));
            return b;
        }
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], t_pre - drop_extra, 1, x->nb[1], x->nb[2],
                                        static_cast<size_t>(drop_extra) * x->nb[1]));
    }
    if (hp.has_spk_kernel) {
        // Unlike the offline graph, the masks here depend only on `multitalker`, with no check on
        // the batch size.
        if (multitalker) {
            for (ggml_tensor** slot : {&b.spk_mask, &b.bg_mask}) {
                *slot = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]);
                ggml_set_name(*slot, slot == &b.spk_mask ? "stream.spk_mask.in" : "stream.bg_mask.in");
                ggml_set_input(*slot);
            }
        }
        x = apply_spk_kernel_injection(ctx, w, hp, x, b.spk_mask, b.bg_mask);
    }
    // Key/value caches skip re-projecting the history every chunk; dumps want the channel form.
    const bool kv_mode = !debug::enabled() && io.k_in.size() == n_layers && io.v_in.size() == n_layers;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
    if (!graph) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet streaming encoder: ggml_new_graph_custom failed");
        return b;
    }
    // The blocks take a 2-D [d, T] input, so the batch dimension of 1 is dropped here.
    x = fastconformer::build_blocks_streaming(ctx, w.enc, e, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), opt, io,
                                              kv_mode, graph, b);
    if (!x) return b;
    // The cache copies are already in `graph`; the output and the prompt head follow.
    if (!finish_encoder_graph(ctx, w, hp, x, "parakeet streaming encoder", b)) return b;
    // Appends every node recorded in `graph` to `b.graph`, so the cache copies run whenever
    // `b.graph` is computed.
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) ggml_build_forward_expand(b.graph, ggml_graph_node(graph, i));
    return b;
}

} // namespace transcribe::parakeet
