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

// The log-mel configuration of the "stt.frontend.*" keys a family read into its fe_* fields:
// rates and sizes, pre-emphasis, band edges and padding. Window and normalisation are the
// family's own.
template <class HParams>
MelConfig frontend_mel_config(const HParams& hp) {
    MelConfig c;
    c.sample_rate = hp.fe_sample_rate;
    c.n_mels = uint32_t(hp.fe_num_mels);
    c.n_fft = hp.fe_n_fft;
    c.win_length = hp.fe_win_length;
    c.hop_length = hp.fe_hop_length;
    c.pre_emphasis = hp.fe_pre_emphasis;
    c.f_min = hp.fe_f_min;
    c.f_max = hp.fe_f_max;
    c.pad_mode = hp.fe_pad_mode;
    return c;
}

} // namespace transcribe
