#pragma once
// Two-lane meeting transcription: "you" from the microphone and "others" from the system's audio output.
// "you" lines are held until the "others" lane can no longer produce the text they might echo.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VoiceCore/engine/Engine.h"
#include "VoiceCore/meeting/EchoRemoval.h"
#include "VoiceCore/meeting/MeetingStream.h"

namespace voicecore {

class MeetingRecorder : public std::enable_shared_from_this<MeetingRecorder> {
 public:
  static std::shared_ptr<MeetingRecorder> make(std::shared_ptr<Platform> platform, ListenRules rules, Clock clock,
                                               Emit emit, EchoRules echo = {});

  void start(const std::string& id, const MeetingRequest& request, std::shared_ptr<SpeechModel> model);
  void stop(const std::string& id);
  // True from a start until its meeting_ended, stopping included.
  bool isRecording() const { return recording_ != nullptr; }

 private:
  struct Lane;
  struct Recording;

  MeetingRecorder(std::shared_ptr<Platform> platform, ListenRules rules, Clock clock, Emit emit, EchoRules echo);

  Platform::Frames framesFor(const std::shared_ptr<Recording>& recording, MeetingSource source);
  void deliver(const std::shared_ptr<Recording>& recording, MeetingSource source, std::span<const float> chunk);
  static void countPending(Recording& recording, MeetingSource source);
  // The caller has counted the segment as pending.
  void transcribeSegment(const std::shared_ptr<Recording>& recording, MeetingSource source, MeetingSegment segment);
  void segmentResult(const std::shared_ptr<Recording>& recording, MeetingSource source, std::int64_t startMs,
                     std::int64_t endMs, const std::string& text);
  void tryDraft(const std::shared_ptr<Recording>& recording, MeetingSource source, std::vector<float> samples);
  void draftResult(const std::shared_ptr<Recording>& recording, MeetingSource source, std::int64_t turn,
                   std::int64_t startMs, std::int64_t endMs, const std::string& text);
  void settleParked(const std::shared_ptr<Recording>& recording);
  void finishIfDone(const std::shared_ptr<Recording>& recording);
  bool isCurrent(const std::shared_ptr<Recording>& recording) const;

  std::shared_ptr<Platform> platform_;
  ListenRules rules_;
  Clock clock_;
  Emit emit_;
  EchoRules echo_;
  std::shared_ptr<Recording> recording_;
  std::int64_t generation_ = 0;
};

}  // namespace voicecore
