#pragma once
// Audio to decoder-width vectors: log-mel features window by window, the encoder per window, a
// trim of each window's frames to the audio it holds, and the adaptor that merges frames.
#include <vector>

#include "arch/moss/moss_model.h"

namespace transcribe::moss {

struct EncoderGraph {
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* pos_add = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* last_block = nullptr;
    ggml_tensor* final_norm = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* merged = nullptr;
    ggml_tensor* adaptor_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_audio = 0;
};

// Audio tokens for n samples: the ceiling of n / (2 x hop x merge); 0 when n <= 0.
int audio_token_length(int n_samples, const MossHParams& hp);
// Samples per encoder window: stt.frontend.n_samples, or 30 seconds.
int window_samples(const MossHParams& hp);
transcribe_status encode_one(MossSession& s, const MossModel& m, const float* samples, int n_samples,
                             bool dump_first_window, std::vector<float>& out, int& out_tokens, int64_t& front_end_us,
                             int64_t& encoder_us);
EncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int n_mel_frames,
                                 bool use_flash);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int T_trim);

} // namespace transcribe::moss
