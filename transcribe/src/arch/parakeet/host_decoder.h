#pragma once
// The decoder heads in host form: CTC as plain arrays, the transducer predictor (an LSTM
// stack) and joint network as small F32 tensors on a private CPU back-end, evaluated one step
// at a time by tiny graphs built once per decode call.
#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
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
    std::vector<float> embed; // vocab rows of hidden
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
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    int32_t symbol_budget = 0; // 0 per frame, 1 global
    int32_t blank_id = 0;
};

struct LstmState {
    std::vector<std::vector<float>> h, c;
    void reset(int n_layers, int hidden);
};

// Per decode call: the predictor step graph on its own CPU back-end.
struct PredGraph {
    PredGraph() = default;
    PredGraph(const PredGraph&) = delete;
    PredGraph& operator=(const PredGraph&) = delete;
    ~PredGraph();
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;
    int32_t hidden = 0;
    int32_t n_layers = 0;
    bool ready = false;
};

// Per decode call: the joint step graph on the predictor graph's back-end.
struct JointGraph {
    JointGraph() = default;
    JointGraph(const JointGraph&) = delete;
    JointGraph& operator=(const JointGraph&) = delete;
    ~JointGraph();
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr; // borrowed
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* g_in = nullptr;
    ggml_tensor* f_in = nullptr;
    ggml_tensor* logits = nullptr;
    bool ready = false;
};

transcribe_status build_host_decoder_weights(const ParakeetModel& model, HostDecoderWeights& out);
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);
bool build_pred_graph(PredGraph& g, const HostPredictor& p, int n_threads);
bool build_joint_graph(JointGraph& g, const HostJoint& j, ggml_backend_t backend);
bool precompute_enc_proj_ggml(const HostJoint& j, ggml_backend_t backend, const float* enc, int n_frames, int enc_dim,
                              std::vector<float>& out);
// Returns the last layer's new h inside `out`, or null after a log line.
const float* predictor_step_ggml(const HostPredictor& p, PredGraph& g, int token, const LstmState& in, LstmState& out,
                                 std::vector<float>& x_scratch);
bool joint_step(const HostJoint& j, JointGraph& g, const float* enc_row, const float* pred_out,
                std::vector<float>& logits);

// 1 - normalised entropy of the softmax over the first `count` logits.
float token_confidence(const float* logits, int count, std::vector<float>& scratch);

// Greedy decoders; tokens are appended. 0, 1 bad arguments, 8 failure or iteration cap.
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
