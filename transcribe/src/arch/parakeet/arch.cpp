// The parakeet dispatch table. Batched runs and the stream slots come later.
#include "arch/arch.h"
#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

const Arch arch = {
    k_family, &load,   &init_context, &run,    nullptr, nullptr, nullptr, nullptr,
    nullptr,  nullptr, &accepts_ext_kind, nullptr, nullptr, nullptr, nullptr,
};

} // namespace transcribe::parakeet
