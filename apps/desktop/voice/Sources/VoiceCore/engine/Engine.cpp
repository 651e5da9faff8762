#include "VoiceCore/engine/Engine.h"

#include "VoiceCore/engine/Listening.h"
#include "VoiceCore/meeting/MeetingRecorder.h"
#include "VoiceCore/protocol/Details.h"
#include "VoiceCore/support/Overloaded.h"
#include "VoiceCore/text/Digest.h"

#include <cstdio>

namespace voicecore {
using detail::errorMessage;

std::shared_ptr<Engine> Engine::make(std::shared_ptr<Platform> platform, ListenRules rules, Clock clock, Emit emit) {
  return std::shared_ptr<Engine>(new Engine(std::move(platform), rules, std::move(clock), std::move(emit)));
}

Engine::Engine(std::shared_ptr<Platform> platform, ListenRules rules, Clock clock, Emit emit)
    : platform_(std::move(platform)), emit_(std::move(emit)), rules_(rules), clock_(std::move(clock)) {}

Engine::~Engine() = default;

void Engine::handle(std::string_view line) {
  auto parsed = parseRequest(line);
  if (auto* failure = std::get_if<ParseFailure>(&parsed)) {
    emit_(failure->id, errorMessage(ErrorCode::invalid, detail::kNotARequest));
    return;
  }
  handle(std::get<Envelope>(parsed));
}

void Engine::handle(const Envelope& envelope) {
  const std::string& id = envelope.id;
  std::visit(Overloaded{
                 [&](const op::Status&) { status(id); },
                 [&](const op::Load& r) { load(id, r); },
                 [&](const op::Listen& r) { listen(id, r.listen); },
                 [&](const op::Speak& r) { speak(id, r); },
                 [&](const op::Keys& r) { keys(id, r); },
                 [&](const op::Stop&) { stop(id); },
                 [&](const op::Cancel&) { cancel(id); },
                 [&](const op::Hush&) { hush(id); },
                 [&](const op::MeetingStart& r) { meetingStart(id, r.meeting); },
                 [&](const op::MeetingStop&) { recorder().stop(id); },
             },
             envelope.request);
}

bool Engine::isListening() const { return listening_ != nullptr; }

bool Engine::isRecordingMeeting() { return recorder().isRecording(); }

void Engine::answer(const std::string& id, Message message) const { emit_(id, message); }

MeetingRecorder& Engine::recorder() {
  if (!recorder_) recorder_ = MeetingRecorder::make(platform_, rules_, clock_, emit_, EchoRules{});
  return *recorder_;
}

void Engine::hushSpeaking() {
  if (!speaking_) return;
  speaking_.reset();
  platform_->hush();
}

void Engine::status(const std::string& id) {
  HelperStatus status = platform_->status();
  status.model = model_ != nullptr;
  answer(id, msg::Status{status});
}

void Engine::load(const std::string& id, const op::Load& request) {
  std::string why;
  const auto digest = sha256OfFile(request.path, why);
  // The answer names no cause when the file cannot be read at all; whoever runs the helper
  // sees it on standard error.
  if (!digest) std::fprintf(stderr, "orvik-voice: cannot read the model file %s: %s\n", request.path.c_str(), why.c_str());
  if (!digest || *digest != request.sha256) {
    answer(id, errorMessage(ErrorCode::badModel, detail::kDigestMismatch));
    return;
  }
  auto loaded = platform_->loadModel(request.path, request.vad);
  if (!loaded) {
    answer(id, errorMessage(ErrorCode::badModel, detail::kModelNotLoaded));
    return;
  }
  // Transcriptions still running keep the old model alive through their own reference.
  model_ = std::move(loaded);
  answer(id, msg::Loaded{});
}

void Engine::keys(const std::string& id, const op::Keys& request) {
  std::weak_ptr<Engine> weak = weak_from_this();
  const bool watching = platform_->watchKeys(request.fn, request.hold, [weak, id](KeyEvent event) {
    if (auto self = weak.lock()) self->answer(id, msg::Key{event});
  });
  if (request.fn && !watching)
    answer(id, errorMessage(ErrorCode::failed, detail::kInputMonitoring));
  else
    answer(id, msg::Keys{});
}

void Engine::speak(const std::string& id, const op::Speak& request) {
  if (listening_ || isRecordingMeeting()) {
    answer(id, errorMessage(ErrorCode::busy, detail::kListening));
    return;
  }
  hushSpeaking();
  speaking_ = id;
  std::weak_ptr<Engine> weak = weak_from_this();
  platform_->speak(request.text, request.voice, [weak, id](bool interrupted) {
    auto self = weak.lock();
    if (!self) return;
    if (self->speaking_ == id) self->speaking_.reset();
    // Sent even when a later request took over the speaker.
    if (interrupted)
      self->answer(id, msg::Interrupted{});
    else
      self->answer(id, msg::Spoken{});
  });
}

void Engine::hush(const std::string& id) {
  hushSpeaking();
  answer(id, msg::Hushed{});
}

void Engine::stop(const std::string& id) {
  if (!listening_ || listening_->id != id) return;
  auto listen = listening_;
  perform(listen, listen->session.stop());
}

void Engine::cancel(const std::string& id) {
  if (!listening_ || listening_->id != id) return;
  listening_->session.cancel();
  listening_.reset();
  // Transcriptions still out for the cancelled listen see a newer generation and drop their text.
  ++generation_;
  platform_->stopInput();
  answer(id, msg::Cancelled{});
}

void Engine::meetingStart(const std::string& id, const MeetingRequest& request) {
  if (listening_) {
    answer(id, errorMessage(ErrorCode::busy, detail::kListening));
    return;
  }
  if (!model_) {
    answer(id, errorMessage(ErrorCode::modelMissing, detail::kLoadModelFirst));
    return;
  }
  hushSpeaking();
  recorder().start(id, request, model_);
}

}  // namespace voicecore
