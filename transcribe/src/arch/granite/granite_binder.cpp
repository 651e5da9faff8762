/*
 * Binds the weights of one conformer block. It builds each name as
 * "enc.blocks.<index>.<part>.<suffix>", checks the tensor's allowed types and extents, and stores
 * the pointer in BlockWeights. Binder::get keeps one ok flag across all the calls, so binding runs
 * straight through without per-tensor checks. After the first failure every later field is simply
 * set to null. BlockNames supplies each family's part names, and BlockDims supplies the extents
 * and the pointwise layout.
 */
#include "arch/granite/granite_binder.h"

#include <cstdio>

#include "weights/weights.h"

namespace transcribe::granite_conformer::binder {

// Once ok is false, this returns null without a lookup. A single missing or mismatched tensor
// therefore makes every later get in the block return null, and ok stays false. The family string
// goes to find_tensor along with the name.
ggml_tensor* Binder::get(const char* name, std::initializer_list<ggml_type> types, std::initializer_list<int64_t> ne) {
    if (!ok) return nullptr;
    ggml_tensor* t = weights::find_tensor(ctx, name, types, ne, family);
    ok = t != nullptr;
    return t;
}

// One 128-byte buffer is reused by every lookup, and snprintf truncates anything longer. For
// example, index 3, part "ff1.up" and suffix "weight" give "enc.blocks.3.ff1.up.weight".
void bind_block(Binder& b, int index, const BlockNames& n, const BlockDims& d, BlockWeights& w) {
    char name[128];
    auto at = [&](const char* part, const char* suffix, std::initializer_list<ggml_type> types,
                  std::initializer_list<int64_t> ne) {
        std::snprintf(name, sizeof(name), "enc.blocks.%d.%s.%s", index, part, suffix);
        return b.get(name, types, ne);
    };
    // Extents are in ggml order, input first. For example, {H, d.ff} is a matrix from H inputs to
    // ff outputs, and {d.ff, H} maps back.
    const int64_t H = d.hidden;
    w.norm_ff1_w = at("norm_ff1", "weight", k_f32, {H});
    w.norm_ff1_b = at("norm_ff1", "bias", k_f32, {H});
    w.ff1_up_w = at(n.ff1_up, "weight", k_matrix, {H, d.ff});
    w.ff1_up_b = at(n.ff1_up, "bias", k_f32, {d.ff});
    w.ff1_down_w = at(n.ff1_down, "weight", k_matrix, {d.ff, H});
    w.ff1_down_b = at(n.ff1_down, "bias", k_f32, {H});
    w.attn.norm_w = at("norm_attn", "weight", k_f32, {H});
    w.attn.norm_b = at("norm_attn", "bias", k_f32, {H});
    w.attn.q_w = at(n.attn_q, "weight", k_matrix, {H, d.attn});
    // Keys and values share one packed matrix, so its output extent is twice the attention width.
    w.attn.kv_w = at(n.attn_kv, "weight", k_matrix, {H, 2 * d.attn});
    w.attn.attn_out_w = at(n.attn_out, "weight", k_matrix, {d.attn, H});
    w.attn.attn_out_b = at(n.attn_out, "bias", k_f32, {H});
    w.attn.rel_pos_emb = at(n.rel_pos, "weight", k_matrix, {d.head_dim, d.rel_rows});
    w.norm_conv_w = at("norm_conv", "weight", k_f32, {H});
    w.norm_conv_b = at("norm_conv", "bias", k_f32, {H});
    // In the unit-extent layout, pointwise1 is a 3-D [1, H, 2*conv] kernel that takes F32 or F16
    // instead of the matrix types. In both layouts its output is 2*conv wide.
    if (d.conv_unit_extent)
        w.pw1_w = at(n.pw1, "weight", k_f32_f16, {1, H, 2 * d.conv});
    else
        w.pw1_w = at(n.pw1, "weight", k_matrix, {H, 2 * d.conv});
    w.pw1_b = at(n.pw1, "bias", k_f32, {2 * d.conv});
    // The depthwise kernel is always [kernel taps, 1, conv channels], in F32 or F16, whatever the
    // pointwise layout.
    w.dw_w = at(n.dw, "weight", k_f32_f16, {d.kernel, 1, d.conv});
    w.bn_w = at(n.bn, "weight", k_f32, {d.conv});
    w.bn_b = at(n.bn, "bias", k_f32, {d.conv});
    w.bn_mean = at(n.bn, "running_mean", k_f32, {d.conv});
    w.bn_var = at(n.bn, "running_var", k_f32, {d.conv});
    // Pointwise2 follows the same layout switch as pointwise1, mapping conv channels back to H.
    if (d.conv_unit_extent)
        w.pw2_w = at(n.pw2, "weight", k_f32_f16, {1, d.conv, H});
    else
        w.pw2_w = at(n.pw2, "weight", k_matrix, {d.conv, H});
    w.pw2_b = at(n.pw2, "bias", k_f32, {H});
    w.norm_ff2_w = at("norm_ff2", "weight", k_f32, {H});
    w.norm_ff2_b = at("norm_ff2", "bias", k_f32, {H});
    w.ff2_up_w = at(n.ff2_up, "weight", k_matrix, {H, d.ff});
    w.ff2_up_b = at(n.ff2_up, "bias", k_f32, {d.ff});
    w.ff2_down_w = at(n.ff2_down, "weight", k_matrix, {d.ff, H});
    w.ff2_down_b = at(n.ff2_down, "bias", k_f32, {H});
    w.norm_out_w = at(n.norm_out, "weight", k_f32, {H});
    w.norm_out_b = at(n.norm_out, "bias", k_f32, {H});
}

} // namespace transcribe::granite_conformer::binder
