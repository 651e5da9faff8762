#pragma once
// The log-mel front end a model file describes: its configuration plus the optional
// "frontend.mel_filterbank" and "frontend.window" tensors of the file.
#include <optional>

#include "api/loader.h"
#include "audio/mel.h"

namespace transcribe {

// Reads the two tensors into `config` (an absent one is left to the front end; a wrong type,
// size or unreadable one is status 4 after the reader's log line) and constructs the front
// end; a configuration the front end refuses is status 4 with "<label>: <reason>".
transcribe_status install_mel_frontend(const Loader& loader, MelConfig config, const char* label,
                                       std::optional<MelFrontend>& out);

} // namespace transcribe
