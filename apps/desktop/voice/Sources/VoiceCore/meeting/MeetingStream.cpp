/*
 * Tracks one source's sample position and splits its frames into segments. While quiet, frames
 * feed a pre-roll. A frame at the speech threshold opens a segment that starts where the pre-roll
 * begins. The segment is taken on a dictation-length pause, at the hard length limit, or at the
 * first quiet frame past the soft limit. Positions are counted in samples from the first frame and
 * turned into milliseconds only by take and openStartMs. draft hands out copies while speech
 * continues, and turn rises on every take, even an empty one.
 */
#include "VoiceCore/meeting/MeetingStream.h"

#include "VoiceCore/listen/Frames.h"

namespace voicecore {

MeetingStream::MeetingStream(ListenRules rules) : rules_(rules) {}

std::optional<MeetingSegment> MeetingStream::feed(std::span<const float> frame, float probability) {
  const std::int64_t oldPosition = position_;
  // The position is advanced first, so a segment taken on this frame ends after it.
  position_ += static_cast<std::int64_t>(frame.size());

  if (inSpeech_) {
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    if (probability < rules_.silenceThreshold)
      quietSeconds_ += static_cast<double>(frame.size()) / ListenRules::sampleRate;
    else
      quietSeconds_ = 0;
    const auto size = static_cast<std::int64_t>(segment_.size());
    if (quietSeconds_ >= rules_.dictationPause) {
      inSpeech_ = false;
      return take();
    }
    // Long speech is cut without leaving speech: the next segment starts where this one ends.
    if (size >= ListenRules::samples(rules_.meetingSegmentLimit)) return take();
    // With the defaults, a segment of 160000 samples (10 s) is cut at its first quiet frame, and
    // one of 240000 samples (15 s) is cut unconditionally.
    if (quietSeconds_ > 0 && size >= ListenRules::samples(rules_.meetingSoftLimit)) return take();
    return std::nullopt;
  }

  if (probability >= rules_.speechThreshold) {
    inSpeech_ = true;
    quietSeconds_ = 0;
    // Example: with a full 4800-sample pre-roll and oldPosition 100000, the segment starts at
    // sample 95200, which is 5950 ms.
    segmentStart_ = oldPosition - static_cast<std::int64_t>(recent_.size());
    segment_ = std::move(recent_);
    recent_.clear();
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    return std::nullopt;
  }

  keepLatest(recent_, frame, static_cast<std::size_t>(ListenRules::samples(rules_.preRoll)));
  return std::nullopt;
}

// Returns nothing unless a segment is open.
std::optional<MeetingSegment> MeetingStream::flush() {
  if (!inSpeech_) return std::nullopt;
  inSpeech_ = false;
  return take();
}

std::optional<std::vector<float>> MeetingStream::draft() {
  const auto size = static_cast<std::int64_t>(segment_.size());
  // Uses the same timing as the listen interims: at least 9600 samples, and 8000 more than the
  // last draft, with the defaults.
  if (!inSpeech_ || quietSeconds_ != 0 || size < ListenRules::samples(rules_.interimMinimum) ||
      size < draftedAt_ + ListenRules::samples(rules_.interimEvery))
    return std::nullopt;
  draftedAt_ = size;
  return segment_;
}

std::optional<std::int64_t> MeetingStream::openStartMs() const {
  if (!inSpeech_) return std::nullopt;
  return ListenRules::milliseconds(segmentStart_);
}

std::optional<MeetingSegment> MeetingStream::take() {
  MeetingSegment segment{{}, ListenRules::milliseconds(segmentStart_), ListenRules::milliseconds(position_)};
  segment.samples = std::move(segment_);
  segment_.clear();
  // Setting the start to the current position makes a segment cut during speech continue exactly
  // where the previous one ended. inSpeech_ is left for the caller to set.
  segmentStart_ = position_;
  quietSeconds_ = 0;
  draftedAt_ = 0;
  ++turn_;
  if (segment.samples.empty()) return std::nullopt;
  return segment;
}

}  // namespace voicecore
