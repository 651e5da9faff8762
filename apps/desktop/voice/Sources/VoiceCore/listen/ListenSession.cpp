/*
 * Runs endpointing for one listen. Each frame fed in is classed by its speech probability: while
 * quiet, a short pre-roll is kept; a frame at the speech threshold opens a segment; a pause or the
 * length limit closes that segment. Every result from feed starts with a Level action, followed by
 * whatever the speech state adds. Dictation keeps listening after a pause and ends only on the
 * long no-speech limit or on stop, while a command ends at its first pause or at the short
 * no-speech limit. Once the listen has ended, feed and stop return nothing.
 */
#include "VoiceCore/listen/ListenSession.h"

#include <algorithm>
#include <cmath>

#include "VoiceCore/listen/Frames.h"

namespace voicecore {

// Example: a frame of constant 0.05 has an RMS of 0.05, which times 8 gives a level of 0.4; any
// RMS of 0.125 or more is capped at 1.
float frameLevel(std::span<const float> frame) {
  if (frame.empty()) return 0.0f;
  float sum = 0.0f;
  for (const float sample : frame) sum += sample * sample;
  const float level = std::sqrt(sum / static_cast<float>(frame.size())) * 8.0f;
  if (std::isnan(level)) return 1.0f;
  return std::min(level, 1.0f);
}

ListenSession::ListenSession(Purpose purpose, ListenRules rules) : purpose_(purpose), rules_(rules) {}

// The Level action always comes first in the result, ahead of any Speech, Segment, Interim or End.
SessionActions ListenSession::feed(std::span<const float> frame, float probability) {
  if (ended_) return {};
  SessionActions actions{action::Level{frameLevel(frame)}};
  SessionActions more;
  if (inSpeech_) {
    more = continueSpeech(frame, probability);
  } else if (probability >= rules_.speechThreshold) {
    more = startSpeech(frame);
  } else {
    keepRecent(frame);
    sinceSpeech_ += ListenRules::frameSeconds;
    // Silence is counted in steps of frameSeconds (0.032 s), so the default command limit of 3 s
    // is reached after roughly 94 quiet frames.
    const double limit = purpose_ == Purpose::dictation ? rules_.noSpeechLimit : rules_.commandNoSpeechLimit;
    if (sinceSpeech_ >= limit) {
      end();
      more.push_back(action::End{EndReason::silence});
    }
  }
  std::move(more.begin(), more.end(), std::back_inserter(actions));
  return actions;
}

SessionActions ListenSession::stop() {
  if (ended_) return {};
  SessionActions actions = closeSegment();
  end();
  actions.push_back(action::End{EndReason::stopped});
  return actions;
}

void ListenSession::cancel() {
  ended_ = true;
  segment_.clear();
  recent_.clear();
  interimAt_ = 0;
}

// The pre-roll is moved to the front of the new segment, so the segment also holds the audio just
// before the onset. Speech is reported only for the first onset of a session; later onsets after a
// dictation pause return nothing.
SessionActions ListenSession::startSpeech(std::span<const float> frame) {
  inSpeech_ = true;
  quietSeconds_ = 0;
  sinceSpeech_ = 0;
  segment_ = std::move(recent_);
  recent_.clear();
  segment_.insert(segment_.end(), frame.begin(), frame.end());
  if (heardSpeech_) return {};
  heardSpeech_ = true;
  return {action::Speech{}};
}

SessionActions ListenSession::continueSpeech(std::span<const float> frame, float probability) {
  segment_.insert(segment_.end(), frame.begin(), frame.end());
  // Probabilities between the two thresholds keep speech going.
  if (probability < rules_.silenceThreshold)
    quietSeconds_ += ListenRules::frameSeconds;
  else
    quietSeconds_ = 0;

  const bool dictation = purpose_ == Purpose::dictation;
  // With 0.032 s frames, the defaults close a dictation segment after roughly 25 quiet frames and
  // a command after roughly 29.
  if (quietSeconds_ >= (dictation ? rules_.dictationPause : rules_.commandPause)) {
    // The quiet inside the segment already counts towards the no-speech limit.
    const double quiet = quietSeconds_;
    SessionActions actions = closeSegment();
    sinceSpeech_ = quiet;
    if (!dictation) {
      end();
      actions.push_back(action::End{EndReason::paused});
    }
    return actions;
  }
  // A 30 s segment (480000 samples) is handed out while speech goes on, so inSpeech_ and
  // quietSeconds_ are left as they are and the next frames start a fresh segment.
  if (static_cast<std::int64_t>(segment_.size()) >= ListenRules::samples(rules_.segmentLimit)) {
    SessionActions actions{action::Segment{std::move(segment_)}};
    segment_.clear();
    interimAt_ = 0;
    return actions;
  }
  // Interims are checked only on frames that reset the quiet count, never during a pause.
  if (quietSeconds_ == 0) return interimCheck();
  return {};
}

// Shared by the pause and stop paths. If stop comes while no segment is open, the taken segment is
// empty and no Segment is returned.
SessionActions ListenSession::closeSegment() {
  inSpeech_ = false;
  quietSeconds_ = 0;
  interimAt_ = 0;
  std::vector<float> taken = std::move(segment_);
  segment_.clear();
  if (taken.empty()) return {};
  return {action::Segment{std::move(taken)}};
}

// With the defaults, the first interim needs 9600 samples (pre-roll included), and each later one
// needs 8000 samples more than the size at the last interim.
SessionActions ListenSession::interimCheck() {
  const auto size = static_cast<std::int64_t>(segment_.size());
  if (size >= ListenRules::samples(rules_.interimMinimum) &&
      size >= static_cast<std::int64_t>(interimAt_) + ListenRules::samples(rules_.interimEvery)) {
    interimAt_ = segment_.size();
    // The Interim gets a copy of the open segment, which keeps growing.
    return {action::Interim{segment_}};
  }
  return {};
}

// The cap is ListenRules::samples(preRoll), which is 4800 samples with the defaults.
void ListenSession::keepRecent(std::span<const float> frame) {
  keepLatest(recent_, frame, static_cast<std::size_t>(ListenRules::samples(rules_.preRoll)));
}

// Unlike cancel, end does not touch segment_; every path that reaches it has already taken or
// cleared the open segment.
void ListenSession::end() {
  ended_ = true;
  recent_.clear();
}

}  // namespace voicecore
