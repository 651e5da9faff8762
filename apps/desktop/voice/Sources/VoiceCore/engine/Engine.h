#pragma once
// The voice helper's request engine. Every entry point, callbacks included, runs on one serial queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VoiceCore/listen/ListenRules.h"
#include "VoiceCore/listen/ListenSession.h"
#include "VoiceCore/protocol/Codec.h"
#include "VoiceCore/seams/Platform.h"
#include "VoiceCore/seams/SpeechModel.h"

namespace voicecore {

class MeetingRecorder;
struct Listening;

using Clock = std::function<double()>;  // monotonic seconds; only differences matter
using Emit = std::function<void(const std::optional<std::string>& id, const Message& message)>;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Callbacks hold the engine weakly, so it lives in a shared_ptr.
  static std::shared_ptr<Engine> make(std::shared_ptr<Platform> platform, ListenRules rules, Clock clock, Emit emit);
  ~Engine();

  void handle(std::string_view line);
  void handle(const Envelope& envelope);

  bool isListening() const;
  bool isRecordingMeeting();

 private:
  Engine(std::shared_ptr<Platform> platform, ListenRules rules, Clock clock, Emit emit);

  void answer(const std::string& id, Message message) const;
  MeetingRecorder& recorder();
  void hushSpeaking();

  void status(const std::string& id);
  void load(const std::string& id, const op::Load& request);
  void keys(const std::string& id, const op::Keys& request);
  void speak(const std::string& id, const op::Speak& request);
  void hush(const std::string& id);
  void stop(const std::string& id);
  void cancel(const std::string& id);
  void meetingStart(const std::string& id, const MeetingRequest& request);

  // Listening (EngineListen.cpp).
  void listen(const std::string& id, const ListenRequest& request);
  void deliverFrames(const std::shared_ptr<Listening>& listen, std::span<const float> chunk);
  void perform(const std::shared_ptr<Listening>& listen, SessionActions actions);
  void transcribeSegment(const std::shared_ptr<Listening>& listen, std::vector<float> samples);
  void transcribeDraft(const std::shared_ptr<Listening>& listen, std::vector<float> samples);
  // The current model, kept alive by the listen for as long as the listen lasts.
  SpeechModel& modelFor(Listening& listen);
  void segmentResult(const std::shared_ptr<Listening>& listen, std::int64_t index, const std::string& text);
  void draftResult(const std::shared_ptr<Listening>& listen, std::int64_t closedBefore, const std::string& text);
  void showPartial(const std::shared_ptr<Listening>& listen, const std::string& text);
  void finishIfDone(const std::shared_ptr<Listening>& listen);
  bool isCurrent(const std::shared_ptr<Listening>& listen) const { return listening_ == listen; }

  std::shared_ptr<Platform> platform_;
  Emit emit_;
  ListenRules rules_;
  Clock clock_;
  std::shared_ptr<SpeechModel> model_;
  std::shared_ptr<Listening> listening_;
  std::optional<std::string> speaking_;
  std::int64_t generation_ = 0;
  std::shared_ptr<MeetingRecorder> recorder_;
};

}  // namespace voicecore
