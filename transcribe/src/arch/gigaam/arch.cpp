// The family's dispatch table: loading, sessions, single and batched runs.
#include "arch/arch.h"

#include "arch/gigaam/gigaam_model.h"

namespace transcribe::gigaam {

const Arch arch = {k_family, &load,   &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
                   nullptr,  nullptr, nullptr,       nullptr, nullptr,    nullptr, nullptr};

} // namespace transcribe::gigaam
