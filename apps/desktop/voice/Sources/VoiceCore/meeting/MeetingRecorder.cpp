/*
 * Runs at most one meeting at a time, as two lanes that each have their own detector and
 * MeetingStream. Chunks delivered by the platform are cut into frames. Closed segments go to the
 * model for final text, and drafts go for partial text. Callbacks hold only weak pointers, and the
 * result handlers check isCurrent, so results from a replaced recording are dropped. Others lines
 * are emitted at once and remembered in played. You lines wait in parked until settleParked finds
 * that no others segment is pending or still open near them; they are then emitted with their
 * echoed sentences removed. stop flushes both lanes, and meeting_ended follows once pending falls
 * to zero.
 */
#include "VoiceCore/meeting/MeetingRecorder.h"

#include <cmath>

#include "VoiceCore/listen/Frames.h"
#include "VoiceCore/protocol/Details.h"
#include "VoiceCore/text/CleanTranscript.h"

namespace voicecore {

// leftover is carried between chunks through cutFrames and cleared at stop.
struct MeetingRecorder::Lane {
  Lane(MeetingSource source, std::shared_ptr<SpeechDetector> detector, ListenRules rules)
      : source(source), detector(std::move(detector)), stream(rules) {}

  MeetingSource source;
  std::shared_ptr<SpeechDetector> detector;
  MeetingStream stream;
  std::vector<float> leftover;
  std::optional<std::int64_t> offsetMs;  // meeting time of the lane's first sample
  bool drafting = false;
  std::string lastDraft;

  // Stays 0 until the lane's first chunk arrives.
  std::int64_t offset() const { return offsetMs.value_or(0); }
};

// pending counts segments of both lanes that were sent for final transcription and have no result
// yet; pendingOthers counts the others-lane part of it.
struct MeetingRecorder::Recording {
  Recording(std::string id, std::string language, std::shared_ptr<SpeechModel> model, std::int64_t generation,
            double startedAt, Lane you, Lane others)
      : id(std::move(id)),
        language(std::move(language)),
        model(std::move(model)),
        generation(generation),
        startedAt(startedAt),
        you(std::move(you)),
        others(std::move(others)) {}

  std::string id;
  std::string language;
  std::shared_ptr<SpeechModel> model;
  std::int64_t generation;
  double startedAt;
  Lane you;
  Lane others;
  std::int64_t pending = 0;
  std::int64_t pendingOthers = 0;
  bool stopping = false;
  std::vector<HeardLine> played;  // oldest first
  std::vector<HeardLine> parked;

