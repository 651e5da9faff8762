#include <algorithm>

#include "VoiceCore/engine/Engine.h"
#include "VoiceCore/engine/Listening.h"
#include "VoiceCore/listen/Frames.h"
#include "VoiceCore/meeting/MeetingRecorder.h"
#include "VoiceCore/protocol/Details.h"
#include "VoiceCore/support/Overloaded.h"
#include "VoiceCore/text/CleanTranscript.h"

namespace voicecore {
namespace {

std::string joinedTexts(const Listening& listen, const std::string* extra = nullptr) {
  std::string joined;
  auto add = [&](const std::string& text) {
    if (!joined.empty()) joined.push_back(' ');
    joined += text;
  };
  for (const auto& [index, text] : listen.texts) add(text);
  if (extra) add(*extra);
  return cleanTranscript(joined);
}

}  // namespace

void Engine::listen(const std::string& id, const ListenRequest& request) {
  if (isRecordingMeeting()) {
    answer(id, detail::errorMessage(ErrorCode::busy, detail::kRecordingMeeting));
    return;
  }
  if (listening_) {
    answer(id, detail::errorMessage(ErrorCode::busy, detail::kAlreadyListening));
    return;
  }
  if (!model_) {
    answer(id, detail::errorMessage(ErrorCode::modelMissing, detail::kLoadModelFirst));
    return;
  }
  if (request.file && !platform_->fileInputAllowed()) {
    answer(id, detail::errorMessage(ErrorCode::fileInputOff, detail::kFileInputForTests));
    return;
  }
  hushSpeaking();
  ++generation_;
  model_->resetDetector();

  auto listen = std::make_shared<Listening>(id, request, ListenSession(request.purpose, rules_), generation_);
  listening_ = listen;

  std::weak_ptr<Engine> weakEngine = weak_from_this();
  std::weak_ptr<Listening> weakListen = listen;
  auto onFrames = [weakEngine, weakListen](std::span<const float> chunk) {
    auto self = weakEngine.lock();
    auto current = weakListen.lock();
    if (self && current) self->deliverFrames(current, chunk);
  };
  auto onEnd = [weakEngine, weakListen] {
    auto self = weakEngine.lock();
    auto current = weakListen.lock();
    if (self && current && self->isCurrent(current)) self->perform(current, current->session.stop());
  };
  const auto failure = platform_->startInput(request.file, onFrames, onEnd);
  if (failure) {
    if (isCurrent(listen)) listening_.reset();
    answer(id, detail::errorMessage(*failure, detail::kMicrophoneCouldNotStart));
  }
}

void Engine::deliverFrames(const std::shared_ptr<Listening>& listen, std::span<const float> chunk) {
  if (!isCurrent(listen) || !model_) return;
  cutFrames(
      listen->leftover, chunk, [&] { return isCurrent(listen) && model_ != nullptr; },
      [&](std::span<const float> frame) {
        // A load during the listen hands later frames to the new model's detector.
        auto model = model_;
        const float probability = model->probability(frame);
        if (!isCurrent(listen)) return;
        perform(listen, listen->session.feed(frame, probability));
      });
}

void Engine::perform(const std::shared_ptr<Listening>& listen, SessionActions actions) {
  for (auto& next : actions) {
    if (!isCurrent(listen)) return;
    std::visit(Overloaded{
                   [&](const action::Level& a) { answer(listen->id, msg::Level{a.level}); },
                   [&](const action::Speech&) { answer(listen->id, msg::Speech{}); },
                   [&](action::Segment& a) {
                     ++listen->closed;
                     if (model_) transcribeSegment(listen, std::move(a.samples));
                   },
                   [&](action::Interim& a) {
                     if (model_ && !listen->reason && !listen->drafting) transcribeDraft(listen, std::move(a.samples));
                   },
                   [&](const action::End& a) {
                     listen->reason = a.reason;
                     platform_->stopInput();
                     finishIfDone(listen);
                   },
               },
               next);
  }
}

void Engine::transcribeSegment(const std::shared_ptr<Listening>& listen, std::vector<float> samples) {
  ++listen->pending;
  const std::int64_t index = listen->closed;
  std::weak_ptr<Engine> weakEngine = weak_from_this();
  std::weak_ptr<Listening> weakListen = listen;
  modelFor(*listen).transcribe(std::move(samples), listen->request.language, listen->request.hint, false,
                               [weakEngine, weakListen, index](std::string text) {
                                 auto self = weakEngine.lock();
                                 auto current = weakListen.lock();
                                 if (self && current) self->segmentResult(current, index, text);
                               });
}

void Engine::transcribeDraft(const std::shared_ptr<Listening>& listen, std::vector<float> samples) {
  listen->drafting = true;
  const std::int64_t closedBefore = listen->closed;
  std::weak_ptr<Engine> weakEngine = weak_from_this();
  std::weak_ptr<Listening> weakListen = listen;
  modelFor(*listen).transcribe(std::move(samples), listen->request.language, listen->request.hint, true,
                               [weakEngine, weakListen, closedBefore](std::string text) {
                                 auto self = weakEngine.lock();
                                 auto current = weakListen.lock();
                                 if (self && current) self->draftResult(current, closedBefore, text);
                               });
}

SpeechModel& Engine::modelFor(Listening& listen) {
  if (std::find(listen.models.begin(), listen.models.end(), model_) == listen.models.end())
    listen.models.push_back(model_);
  return *model_;
}

void Engine::segmentResult(const std::shared_ptr<Listening>& listen, std::int64_t index, const std::string& text) {
  if (listen->generation != generation_) return;
  --listen->pending;
  std::string cleaned = cleanTranscript(text);
  if (!cleaned.empty()) {
    listen->texts[index] = std::move(cleaned);
    showPartial(listen, joinedTexts(*listen));
  }
  finishIfDone(listen);
}

void Engine::draftResult(const std::shared_ptr<Listening>& listen, std::int64_t closedBefore, const std::string& text) {
  if (listen->generation != generation_) return;
  listen->drafting = false;
  const std::string cleaned = cleanTranscript(text);
  // A segment closed while drafting has newer words than the draft.
  if (cleaned.empty() || listen->closed != closedBefore) return;
  showPartial(listen, joinedTexts(*listen, &cleaned));
}

void Engine::showPartial(const std::shared_ptr<Listening>& listen, const std::string& text) {
  if (listen->reason || !isCurrent(listen) || text == listen->shown) return;
  listen->shown = text;
  answer(listen->id, msg::Partial{text});
}

void Engine::finishIfDone(const std::shared_ptr<Listening>& listen) {
  if (!listen->reason || listen->pending != 0 || !isCurrent(listen)) return;
  listening_.reset();
  answer(listen->id, msg::Final{joinedTexts(*listen), *listen->reason});
}

}  // namespace voicecore
