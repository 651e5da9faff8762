#pragma once
// The log-mel front end a model file describes: its configuration plus the optional
// "frontend.mel_filterbank" and "frontend.window" tensors of the file.
#include <optional>

#include "api/loader.h"
#include "audio/mel.h"
#include "weights/frontend_keys.h"

namespace transcribe {

// Reads the two tensors into `config` (an absent one is left to the front end; a wrong type,
// size or unreadable one is status 4 after the reader's log line) and constructs the front
// end; a configuration the front end refuses is status 4 with "<label>: <reason>".
transcribe_status install_mel_frontend(const Loader& loader, MelConfig config, const char* label,
                                       std::optional<MelFrontend>& out);

// The log-mel configuration of a family's "stt.frontend.*" keys: rates and sizes, pre-emphasis,
// band edges and padding. Window and normalisation are the family's own.
inline MelConfig frontend_mel_config(const FrontendKeys& fe) {
    MelConfig c;
    c.sample_rate = fe.sample_rate;
    c.n_mels = uint32_t(fe.num_mels);
    c.n_fft = fe.n_fft;
    c.win_length = fe.win_length;
    c.hop_length = fe.hop_length;
    c.pre_emphasis = fe.pre_emphasis;
    c.f_min = fe.f_min;
    c.f_max = fe.f_max;
    c.pad_mode = fe.pad_mode;
    return c;
}

} // namespace transcribe
