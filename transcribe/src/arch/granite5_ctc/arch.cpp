// The granite_speech5_ctc dispatch table: load, sessions, single and batched runs.
#include "arch/arch.h"
#include "arch/granite5_ctc/granite5_model.h"

namespace transcribe::granite5_ctc {

const Arch arch = {"granite_speech5_ctc", &load, &init_context, &run, &run_batch, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace transcribe::granite5_ctc
