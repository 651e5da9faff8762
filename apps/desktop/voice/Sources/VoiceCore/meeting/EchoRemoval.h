#pragma once
// Removes from a "you" line the sentences that repeat what the others said around the same time
// (the loudspeakers picked up by the microphone).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voicecore {

struct HeardLine {
  std::string text;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  bool operator==(const HeardLine&) const = default;
};

struct EchoRules {
  std::int64_t slackMs = 2000;
  double sharedWords = 0.7;
  std::int64_t remembered = 40;
};

// Lower-cased words: runs of letters, marks and digits.
std::vector<std::string> echoWords(std::string_view text);
// Sentences that hold at least one word, as written.
std::vector<std::string> echoSentences(std::string_view text);
// Length of the longest common subsequence of the two word lists.
std::int64_t sharedInOrder(const std::vector<std::string>& a, const std::vector<std::string>& b);

std::optional<std::string> withoutEcho(const HeardLine& line, const std::vector<HeardLine>& played,
                                       const EchoRules& rules);
bool isEcho(const HeardLine& line, const std::vector<HeardLine>& played, const EchoRules& rules);

}  // namespace voicecore