  Lane& lane(MeetingSource source) { return source == MeetingSource::you ? you : others; }
};

std::shared_ptr<MeetingRecorder> MeetingRecorder::make(std::shared_ptr<Platform> platform, ListenRules rules,
                                                       Clock clock, Emit emit, EchoRules echo) {
  return std::shared_ptr<MeetingRecorder>(
      new MeetingRecorder(std::move(platform), rules, std::move(clock), std::move(emit), echo));
}

MeetingRecorder::MeetingRecorder(std::shared_ptr<Platform> platform, ListenRules rules, Clock clock, Emit emit,
                                 EchoRules echo)
    : platform_(std::move(platform)), rules_(rules), clock_(std::move(clock)), emit_(std::move(emit)), echo_(echo) {}

// Pointer identity alone is not enough: the generation must also match the one stamped when the
// recording was made.
bool MeetingRecorder::isCurrent(const std::shared_ptr<Recording>& recording) const {
  return recording_ == recording && recording->generation == generation_;
}

// The checks run in order: busy, then file input, then detectors, and each failure emits one error
// and creates no recording. MeetingStarted is emitted only after the microphone starts. System
// audio is started after that, and its failure does not end the meeting.
void MeetingRecorder::start(const std::string& id, const MeetingRequest& request, std::shared_ptr<SpeechModel> model) {
  if (recording_) {
    emit_(id, detail::errorMessage(ErrorCode::busy, detail::kAlreadyRecording));
    return;
  }
  if ((request.file || request.systemFile) && !platform_->fileInputAllowed()) {
    emit_(id, detail::errorMessage(ErrorCode::fileInputOff, detail::kFileInputForTests));
    return;
  }
  auto youDetector = model->makeDetector();
  // The second detector is asked for only if the first one was made.
  auto othersDetector = youDetector ? model->makeDetector() : nullptr;
  if (!youDetector || !othersDetector) {
    emit_(id, detail::errorMessage(ErrorCode::failed, detail::kDetectorCouldNotStart));
    return;
  }

  ++generation_;
  auto recording = std::make_shared<Recording>(id, request.language, std::move(model), generation_, clock_(),
                                               Lane(MeetingSource::you, std::move(youDetector), rules_),
                                               Lane(MeetingSource::others, std::move(othersDetector), rules_));
  recording_ = recording;

  // A meeting ends only with meeting.stop, so the end of a test file changes nothing.
  const auto failure = platform_->startInput(request.file, framesFor(recording, MeetingSource::you), [] {});
  if (failure) {
    // The recording is reset only if it is still this one.
    if (recording_ == recording) recording_.reset();
    emit_(id, detail::errorMessage(*failure, detail::kMicrophoneCouldNotStart));
    return;
  }
  emit_(id, msg::MeetingStarted{});

  std::weak_ptr<MeetingRecorder> weakSelf = weak_from_this();
  std::weak_ptr<Recording> weakRecording = recording;
  platform_->startSystemAudio(request.systemFile, framesFor(recording, MeetingSource::others),
                              [weakSelf, weakRecording](bool on) {
                                auto self = weakSelf.lock();
                                auto current = weakRecording.lock();
                                // System audio on and off changes are reported only for the
                                // current recording, and not after stop began.
                                if (!self || !current || !self->isCurrent(current) || current->stopping) return;
                                self->emit_(current->id, msg::MeetingSystem{on});
                              });
}

// The callback holds weak pointers, so a platform that keeps it does not keep the recorder or the
// recording alive.
Platform::Frames MeetingRecorder::framesFor(const std::shared_ptr<Recording>& recording, MeetingSource source) {
  std::weak_ptr<MeetingRecorder> weakSelf = weak_from_this();
  std::weak_ptr<Recording> weakRecording = recording;
  return [weakSelf, weakRecording, source](std::span<const float> chunk) {
    auto self = weakSelf.lock();
    auto current = weakRecording.lock();
    if (self && current) self->deliver(current, source, chunk);
  };
}

void MeetingRecorder::deliver(const std::shared_ptr<Recording>& recording, MeetingSource source,
                              std::span<const float> chunk) {
  if (!isCurrent(recording) || recording->stopping) return;
  Lane& lane = recording->lane(source);
  if (!lane.offsetMs) {
    // Clock values are in seconds. Example: a first chunk 1.2345 s after start gives an offset of
    // 1234 ms; a negative elapsed time gives 0.
    const double elapsedMs = (clock_() - recording->startedAt) * 1000.0;
    lane.offsetMs = elapsedMs > 0 ? static_cast<std::int64_t>(elapsedMs) : 0;  // truncated towards zero
  }
  // cutFrames is given the same current-and-not-stopping test that guards entry to deliver.
  cutFrames(
      lane.leftover, chunk, [&] { return isCurrent(recording) && !recording->stopping; },
      [&](std::span<const float> frame) {
        const float probability = lane.detector->probability(frame);
        // A closed segment clears lastDraft, so the next segment's first draft is emitted even if
        // its text repeats. A draft is only tried on frames that did not close a segment.
        if (auto segment = lane.stream.feed(frame, probability)) {
          lane.lastDraft.clear();
          countPending(*recording, source);
          transcribeSegment(recording, source, std::move(*segment));
        } else if (auto draft = lane.stream.draft()) {
          tryDraft(recording, source, std::move(*draft));
        }
      });
}

// Keeps pendingOthers a subset of pending.
void MeetingRecorder::countPending(Recording& recording, MeetingSource source) {
  ++recording.pending;
  if (source == MeetingSource::others) ++recording.pendingOthers;
}

void MeetingRecorder::transcribeSegment(const std::shared_ptr<Recording>& recording, MeetingSource source,
                                        MeetingSegment segment) {
  std::weak_ptr<MeetingRecorder> weakSelf = weak_from_this();
  std::weak_ptr<Recording> weakRecording = recording;
  const auto startMs = segment.startMs;
  const auto endMs = segment.endMs;
  // The false flag marks a final transcription; tryDraft passes true.
  recording->model->transcribe(std::move(segment.samples), recording->language, "", false,
                               [weakSelf, weakRecording, source, startMs, endMs](std::string text) {
                                 auto self = weakSelf.lock();
                                 auto current = weakRecording.lock();
                                 if (self && current) self->segmentResult(current, source, startMs, endMs, text);
                               });
}

void MeetingRecorder::segmentResult(const std::shared_ptr<Recording>& recording, MeetingSource source,
                                    std::int64_t startMs, std::int64_t endMs, const std::string& text) {
  // A stale result is dropped before the counts are touched. A current one decrements pending even
  // when its text cleans to nothing.
  if (!isCurrent(recording)) return;
  --recording->pending;
  if (source == MeetingSource::others) --recording->pendingOthers;

  std::string cleaned = cleanTranscript(text);
  if (!cleaned.empty()) {
    const auto offset = recording->lane(source).offset();
    // Lane times become meeting times. Example: an others segment at 500–3000 ms with a 1200 ms
    // offset becomes 1700–4200.
    HeardLine line{std::move(cleaned), startMs + offset, endMs + offset};
    if (source == MeetingSource::others) {
      emit_(recording->id, msg::MeetingLine{MeetingSource::others, line.text, line.startMs, line.endMs});
      recording->played.push_back(std::move(line));
      // Only the newest `remembered` lines are kept, 40 by default; a negative setting keeps none.
      const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, echo_.remembered));
      if (recording->played.size() > keep)
        recording->played.erase(recording->played.begin(), recording->played.end() - static_cast<std::ptrdiff_t>(keep));
    } else {
      recording->parked.push_back(std::move(line));
    }
  }
  // Parked lines are settled before the end check, so any released you lines are emitted ahead of
  // meeting_ended.
  settleParked(recording);
  finishIfDone(recording);
}

