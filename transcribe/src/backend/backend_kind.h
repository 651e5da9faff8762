#pragma once
// Device classes, the allowed-back-end mask from TRANSCRIBE_BACKENDS and the registration
// filter built on it.
#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"

namespace transcribe {

// ggml names both the enumeration and a function ggml_backend_dev_type.
using DevType = enum ggml_backend_dev_type;

enum class BackendKind : int32_t {
    unknown = 0,
    cpu = 1,
    metal = 2,
    vulkan = 3,
    cuda = 4,
    rocm = 5,
    sycl = 6,
    accel = 7,
    gpu = 8,
};

const char* kind_name(BackendKind kind);

bool reg_name_is(const char* name, const char* prefix);
BackendKind classify_backend_type(DevType type, const char* reg_name);

// Device indices of discrete GPUs, then integrated GPUs, each in registry order.
std::vector<size_t> gpu_probe_order(const std::vector<DevType>& types);

namespace backend_mask {
constexpr uint32_t cpu = 1;
constexpr uint32_t metal = 2;
constexpr uint32_t vulkan = 4;
constexpr uint32_t cuda = 8;
constexpr uint32_t rocm = 16;
constexpr uint32_t other = 0x80000000u;
constexpr uint32_t all = 0xffffffffu;
} // namespace backend_mask

// The mask bit of a registry name (k_modules); unknown, empty and null names are "other".
uint32_t module_mask_bit(const char* reg_name);

struct ParsedBackendMask {
    uint32_t mask = backend_mask::all;
    bool had_unknown = false;
};
// Parses a TRANSCRIBE_BACKENDS value (null = unset) and logs unknown names.
ParsedBackendMask parse_backend_mask(const char* value);
// "all", or "cpu" followed by the other allowed names.
std::string describe_backend_mask(uint32_t mask);

// The mask of this process, read from the environment once.
uint32_t env_backend_mask();

bool backend_admitted(const char* reg_name, uint32_t mask);
// Registration filter over env_backend_mask(); logs a refusal at debug level.
bool backend_reg_filter(const char* reg_name);

} // namespace transcribe
