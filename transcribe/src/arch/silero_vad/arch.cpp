// The family's dispatch table: GGUF loading and the voice-activity operations only.
#include "arch/arch.h"

#include "arch/silero_vad/silero_model.h"
#include "arch/silero_vad/session.h"

namespace transcribe::silero_vad {

const Arch arch = {k_family, &load,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr,  nullptr, nullptr, nullptr, nullptr, nullptr, &k_vad_ops};

} // namespace transcribe::silero_vad
