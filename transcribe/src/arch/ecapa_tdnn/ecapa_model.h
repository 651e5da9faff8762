#pragma once
// The loaded language identifier: its file tensors (Q8_0 matrices widened to F16), the
// first convolution's weight unfolded into one matrix, the label table and the front end.
#include <array>
#include <memory>

#include "api/langid_labels.h"
#include "api/model.h"
#include "arch/ecapa_tdnn/hparams.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "weights/weights.h"

namespace transcribe {
class Loader;
}

namespace transcribe::ecapa_tdnn {

constexpr const char* k_default_variant = "lang-id-voxlingua107-ecapa";
constexpr uint32_t k_role_langid = 4;
// Feature bit every analysis family sets.
constexpr unsigned k_feature_bit = 3;

// One 1×1 layer: ReLU(weight·x + bias)·scale + shift.
struct TdnnLayer {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    ggml_tensor* scale = nullptr;
    ggml_tensor* shift = nullptr;
};

// A dilated convolution of a Res2 chunk, one w × w matrix per tap, with the same bias and
// folded batch norm.
using Res2Conv = TdnnLayer;

struct SeRes2Block {
    TdnnLayer tdnn1;
    std::array<Res2Conv, k_res2_convs> res2{};
    TdnnLayer tdnn2;
    ggml_tensor* se_c1_weight = nullptr;
    ggml_tensor* se_c1_bias = nullptr;
    ggml_tensor* se_c2_weight = nullptr;
    ggml_tensor* se_c2_bias = nullptr;
};

struct Weights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* blk0_weight = nullptr;
    ggml_tensor* blk0_weight_im2col = nullptr; // derived at load
    ggml_tensor* blk0_bias = nullptr;
    ggml_tensor* blk0_scale = nullptr;
    ggml_tensor* blk0_shift = nullptr;
    std::array<SeRes2Block, k_blocks> blocks{};
    ggml_tensor* mfa_w1 = nullptr;
    ggml_tensor* mfa_w2 = nullptr;
    ggml_tensor* mfa_w3 = nullptr;
    ggml_tensor* mfa_bias = nullptr;
    ggml_tensor* mfa_scale = nullptr;
    ggml_tensor* mfa_shift = nullptr;
    ggml_tensor* asp_x_weight = nullptr;
    ggml_tensor* asp_mean_weight = nullptr;
    ggml_tensor* asp_std_weight = nullptr;
    ggml_tensor* asp_bias = nullptr;
    ggml_tensor* asp_scale = nullptr;
    ggml_tensor* asp_shift = nullptr;
    ggml_tensor* asp_attn_weight = nullptr;
    ggml_tensor* asp_attn_bias = nullptr;
    ggml_tensor* fc_weight = nullptr;
    ggml_tensor* fc_bias = nullptr;
    ggml_tensor* cls_l1_weight = nullptr;
    ggml_tensor* cls_l1_bias = nullptr;
    ggml_tensor* cls_out_weight = nullptr;
    ggml_tensor* cls_out_bias = nullptr;
};

class Model : public transcribe_model {
public:
    Model();
    ~Model() override;

    HParams hparams;
    Weights weights;
    ggml_context* weights_ctx = nullptr;
    load_common::WeightStorage storage;
    BackendPlan plan;
    ggml_context* derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    LangidLabels labels;
    std::unique_ptr<MelFrontend> mel;
};

// Arch slot 1.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);

// Binds every file tensor in field order; 0, 1 without a context, 4 at the first refusal.
transcribe_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w);
// The four tensors of a 1×1 layer from "<prefix>.weight", ".bias", ".bn.scale", ".bn.shift".
bool load_tdnn(ggml_context* ctx, const std::string& prefix, int64_t in, int64_t out, TdnnLayer& layer);

// Retypes every Q8_0 tensor of the context to F16 before memory is allocated; the count.
int widen_q8_0_weights(ggml_context* ctx);
// Reads every tensor the storage did not map, widening Q8_0 data; 0 or 4.
transcribe_status stream_weights(const char* path, const gguf_context* gguf, ggml_context* ctx,
                                 const load_common::WeightStorage& storage);
// Q8_0 blocks to F16 values, on worker threads for large tensors.
void q8_0_to_f16(const void* blocks, int64_t n_values, ggml_fp16_t* out);

// The first convolution as one C × Kp matrix; 0 or 7.
transcribe_status build_derived_weights(Model& model);
// Raw elements (of `elem` bytes each) of the num_mels × C × k0 weight into rows of Kp.
std::vector<uint8_t> unfold_blk0_weight(const HParams& hp, const void* weight, size_t elem);

} // namespace transcribe::ecapa_tdnn
