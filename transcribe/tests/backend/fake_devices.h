#pragma once
// Scripted devices for back-end selection tests. Every device that initialises gets a real
// CPU back-end, remembered under the device's name so plans can be read back by name.
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/device_registry.h"
#include "ggml-cpu.h"

namespace transcribe::test {

struct FakeDevice {
    std::string name;
    DevType type;
    std::string reg;
    bool fails = false; // init returns null
};

class FakeSource : public DeviceSource {
public:
    FakeSource(std::vector<FakeDevice> devs, std::map<ggml_backend_t, std::string>* names)
        : devs_(std::move(devs)), names_(names) {}

    std::vector<DeviceEntry> enumerate() override {
        std::vector<DeviceEntry> out;
        for (size_t i = 0; i < devs_.size(); ++i)
            out.push_back({handle(i), devs_[i].type, devs_[i].name, devs_[i].reg});
        return out;
    }
    ggml_backend_t init(const DeviceEntry& d) override {
        for (size_t i = 0; i < devs_.size(); ++i) {
            if (handle(i) != d.handle) continue;
            if (devs_[i].fails) return nullptr;
            ggml_backend_t be = ggml_backend_cpu_init();
            (*names_)[be] = devs_[i].name;
            return be;
        }
        throw std::logic_error("unknown device");
    }
    static ggml_backend_dev_t handle(size_t i) { return reinterpret_cast<ggml_backend_dev_t>(0x1000 + 16 * i); }

private:
    std::vector<FakeDevice> devs_;
    std::map<ggml_backend_t, std::string>* names_;
};

// Installs a registry of fake devices for one scope and restores ggml's afterwards.
class FakeRegistry {
public:
    explicit FakeRegistry(std::vector<FakeDevice> devs, RegFilter filter = [](const char*) { return true; }) {
        set_device_registry(std::make_unique<DeviceRegistry>(std::make_unique<FakeSource>(std::move(devs), &names),
                                                             filter));
    }
    ~FakeRegistry() { set_device_registry(nullptr); }
    std::vector<std::string> names_of(const std::vector<ggml_backend_t>& list) {
        std::vector<std::string> out;
        for (auto* be : list) out.push_back(names.count(be) ? names[be] : "?");
        return out;
    }
    std::map<ggml_backend_t, std::string> names;
};

constexpr DevType k_cpu = GGML_BACKEND_DEVICE_TYPE_CPU;
constexpr DevType k_gpu = GGML_BACKEND_DEVICE_TYPE_GPU;
constexpr DevType k_igpu = GGML_BACKEND_DEVICE_TYPE_IGPU;
constexpr DevType k_accel = GGML_BACKEND_DEVICE_TYPE_ACCEL;

} // namespace transcribe::test
