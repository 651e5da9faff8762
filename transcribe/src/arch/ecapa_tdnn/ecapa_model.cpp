#include "arch/ecapa_tdnn/ecapa_model.h"

#include "arch/arch.h"

namespace transcribe::ecapa_tdnn {

Model::Model() { arch = &ecapa_tdnn::arch; }

// Weights go before the back-ends that hold them.
Model::~Model() { load_common::release_model_weights(weights_ctx, storage, derived_ctx, derived_buffer, plan); }

} // namespace transcribe::ecapa_tdnn
