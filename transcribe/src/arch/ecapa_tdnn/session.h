#pragma once
// A language-identification session: host features and index lists of the last run, and the
// graph tensors `build_graph` names.
#include <array>
#include <cstdint>
#include <vector>

#include "arch/arch.h"
#include "arch/ecapa_tdnn/ecapa_model.h"

struct ggml_cgraph;

namespace transcribe::ecapa_tdnn {

class Session : public transcribe_langid_session {
public:
    std::vector<float> mel_raw;             // num_mels rows of T
    std::vector<float> mel_tm;              // T rows of num_mels
    std::vector<float> im2col;              // T rows of Kp
    std::array<std::vector<int32_t>, k_blocks> reflect_idx;

    const Model& ecapa_model() const { return *static_cast<const Model*>(model); }
};

// The graph's inputs, output and dump points.
struct GraphTensors {
    ggml_tensor* mel_im2col = nullptr;
    std::array<ggml_tensor*, k_blocks> reflect_idx{};
    ggml_tensor* chunk_ids = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* blk0_out = nullptr;
    ggml_tensor* blk1_tdnn1_out = nullptr;
    ggml_tensor* blk1_res2_out = nullptr;
    ggml_tensor* blk1_se_out = nullptr;
    std::array<ggml_tensor*, k_blocks> blk_out{};
    ggml_tensor* mfa_out = nullptr;
    ggml_tensor* asp_attn_logits = nullptr; // only while dumping
    ggml_tensor* asp_out = nullptr;
    ggml_tensor* emb = nullptr;
    ggml_tensor* cls_hidden = nullptr;
    ggml_cgraph* graph = nullptr;
};

// The operation table entries.
const LangidLabels& langid_labels(const transcribe_model* model);
transcribe_langid_session* langid_new_session();
transcribe_status langid_run(transcribe_langid_session* session, const float* samples, int count,
                             std::vector<float>& scores);

// T rows of Kp: for frame t, the k0 reflected source frames' mel values, tap after tap.
void build_blk0_im2col(const HParams& hp, const std::vector<float>& mel_tm, int32_t T, std::vector<float>& out);
// T + 2p indices: p..1, 0..T-1, T-2..T-1-p (reflection without repeating the edge frame).
void build_reflect_indices(int64_t p, int32_t T, std::vector<int32_t>& out);

GraphTensors build_graph(ggml_context* ctx, const Model& model, int32_t T);
// ReLU(weight·x + bias)·scale + shift.
ggml_tensor* tdnn_1x1(ggml_context* ctx, const TdnnLayer& layer, ggml_tensor* x);

extern const LangidOps k_langid_ops;

} // namespace transcribe::ecapa_tdnn
