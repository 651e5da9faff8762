#pragma once
// Every threshold and duration of listen sessions and meeting streams.
#include <cstdint>

namespace voicecore {

struct ListenRules {
  static constexpr int sampleRate = 16000;
  static constexpr int frameSamples = 512;
  static constexpr double frameSeconds = static_cast<double>(frameSamples) / sampleRate;

  float speechThreshold = 0.5f;
  float silenceThreshold = 0.35f;
  double commandPause = 0.9;
  double dictationPause = 0.8;
  double noSpeechLimit = 30;
  double commandNoSpeechLimit = 3;
  double segmentLimit = 30;
  double meetingSegmentLimit = 15;
  double meetingSoftLimit = 10;
  double preRoll = 0.3;
  double interimEvery = 0.5;
  double interimMinimum = 0.6;

  // Durations as sample counts, truncated towards zero.
  static std::int64_t samples(double seconds) { return static_cast<std::int64_t>(seconds * sampleRate); }
  // Sample positions as milliseconds, truncated towards zero.
  static std::int64_t milliseconds(std::int64_t samples) { return samples * 1000 / sampleRate; }
};

}  // namespace voicecore
