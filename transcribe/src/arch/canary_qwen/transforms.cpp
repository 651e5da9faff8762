// Load-time rewrites: each encoder block's batch norm folded into a scale and shift, the F16
// convolution-module kernels widened to F32 on every back-end, and BF16 matrices widened to
// F32 on the CPU back-end (which has no fast BF16 products).
#include "arch/canary_qwen/canary_qwen_model.h"
#include "backend/backend_teardown.h"
#include "backend/host_memory.h"

namespace transcribe::canary_qwen {
namespace {

using Slots = std::vector<load_common::ConvPwF32Slot>;

// Records the slot's address and its current tensor only when the slot is non-null and of the
// given type; other slots are left out of the promotion.
void collect(Slots& out, ggml_tensor*& slot, ggml_type type) {
    if (slot != nullptr && slot->type == type) out.push_back({&slot, slot});
}

} // namespace

// Releases the buffer before the context and nulls both fields.
void OwnedTensors::free() {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx) free_ggml_context(ctx);
    ctx = nullptr;
}

// With no encoder blocks or no back-ends there is nothing to fold, and the call succeeds. The
// folded tensors go on the plan's last back-end and are owned by folded_bn.
transcribe_status fuse_batch_norm(CanaryQwenModel& m) {
    if (m.weights.enc.blocks.empty() || m.plan.backends.empty()) return TRANSCRIBE_STATUS_OK;
    return fastconformer::fuse_batch_norm(m.weights.enc.blocks, m.hparams.encoder.d_model, m.plan.backends.back(),
                                          m.folded_bn.ctx, m.folded_bn.buf);
}

// The only gate is a primary back-end, whatever its kind. Each block contributes its F16 pointwise
// and depthwise kernels, and the new tensors are owned by promoted_conv.
transcribe_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel& m) {
    if (m.plan.primary == nullptr || m.weights.enc.blocks.empty()) return TRANSCRIBE_STATUS_OK;
    Slots slots;
    for (fastconformer::Block& b : m.weights.enc.blocks) {
        collect(slots, b.pointwise1_w, GGML_TYPE_F16);
        collect(slots, b.depthwise_w, GGML_TYPE_F16);
        collect(slots, b.pointwise2_w, GGML_TYPE_F16);
    }
    // The done message receives the count of promoted tensors through %zu.
    load_common::PromoteMessages msg;
    msg.alloc_failed = "canary_qwen: conv F16->F32 promotion buffer alloc failed";
    msg.no_conversion = "canary_qwen: no f16 to_float trait \xE2\x80\x94 skipping conv promotion";
    msg.done = "canary_qwen: promoted %zu F16 conv weights to F32";
    return load_common::promote_to_f32(m.plan.primary, slots, GGML_TYPE_F16, msg, m.promoted_conv.ctx,
                                       m.promoted_conv.buf);
}

// Only the CPU plan promotes. Slots are collected from the pre-encode output matrix, nine linears
// per encoder block, the projection, the token embedding and seven matrices per decoder block. The
// projection bias and the output norm are not collected.
transcribe_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel& m) {
    if (m.plan.kind != BackendKind::cpu || m.plan.primary == nullptr) return TRANSCRIBE_STATUS_OK;
    constexpr ggml_type bf16 = GGML_TYPE_BF16;
    CanaryQwenWeights& w = m.weights;
    Slots slots;
    collect(slots, w.enc.pre_encode.out_w, bf16);
    for (fastconformer::Block& b : w.enc.blocks)
        for (ggml_tensor** t : {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.linear_q_w, &b.linear_k_w, &b.linear_v_w,
                                &b.linear_out_w, &b.linear_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w})
            collect(slots, *t, bf16);
    collect(slots, w.proj_w, bf16);
    collect(slots, w.token_embd, bf16);
    for (audio_lm::DecBlock& b : w.dec_blocks)
        for (ggml_tensor** t : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) collect(slots, *t, bf16);
    load_common::PromoteMessages msg;
    msg.alloc_failed = "canary_qwen: BF16\xE2\x86\x92" "F32 linear promotion buffer alloc failed";
    msg.no_conversion = "canary_qwen: no bf16 to_float trait \xE2\x80\x94 skipping linear promotion";
    msg.done = "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend";
    return load_common::promote_to_f32(m.plan.primary, slots, bf16, msg, m.promoted_linear.ctx,
                                       m.promoted_linear.buf);
}

} // namespace transcribe::canary_qwen
