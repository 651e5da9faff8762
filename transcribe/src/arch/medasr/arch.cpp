// The medasr dispatch table: load, sessions, single and batched runs.
#include "arch/arch.h"
#include "arch/medasr/medasr_model.h"

namespace transcribe::medasr {

const Arch arch = {k_family, &load,   &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
                   nullptr,  nullptr, nullptr,       nullptr, nullptr,    nullptr, nullptr};

} // namespace transcribe::medasr
