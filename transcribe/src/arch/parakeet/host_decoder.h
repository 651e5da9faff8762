#pragma once
// The decoder heads in host form: CTC as plain arrays and their packed product, the transducer predictor (an LSTM
// stack) and joint network as small F32 tensors on a private CPU back-end, evaluated one step
// at a time by tiny graphs built once per decode call.
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/host_matrix.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "runtime/threads.h"
#include "transcribe.h"

namespace transcribe::parakeet {

struct ParakeetModel;
struct TdtToken;

struct HostLstmLayer {
    ggml_tensor* wx_t = nullptr; // [hidden, 4*hidden], gates input, forget, cell, output
    ggml_tensor* wh_t = nullptr;
    ggml_tensor* bias_t = nullptr; // [4*hidden]
};

struct HostPredictor {
    int32_t hidden = 0;
    int32_t vocab = 0;
    std::vector<float> embed;       // vocab rows of hidden
    std::vector<float> embed_gates; // vocab rows of 4*hidden: each row through the first layer's Wx
    std::vector<HostLstmLayer> layers;
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;
};

struct HostJoint {
    int32_t enc_dim = 0;
    int32_t pred_hidden = 0;
    int32_t joint_hidden = 0;
    int32_t n_out = 0;
    std::string activation;
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor *enc_w_t = nullptr, *enc_b_t = nullptr;
    ggml_tensor *pred_w_t = nullptr, *pred_b_t = nullptr;
    ggml_tensor *out_w_t = nullptr, *out_b_t = nullptr;
    bool ready = false;
};

struct HostDecoderWeights {
    HostDecoderWeights() = default;
    HostDecoderWeights(const HostDecoderWeights&) = delete;
    HostDecoderWeights& operator=(const HostDecoderWeights&) = delete;
    ~HostDecoderWeights();

    int32_t head_kind = 0;
    HostPredictor predictor;
    HostJoint joint;
    int32_t ctc_classes = 0;
    int32_t ctc_blank = 0;
    int32_t ctc_dim = 0;
    std::vector<float> ctc_weight; // ctc_classes rows of ctc_dim
    std::vector<float> ctc_bias;
    blocks::HostMatrix ctc_packed; // ctc_weight for the host products
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    int32_t symbol_budget = 0; // 0 per frame, 1 global
    int32_t blank_id = 0;
};

struct LstmState {
    std::vector<std::vector<float>> h, c;
    void reset(int n_layers, int hidden);
};

// Per decode call: the predictor and joint step graphs on a private CPU back-end, which computes
// on the session's threads (its pool), as many as `StepThreads` gives each step.
// `with_predictor` runs the predictor stack, projects its output for the joint (kept in
// `pred_proj` for the frames that follow a blank) and the joint; `joint_only` runs the joint on
// the kept projection.
struct StepGraphs {
    StepGraphs() = default;
    StepGraphs(const StepGraphs&) = delete;
    StepGraphs& operator=(const StepGraphs&) = delete;
    ~StepGraphs();
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* with_predictor = nullptr;
    ggml_cgraph* joint_only = nullptr;
    ggml_tensor* x_gates = nullptr; // the token's row of embed_gates
    std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;
    ggml_tensor* enc_row = nullptr;   // the frame's projected encoder row
    ggml_tensor* pred_proj = nullptr; // the last predictor output through the joint's predictor layer
    ggml_tensor* logits_with = nullptr;
    ggml_tensor* logits_only = nullptr;
    StepThreads threads_with, threads_only;
    int32_t hidden = 0;
    int32_t n_layers = 0;
    int n_threads = 1; // the session's count
    bool ready = false;
};

transcribe_status build_host_decoder_weights(const ParakeetModel& model, HostDecoderWeights& out);
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);
// These answer OUT_OF_MEMORY when a context, a back-end or a buffer cannot be had (ggml answers a
// refused buffer, its data or its record, with null), and BACKEND_ERROR when the weights are not
// ready or ggml fails otherwise.
transcribe_status build_step_graphs(StepGraphs& g, const HostPredictor& p, const HostJoint& j, int n_threads);
transcribe_status precompute_enc_proj_ggml(const HostJoint& j, const StepGraphs& g, const float* enc, int n_frames,
                                           int enc_dim, std::vector<float>& out);
// One decode step on `enc_row` (a projected encoder row): with `run_predictor`, the predictor
// first reads `token` and the state `in` and writes its new state to `out`; else the joint
// reuses the last predictor output. False after a log line.
bool decode_step(const HostJoint& j, const HostPredictor& p, StepGraphs& g, bool run_predictor, int token,
                 const LstmState& in, LstmState& out, const float* enc_row, std::vector<float>& x_scratch,
                 std::vector<float>& logits);

// 1 - normalised entropy of the softmax over the first `count` logits.
float token_confidence(const float* logits, int count, std::vector<float>& scratch);

// Greedy decoders; tokens are appended. 0, 1 bad arguments, 7 out of memory, 8 failure or
// iteration cap.
int decode_tdt_greedy(const HostDecoderWeights& w, const float* enc, int T_enc, int d_enc, int n_threads,
                      std::vector<TdtToken>& out);
int decode_rnnt_greedy(const HostDecoderWeights& w, const float* enc, int T_enc, int d_enc, int n_threads,
                       std::vector<TdtToken>& out);
int decode_rnnt_greedy_streaming(const HostDecoderWeights& w, const float* enc, int T_chunk, int d_enc,
                                 LstmState& state, int& last_token, int frame_offset, int n_threads,
                                 std::vector<TdtToken>& out);
int decode_ctc_greedy(const HostDecoderWeights& w, const float* enc, int T_enc, int d_enc, int n_threads,
                      std::vector<TdtToken>& out);

} // namespace transcribe::parakeet
