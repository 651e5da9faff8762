// The granite_speech dispatch table: load, sessions, single and batched runs, run validation.
#include "arch/arch.h"
#include "arch/granite/granite_model.h"

namespace transcribe::granite {

const Arch arch = {"granite_speech", &load,   &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
                   nullptr,          nullptr, nullptr,       &run_validate, nullptr, nullptr, nullptr};

} // namespace transcribe::granite
