#include "arch/ecapa_tdnn/ecapa_model.h"

#include "arch/arch.h"
#include "backend/backend_teardown.h"

namespace transcribe::ecapa_tdnn {

Model::Model() { arch = &ecapa_tdnn::arch; }

// Weights go before the back-ends that hold them.
Model::~Model() {
    if (weights_ctx) ggml_free(weights_ctx);
    weights_ctx = nullptr;
    storage.reset();
    if (derived_ctx) ggml_free(derived_ctx);
    derived_ctx = nullptr;
    safe_buffer_free(derived_buffer);
    derived_buffer = nullptr;
    release_backend_plan(plan);
}

} // namespace transcribe::ecapa_tdnn
