// The family's dispatch table.
#include "arch/voxtral/voxtral_model.h"

namespace transcribe::voxtral {

const Arch arch = {k_family, &load,    &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
                   nullptr,  nullptr,  nullptr,       nullptr, nullptr,    nullptr, nullptr};

} // namespace transcribe::voxtral
