// The family's dispatch table.
#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/run.h"
#include "arch/voxtral_realtime/stream.h"

namespace transcribe::voxtral_realtime {

// Slots in table order: family name, load, session init, single and batched run, the five
// streaming entries, the external-kind check, then four empty slots.
const Arch arch = {k_family,
                   &load,
                   &init_context,
                   &run,
                   &run_batch,
                   &stream_validate,
                   &stream_begin,
                   &stream_feed,
                   &stream_finalize,
                   &stream_reset,
                   &accepts_ext_kind,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr};

} // namespace transcribe::voxtral_realtime
