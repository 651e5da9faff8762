#pragma once
// Segments one meeting source: never ends by itself and cuts long speech into bounded segments.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VoiceCore/listen/ListenRules.h"

namespace voicecore {

struct MeetingSegment {
  std::vector<float> samples;  // pre-roll included
  std::int64_t startMs = 0;    // from the stream's first sample
  std::int64_t endMs = 0;      // end of the frame that closed the segment
  bool operator==(const MeetingSegment&) const = default;
};

class MeetingStream {
 public:
  explicit MeetingStream(ListenRules rules);

  std::optional<MeetingSegment> feed(std::span<const float> frame, float probability);
  std::optional<MeetingSegment> flush();
  // A copy of the open segment when an interim draft is due.
  std::optional<std::vector<float>> draft();
  std::optional<std::int64_t> openStartMs() const;
  // Rises every time a segment is taken, so a draft can tell the segment changed under it.
  std::int64_t turn() const { return turn_; }

 private:
  std::optional<MeetingSegment> take();

  ListenRules rules_;
  bool inSpeech_ = false;
  std::vector<float> segment_;
  std::int64_t segmentStart_ = 0;
  std::vector<float> recent_;
  double quietSeconds_ = 0;
  std::int64_t position_ = 0;
  std::int64_t draftedAt_ = 0;
  std::int64_t turn_ = 0;
};

}  // namespace voicecore
