#pragma once
// Binds a family's tensors one after another; after the first failure (logged by the lookup)
// every further lookup is skipped.
#include <cstdio>
#include <string>

#include "weights/weights.h"

namespace transcribe::audio_lm {

class TensorBinder {
public:
    TensorBinder(ggml_context* ctx, const char* family) : ctx_(ctx), family_(family) {}
    bool ok() const { return ok_; }

    // Norms, biases, position tables.
    ggml_tensor* f32(const std::string& name, std::initializer_list<int64_t> ne) {
        return get(name, weights::k_f32, ne);
    }
    // Convolution kernels.
    ggml_tensor* conv(const std::string& name, std::initializer_list<int64_t> ne) {
        return get(name, weights::k_f32_f16, ne);
    }
    // Matrices: the float types and the block-quantised ones the decoders run.
    ggml_tensor* mat(const std::string& name, std::initializer_list<int64_t> ne) {
        return get(name, weights::k_matrix, ne);
    }
    void fail() { ok_ = false; }

private:
    ggml_tensor* get(const std::string& name, std::initializer_list<ggml_type> types,
                     std::initializer_list<int64_t> ne) {
        if (!ok_) return nullptr;
        ggml_tensor* t = weights::find_tensor(ctx_, name.c_str(), types, ne, family_);
        ok_ = t != nullptr;
        return t;
    }

    ggml_context* ctx_;
    const char* family_;
    bool ok_ = true;
};

// "<stack>.blocks.<i>.<rest>"
inline std::string block_tensor(const char* stack, int i, const char* rest) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s.blocks.%d.%s", stack, i, rest);
    return buf;
}

} // namespace transcribe::audio_lm
