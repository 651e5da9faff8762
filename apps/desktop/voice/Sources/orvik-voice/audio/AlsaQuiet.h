#pragma once
// ALSA reports a missing device on standard error by default; the helper's standard streams carry
// only its protocol, so every ALSA user silences those reports first.
namespace orvik_voice {

void quietAlsa();

}  // namespace orvik_voice
