#pragma once
// The one view of the tensor library's devices that every back-end selection path uses.
// ggml has no registration hook, so registries the allowed-back-end filter refuses are
// dropped here, when the devices are enumerated: their devices are never listed, looked
// up or initialised. Tests replace the source with scripted devices.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend_kind.h"
#include "ggml-backend.h"

namespace transcribe {

struct DeviceEntry {
    ggml_backend_dev_t handle = nullptr;
    DevType type = GGML_BACKEND_DEVICE_TYPE_CPU;
    std::string name;
    std::string reg_name;
};

// Where devices come from: ggml's registry in the library, scripted devices in tests.
class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    // Every device of every registry, in registry order.
    virtual std::vector<DeviceEntry> enumerate() = 0;
    // A new back-end for the device, or null; may throw.
    virtual ggml_backend_t init(const DeviceEntry& device) = 0;
};

// ggml's registry.
class GgmlDeviceSource : public DeviceSource {
public:
    std::vector<DeviceEntry> enumerate() override;
    ggml_backend_t init(const DeviceEntry& device) override;
};

using RegFilter = std::function<bool(const char* reg_name)>;

class DeviceRegistry {
public:
    // The filter is consulted once per distinct registry name.
    DeviceRegistry(std::unique_ptr<DeviceSource> source, const RegFilter& filter);

    const std::vector<DeviceEntry>& devices() const { return devices_; }
    // The entry whose handle is `handle` (first match), or null.
    const DeviceEntry* find(ggml_backend_dev_t handle) const;
    ggml_backend_t init(const DeviceEntry& device) const { return source_->init(device); }
    // The first device of type CPU, initialised directly; null when there is none or it fails.
    ggml_backend_t init_cpu() const;

private:
    std::unique_ptr<DeviceSource> source_;
    std::vector<DeviceEntry> devices_;
};

// The process registry: the default source's devices (ggml's) filtered by TRANSCRIBE_BACKENDS,
// built on first use.
const DeviceRegistry& device_registry();
// Replaces the process registry (tests); null builds it again from the default source on next use.
void set_device_registry(std::unique_ptr<DeviceRegistry> registry);

// Makes the source the process registry is built from; null means ggml's registry. Test
// binaries install one that lists stand-in devices.
using DeviceSourceMaker = std::unique_ptr<DeviceSource> (*)();
void set_default_device_source(DeviceSourceMaker maker);

BackendKind classify_device(const DeviceEntry* device);
BackendKind classify_device(ggml_backend_dev_t device);

} // namespace transcribe
