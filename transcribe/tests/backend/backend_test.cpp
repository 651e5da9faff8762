/*
 * Checks how load_common::init_backends turns a request number and an optional device handle into
 * a BackendPlan: its kind, its ordered list of back-ends and its primary. Most tests install
 * scripted devices through FakeRegistry. Each device that initialises is a real CPU back-end
 * remembered under the device's name, so names_of can read a plan back as device names. Status 0
 * means a plan was built, 1 an invalid request or device, and 8 a back-end that is missing or
 * failed. The registry is process-wide, so each test restores ggml's own registry on exit, through
 * FakeRegistry's destructor or set_device_registry(nullptr). The file also covers kind
 * classification, GPU probe order, and parsing and applying the allowed-back-end mask.
 */
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/backend_kind.h"
#include "fake_devices.h"
#include "log_lines.h"
#include "cpu_as_gpu.h"
#include "scoped_env.h"

namespace transcribe {
namespace {

using test::FakeDevice;
using test::FakeRegistry;
using test::k_accel;
using test::k_cpu;
using test::k_gpu;
using test::k_igpu;
using Names = std::vector<std::string>;

// The third field is the registry name. classify_backend_type reads it together with the device
// type, so it decides the kind, not the device name.
const FakeDevice cpu{"CPU", k_cpu, "CPU"};
const FakeDevice blas{"BLAS", k_accel, "BLAS"};
const FakeDevice vulkan{"Vulkan0", k_gpu, "Vulkan"};
const FakeDevice metal_i{"MTL0", k_igpu, "Metal"};
const FakeDevice cuda{"CUDA0", k_gpu, "CUDA"};

// status is 0 when a plan is built, 1 for an invalid request and 8 when the back-end is
// unavailable or fails. backends lists device names in plan order. log_line is optional.
struct PlanCase {
    const char* what;
    std::vector<FakeDevice> devices;
    int32_t request;
    int status;
    BackendKind kind;
    Names backends;
    const char* log_line;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

// For example, "auto prefers discrete gpu" passes {cpu, metal_i, blas, vulkan} with request 0. It
// yields kind vulkan and the list Vulkan0, BLAS, CPU: the integrated Metal device is left out and
// the accelerator sits between the GPU and the CPU.
TEST_P(PlanTest, BuildsThePlan) {
    const PlanCase& c = GetParam();
    testkit::clear_log();
    FakeRegistry reg(c.devices);
    BackendPlan plan;
    EXPECT_EQ(load_common::init_backends(c.request, nullptr, "fam", plan), c.status);
    EXPECT_EQ(plan.kind, c.kind);
    // names_of maps each back-end to the device name recorded when it was initialised, or "?" for
    // a back-end the fake source never created.
    EXPECT_EQ(reg.names_of(plan.backends), c.backends);
    if (c.status == 0) {
        ASSERT_NE(plan.primary, nullptr);
        // The primary is in the list: first for a GPU, last for the CPU.
        EXPECT_EQ(plan.primary, c.kind == BackendKind::cpu ? plan.backends.back() : plan.backends.front());
    }
    if (c.log_line) {
        EXPECT_TRUE(testkit::logged(c.log_line)) << c.log_line;
    }
    // Releasing also resets primary to null, as RealRegistryGivesTheCpu checks, so plan can be
    // reused.
    release_backend_plan(plan);
}

// In "auto falls to integrated", the discrete Vulkan device fails to initialise, so auto settles
// on integrated Metal. Request 1 drops BLAS while request 4 keeps it. Request 5 picks CUDA and
// drops the Vulkan device beside it. A requested kind that is absent gives 8 with kind unknown and
// an empty list. Requests 7 and -1 give 1. A failing CPU gives 8 even under auto.
INSTANTIATE_TEST_SUITE_P(
    BackendPlans, PlanTest,
    ::testing::Values(
        PlanCase{"auto on cpu only", {cpu}, 0, 0, BackendKind::cpu, {"CPU"}, nullptr},
        PlanCase{"auto prefers discrete gpu", {cpu, metal_i, blas, vulkan}, 0, 0, BackendKind::vulkan,
                 {"Vulkan0", "BLAS", "CPU"}, "fam: using vulkan backend: Vulkan0"},
        PlanCase{"auto falls to integrated", {cpu, metal_i, {"Vulkan0", k_gpu, "Vulkan", true}}, 0, 0,
                 BackendKind::metal, {"MTL0", "CPU"}, nullptr},
        PlanCase{"auto without gpu keeps accel", {blas, cpu}, 0, 0, BackendKind::cpu, {"BLAS", "CPU"}, nullptr},
        PlanCase{"strict cpu", {cpu, blas, vulkan}, 1, 0, BackendKind::cpu, {"CPU"}, "fam: using cpu backend (strict)"},
        PlanCase{"cpu with accel", {cpu, blas, vulkan}, 4, 0, BackendKind::cpu, {"BLAS", "CPU"},
                 "fam: using cpu backend (with accel)"},
        PlanCase{"cuda asked and present", {cpu, vulkan, cuda}, 5, 0, BackendKind::cuda, {"CUDA0", "CPU"}, nullptr},
        PlanCase{"metal missing", {cpu}, 2, 8, BackendKind::unknown, {}, "fam: metal backend requested but not available"},
        PlanCase{"vulkan missing", {cpu, cuda}, 3, 8, BackendKind::unknown, {}, "fam: vulkan backend requested but not available"},
        PlanCase{"cuda missing", {cpu}, 5, 8, BackendKind::unknown, {}, "fam: cuda backend requested but not available"},
        PlanCase{"rocm missing", {cpu}, 6, 8, BackendKind::unknown, {}, "fam: rocm backend requested but not available"},
        PlanCase{"request 7", {cpu}, 7, 1, BackendKind::unknown, {}, "fam: invalid transcribe_backend_request value 7"},
        PlanCase{"request -1", {cpu}, -1, 1, BackendKind::unknown, {}, "fam: invalid transcribe_backend_request value -1"},
        PlanCase{"cpu fails", {{"CPU", k_cpu, "CPU", true}}, 0, 8, BackendKind::unknown, {},
                 "fam: failed to initialize CPU backend"}));

struct DeviceCase {
    const char* what;
    // Handles 0 to 2 match the registry's devices in order. Index 99 yields a handle the registry
    // never enumerated.
    size_t device_index; // into {cpu, blas, cuda}; 99: not registered
    int32_t request;
    int status;
    Names backends;
    const char* log_line;
};

class ExplicitDeviceTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(ExplicitDeviceTest, HonoursTheDevice) {
    const DeviceCase& c = GetParam();
    testkit::clear_log();
    FakeRegistry reg({cpu, blas, cuda});
    BackendPlan plan;
    // handle(i) returns the same handle the fake source enumerated for device i, so index 2
    // selects CUDA0.
    EXPECT_EQ(load_common::init_backends(c.request, test::FakeSource::handle(c.device_index), "fam", plan), c.status);
    EXPECT_EQ(reg.names_of(plan.backends), c.backends);
    if (c.log_line) {
        EXPECT_TRUE(testkit::logged(c.log_line, c.status ? 3 : 1)) << c.log_line;
    }
    release_backend_plan(plan);
}

// A selected device becomes the primary and the accelerator and CPU follow it: CUDA0 under auto
// gives CUDA0, BLAS, CPU. A CPU handle with request 5, an accelerator handle and an unregistered
// handle all give 1. The request number is still validated when a handle is given.
INSTANTIATE_TEST_SUITE_P(
    ExplicitDevices, ExplicitDeviceTest,
    ::testing::Values(
        DeviceCase{"cpu any", 0, 0, 0, {"CPU"}, "fam: using selected cpu device: CPU"},
        DeviceCase{"cpu with accel", 0, 4, 0, {"BLAS", "CPU"}, nullptr},
        DeviceCase{"cuda for auto", 2, 0, 0, {"CUDA0", "BLAS", "CPU"}, "fam: using selected cuda device: CUDA0"},
        DeviceCase{"cpu for cuda", 0, 5, 1, {}, "fam: selected cpu device does not match requested cuda backend"},
        DeviceCase{"accel as primary", 1, 0, 1, {}, "fam: accelerator device BLAS cannot be a model primary"},
        DeviceCase{"unregistered", 99, 0, 1, {}, "fam: device handle is not registered with this runtime"},
        DeviceCase{"invalid request", 0, 9, 1, {}, "fam: invalid transcribe_backend_request value 9"}));

TEST(BackendPlan, InitThrowSwitchSparesTheCpuByType) {
    // With "*", every device's init throws except CPU-type ones on the automatic path. Auto logs
    // the Vulkan skip and falls back to the CPU.
    testkit::ScopedEnv env("TRANSCRIBE_TEST_DEV_INIT_THROW", "*");
    FakeRegistry reg({cpu, vulkan});
    testkit::clear_log();
    BackendPlan plan;
    EXPECT_EQ(load_common::init_backends(0, nullptr, "fam", plan), 0);
    EXPECT_EQ(plan.kind, BackendKind::cpu);
    EXPECT_TRUE(testkit::logged(
        "fam: device \"Vulkan0\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it", 2));
    release_backend_plan(plan);

    // The same switch makes an explicitly selected CPU device fail, giving status 8.
    EXPECT_EQ(load_common::init_backends(0, test::FakeSource::handle(0), "fam", plan), 8);
    EXPECT_TRUE(testkit::logged("fam: failed to initialize selected device CPU", 3));
}

TEST(BackendPlan, MetalWithoutSimdgroupIsSkippedByAutoButUsedWhenAsked) {
    // The value "MTL" makes Metal devices report no simdgroup matrix multiply. Auto then skips
    // MTL0 and takes the integrated Vulkan1. Request 2 still uses Metal, but logs a warning.
    testkit::ScopedEnv env("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", "MTL");
    FakeRegistry reg({cpu, metal_i, {"Vulkan1", k_igpu, "Vulkan"}});
    BackendPlan plan;
    testkit::clear_log();
    EXPECT_EQ(load_common::init_backends(0, nullptr, "fam", plan), 0);
    EXPECT_EQ(plan.kind, BackendKind::vulkan);
    EXPECT_TRUE(testkit::logged("fam: skipping Metal device \"MTL0\": no simdgroup matrix multiply (pre-Apple7 GPU)", 2));
    release_backend_plan(plan);

    testkit::clear_log();
    EXPECT_EQ(load_common::init_backends(2, nullptr, "fam", plan), 0);
    EXPECT_EQ(plan.kind, BackendKind::metal);
    EXPECT_TRUE(testkit::logged("transcription may be incorrect and very slow", 2));
    release_backend_plan(plan);
}

// No FakeRegistry is installed here, so ggml's real registry is used. It must give exactly one
// back-end, of kind cpu.
TEST(BackendPlan, RealRegistryGivesTheCpu) {
    BackendPlan plan;
    ASSERT_EQ(load_common::init_backends(0, nullptr, "fam", plan), 0);
    EXPECT_EQ(plan.kind, BackendKind::cpu);
    ASSERT_EQ(plan.backends.size(), 1u);
    release_backend_plan(plan);
    EXPECT_EQ(plan.primary, nullptr);
}

// The stand-in lets GPU-only paths run on the CPU device.
TEST(BackendPlan, CpuStandsInForAGpuKind) {
    set_device_registry(std::make_unique<DeviceRegistry>(std::make_unique<testkit::CpuAsGpuSource>("vulkan"),
                                                         [](const char*) { return true; }));
    BackendPlan plan;
    ASSERT_EQ(load_common::init_backends(3, nullptr, "fam", plan), 0);
    EXPECT_EQ(plan.kind, BackendKind::vulkan);
    ASSERT_EQ(plan.backends.size(), 2u);
    EXPECT_EQ(plan.primary, plan.backends.front());
    release_backend_plan(plan);

    // An explicit CPU handle still means the CPU.
    ggml_backend_dev_t cpu_dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_EQ(load_common::init_backends(0, cpu_dev, "fam", plan), 0);
    EXPECT_EQ(plan.kind, BackendKind::cpu);
    release_backend_plan(plan);

    // Refusing the stand-in's registry hides it like any other back-end.
    set_device_registry(std::make_unique<DeviceRegistry>(std::make_unique<testkit::CpuAsGpuSource>("vulkan"), [](const char* r) {
        return backend_admitted(r, backend_mask::cpu);
    }));
    EXPECT_EQ(load_common::init_backends(3, nullptr, "fam", plan), 8);
    release_backend_plan(plan);
    // Restores ggml's registry so later tests in the binary see real devices.
    set_device_registry(nullptr);
}

TEST(DeviceRegistry, RefusedRegistriesProvideNoDevices) {
    const uint32_t mask = backend_mask::metal;
    // With only the metal bit set, the CPU, the two accelerators and MTL0 remain, in registration
    // order. The Vulkan, hip and SYCL registries contribute no devices.
    FakeRegistry reg({cpu, {"BLAS", k_accel, "BLAS"}, {"Z", k_accel, "ZenDNN"}, metal_i, vulkan,
                      {"HIP0", k_gpu, "hip"}, {"SYCL0", k_gpu, "SYCL"}},
                     [&](const char* r) { return backend_admitted(r, mask); });
    Names listed;
    for (const auto& d : device_registry().devices()) listed.push_back(d.name);
    EXPECT_EQ(listed, (Names{"CPU", "BLAS", "Z", "MTL0"}));
}

TEST(BackendKinds, ClassifiesByTypeAndRegistryPrefix) {
    struct Case {
        DevType type;
        const char* reg;
        BackendKind kind;
    };
    // A CPU type ignores the registry. Matching on the registry name is case-sensitive: "cuda" and
    // a null registry give plain gpu, while "MTL" and "Metal" both give metal. The META type gives
    // unknown.
    const Case cases[] = {
        {k_cpu, "anything", BackendKind::cpu},      {k_accel, "BLAS", BackendKind::accel},
        {k_gpu, "MTL", BackendKind::metal},         {k_igpu, "Metal", BackendKind::metal},
        {k_gpu, "Vulkan", BackendKind::vulkan},     {k_gpu, "CUDA", BackendKind::cuda},
        {k_gpu, "ROCm", BackendKind::rocm},         {k_gpu, "SYCL", BackendKind::sycl},
        {k_gpu, "cuda", BackendKind::gpu},          {k_gpu, nullptr, BackendKind::gpu},
        {GGML_BACKEND_DEVICE_TYPE_META, "x", BackendKind::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_backend_type(c.type, c.reg), c.kind) << (c.reg ? c.reg : "null");
    // Out-of-range kinds are named "unknown", not left unnamed.
    EXPECT_STREQ(kind_name(static_cast<BackendKind>(42)), "unknown");
    // Discrete GPUs come first in list order (indices 2 and 4), then integrated ones (index 1).
    // CPU and accelerator devices are excluded.
    EXPECT_EQ(gpu_probe_order({k_cpu, k_igpu, k_gpu, k_accel, k_gpu}), (std::vector<size_t>{2, 4, 1}));
}

struct MaskCase {
    const char* value;
    uint32_t mask;
    bool unknown;
    const char* allows;
};

TEST(BackendMask, ParsesTheEnvironmentValue) {
    // Unset, empty and "ALL" all mean every back-end. Names are case-insensitive and may be
    // separated by commas, spaces or tabs. "cpus" is unknown rather than a prefix match.
    // Separators alone give mask 0 without an unknown flag. The description always lists cpu
    // first, even for mask 0.
    const MaskCase cases[] = {
        {nullptr, backend_mask::all, false, "all"},
        {"", backend_mask::all, false, "all"},
        {"ALL", backend_mask::all, false, "all"},
        {"Cpu, METAL", backend_mask::cpu | backend_mask::metal, false, "cpu,metal"},
        {"metal,bogus", backend_mask::metal, true, "cpu,metal"},
        {"bogus", 0, true, "cpu"},
        {"cpus", 0, true, "cpu"},
        {" ,\t,", 0, false, "cpu"},
        {"rocm other\tcuda", backend_mask::rocm | backend_mask::other | backend_mask::cuda, false, "cpu,cuda,rocm,other"},
    };
    for (const auto& c : cases) {
        testkit::clear_log();
        const ParsedBackendMask p = parse_backend_mask(c.value);
        const char* shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(p.mask, c.mask) << shown;
        EXPECT_EQ(p.had_unknown, c.unknown) << shown;
        EXPECT_EQ(describe_backend_mask(p.mask), c.allows) << shown;
        // The warning line is logged exactly when an unknown name was seen.
        EXPECT_EQ(testkit::logged("unknown backend name(s) ignored; it now allows: " + std::string(c.allows), 3), c.unknown)
            << shown;
    }
}

// CPU and accelerator registries pass any mask, even 0. "hip" needs the rocm bit, while "SYCL" and
// the empty name fall under other. A null name is refused even when its bit is set.
TEST(BackendMask, AdmitsRegistriesByTheirBit) {
    const uint32_t metal_only = backend_mask::metal;
    EXPECT_TRUE(backend_admitted("BLAS", metal_only));
    EXPECT_TRUE(backend_admitted("ZenDNN", metal_only));
    EXPECT_TRUE(backend_admitted("cpu", 0));
    EXPECT_TRUE(backend_admitted("Metal", metal_only));
    EXPECT_FALSE(backend_admitted("hip", metal_only));
    EXPECT_TRUE(backend_admitted("hip", backend_mask::rocm));
    EXPECT_FALSE(backend_admitted("SYCL", metal_only));
    EXPECT_TRUE(backend_admitted("SYCL", backend_mask::other));
    EXPECT_FALSE(backend_admitted(nullptr, backend_mask::cuda));
    EXPECT_TRUE(backend_admitted("", backend_mask::other));
}

} // namespace
} // namespace transcribe
