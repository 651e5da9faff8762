// The granite_speech5_ctc encoder graph: stages planned per sequence length, shared granite
// conformer blocks, time halving after the listed blocks, one intermediate CTC.
#include <algorithm>
#include <cstdio>

#include "arch/granite5_ctc/granite5_model.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::granite5_ctc {
namespace {

constexpr int k_graph_nodes = 16384;

bool is_subsampling(const Granite5CtcHParams& hp, int block) {
    return std::find(hp.subsample_layers.begin(), hp.subsample_layers.end(), block) != hp.subsample_layers.end();
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const std::string& name) {
    const int64_t* d = ne.begin();
    ggml_tensor* t = ne.size() == 1   ? ggml_new_tensor_1d(ctx, type, d[0])
                     : ne.size() == 2 ? ggml_new_tensor_2d(ctx, type, d[0], d[1])
                                      : ggml_new_tensor_3d(ctx, type, d[0], d[1], d[2]);
    ggml_set_name(t, name.c_str());
    ggml_set_input(t);
    return t;
}

} // namespace

// Plans attention stages, creates the input tensors and builds input linear, conformer blocks,
// self-conditioning and final CTC logits. Empty lengths mean one unpadded sequence of t0 frames.
// If the input is too short, a block fails or graph creation fails, it returns early with graph
// left null, which callers must check.
EncoderBuild build_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w, const Granite5CtcHParams& hp, int t0,
                                 const std::vector<int>& lengths) {
    EncoderBuild g;
    const int C = hp.context_size;
    const int64_t B = lengths.empty() ? 1 : int64_t(lengths.size());
    g.batch = int32_t(B);
    // Stage planning: every distinct length the blocks meet, and the lengths after halving.
    std::vector<int> valid = lengths.empty() ? std::vector<int>{t0} : lengths;
    int cur = t0;
    // Each block gets the stage for its current length, and blocks of equal length share one.
    // Halving follows the assignment, so a subsampling block itself runs at the longer length. For
    // example, t0=100, C=40 and halving after block 1 give stage t=100 with 3 chunks for blocks
    // 0–1, and t=50 with 2 chunks for later blocks.
    for (int b = 0; b < hp.n_layers; ++b) {
        auto it = std::find_if(g.stages.begin(), g.stages.end(), [&](const auto& s) { return s.t == cur; });
        if (it == g.stages.end()) {
            granite_conformer::Stage s;
            s.t = cur;
            s.n_blocks = (cur + C - 1) / C;
            g.stages.push_back(s);
            it = g.stages.end() - 1;
        }
        g.block_stage.push_back(int(it - g.stages.begin()));
        if (is_subsampling(hp, b)) {
            for (int& v : valid) v /= 2;
            // Halving below one frame aborts before any tensor is created.
            if (cur < 2) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                        "granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses to 0 frames at "
                        "subsampling block %d (T_enc=%d)",
                        b, t0);
                return g;
            }
            cur /= 2;
        }
    }
    g.t_final = cur;
    g.final_lengths = valid;
    // Frame masks are built only when some item is shorter than t0; equal lengths need none.
    const bool masked = !lengths.empty() && std::any_of(lengths.begin(), lengths.end(), [&](int l) { return l != t0; });

    auto record = [&](ggml_tensor* t, const std::string& name) {
        ggml_set_name(t, name.c_str());
        debug::mark_tensor_for_dump(t);
        g.dumps.emplace_back(name, t);
        return t;
    };
    g.input = input(ctx, GGML_TYPE_F32, {hp.input_dim, t0, B}, "mel.in");
    record(g.input, "mel.in");
    // One table of 2C-1 entries, shared by every stage.
    g.pos_rows = input(ctx, GGML_TYPE_I32, {2 * C - 1}, "enc.pos_rows");
    for (size_t i = 0; i < g.stages.size(); ++i) {
        granite_conformer::Stage& s = g.stages[i];
        s.pos_rows = g.pos_rows;
        s.mask = input(ctx, GGML_TYPE_F32, {C, C, int64_t(s.n_blocks) * B}, "enc.pad_mask." + std::to_string(i));
        // Zero padding fills the last chunk when chunks overrun the length: t=100 and C=40 give
        // 120 - 100 = 20 frames.
        if (int64_t(s.n_blocks) * C > s.t)
            s.zero_pad = input(ctx, GGML_TYPE_F32, {hp.hidden, int64_t(s.n_blocks) * C - s.t, B},
                               "enc.zero_pad." + std::to_string(i));
        if (masked) s.frame_mask = input(ctx, GGML_TYPE_F32, {1, s.t, B}, "enc.frame_mask." + std::to_string(i));
    }

    ggml_tensor* x = ggml_add(ctx, blocks::mul_mat_acc(ctx, w.input_w, g.input), w.input_b);
    // The first stage's frame mask zeroes padded frames right after the input linear.
    if (!g.stages.empty() && g.stages[0].frame_mask) x = ggml_mul(ctx, x, g.stages[0].frame_mask);
    record(x, "enc.input_linear.out");
    // Per-sublayer taps are recorded for blocks up to one past the last subsampling block, or only
    // block 0 when there is none.
    const int last_tapped = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
    char name[128];
    for (int b = 0; b < hp.n_layers; ++b) {
        granite_conformer::BlockShape shape{hp.n_heads, hp.head_dim, C, is_subsampling(hp, b)};
        granite_conformer::BlockTaps taps;
        x = granite_conformer::build_block(ctx, x, w.blocks[size_t(b)], g.stages[size_t(g.block_stage[size_t(b)])],
                                           shape, &taps);
        if (x == nullptr) return g;
        if (b <= last_tapped) {
            const std::pair<const char*, ggml_tensor*> stages[] = {{"post_ff1", taps.post_ff1},
                                                                   {"post_attn", taps.post_attn},
                                                                   {"post_conv", taps.post_conv},
                                                                   {"post_ff2", taps.post_ff2}};
            for (const auto& [what, t] : stages) {
                std::snprintf(name, sizeof(name), "enc.block.%d.%s", b, what);
                record(t, name);
            }
        }
        std::snprintf(name, sizeof(name), "enc.block.%d.out", b);
        record(x, name);
        // Self-conditioning replaces x after the configured block, using the same CTC weights as
        // the final head.
        if (b + 1 == hp.self_cond_layer) {
            granite_conformer::SelfCondition sc =
                granite_conformer::self_condition(ctx, x, w.ctc_w, w.ctc_b, w.bypass_w, w.bypass_b);
            record(sc.logits, "enc.ctc.mid_logits");
            record(sc.injection, "enc.ctc.mid_injection");
            x = sc.out;
        }
    }
    g.output = record(x, "enc.out");
    ggml_set_output(x);
    g.logits = record(ggml_add(ctx, blocks::mul_mat_acc(ctx, w.ctc_w, x), w.ctc_b), "enc.ctc_logits");
    ggml_set_output(g.logits);
    g.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Both the logits and the encoder output are expanded, so each stays a computed graph output.
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace transcribe::granite5_ctc
