#pragma once
// Turning request lines into envelopes and messages into answer lines.
#include <optional>
#include <string>
#include <string_view>

#include "VoiceCore/protocol/Message.h"
#include "VoiceCore/protocol/Request.h"

namespace voicecore {

inline constexpr std::size_t kMaxIdCharacters = 100;
inline constexpr std::size_t kMaxHintCharacters = 600;
inline constexpr std::size_t kMaxSpeakCharacters = 4000;

// Pure; never throws. Characters are counted as extended grapheme clusters.
ParseResult parseRequest(std::string_view line);

// Compact JSON with sorted keys, UTF-8, no line end. Text that is not valid UTF-8 is repaired to
// U+FFFD so a recogniser's bad bytes never cost a line. Returns "" if serialisation fails.
std::string encode(const std::optional<std::string>& id, const Message& message);

}  // namespace voicecore
