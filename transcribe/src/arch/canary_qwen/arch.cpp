// The family's dispatch table.
#include "arch/canary_qwen/canary_qwen_model.h"

namespace transcribe::canary_qwen {

// Supplies the family name, load, init_context, run and run_batch; the remaining ten slots are
// null.
const Arch arch = {k_family, &load,    &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
                   nullptr,  nullptr,  nullptr,       nullptr, nullptr, nullptr, nullptr};

} // namespace transcribe::canary_qwen
