#include "cpu_as_gpu.h"

#include <algorithm>
#include <cstdlib>

namespace transcribe::testkit {

namespace {

// Registry names chosen so classification gives the named kind.
std::string stand_in_registry_name(const std::string& kind) {
    if (kind == "metal") return "Metal";
    if (kind == "vulkan") return "Vulkan";
    if (kind == "cuda") return "CUDA";
    if (kind == "rocm") return "ROCm";
    return "CPU-as-GPU";
}

// On as the library's switches are: set, not empty, not starting with "0".
const char* switch_value() {
    const char* v = std::getenv("TRANSCRIBE_TEST_CPU_AS_GPU");
    return v && *v && *v != '0' ? v : nullptr;
}

std::unique_ptr<DeviceSource> source_from_switch() {
    if (const char* kind = switch_value()) return std::make_unique<CpuAsGpuSource>(kind);
    return std::make_unique<GgmlDeviceSource>();
}

// The registry is built lazily, so the switch is read whenever it is (re)built.
[[maybe_unused]] const bool installed = (set_default_device_source(&source_from_switch), true);

} // namespace

CpuAsGpuSource::CpuAsGpuSource(const std::string& kind) : reg_name_(stand_in_registry_name(kind)) {}

std::vector<DeviceEntry> CpuAsGpuSource::enumerate() {
    std::vector<DeviceEntry> out = GgmlDeviceSource::enumerate();
    // After the real devices, so looking up the CPU's handle still finds the CPU entry first.
    const auto cpu = std::find_if(out.begin(), out.end(),
                                  [](const DeviceEntry& d) { return d.type == GGML_BACKEND_DEVICE_TYPE_CPU; });
    if (cpu == out.end()) return out;
    DeviceEntry gpu = *cpu;
    gpu.type = GGML_BACKEND_DEVICE_TYPE_GPU;
    gpu.name += " as " + reg_name_;
    gpu.reg_name = reg_name_;
    out.push_back(std::move(gpu));
    return out;
}

} // namespace transcribe::testkit
