// Widening chosen weight tensors to F32 copies once at load.
#include <vector>

#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "debug/log.h"
#include "ggml-alloc.h"
#include "weights/weights.h"

namespace transcribe::load_common {

// Makes an F32 tensor with each source's shape and name in a fresh context and allocates all of
// them in one weights buffer on `backend`. It then converts each source through the `from` type's
// to_float and points each slot's target at its copy. The context and buffer pass to the caller
// through out_ctx and out_buffer only when every step succeeds.
transcribe_status promote_to_f32(ggml_backend_t backend, const std::vector<ConvPwF32Slot>& slots, ggml_type from,
                                 const PromoteMessages& messages, ggml_context*& out_ctx,
                                 ggml_backend_buffer_t& out_buffer) {
    if (!backend || slots.empty()) return TRANSCRIBE_STATUS_OK;
    // The context holds metadata only (no_alloc true): one tensor header per slot plus 256 bytes
    // of slack. The data lives in the backend buffer.
    ggml_context* ctx = checked_ggml_init({slots.size() * ggml_tensor_overhead() + 256, nullptr, true});
    if (!ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> promoted;
    for (const auto& s : slots) {
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(s.source), s.source->ne);
        if (!t) {
            free_ggml_context(ctx);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        ggml_set_name(t, ggml_get_name(s.source));
        promoted.push_back(t);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buf) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", messages.alloc_failed);
        free_ggml_context(ctx);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // If the type has no to_float, every target stays unchanged and the call still returns OK, so
    // the model keeps its original tensors.
    const auto* traits = ggml_get_type_traits(from);
    if (!traits || !traits->to_float) {
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN, "%s", messages.no_conversion);
        safe_buffer_free(buf);
        free_ggml_context(ctx);
        return TRANSCRIBE_STATUS_OK;
    }
    std::vector<char> raw;
    std::vector<float> values;
    // raw and values are reused across slots and grow to fit the largest tensor. Each source is
    // read back from its backend, converted, then written to its F32 copy before the target is
    // redirected.
    for (size_t i = 0; i < slots.size(); ++i) {
        const ggml_tensor* src = slots[i].source;
        raw.resize(ggml_nbytes(src));
        values.resize(size_t(ggml_nelements(src)));
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), values.data(), ggml_nelements(src));
        ggml_backend_tensor_set(promoted[i], values.data(), 0, values.size() * sizeof(float));
        *slots[i].target = promoted[i];
    }
    out_ctx = ctx;
    out_buffer = buf;
    log_msg(TRANSCRIBE_LOG_LEVEL_INFO, messages.done, slots.size());
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::load_common
