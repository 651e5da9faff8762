/*
 * Wraps the library's voice-activity model as the engine's speech detector. load opens the file on
 * the CPU and then builds a one-thread streaming session on it; either failure is reported under
 * the same role and returns null. probability feeds each frame into that session and reads back
 * the newest probability, and reset clears the stream between listens.
 */
#include "model/VoiceDetector.h"

#include <transcribe.h>

#include <algorithm>
#include <climits>

#include "model/LoadFailure.h"

namespace orvik_voice {
namespace {

constexpr const char* kRole = "voice-activity model";

}  // namespace

std::shared_ptr<VoiceDetector> VoiceDetector::load(const std::string& path) {
  transcribe_model_load_params load;
  transcribe_model_load_params_init(&load);
  load.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  int status = transcribe_model_load_file(path.c_str(), &load, &model);
  if (status != TRANSCRIBE_STATUS_OK || !model) {
    reportLoadFailure(kRole, path, status);
    return nullptr;
  }
  transcribe_vad_session_params params;
  transcribe_vad_session_params_init(&params);
  params.n_threads = 1;
  transcribe_vad_session* session = nullptr;
  status = transcribe_vad_session_init(model, &params, &session);
  if (status != TRANSCRIBE_STATUS_OK || !session) {
    // A recogniser loads like any other model but serves no voice-activity session.
    reportLoadFailure(kRole, path, status);
    // Only the session failed here, so the model that did load must be freed or it would leak.
    transcribe_model_free(model);
    return nullptr;
  }
  return std::shared_ptr<VoiceDetector>(new VoiceDetector(model, session));
}

VoiceDetector::~VoiceDetector() {
  // The session is freed before the model it was built from.
  transcribe_vad_session_free(session_);
  transcribe_model_free(model_);
}

void VoiceDetector::reset() { transcribe_vad_stream_reset(session_); }

float VoiceDetector::probability(std::span<const float> frame) {
  // The library takes an int count, so a span longer than INT_MAX is cut to INT_MAX samples
  // instead of wrapping negative.
  const int count = static_cast<int>(std::min<size_t>(frame.size(), INT_MAX));
  if (transcribe_vad_stream_feed(session_, frame.data(), count) != TRANSCRIBE_STATUS_OK) return 0;
  transcribe_vad_result result;
  transcribe_vad_result_init(&result);
  if (transcribe_vad_get_result(session_, &result) != TRANSCRIBE_STATUS_OK || result.n_probs < 1) return 0;
  const float* probs = transcribe_vad_probs(session_);
  // When a call completes several whole frames, only the newest probability is returned.
  return probs ? probs[result.n_probs - 1] : 0;
}

}  // namespace orvik_voice