// Lines that stay parked keep their order. Example: a line ending at 10000 ms, with 2000 ms slack,
// is held while an others segment is open from 11500 ms and released if that segment opened at
// 12500. Once stopping, only pending others segments hold lines.
void MeetingRecorder::settleParked(const std::shared_ptr<Recording>& recording) {
  const Lane& others = recording->others;
  const auto othersOpen = others.stream.openStartMs();
  std::vector<HeardLine> stay;
  std::vector<HeardLine> parked = std::move(recording->parked);
  recording->parked.clear();
  for (auto& line : parked) {
    // The others may still be saying what this line echoes.
    const bool held = recording->pendingOthers > 0 || (!recording->stopping && othersOpen &&
                                                       *othersOpen + others.offset() <= line.endMs + echo_.slackMs);
    if (held) {
      stay.push_back(std::move(line));
      continue;
    }
    if (auto text = withoutEcho(line, recording->played, echo_))
      emit_(recording->id, msg::MeetingLine{MeetingSource::you, std::move(*text), line.startMs, line.endMs});
  }
  recording->parked = std::move(stay);
}

void MeetingRecorder::tryDraft(const std::shared_ptr<Recording>& recording, MeetingSource source,
                               std::vector<float> samples) {
  Lane& lane = recording->lane(source);
  const auto openStart = lane.stream.openStartMs();
  // A draft is skipped while this lane has one in flight, while any final segment is pending, or
  // when no segment is open. For you, it is also skipped while the others lane is pending or open,
  // so each you draft is filtered against complete others text.
  if (lane.drafting || recording->pending > 0 || !openStart) return;
  if (source == MeetingSource::you && (recording->pendingOthers > 0 || recording->others.stream.openStartMs())) return;

  lane.drafting = true;
  const std::int64_t turn = lane.stream.turn();
  const std::int64_t startMs = *openStart + lane.offset();
  // Example: 16000 samples put the draft end 1000 ms after its start.
  const std::int64_t endMs = startMs + static_cast<std::int64_t>(samples.size()) * 1000 / ListenRules::sampleRate;
  std::weak_ptr<MeetingRecorder> weakSelf = weak_from_this();
  std::weak_ptr<Recording> weakRecording = recording;
  recording->model->transcribe(std::move(samples), recording->language, "", true,
                               [weakSelf, weakRecording, source, turn, startMs, endMs](std::string text) {
                                 auto self = weakSelf.lock();
                                 auto current = weakRecording.lock();
                                 // drafting is reset even when the recorder is gone, so the lane
                                 // can draft again.
                                 if (current) current->lane(source).drafting = false;
                                 if (self && current) self->draftResult(current, source, turn, startMs, endMs, text);
                               });
}

