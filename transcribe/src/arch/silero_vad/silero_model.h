#pragma once
// The loaded voice-activity model: file tensors, the weights derived from them for the
// scoring path, and the back-ends they live on.
#include <array>
#include <vector>

#include "arch/arch.h"
#include "arch/silero_vad/hparams.h"
#include "backend/backend.h"
#include "api/model.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe {
class Loader;
}

namespace transcribe::silero_vad {

// Feature bit every analysis family sets.
constexpr unsigned k_feature_bit = 3;
constexpr uint32_t k_role_vad = 8;

// File tensor names, the same in both file forms (the convolutions are "enc.<i>.conv.*").
namespace tensor_name {
constexpr const char* stft_basis = "frontend.stft_basis";
constexpr const char* lstm_weight_ih = "lstm.weight_ih";
constexpr const char* lstm_weight_hh = "lstm.weight_hh";
constexpr const char* lstm_bias_ih = "lstm.bias_ih";
constexpr const char* lstm_bias_hh = "lstm.bias_hh";
constexpr const char* head_weight = "head.weight";
constexpr const char* head_bias = "head.bias";
} // namespace tensor_name

struct Weights {
    ggml_tensor* stft_basis = nullptr;
    std::array<ggml_tensor*, 4> conv_weight{};
    std::array<ggml_tensor*, 4> conv_bias{};
    ggml_tensor* lstm_weight_ih = nullptr;
    ggml_tensor* lstm_weight_hh = nullptr;
    ggml_tensor* lstm_bias_ih = nullptr;
    ggml_tensor* lstm_bias_hh = nullptr;
    ggml_tensor* head_weight = nullptr;
    ggml_tensor* head_bias = nullptr;
};

class Model : public transcribe_model {
public:
    Model();
    ~Model() override;

    HParams hparams;
    Weights weights;
    ggml_tensor* stft_matrix = nullptr;
    std::array<ggml_tensor*, 4> conv_matrix{};
    std::array<ggml_tensor*, 4> conv_bias{};
    ggml_tensor* gate_bias = nullptr;
    ggml_context* weights_ctx = nullptr;
    load_common::WeightStorage storage;
    ggml_context* derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    BackendPlan plan;
    std::vector<float> whh_t;
    std::vector<float> head_w;
    float head_b = 0.0f;
};

// Arch slot 1: the GGUF form.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out);

// Finds the fifteen file tensors (F32, the shapes the geometry gives); 0 or 4.
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);
// Refuses NaN or infinity in any file tensor; 0 or 4.
transcribe_status check_weights_finite(const Weights& w);
// 0, 7 when the derived context or buffer cannot be made.
transcribe_status build_derived_weights(Model& model);
// Back-ends, then weight memory: mapped or copied with a GGUF context, copied without.
transcribe_status init_storage(Model& model, const transcribe_model_load_params* params, const char* path,
                               const gguf_context* gguf);

// The file tensor's values as F32 on the host.
std::vector<float> tensor_values(const ggml_tensor* t);

} // namespace transcribe::silero_vad
