// The family's dispatch table: GGUF loading and the language-identification operations only.
#include "arch/arch.h"

#include "arch/ecapa_tdnn/ecapa_model.h"
#include "arch/ecapa_tdnn/session.h"

namespace transcribe::ecapa_tdnn {

// Slots 2 to 12 (recognition hooks, streaming, diarization) and 14 (voice activity) are empty.
const Arch arch = {k_family, &load,   nullptr, nullptr, nullptr, nullptr, nullptr,       nullptr,
                   nullptr,  nullptr, nullptr, nullptr, nullptr, &k_langid_ops, nullptr};

} // namespace transcribe::ecapa_tdnn
