#pragma once
// A voice-activity stream over one model: the carried context and LSTM state, the cached
// graph of the last batch size, and the trace written when tensor dumping is on.
#include <array>
#include <cstdint>
#include <vector>

#include "arch/silero_vad/silero_model.h"
#include "api/vad.h"

struct ggml_cgraph;

namespace transcribe::silero_vad {

// Names of the graph tensors that are also written, frame by frame, as the dump trace.
constexpr const char* k_stft_mag_name = "fe.stft_mag";
constexpr const char* k_enc_out_format = "enc.%d.out";

struct DumpTrace {
    std::vector<float> stft_mag;
    std::array<std::vector<float>, 4> enc_out;
    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> probs;
};

class Session : public transcribe_vad_session {
public:
    ~Session() override;
    void on_scratch_released() override;

    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> context;
    std::vector<float> window_buf;
    std::vector<float> batch_windows;
    std::vector<float> gates_in;
    std::vector<float> gates;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* t_windows = nullptr;
    ggml_tensor* t_stft_mag = nullptr;
    std::array<ggml_tensor*, 4> t_enc_out{};
    ggml_tensor* t_gates_in = nullptr;
    int32_t graph_batch = 0;
    DumpTrace trace;
    int64_t traced_frames = 0;

    const Model& vad_model() const { return *static_cast<const Model*>(model); }
};

// The operation table entries.
int vad_frame_samples(const transcribe_model* model);
transcribe_vad_session* vad_new_session();
void vad_reset(transcribe_vad_session* session);
transcribe_status vad_score(transcribe_vad_session* session, const float* samples, int64_t n, float* probs);

// The steps of one block, exposed for tests.
void build_windows(Session& s, const HParams& hp, const float* samples, int64_t count, float* out);
transcribe_status encode_block(Session& s, const Model& m, const float* windows, int32_t batch, int64_t count,
                               float* gates_out);
void decode_block(Session& s, const Model& m, const float* gates_in, int64_t count, float* probs);

extern const VadOps k_vad_ops;

} // namespace transcribe::silero_vad
