/*
 * Widens F16 pointwise-convolution weights to F32 on a CPU plan by passing the slots to
 * promote_to_f32, with log messages that carry the caller's label.
 */
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "debug/log.h"
#include "weights/weights.h"

namespace transcribe::load_common {

transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                      const char* label, ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer) {
    // Any other backend kind, a missing primary backend or an empty slot list returns OK and
    // leaves out_ctx and out_buffer untouched.
    if (plan.kind != BackendKind::cpu || !plan.primary || slots.empty()) return TRANSCRIBE_STATUS_OK;
    const std::string alloc_failed = std::string(label) + ": conv_pw f32 promotion buffer alloc failed";
    const std::string no_conversion = std::string(label) + ": no f16 to_float trait \u2014 skipping conv pw promotion";
    const std::string done = std::string(label) + ": promoted %zu conv pointwise weights from F16 \u2192 F32 for CPU backend";
    // The strings above must outlive this call, because PromoteMessages holds only their c_str
    // pointers and promote_to_f32 logs through them before returning.
    PromoteMessages messages;
    messages.alloc_failed = alloc_failed.c_str();
    messages.no_conversion = no_conversion.c_str();
    messages.done = done.c_str();
    return promote_to_f32(plan.primary, slots, GGML_TYPE_F16, messages, out_ctx, out_buffer);
}

} // namespace transcribe::load_common
