/*
 * Wraps the transcription library's C model and session behind the Recognition interface. load
 * opens the model with the requested back end, creates a session with a thread count, and records
 * the model's declared languages and whether it takes Whisper run options and an initial prompt.
 * run then decodes one span of samples into text using those options. The recognizer owns both
 * handles.
 */
#include "model/Recognizer.h"

#include <transcribe.h>

#include <algorithm>
#include <climits>

#include "allowed_cpus.h"
#include "model/LoadFailure.h"
#include "model/Transcriber.h"

namespace orvik_voice {

// The model binding names the library's values without including its header.
static_assert(Transcriber::kBackendAuto == TRANSCRIBE_BACKEND_AUTO);
static_assert(Transcriber::kBackendCpu == TRANSCRIBE_BACKEND_CPU);
static_assert(Transcriber::kBackendError == TRANSCRIBE_STATUS_BACKEND_ERROR);

namespace {

constexpr const char* kRole = "recognition model";

// Collects the declared language codes and skips null entries. A failed query or a missing list
// gives an empty set, which Transcriber treats as accepting any language.
std::set<std::string> languagesOf(const transcribe_model* model) {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  std::set<std::string> found;
  if (transcribe_model_get_capabilities(model, &caps) != TRANSCRIBE_STATUS_OK || !caps.languages) return found;
  for (int32_t i = 0; i < caps.n_languages; ++i)
    if (caps.languages[i]) found.insert(caps.languages[i]);
  return found;
}

}  // namespace

int recognitionThreads(unsigned processors) {
  // Examples: 0, 1 or 2 processors give 1 thread, 3 give 2, and 8 give 4.
  const int spare = static_cast<int>(processors) - 1;
  return std::min(4, std::max(1, spare));
}

int recognitionThreads() {
  // The active processors are the ones this process may run on (its affinity mask and CPU quota),
  // not every processor of the machine.
  static const int threads = recognitionThreads(static_cast<unsigned>(transcribe::allowed_cpus()));
  return threads;
}

Recognizer::Recognizer(transcribe_model* model, transcribe_session* session) : model_(model), session_(session) {}

// The session is freed before the model it was created from.
Recognizer::~Recognizer() {
  transcribe_session_free(session_);
  transcribe_model_free(model_);
}

std::unique_ptr<Recognizer> Recognizer::load(const std::string& path, int backend, int threads) {
  transcribe_model_load_params load;
  transcribe_model_load_params_init(&load);
  load.backend = backend;
  transcribe_model* model = nullptr;
  int status = transcribe_model_load_file(path.c_str(), &load, &model);
  // A null model is a failure even when the status is OK.
  if (status != TRANSCRIBE_STATUS_OK || !model) {
    reportLoadFailure(kRole, path, status);
    return nullptr;
  }

  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = threads;
  transcribe_session* session = nullptr;
  status = transcribe_session_init(model, &params, &session);
  if (status != TRANSCRIBE_STATUS_OK || !session) {
    // A voice-activity model loads like any other but serves no recognition session.
    reportLoadFailure(kRole, path, status);
    // The model is freed here because no Recognizer has taken it yet.
    transcribe_model_free(model);
    return nullptr;
  }
  std::unique_ptr<Recognizer> recognizer(new Recognizer(model, session));
  recognizer->languages_ = languagesOf(model);
  // Whisper run options are passed only when the model accepts that extension kind.
  recognizer->whisper_ = transcribe_model_accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_WHISPER_RUN);
  recognizer->prompted_ =
      recognizer->whisper_ && transcribe_model_supports(model, TRANSCRIBE_FEATURE_INITIAL_PROMPT);
  return recognizer;
}

std::pair<int, std::string> Recognizer::run(std::span<const float> samples, const std::optional<std::string>& language,
                                            const std::string& hint, bool draft) {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  // ext stays on the stack until transcribe_run returns, so params.ext points to live memory for
  // the whole call.
  transcribe_whisper_run_ext ext;
  if (whisper_) {
    transcribe_whisper_run_ext_init(&ext);
    // Decoding is not conditioned on tokens produced earlier.
    ext.condition_on_prev_tokens = false;
    // A draft decodes once at the first temperature: no fallback passes.
    if (draft) ext.temperature_increment = 0;
    if (prompted_ && !hint.empty()) ext.initial_prompt = hint.c_str();
    params.ext = &ext;
  }
  params.language = language ? language->c_str() : nullptr;
  // The library takes an int count, so a longer span is cut to INT_MAX samples.
  const int count = static_cast<int>(std::min<size_t>(samples.size(), INT_MAX));
  const int status = transcribe_run(session_, samples.data(), count, &params);
  // On failure the text is empty and the status is passed on; Transcriber uses a back-end error to
  // retry on the CPU.
  if (status != TRANSCRIBE_STATUS_OK) return {status, {}};
  const char* text = transcribe_full_text(session_);
  // A null text pointer becomes an empty string.
  return {status, text ? text : ""};
}

RecognitionLoader libraryRecognitionLoader() {
  return [](const std::string& path, int backend) -> std::unique_ptr<Recognition> {
    return Recognizer::load(path, backend, recognitionThreads());
  };
}

}  // namespace orvik_voice
