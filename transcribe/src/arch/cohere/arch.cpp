// The family's dispatch table.
#include "arch/cohere/cohere_model.h"

namespace transcribe::cohere {

// Names the family and fills the load, context, single-run and batch slots; all remaining slots
// stay null.
const Arch arch = {"cohere_asr", &load,    &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
                   nullptr,      nullptr,  nullptr,       nullptr, nullptr,    nullptr, nullptr};

} // namespace transcribe::cohere
