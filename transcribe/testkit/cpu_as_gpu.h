#pragma once
// A stand-in GPU for test binaries: ggml's devices, and after them the CPU device once more,
// listed as a discrete GPU, so paths that run only on GPU kinds run on a CPU-only machine.
// Linking the object library orvik_testkit_cpu_as_gpu makes the library's device registry list
// the stand-in whenever TRANSCRIBE_TEST_CPU_AS_GPU is on when the registry is built: a GPU kind
// ("metal", "vulkan", "cuda", "rocm") names its kind, any other value that is on gives a GPU of
// unknown registry. The shipped library knows nothing of it.
#include <string>

#include "backend/device_registry.h"

namespace transcribe::testkit {

class CpuAsGpuSource : public GgmlDeviceSource {
public:
    // `kind` as the variable's value above.
    explicit CpuAsGpuSource(const std::string& kind);
    std::vector<DeviceEntry> enumerate() override;

private:
    std::string reg_name_;
};

} // namespace transcribe::testkit
