/*
 * Installs an ALSA error handler that discards every report, so nothing reaches standard error.
 */
#include "audio/AlsaQuiet.h"

#include <alsa/asoundlib.h>

namespace orvik_voice {
namespace {

void dropAlsaError(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void quietAlsa() { snd_lib_error_set_handler(dropAlsaError); }

}  // namespace orvik_voice
