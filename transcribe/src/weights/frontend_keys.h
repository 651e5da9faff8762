#pragma once
// The "stt.frontend.*" keys that describe a log-mel front end. Families with one hold this
// record and read the keys they share through the readers below; which of the others they read,
// with which defaults and in which order, stays with each family.
#include <cstdint>
#include <string>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

struct FrontendKeys {
    std::string type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
    bool center = true;
    std::string mel_norm = "slaney";
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
};

// Required, in this order: type, num_mels, sample_rate, n_fft, win_length, hop_length, window,
// normalize. The first missing or mistyped key is status 4 with the core's "required KV" line.
transcribe_status read_frontend_shape_keys(const gguf_context* ctx, const char* family, FrontendKeys& fe);
// Required, in this order: dither, pre_emphasis, f_min, f_max.
transcribe_status read_frontend_band_keys(const gguf_context* ctx, const char* family, FrontendKeys& fe);
// The shape keys, then the band keys.
transcribe_status read_frontend_keys(const gguf_context* ctx, const char* family, FrontendKeys& fe);

} // namespace transcribe
