// The family's dispatch table: GGUF loading, extension kinds and the diarization operations.
#include "arch/arch.h"

#include "arch/sortformer/sortformer_model.h"

namespace transcribe::sortformer {

// Slots 2 to 9 (recognition and streaming), 11 (run validation), 13 and 14 are empty.
const Arch arch = {k_family, &load,   nullptr,           nullptr, nullptr,        nullptr, nullptr, nullptr,
                   nullptr,  nullptr, &accepts_ext_kind, nullptr, &k_diarize_ops, nullptr, nullptr};

} // namespace transcribe::sortformer
