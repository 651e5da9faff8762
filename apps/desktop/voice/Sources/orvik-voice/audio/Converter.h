#pragma once
// Turns interleaved float frames of any rate and channel count into target samples.
#include <memory>
#include <span>
#include <vector>

namespace orvik_voice {

class Converter {
 public:
  // Null when no converter exists for that format (no channels, or a rate the resampler refuses).
  static std::unique_ptr<Converter> make(double sampleRate, int channels);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Forgets the resampling history, so the next buffer is converted on its own.
  void reset();
  // `interleaved` holds whole frames, down-mixed by averaging. Each buffer is converted on its own
  // and flushed completely, so call reset() before the next one. Empty on failure.
  std::vector<float> convert(std::span<const float> interleaved);

 private:
  Converter(double sampleRate, int channels, void* state);
  double ratio_;
  int channels_;
  void* state_;  // libsamplerate's SRC_STATE, absent when the input is already at the target rate
};

}  // namespace orvik_voice
