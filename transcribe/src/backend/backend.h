#pragma once
// Back-end plans: which compute back-ends a model runs on, chosen from the caller's request.
#include <cstdint>
#include <vector>

#include "backend/backend_kind.h"
#include "ggml-backend.h"
#include "transcribe.h"

namespace transcribe {

struct BackendPlan {
    int32_t request = 0;
    ggml_backend_t primary = nullptr; // also in `backends`
    BackendKind kind = BackendKind::unknown;
    std::vector<ggml_backend_t> backends; // owned; GPU primary first, accelerators, CPU last
};

// Frees the plan's back-ends from last to first and clears it (after the weights are gone).
void release_backend_plan(BackendPlan& plan);

// New back-end objects on the devices of `backends`, in the same order. ggml's back-end objects
// keep compute state of their own (the CPU's work buffer and thread count), so sessions that
// compute at the same time each need their own; the devices' buffers, and with them the model's
// weights, stay shared. Empty when one of them cannot be made; throws std::bad_alloc, having made
// none, when the memory for one is refused.
std::vector<ggml_backend_t> backends_on_same_devices(const std::vector<ggml_backend_t>& backends);
// Frees the back-ends from last to first and empties the list.
void release_backends(std::vector<ggml_backend_t>& backends);

namespace load_common {

// OK, INVALID_ARGUMENT (bad request, unknown or unsuitable device) or BACKEND_ERROR
// (requested kind missing, device or CPU back-end failing to initialise).
transcribe_status init_backends(int32_t request, ggml_backend_dev_t device, const char* label, BackendPlan& plan);

bool metal_backend_lacks_simdgroup_mm(ggml_backend_t backend, const char* device_name);

} // namespace load_common

// True when the variable is set, not empty, and "*" or a substring of `name`.
bool test_switch_matches(const char* variable, const char* name);

} // namespace transcribe
