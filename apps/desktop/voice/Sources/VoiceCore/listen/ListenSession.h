#pragma once
// Endpointing for one listen: fed 512-sample frames with their speech probability, it says when speech
// starts, which segments to transcribe, when a draft is due and when the listen ends.
#include <span>
#include <variant>
#include <vector>

#include "VoiceCore/listen/ListenRules.h"
#include "VoiceCore/protocol/Vocabulary.h"

namespace voicecore {

namespace action {
struct Level {
  float level = 0;
  bool operator==(const Level&) const = default;
};
struct Segment {
  std::vector<float> samples;
  bool operator==(const Segment&) const = default;
};
struct Interim {
  std::vector<float> samples;
  bool operator==(const Interim&) const = default;
};
struct End {
  EndReason reason = EndReason::stopped;
  bool operator==(const End&) const = default;
};
struct Speech {
  bool operator==(const Speech&) const = default;
};
}  // namespace action

using SessionAction = std::variant<action::Level, action::Segment, action::Interim, action::End, action::Speech>;
using SessionActions = std::vector<SessionAction>;

// Root mean square times 8, capped at 1 (not-a-number counts as 1, an empty frame as 0).
float frameLevel(std::span<const float> frame);

class ListenSession {
 public:
  ListenSession(Purpose purpose, ListenRules rules);

  SessionActions feed(std::span<const float> frame, float probability);
  SessionActions stop();
  void cancel();

  bool ended() const { return ended_; }
  Purpose purpose() const { return purpose_; }

 private:
  SessionActions startSpeech(std::span<const float> frame);
  SessionActions continueSpeech(std::span<const float> frame, float probability);
  SessionActions closeSegment();
  SessionActions interimCheck();
  void keepRecent(std::span<const float> frame);
  void end();

  Purpose purpose_;
  ListenRules rules_;
  bool ended_ = false;
  bool heardSpeech_ = false;
  bool inSpeech_ = false;
  std::vector<float> segment_;
  std::size_t interimAt_ = 0;
  std::vector<float> recent_;
  double quietSeconds_ = 0;
  double sinceSpeech_ = 0;
};

}  // namespace voicecore
