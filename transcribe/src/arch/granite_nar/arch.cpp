// The granite_speech_nar dispatch table: load, sessions and the single run.
#include "arch/arch.h"
#include "arch/granite_nar/granite_nar_model.h"

namespace transcribe::granite_nar {

const Arch arch = {"granite_speech_nar", &load,   &init_context, &run,    nullptr, nullptr, nullptr, nullptr,
                   nullptr,              nullptr, nullptr,       nullptr, nullptr, nullptr, nullptr};

} // namespace transcribe::granite_nar
