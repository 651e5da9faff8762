#pragma once
// How a family's log-mel front end is set up, with the defaults every family starts from.
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe {

struct MelConfig {
    int32_t sample_rate = 16000;
    uint32_t n_mels = 128;
    int32_t n_fft = 512;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";       // "none", "constant", else reflect
    std::string window = "hann_symmetric";  // "hamming_periodic", "hann_periodic", else symmetric Hann
    std::string normalize = "per_feature";  // "none", "global", "per_utterance", "sentence_mean", else per-feature
    float global_log_mel_max = 1.5f;
    std::vector<float> filterbank;          // n_mels rows of n_fft/2+1, or empty
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::vector<float> window_values;       // win_length values, or empty
    bool ceil_frames = false;
};

// Checks a configuration read from a model file: 0 when the front end can be built from it,
// else logs why (label first) and returns the loader's status for a
// malformed file, GGUF_LOAD_ERROR.
transcribe_status validate_mel_config(const MelConfig& config, const char* label);

// The size checks of validate_mel_config alone: the rates and sizes are in range and the
// front end's work per second of audio stays in proportion (an FFT size with a large odd
// factor runs a direct transform of that length per frame). Cheap and allocation-free, so a
// loader can run it before anything is sized by the file.
transcribe_status validate_mel_sizes(const MelConfig& config, const char* label);

} // namespace transcribe
