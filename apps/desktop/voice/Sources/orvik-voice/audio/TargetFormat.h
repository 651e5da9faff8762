#pragma once
// The one sample format the engine consumes: mono 32-bit float at 16 kHz.
namespace orvik_voice {

inline constexpr int kTargetRate = 16000;

}  // namespace orvik_voice
