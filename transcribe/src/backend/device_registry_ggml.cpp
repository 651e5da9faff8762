/*
 * Lists ggml's devices registry by registry, in ggml's order, as DeviceEntry values, and
 * initialises a device through ggml with no parameters.
 */
#include "backend/device_registry.h"

namespace transcribe {

std::vector<DeviceEntry> GgmlDeviceSource::enumerate() {
    std::vector<DeviceEntry> out;
    for (size_t r = 0; r < ggml_backend_reg_count(); ++r) {
        ggml_backend_reg_t reg = ggml_backend_reg_get(r);
        const char* reg_name = ggml_backend_reg_name(reg);
        for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i) {
            ggml_backend_dev_t dev = ggml_backend_reg_dev_get(reg, i);
            const char* name = ggml_backend_dev_name(dev);
            // A null name becomes "", which the registry turns back into null for the filter and
            // for classification.
            out.push_back({dev, ggml_backend_dev_type(dev), name ? name : "", reg_name ? reg_name : ""});
        }
    }
    return out;
}

ggml_backend_t GgmlDeviceSource::init(const DeviceEntry& device) {
    return ggml_backend_dev_init(device.handle, nullptr);
}

} // namespace transcribe
