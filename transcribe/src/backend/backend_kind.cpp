/*
 * Maps ggml devices to BackendKind, orders GPUs for probing, and turns TRANSCRIBE_BACKENDS into a
 * bit mask of allowed back-end modules. Registry names are matched two ways: by case-sensitive
 * prefix when classifying devices, and by case-insensitive full name against k_modules when
 * admitting registrations. env_backend_mask parses the environment once per process, and
 * backend_reg_filter admits or refuses each registry against that mask, CPU modules always
 * passing.
 */
#include "backend/backend_kind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "debug/log.h"

namespace transcribe {

namespace {

struct ModuleBit {
    const char* name;
    uint32_t bit;
};
// blas and zendnn count as CPU modules, and hip carries the rocm bit.
constexpr ModuleBit k_modules[] = {
    {"cpu", backend_mask::cpu},     {"blas", backend_mask::cpu},     {"zendnn", backend_mask::cpu},
    {"metal", backend_mask::metal}, {"vulkan", backend_mask::vulkan}, {"cuda", backend_mask::cuda},
    {"hip", backend_mask::rocm},
};

// Names accepted in TRANSCRIBE_BACKENDS; "all" sets every bit, including bits no module carries.
constexpr ModuleBit k_env_names[] = {
    {"cpu", backend_mask::cpu},   {"metal", backend_mask::metal}, {"vulkan", backend_mask::vulkan},
    {"cuda", backend_mask::cuda}, {"rocm", backend_mask::rocm},   {"other", backend_mask::other},
    {"all", backend_mask::all},
};

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

} // namespace

const char* kind_name(BackendKind kind) {
    switch (kind) {
    case BackendKind::cpu: return "cpu";
    case BackendKind::metal: return "metal";
    case BackendKind::vulkan: return "vulkan";
    case BackendKind::cuda: return "cuda";
    case BackendKind::rocm: return "rocm";
    case BackendKind::sycl: return "sycl";
    case BackendKind::accel: return "accel";
    case BackendKind::gpu: return "gpu";
    default: return "unknown";
    }
}

bool reg_name_is(const char* name, const char* prefix) {
    return name && prefix && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

BackendKind classify_backend_type(DevType type, const char* reg_name) {
    switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return BackendKind::cpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BackendKind::accel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
        // GPU registries are told apart by name prefix; one matching none of them is a generic
        // gpu.
        if (reg_name_is(reg_name, "MTL") || reg_name_is(reg_name, "Metal")) return BackendKind::metal;
        if (reg_name_is(reg_name, "Vulkan")) return BackendKind::vulkan;
        if (reg_name_is(reg_name, "CUDA")) return BackendKind::cuda;
        if (reg_name_is(reg_name, "ROCm")) return BackendKind::rocm;
        if (reg_name_is(reg_name, "SYCL")) return BackendKind::sycl;
        return BackendKind::gpu;
    default: return BackendKind::unknown;
    }
}

std::vector<size_t> gpu_probe_order(const std::vector<DevType>& types) {
    std::vector<size_t> order;
    // e.g. types {CPU, IGPU, GPU, GPU} give {2, 3, 1}; CPU and ACCEL entries never appear.
    for (auto wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU})
        for (size_t i = 0; i < types.size(); ++i)
            if (types[i] == wanted) order.push_back(i);
    return order;
}

uint32_t module_mask_bit(const char* reg_name) {
    if (reg_name && *reg_name)
        for (const auto& m : k_modules)
            if (strcasecmp(reg_name, m.name) == 0) return m.bit;
    return backend_mask::other;
}

std::string describe_backend_mask(uint32_t mask) {
    if (mask == backend_mask::all) return "all";
    // Starts with cpu because backend_admitted admits CPU modules under any mask; e.g. metal |
    // cuda gives "cpu,metal,cuda" and 0 gives "cpu". The result is cut to 63 characters.
    std::string out = "cpu";
    for (const auto& n : k_env_names) {
        if (n.bit == backend_mask::cpu || n.bit == backend_mask::all) continue;
        if (mask & n.bit) out += std::string(",") + n.name;
    }
    return out.substr(0, 63);
}

ParsedBackendMask parse_backend_mask(const char* value) {
    ParsedBackendMask out;
    if (!value || !*value) return out;
    // A non-empty value starts from no bits, so only the listed names are allowed; an all-unknown
    // value leaves 0, which still admits CPU modules.
    out.mask = 0;
    const std::string v(value);
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && is_separator(v[i])) ++i;
        size_t j = i;
        while (j < v.size() && !is_separator(v[j])) ++j;
        if (j > i) {
            const std::string piece = v.substr(i, j - i);
            bool known = false;
            for (const auto& n : k_env_names) {
                if (strcasecmp(piece.c_str(), n.name) == 0) {
                    out.mask |= n.bit;
                    known = true;
                }
            }
            if (!known) out.had_unknown = true;
        }
        i = j;
    }
    if (out.had_unknown)
        log_msg(3,
                "TRANSCRIBE_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s "
                "(valid: cpu, metal, vulkan, cuda, rocm, other, all)",
                value, describe_backend_mask(out.mask).c_str());
    return out;
}

uint32_t env_backend_mask() {
    static std::once_flag once;
    static uint32_t mask = backend_mask::all;
    // call_once makes concurrent first callers parse once; later changes to the variable go
    // unseen.
    std::call_once(once, [] { mask = parse_backend_mask(std::getenv("TRANSCRIBE_BACKENDS")).mask; });
    return mask;
}

bool backend_admitted(const char* reg_name, uint32_t mask) {
    // With the cpu bit always added, cpu, blas and zendnn registries pass every mask; an
    // unrecognised name needs the other bit.
    return (module_mask_bit(reg_name) & (mask | backend_mask::cpu)) != 0;
}

bool backend_reg_filter(const char* reg_name) {
    if (backend_admitted(reg_name, env_backend_mask())) return true;
    char line[160];
    // Names too long for the 160-byte line are cut.
    std::snprintf(line, sizeof line, "backend '%s' not registered: excluded by allowed-backend mask",
                  reg_name ? reg_name : "(null)");
    log_host_only(4, "%s", line);
    return false;
}

} // namespace transcribe
