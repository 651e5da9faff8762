/*
 * Builds and holds the process's filtered list of devices. The constructor enumerates the source
 * once and keeps only the devices whose registry the filter admits, in enumeration order.
 * device_registry() builds that list lazily under a mutex, from the installed source maker or from
 * ggml's source. The two setters swap the maker or the built registry under the same mutex.
 * classify_device resolves a handle through the registry, so a device of a refused registry
 * classifies as unknown.
 */
#include "backend/device_registry.h"

#include <map>
#include <mutex>

namespace transcribe {

namespace {

std::mutex g_registry_mutex;
std::unique_ptr<DeviceRegistry> g_registry;
DeviceSourceMaker g_default_source = nullptr;

} // namespace

DeviceRegistry::DeviceRegistry(std::unique_ptr<DeviceSource> source, const RegFilter& filter)
    : source_(std::move(source)) {
    // The filter's verdict per registry name, so each name is asked once; an empty name reaches
    // the filter as null.
    std::map<std::string, bool> admitted;
    for (auto& dev : source_->enumerate()) {
        auto it = admitted.find(dev.reg_name);
        if (it == admitted.end())
            it = admitted.emplace(dev.reg_name, filter(dev.reg_name.empty() ? nullptr : dev.reg_name.c_str()))
                     .first;
        if (it->second) devices_.push_back(std::move(dev));
    }
}

const DeviceEntry* DeviceRegistry::find(ggml_backend_dev_t handle) const {
    for (const auto& d : devices_)
        if (d.handle == handle) return &d;
    return nullptr;
}

ggml_backend_t DeviceRegistry::init_cpu() const {
    for (const auto& d : devices_) {
        if (d.type != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
        try {
            // Only the first CPU device is tried: a throw or a null from it gives null without
            // trying later ones.
            return source_->init(d);
        } catch (...) {
            return nullptr;
        }
    }
    return nullptr;
}

const DeviceRegistry& device_registry() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    // A maker installed after the build has no effect until set_device_registry(nullptr) clears
    // this.
    if (!g_registry) {
        std::unique_ptr<DeviceSource> source =
            g_default_source ? g_default_source() : std::make_unique<GgmlDeviceSource>();
        g_registry = std::make_unique<DeviceRegistry>(std::move(source), backend_reg_filter);
    }
    // The reference is valid only until set_device_registry replaces the registry.
    return *g_registry;
}

void set_default_device_source(DeviceSourceMaker maker) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_default_source = maker;
}

void set_device_registry(std::unique_ptr<DeviceRegistry> registry) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_registry = std::move(registry);
}

BackendKind classify_device(const DeviceEntry* device) {
    if (!device) return BackendKind::unknown;
    return classify_backend_type(device->type, device->reg_name.empty() ? nullptr : device->reg_name.c_str());
}

BackendKind classify_device(ggml_backend_dev_t device) {
    if (!device) return BackendKind::unknown;
    return classify_device(device_registry().find(device));
}

} // namespace transcribe
