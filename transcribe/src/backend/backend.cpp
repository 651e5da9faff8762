/*
 * Turns a back-end request and an optional device handle into a BackendPlan. init_backends checks
 * the request, then either builds around the given device or probes the registry: GPUs for
 * automatic or GPU requests, then every accelerator, then the CPU back-end last. Device
 * initialisation goes through dev_init_checked, so a device that throws is logged and skipped
 * instead of ending the search. The rest frees back-end lists and makes fresh back-end objects on
 * the devices of an existing list.
 */
#include "backend/backend.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "backend/backend_teardown.h"
#include "backend/device_registry.h"
#include "api/env.h"
#include "debug/log.h"

namespace transcribe {

namespace {

constexpr const char* k_no_simdgroup_use_anyway =
    "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
    "incorrect and very slow";
constexpr const char* k_cpu_init_failed = "%s: failed to initialize CPU backend";
// Valid requests are 0 through 6; init_backends compares against this count.
constexpr uint32_t k_backend_request_count = 7;
constexpr const char* k_invalid_request = "%s: invalid transcribe_backend_request value %d";

const char* name_or_q(const DeviceEntry& d) { return d.name.empty() ? "?" : d.name.c_str(); }

// A test switch matching the device name makes init throw here to exercise the catch paths. Every
// exception becomes a null return with a warning, which callers treat as an unusable device.
ggml_backend_t dev_init_checked(const DeviceRegistry& reg, const DeviceEntry& dev, const char* label) {
    try {
        if (test_switch_matches("TRANSCRIBE_TEST_DEV_INIT_THROW", dev.name.c_str()))
            throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
        return reg.init(dev);
    } catch (const std::exception& e) {
        log_msg(2, "%s: device \"%s\" init threw: %s - skipping it", label, name_or_q(dev), e.what());
    } catch (...) {
        log_msg(2, "%s: device \"%s\" init threw an unknown exception - skipping it", label, name_or_q(dev));
    }
    return nullptr;
}

// kind gpu accepts any device class; any other kind needs the class to match. Discrete GPUs are
// tried before integrated ones, and `out` is written only on success.
ggml_backend_t try_init_kind(const DeviceRegistry& reg, BackendKind kind, const char* label, BackendKind& out) {
    std::vector<DevType> types;
    for (const auto& d : reg.devices()) types.push_back(d.type);
    for (size_t i : gpu_probe_order(types)) {
        const DeviceEntry& dev = reg.devices()[i];
        const BackendKind cls = classify_device(&dev);
        if (kind != BackendKind::gpu && cls != kind) continue;
        ggml_backend_t be = dev_init_checked(reg, dev, label);
        if (!be) continue;
        const bool lacks_mm = cls == BackendKind::metal && load_common::metal_backend_lacks_simdgroup_mm(be, dev.name.c_str());
        // A Metal device without simdgroup matrix multiply is dropped in a search for any GPU, so
        // automatic selection moves on to the next device or the CPU, but is kept with a warning
        // when Metal was requested by name.
        if (lacks_mm && kind == BackendKind::gpu) {
            log_msg(2, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", label,
                    name_or_q(dev));
            safe_backend_free(be);
            continue;
        }
        if (lacks_mm) log_msg(2, k_no_simdgroup_use_anyway, label, name_or_q(dev));
        log_msg(1, "%s: using %s backend: %s", label, kind_name(cls), dev.name.c_str());
        out = cls;
        return be;
    }
    return nullptr;
}

void append_accel_backends(const DeviceRegistry& reg, std::vector<ggml_backend_t>& list, const char* label) {
    for (const auto& dev : reg.devices()) {
        // Only ACCEL devices join, in registry order; one that fails is skipped and the rest still
        // join.
        if (dev.type != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t be = dev_init_checked(reg, dev, label);
        if (!be) continue;
        log_msg(1, "%s: using accel backend: %s", label, dev.name.c_str());
        list.push_back(be);
    }
}

ggml_backend_t init_cpu_backend(const DeviceRegistry& reg, const char* label) {
    ggml_backend_t be = reg.init_cpu();
    if (!be) log_msg(3, k_cpu_init_failed, label);
    return be;
}

BackendKind required_kind(int32_t request) {
    switch (request) {
    case TRANSCRIBE_BACKEND_CPU:
    case TRANSCRIBE_BACKEND_CPU_ACCEL: return BackendKind::cpu;
    case TRANSCRIBE_BACKEND_METAL: return BackendKind::metal;
    case TRANSCRIBE_BACKEND_VULKAN: return BackendKind::vulkan;
    case TRANSCRIBE_BACKEND_CUDA: return BackendKind::cuda;
    case TRANSCRIBE_BACKEND_ROCM: return BackendKind::rocm;
    // AUTO lands here; CPU_ACCEL counts as CPU because its primary is the CPU.
    default: return BackendKind::unknown; // any
    }
}

transcribe_status init_with_device(const DeviceRegistry& reg, int32_t request, ggml_backend_dev_t device, const char* label,
                     BackendPlan& plan) {
    const DeviceEntry* dev = reg.find(device);
    if (!dev) {
        log_msg(3, "%s: device handle is not registered with this runtime", label);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Accelerators only join a plan beside a primary.
    if (dev->type == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
        log_msg(3, "%s: accelerator device %s cannot be a model primary", label, dev->name.c_str());
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const BackendKind cls = classify_device(dev);
    const BackendKind need = required_kind(request);
    // With AUTO any non-accelerator device is accepted as it is.
    if (request != TRANSCRIBE_BACKEND_AUTO && cls != need) {
        log_msg(3, "%s: selected %s device does not match requested %s backend", label, kind_name(cls),
                kind_name(need));
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_t be = dev_init_checked(reg, *dev, label);
    if (!be) {
        log_msg(3, "%s: failed to initialize selected device %s", label, dev->name.c_str());
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    log_msg(1, "%s: using selected %s device: %s", label, kind_name(cls), dev->name.c_str());
    if (cls == BackendKind::metal && load_common::metal_backend_lacks_simdgroup_mm(be, dev->name.c_str()))
        log_msg(2, k_no_simdgroup_use_anyway, label, name_or_q(*dev));
    plan.primary = be;
    plan.kind = cls;
    // A selected CPU device makes the whole plan: accelerators go before it only for CPU_ACCEL,
    // and no second CPU back-end is made. Any other device comes first, then accelerators, then a
    // separate CPU back-end, keeping CPU last.
    if (cls == BackendKind::cpu) {
        if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) append_accel_backends(reg, plan.backends, label);
        plan.backends.push_back(be);
        return TRANSCRIBE_STATUS_OK;
    }
    plan.backends.push_back(be);
    append_accel_backends(reg, plan.backends, label);
    ggml_backend_t cpu = init_cpu_backend(reg, label);
    if (!cpu) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    plan.backends.push_back(cpu);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_without_device(const DeviceRegistry& reg, int32_t request, const char* label, BackendPlan& plan) {
    if (request == TRANSCRIBE_BACKEND_CPU || request == TRANSCRIBE_BACKEND_CPU_ACCEL) {
        ggml_backend_t cpu = init_cpu_backend(reg, label);
        if (!cpu) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        log_msg(1, "%s: using cpu backend (%s)", label, request == TRANSCRIBE_BACKEND_CPU ? "strict" : "with accel");
        plan.primary = cpu;
        plan.kind = BackendKind::cpu;
        if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) append_accel_backends(reg, plan.backends, label);
        plan.backends.push_back(cpu);
        return TRANSCRIBE_STATUS_OK;
    }
    // AUTO searches any GPU; a named kind searches only devices of that class. If AUTO finds none
    // it goes on and the CPU becomes primary below; a named kind that is missing is an error.
    const BackendKind want = request == TRANSCRIBE_BACKEND_AUTO ? BackendKind::gpu : required_kind(request);
    BackendKind got = BackendKind::unknown;
    if (ggml_backend_t gpu = try_init_kind(reg, want, label, got)) {
        plan.primary = gpu;
        plan.kind = got;
        plan.backends.push_back(gpu);
    } else if (request != TRANSCRIBE_BACKEND_AUTO) {
        log_msg(3, "%s: %s backend requested but not available", label, kind_name(want));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    append_accel_backends(reg, plan.backends, label);
    ggml_backend_t cpu = init_cpu_backend(reg, label);
    if (!cpu) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (!plan.primary) {
        plan.primary = cpu;
        plan.kind = BackendKind::cpu;
    }
    plan.backends.push_back(cpu);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

bool test_switch_matches(const char* variable, const char* name) {
    const auto v = env::str(variable);
    if (!v) return false;
    // "*" matches every name, null included; otherwise the value must occur within the name.
    return *v == "*" || (name && std::string(name).find(*v) != std::string::npos);
}

void release_backend_plan(BackendPlan& plan) {
    release_backends(plan.backends);
    plan.primary = nullptr;
    plan.kind = BackendKind::unknown;
}

void release_backends(std::vector<ggml_backend_t>& backends) {
    // Popping from the back frees in reverse order of creation, so in plan order the CPU back-end
    // goes first.
    while (!backends.empty()) {
        safe_backend_free(backends.back());
        backends.pop_back();
    }
}

std::vector<ggml_backend_t> backends_on_same_devices(const std::vector<ggml_backend_t>& backends) {
    std::vector<ggml_backend_t> out;
    out.reserve(backends.size());
    for (ggml_backend_t b : backends) {
        // A null entry, a back-end with no device, or an init that fails or throws anything but
        // bad_alloc ends with every back-end made so far freed and an empty list returned.
        ggml_backend_dev_t dev = b ? ggml_backend_get_device(b) : nullptr;
        ggml_backend_t own = nullptr;
        try {
            own = dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
        } catch (const std::bad_alloc&) {
            // ggml's CPU back-end makes its records with new: a refusal is "out of memory", not a
            // back-end that cannot be made.
            release_backends(out);
            throw;
        } catch (...) {
            own = nullptr;
        }
        if (own == nullptr) {
            release_backends(out);
            return out;
        }
        out.push_back(own);
    }
    return out;
}

namespace load_common {

// The answer comes only from TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM matched against the device
// name.
bool metal_backend_lacks_simdgroup_mm(ggml_backend_t /*backend*/, const char* device_name) {
    return test_switch_matches("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", device_name);
}

transcribe_status init_backends(int32_t request, ggml_backend_dev_t device, const char* label, BackendPlan& plan) {
    plan = BackendPlan{};
    // The unsigned cast turns negative requests into large values, e.g. -1 into 4294967295, so one
    // comparison rejects both ends. Because the plan is reset first, a rejected request leaves it
    // empty with request 0.
    const bool valid = static_cast<uint32_t>(request) < k_backend_request_count;
    plan.request = valid ? request : 0;
    if (!valid) {
        log_msg(3, k_invalid_request, label, request);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const DeviceRegistry& reg = device_registry();
    return device ? init_with_device(reg, request, device, label, plan)
                  : init_without_device(reg, request, label, plan);
}

} // namespace load_common

} // namespace transcribe
