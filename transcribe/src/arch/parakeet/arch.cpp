// The parakeet dispatch table.
#include "arch/arch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/stream.h"

namespace transcribe::parakeet {

// Entry points for the parakeet family, in the slot order Arch declares. The last four slots are
// left null.
const Arch arch = {
    k_family,      &load,           &init_context,     &run,         &run_batch,
    &stream_validate, &stream_begin, &stream_feed,     &stream_finalize, &stream_reset,
    &accepts_ext_kind, nullptr,     nullptr,           nullptr,      nullptr,
};

} // namespace transcribe::parakeet
