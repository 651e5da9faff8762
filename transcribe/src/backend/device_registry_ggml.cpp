#include "backend/device_registry.h"

#include "api/env.h"

namespace transcribe {

namespace {

// Registry names the stand-in presents, chosen so classification gives the named kind.
std::string stand_in_registry_name() {
    if (!env::flag("TRANSCRIBE_TEST_CPU_AS_GPU")) return {};
    const std::string v = *env::str("TRANSCRIBE_TEST_CPU_AS_GPU");
    if (v == "metal") return "Metal";
    if (v == "vulkan") return "Vulkan";
    if (v == "cuda") return "CUDA";
    if (v == "rocm") return "ROCm";
    return "CPU-as-GPU";
}

} // namespace

GgmlDeviceSource::GgmlDeviceSource() : stand_in_reg_(stand_in_registry_name()) {}

std::vector<DeviceEntry> GgmlDeviceSource::enumerate() {
    std::vector<DeviceEntry> out;
    const DeviceEntry* cpu = nullptr;
    for (size_t r = 0; r < ggml_backend_reg_count(); ++r) {
        ggml_backend_reg_t reg = ggml_backend_reg_get(r);
        const char* reg_name = ggml_backend_reg_name(reg);
        for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i) {
            ggml_backend_dev_t dev = ggml_backend_reg_dev_get(reg, i);
            const char* name = ggml_backend_dev_name(dev);
            out.push_back({dev, ggml_backend_dev_type(dev), name ? name : "", reg_name ? reg_name : ""});
        }
    }
    for (const auto& d : out)
        if (d.type == GGML_BACKEND_DEVICE_TYPE_CPU && !cpu) cpu = &d;
    if (cpu && !stand_in_reg_.empty()) {
        DeviceEntry gpu = *cpu;
        gpu.type = GGML_BACKEND_DEVICE_TYPE_GPU;
        gpu.name = cpu->name + " as " + stand_in_reg_;
        gpu.reg_name = stand_in_reg_;
        out.push_back(std::move(gpu));
    }
    return out;
}

ggml_backend_t GgmlDeviceSource::init(const DeviceEntry& device) {
    return ggml_backend_dev_init(device.handle, nullptr);
}

} // namespace transcribe
