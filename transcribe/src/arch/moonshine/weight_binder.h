#pragma once
// Binding a family's tensor catalogue: the first missing or mismatching tensor stops the
// binding. Both moonshine families bind their blocks through these.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_model.h"

namespace transcribe::moonshine {

class WeightBinder {
public:
    WeightBinder(ggml_context* ctx, const char* family) : ctx_(ctx), family_(family) {}
    bool ok() const { return ok_; }
    // F32 only (norms, biases, scalars).
    void f32(ggml_tensor*& out, const std::string& name, std::initializer_list<int64_t> ne);
    // Any of the matrix types, plain and quantised.
    void mat(ggml_tensor*& out, const std::string& name, int64_t ne0, int64_t ne1);
    // Convolution kernels, F32 or F16.
    void conv(ggml_tensor*& out, const std::string& name, int64_t k, int64_t ic, int64_t oc);

private:
    ggml_context* ctx_;
    const char* family_;
    bool ok_ = true;
};

// "enc.blocks.%d.*" with model width e, attention width a and feed-forward width ffn.
void bind_encoder_blocks(WeightBinder& b, std::vector<MoonshineEncBlock>& blocks, int n_layers, int64_t e, int64_t a,
                         int64_t ffn);
// "dec.blocks.%d.*" with width d and a SwiGLU feed-forward of width ffn.
void bind_decoder_blocks(WeightBinder& b, std::vector<MoonshineDecBlock>& blocks, int n_layers, int64_t d,
                         int64_t ffn);

} // namespace transcribe::moonshine
