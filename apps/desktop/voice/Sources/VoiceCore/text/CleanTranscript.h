#pragma once
#include <string>
#include <string_view>

namespace voicecore {

// Drops bracketed, parenthesised and starred spans (sound tags such as "[music]" or "*sighs*")
// and collapses white space to single spaces.
std::string cleanTranscript(std::string_view text);

}  // namespace voicecore
