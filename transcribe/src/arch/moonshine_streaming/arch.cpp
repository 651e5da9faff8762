// The family's dispatch table: loading, sessions, runs and the streaming slots.
#include "arch/arch.h"

#include "arch/moonshine_streaming/streaming_model.h"

namespace transcribe::moonshine_streaming {

const Arch arch = {k_family,       &load,        &init_context,  &run,         &run_batch,
                   &stream_validate, &stream_begin, &stream_feed, &stream_finalize, &stream_reset,
                   &accepts_ext_kind, nullptr,     nullptr,       nullptr,      nullptr};

} // namespace transcribe::moonshine_streaming
