#pragma once
// A recognition model and its session, reached through the library's C interface.
#include "model/Recognition.h"

struct transcribe_model;
struct transcribe_session;

namespace orvik_voice {

// min(4, max(1, processors − 1)): one processor stays free and a run never takes more than four.
int recognitionThreads(unsigned processors);
// recognitionThreads of the processors this process may use, computed once.
int recognitionThreads();

class Recognizer : public Recognition {
 public:
  static std::unique_ptr<Recognizer> load(const std::string& path, int backend, int threads);
  ~Recognizer() override;
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  const std::set<std::string>& languages() const override { return languages_; }
  std::pair<int, std::string> run(std::span<const float> samples, const std::optional<std::string>& language,
                                  const std::string& hint, bool draft) override;

  bool whisper() const { return whisper_; }
  bool prompted() const { return prompted_; }

 private:
  Recognizer(transcribe_model* model, transcribe_session* session);

  transcribe_model* model_;
  transcribe_session* session_;
  std::set<std::string> languages_;
  bool whisper_ = false;
  bool prompted_ = false;
};

// The loader the helper uses: a Recognizer with this machine's thread count.
RecognitionLoader libraryRecognitionLoader();

}  // namespace orvik_voice
