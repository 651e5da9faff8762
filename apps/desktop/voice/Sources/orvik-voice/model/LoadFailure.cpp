/*
 * Writes one diagnostic line to standard error naming the model's role, its path and the library's
 * description of the failure status.
 */
#include "model/LoadFailure.h"

#include <transcribe.h>

#include <cstdio>

namespace orvik_voice {

void reportLoadFailure(const char* what, const std::string& path, int status) {
  std::fprintf(stderr, "orvik-voice: cannot load the %s %s: %s\n", what, path.c_str(),
               transcribe_status_string(static_cast<unsigned int>(status)));
}

}  // namespace orvik_voice
