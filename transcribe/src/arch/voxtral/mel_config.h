#pragma once
// The log-mel configuration both voxtral families read from their "stt.frontend.*" keys.
#include "api/mel_install.h"

namespace transcribe::voxtral {

template <class HParams>
MelConfig mel_config(const HParams& hp) {
    MelConfig c = frontend_mel_config(hp.fe);
    c.window = hp.fe.window;
    c.normalize = hp.fe.normalize;
    return c;
}

} // namespace transcribe::voxtral
