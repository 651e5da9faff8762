// The family's dispatch table.
#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/run.h"

namespace transcribe::voxtral_realtime {

const Arch arch = {k_family,
                   &load,
                   &init_context,
                   &run,
                   &run_batch,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   &accepts_ext_kind,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr};

} // namespace transcribe::voxtral_realtime
