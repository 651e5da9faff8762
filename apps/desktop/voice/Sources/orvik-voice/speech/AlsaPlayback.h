#pragma once
// Plays 16-bit mono samples on the default ALSA output device.
#include <cstdint>
#include <functional>
#include <span>

namespace orvik_voice {

// Blocks until the samples are played or `stopped()` turns true; without an output device it
// waits as long as the samples last. True when it was stopped.
bool playOrWait(std::span<const std::int16_t> samples, int sampleRate, const std::function<bool()>& stopped);

}  // namespace orvik_voice
