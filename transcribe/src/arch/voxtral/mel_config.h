#pragma once
// The log-mel configuration both voxtral families read from their "stt.frontend.*" keys.
#include "audio/mel.h"

namespace transcribe::voxtral {

template <class HParams>
MelConfig mel_config(const HParams& hp) {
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
    c.window = hp.fe_window;
    c.normalize = hp.fe_normalize;
    return c;
}

} // namespace transcribe::voxtral
