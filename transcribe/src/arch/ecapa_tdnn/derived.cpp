// The first convolution's weight as one matrix: row c holds, tap after tap, the num_mels
// weights of channel c, zero-padded to Kp columns, so stage 0 is one product over the
// unfolded input.
#include <cstring>

#include "arch/ecapa_tdnn/ecapa_model.h"
#include "backend/host_memory.h"
#include "ggml-alloc.h"

namespace transcribe::ecapa_tdnn {

// The source is tap-major: the num_mels weights of tap t and channel ch start at element (t·C +
// ch)·num_mels, and each run is copied to element ch·Kp + t·num_mels. Example: num_mels 60, k0 5,
// Kp 320 (300 rounded up to 32); channel 2, tap 1 lands at element 700.
std::vector<uint8_t> unfold_blk0_weight(const HParams& hp, const void* weight, size_t elem) {
    const size_t mels = size_t(hp.num_mels), c = size_t(block_channels(hp)), k0 = size_t(hp.kernel_sizes[0]);
    const size_t kp = size_t(im2col_width(hp));
    // Zero-filled, so columns 300 to 319 in the example stay zero and add nothing to the product.
    std::vector<uint8_t> out(kp * c * elem, 0);
    const auto* src = static_cast<const uint8_t*>(weight);
    for (size_t ch = 0; ch < c; ++ch)
        for (size_t t = 0; t < k0; ++t)
            std::memcpy(&out[(ch * kp + t * mels) * elem], src + ((t * c + ch) * mels) * elem, mels * elem);
    return out;
}

// Needs the streamed file data, since it reads blk0_weight back from backend memory, unfolds it on
// the host and uploads the result into a buffer of its own on the primary backend, which the
// model's destructor releases.
transcribe_status build_derived_weights(Model& m) {
    ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
    m.derived_ctx = checked_ggml_init(ip);
    if (m.derived_ctx == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const ggml_tensor* src = m.weights.blk0_weight;
    ggml_tensor* t = ggml_new_tensor_2d(m.derived_ctx, src->type, im2col_width(m.hparams), block_channels(m.hparams));
    ggml_set_name(t, "blk.0.conv.weight.im2col");
    // With no primary backend there is nowhere to put the tensor; that also reports out of memory.
    m.derived_buffer = m.plan.primary ? ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.plan.primary) : nullptr;
    if (m.derived_buffer == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> raw(ggml_nbytes(src));
    ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
    // Q8_0 tensors were retyped to F16 before memory was allocated, so the type size here is one
    // element's width.
    const std::vector<uint8_t> unfolded = unfold_blk0_weight(m.hparams, raw.data(), ggml_type_size(src->type));
    ggml_backend_tensor_set(t, unfolded.data(), 0, unfolded.size());
    m.weights.blk0_weight_im2col = t;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::ecapa_tdnn
