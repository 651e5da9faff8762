#pragma once
// The legacy single-file form of the voice-activity model: a fixed header, then one record
// per tensor (rank, name length, type, dimensions, name, data), nothing after the last.
#include <array>
#include <cstdint>
#include <string>

namespace transcribe::silero_vad {

struct BinTensor {
    const char* legacy_name;
    const char* gguf_name;
    uint32_t rank;
    std::array<uint32_t, 3> dims;
};

constexpr size_t k_bin_tensor_count = 15;
extern const std::array<BinTensor, k_bin_tensor_count> k_bin_tensors;

// The fixed values after the version, in file order.
constexpr std::array<uint32_t, 19> k_bin_fixed = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64,
                                                  64,  3,  64, 128, 3,   128, 128, 128, 1};

} // namespace transcribe::silero_vad
