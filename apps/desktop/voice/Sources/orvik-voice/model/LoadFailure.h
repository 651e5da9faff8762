#pragma once
// Why the library refused a model file, for whoever runs the helper: the protocol's answer ("the
// model could not be loaded") names neither the file nor the cause.
#include <string>

namespace orvik_voice {

// One line on standard error: the model's role in the helper (`what`), its path and the library's
// text for `status`.
void reportLoadFailure(const char* what, const std::string& path, int status);

}  // namespace orvik_voice
