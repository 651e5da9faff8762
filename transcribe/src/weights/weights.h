#pragma once
// Weight placement: every tensor of a family's weight context gets memory, mapped straight
// from the model file where it is stored as-is, copied otherwise; plus checked lookups.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "weights/mapped_file.h"
#include "transcribe.h"

struct gguf_context;

namespace transcribe {

namespace load_common {

struct WeightStorage {
    MappedFile file;
    ggml_backend_buffer_t mapped = nullptr;
    ggml_backend_buffer_t copied = nullptr;

    bool is_mapped(const ggml_tensor* t) const { return t && mapped && t->buffer == mapped; }
    // The buffer that wraps the mapping goes before the mapping itself.
    void reset();
};

struct ConvPwF32Slot {
    ggml_tensor** target = nullptr;
    ggml_tensor* source = nullptr;
};

// `params` may be null. Statuses: INVALID_ARGUMENT (missing argument), GGUF_LOAD_ERROR
// (tensor data unreadable or not as declared), OUT_OF_MEMORY (buffer allocation),
// BACKEND_ERROR (storage already allocated, no primary, mapped tensor refused).
transcribe_status load_weights(const char* path, const gguf_context* gguf, ggml_context* ctx, const BackendPlan& plan,
                               const transcribe_model_load_params* params, const char* label, WeightStorage& storage);
transcribe_status allocate_weights(const char* path, const gguf_context* gguf, ggml_context* ctx,
                                   const BackendPlan& plan, const transcribe_model_load_params* params,
                                   const char* label, WeightStorage& storage);
transcribe_status allocate_copied_weights(ggml_context* ctx, const BackendPlan& plan, const char* label,
                                          WeightStorage& storage);
// Reads every tensor not in the storage's mapped buffer. A tensor is read only when the file
// declares the same type and byte size for it and its bytes lie inside the file.
transcribe_status stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* ctx, const char* label,
                       const WeightStorage* storage);

// 0 ok, 1 no such tensor, 2 not F32, 3 wrong size, 4 unreadable.
int read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name, size_t expected_count,
                            const char* label, std::vector<float>& out);

// Frees a model's weights in the order they depend on each other: the file tensors' context
// and memory, the derived tensors' context and buffer (null ones are skipped), then the
// back-ends that held them. Every handle ends up null.
void release_model_weights(ggml_context*& weights_ctx, WeightStorage& storage, ggml_context*& derived_ctx,
                           ggml_backend_buffer_t& derived_buffer, BackendPlan& plan);

transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                      const char* label, ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer);

// The log lines of promote_to_f32; `done` takes the count (%zu).
struct PromoteMessages {
    const char* alloc_failed = nullptr;
    const char* no_conversion = nullptr;
    const char* done = nullptr;
};
// Replaces each slot's tensor (all of type `from`) by an F32 copy held in a new context and
// buffer on `backend`. 0 with nothing done for no slots or when the tensor library cannot
// widen `from` (after the warning), 7 when the context or buffer cannot be made.
transcribe_status promote_to_f32(ggml_backend_t backend, const std::vector<ConvPwF32Slot>& slots, ggml_type from,
                                 const PromoteMessages& messages, ggml_context*& out_ctx,
                                 ggml_backend_buffer_t& out_buffer);

} // namespace load_common

namespace weights {

// Types a tensor may have: norms, biases and tables; convolution kernels; matrices (the float
// types and the block-quantised ones the graphs run).
inline constexpr std::initializer_list<ggml_type> k_f32 = {GGML_TYPE_F32};
inline constexpr std::initializer_list<ggml_type> k_f32_f16 = {GGML_TYPE_F32, GGML_TYPE_F16};
inline constexpr std::initializer_list<ggml_type> k_matrix = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

ggml_tensor* find_tensor(ggml_context* ctx, const char* name, std::initializer_list<ggml_type> allowed,
                         std::initializer_list<int64_t> expected_ne, const char* label);
// The type and rank half of find_tensor, for a tensor whose extents the caller compares itself:
// a type the graphs cannot read, or an extent above `rank` other than 1, is logged and refused.
bool type_and_rank_ok(const ggml_tensor* t, std::initializer_list<ggml_type> allowed, size_t rank,
                      const char* label);

// Binds a family's tensor catalogue with find_tensor: the first missing or mismatching tensor
// stops the binding (later binds do nothing) and ok() turns false.
class Binder {
public:
    Binder(ggml_context* ctx, const char* label) : ctx_(ctx), label_(label) {}

    void bind(ggml_tensor*& slot, const char* name, std::initializer_list<ggml_type> types,
              std::initializer_list<int64_t> ne);
    // `pattern` holds one %d, replaced by the layer number.
    void bind_layer(ggml_tensor*& slot, const char* pattern, int layer, std::initializer_list<ggml_type> types,
                    std::initializer_list<int64_t> ne);
    bool ok() const { return ok_; }
    // A family check of its own failed.
    void fail() { ok_ = false; }

private:
    ggml_context* ctx_;
    const char* label_;
    bool ok_ = true;
};

} // namespace weights

} // namespace transcribe
