#pragma once
// The older single-file whisper container: header, hyper-parameters, mel filterbank,
// vocabulary and a directory of tensors, all little-endian and unpadded.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe::bin_loader {

constexpr uint32_t k_ggml_magic = 0x67676d6c;

struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t type = 0;
    int32_t n_dims = 0;
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    bool multilingual = false;
    int32_t n_langs = 0;
    int32_t mel_n_mel = 0;
    int32_t mel_n_fft = 0;
    std::vector<float> mel_filters;
    std::vector<std::string> vocab;
    std::vector<BinTensorEntry> tensors;
};

struct BinStreamSlot {
    ggml_tensor* tensor = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// OK, INVALID_ARGUMENT (null path), FILE_NOT_FOUND, GGUF_LOAD_ERROR (unreadable or
// malformed) or UNSUPPORTED_ARCHITECTURE (not a whisper geometry). Reads no tensor payload;
// on failure `out` holds what was read and must be discarded.
transcribe_status parse_whisper_bin(const char* path, WhisperBinModel& out);
// OK or GGUF_LOAD_ERROR. The tensors must already have memory.
transcribe_status stream_tensor_data_from_bin(const char* path, const std::vector<BinStreamSlot>& slots, const char* label);

bool hparams_look_whisper(const WhisperBinHParams& hp);
// Payload size, or 0 for a type outside the container's set, an element count that is not a
// multiple of the block size, or a size that does not fit in 64 bits.
uint64_t tensor_nbytes(int32_t type, const std::array<int64_t, 4>& ne);

} // namespace transcribe::bin_loader
