#pragma once
// The stacked log-mel input of the granite speech encoders.
#include <vector>

#include "audio/mel.h"
#include "transcribe.h"

namespace transcribe::granite_conformer {

// Log-mel frames stacked in pairs: T rows of 2 x mels (frame 2t, then 2t + 1); an odd last
// frame is dropped. 1 for no or too little audio; 4 when the front end's rows are short.
transcribe_status compute_mel_encoder_input(const MelFrontend& frontend, const float* samples, int n, int threads,
                                            const char* family, std::vector<float>& out, int& frames);

// The same as a run's first step: "<family> run: mel/stack failed (...)" on failure, and the
// input dumped as "enc.mel.in" ([frames, input_dim], stage "encoder") when dumping.
transcribe_status stacked_mel_for_run(const MelFrontend& frontend, const float* samples, int n, int threads,
                                      const char* family, int input_dim, std::vector<float>& out, int& frames);

} // namespace transcribe::granite_conformer
