#pragma once
// Geometry of the voice-activity network: what the file says, what follows from it, and the
// checks that keep every derived size sane before anything is allocated.
#include <array>
#include <cstdint>

#include "transcribe.h"

struct gguf_context;

namespace transcribe::silero_vad {

constexpr const char* k_family = "silero_vad";

struct HParams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    std::array<int32_t, 5> encoder_channels{};
    std::array<int32_t, 4> encoder_strides{};
    int32_t lstm_hidden = 128;
    int32_t freq_bins = 0;
    int32_t freq_bins_padded = 0;
    int32_t window_samples = 0;
    int32_t padded_samples = 0;
    int32_t stft_frames = 0;
    std::array<int32_t, 4> encoder_steps{};
};

// Input steps and row width of convolution i (0 to 3).
int32_t conv_steps_in(const HParams& hp, int i);
int32_t conv_row_width(const HParams& hp, int i);

// The fixed geometry of the legacy file form, derived fields included.
HParams legacy_hparams();

// Reads the keys and runs the checks; 0 or 4 with a log line.
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);

// The checks alone on the read fields, filling the derived ones; nullptr when they pass,
// else the reason.
const char* check_hparams(HParams& hp);

// Element counts of everything the model and a session allocate from the geometry, each
// computed in 64 bits. A hostile but in-range file can ask for petabytes, so these are
// bounded before any of them is allocated.
struct SizePlan {
    int64_t stft_matrix = 0;
    std::array<int64_t, 4> conv_matrix{};
    std::array<int64_t, 4> conv_bias{};
    int64_t gate_bias = 0;
    int64_t whh_t = 0;
    int64_t window_values = 0;    // STFT input values of one frame
    int64_t frame_activations = 0; // graph values of one frame, input to gates
};

// Largest number of bytes of derived weights, host arrays or one block's scratch.
constexpr int64_t k_max_plan_bytes = int64_t(1) << 30;
// Frames per scoring block.
constexpr int32_t k_block_frames = 256;

// False when a size overflows 64 bits or a budget above is exceeded.
bool plan_sizes(const HParams& hp, SizePlan& plan);

} // namespace transcribe::silero_vad
