#pragma once
// The open listen's state; private to the engine.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VoiceCore/listen/ListenSession.h"
#include "VoiceCore/protocol/Request.h"
#include "VoiceCore/seams/SpeechModel.h"

namespace voicecore {

struct Listening {
  Listening(std::string id, ListenRequest request, ListenSession session, std::int64_t generation)
      : id(std::move(id)), request(std::move(request)), session(std::move(session)), generation(generation) {}

  std::string id;
  ListenRequest request;
  ListenSession session;
  std::int64_t generation;
  std::int64_t pending = 0;
  std::int64_t closed = 0;
  bool drafting = false;
  std::string shown;
  // Cleaned, non-empty segment texts keyed by the segment's closing order. Texts join in that order
  // even when a model replaced mid-listen answers out of turn.
  std::map<std::int64_t, std::string> texts;
  std::optional<EndReason> reason;
  // Every model asked for a transcription, so a load that replaces the model mid-listen cannot drop a
  // pending result (held here rather than in the completion, which the model itself stores).
  std::vector<std::shared_ptr<SpeechModel>> models;
  std::vector<float> leftover;
};

}  // namespace voicecore