void MeetingRecorder::draftResult(const std::shared_ptr<Recording>& recording, MeetingSource source, std::int64_t turn,
                                  std::int64_t startMs, std::int64_t endMs, const std::string& text) {
  if (!isCurrent(recording) || recording->stopping) return;
  Lane& lane = recording->lane(source);
  // A changed turn means the segment was taken after the draft was asked for, so the text is
  // stale.
  if (lane.stream.turn() != turn) return;
  const bool you = source == MeetingSource::you;
  if (you && (recording->pendingOthers > 0 || recording->others.stream.openStartMs())) return;

  std::string cleaned = cleanTranscript(text);
  // A fully echoed you draft becomes empty and is not emitted.
  if (you) cleaned = withoutEcho(HeardLine{cleaned, startMs, endMs}, recording->played, echo_).value_or("");
  // Text equal to the last draft is not emitted again.
  if (cleaned.empty() || cleaned == lane.lastDraft) return;
  lane.lastDraft = cleaned;
  emit_(recording->id, msg::MeetingPartial{source, std::move(cleaned), startMs});
}

// Only the current id stops, and only once. stopping is set before the inputs stop, so any chunk
// delivered meanwhile is ignored.
void MeetingRecorder::stop(const std::string& id) {
  auto recording = recording_;
  if (!recording || recording->id != id || recording->stopping) return;
  recording->stopping = true;
  platform_->stopInput();
  platform_->stopSystemAudio();
  if (!isCurrent(recording)) return;
  // Both lanes are counted before either transcription is asked for, so no result can end the
  // meeting while the other lane's last segment is still to come.
  std::vector<std::pair<MeetingSource, MeetingSegment>> flushed;
  for (const auto source : {MeetingSource::you, MeetingSource::others}) {
    Lane& lane = recording->lane(source);
    if (auto segment = lane.stream.flush()) {
      countPending(*recording, source);
      flushed.emplace_back(source, std::move(*segment));
    }
    // Samples that do not fill a frame are dropped.
    lane.leftover.clear();
  }
  for (auto& [source, segment] : flushed) transcribeSegment(recording, source, std::move(segment));
  settleParked(recording);
  finishIfDone(recording);
}

// recording_ is cleared before the emit, so code reacting to MeetingEnded finds isRecording false.
void MeetingRecorder::finishIfDone(const std::shared_ptr<Recording>& recording) {
  if (!recording->stopping || recording->pending != 0 || recording_ != recording) return;
  recording_.reset();
  emit_(recording->id, msg::MeetingEnded{});
}

}  // namespace voicecore
