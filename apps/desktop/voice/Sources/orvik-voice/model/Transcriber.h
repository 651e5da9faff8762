#pragma once
// The loaded model the engine sees: a recogniser on its own serial queue plus the listen detector.
#include <functional>
#include <memory>
#include <string>

#include "VoiceCore/seams/SpeechModel.h"
#include "model/Recognition.h"
#include "orvik/dispatch_queue.h"

namespace orvik_voice {

class Transcriber : public voicecore::SpeechModel, public std::enable_shared_from_this<Transcriber> {
 public:
  static constexpr size_t kPaddedSamples = 17600;  // 1.1 s at 16 kHz
  static constexpr int kBackendAuto = 0;
  static constexpr int kBackendCpu = 1;
  static constexpr int kBackendError = 8;

  using DetectorLoader = std::function<std::shared_ptr<voicecore::SpeechDetector>(const std::string& vad)>;

  // Loads both files on the calling thread; null when either fails. Results are delivered on `reply`.
  static std::shared_ptr<Transcriber> load(const std::string& path, const std::string& vad,
                                           orvik::DispatchQueue& reply, RecognitionLoader recognizers,
                                           DetectorLoader detectors);
  ~Transcriber() override;

  std::shared_ptr<voicecore::SpeechDetector> makeDetector() override;
  void resetDetector() override;
  float probability(std::span<const float> frame) override;
  void transcribe(std::vector<float> samples, const std::string& language, const std::string& hint, bool draft,
                  Done done) override;

 private:
  Transcriber(std::string path, std::string vad, orvik::DispatchQueue& reply, RecognitionLoader recognizers,
              DetectorLoader detectors);
  std::string recognise(const std::vector<float>& samples, const std::string& language, const std::string& hint,
                        bool draft);

  std::string path_;
  std::string vad_;
  RecognitionLoader recognizers_;
  DetectorLoader detectors_;
  std::unique_ptr<Recognition> recognizer_;  // read and replaced only on work_
  std::shared_ptr<voicecore::SpeechDetector> detector_;
  std::unique_ptr<orvik::DispatchQueue> work_;
  orvik::DispatchQueue& reply_;
};

// The model loader the helper uses: the library's recogniser and voice detector.
std::shared_ptr<voicecore::SpeechModel> loadLibraryModel(const std::string& path, const std::string& vad,
                                                         orvik::DispatchQueue& reply);

}  // namespace orvik_voice
