// The family's dispatch table.
#include "arch/canary/canary_model.h"

namespace transcribe::canary {

// Only loading, sessions, single and batch runs, and run validation are set; streaming, extension
// and other role slots stay null.
const Arch arch = {k_family, &load,    &init_context, &run,          &run_batch, nullptr, nullptr, nullptr,
                   nullptr,  nullptr,  nullptr,       &run_validate, nullptr,    nullptr, nullptr};

} // namespace transcribe::canary
