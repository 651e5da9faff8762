// The family's dispatch table: loading, sessions, single and batched runs.
#include "arch/arch.h"

#include "arch/qwen3_asr/qwen3_asr_model.h"

namespace transcribe::qwen3_asr {

const Arch arch = {k_family, &load,   &init_context, &run,    &run_batch, nullptr, nullptr, nullptr,
                   nullptr,  nullptr, nullptr,       nullptr, nullptr,    nullptr, nullptr};

} // namespace transcribe::qwen3_asr
