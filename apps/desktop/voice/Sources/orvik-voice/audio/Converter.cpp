/*
 * Down-mixes interleaved frames to mono by averaging the channels and, when the source rate
 * differs from the target, resamples each buffer as one complete stream. make checks the format
 * and creates a resampler only when one is needed. convert processes one buffer at a time, and
 * reset clears the resampler so each buffer starts fresh.
 */
#include "audio/Converter.h"

#include <samplerate.h>

#include <cmath>

#include "audio/TargetFormat.h"

namespace orvik_voice {

std::unique_ptr<Converter> Converter::make(double sampleRate, int channels) {
  // !(sampleRate > 0) also rejects NaN; an infinite rate is refused separately.
  if (channels <= 0 || !(sampleRate > 0) || !std::isfinite(sampleRate)) return nullptr;
  const double ratio = kTargetRate / sampleRate;
  // At the target rate, no resampler is created and convert only down-mixes.
  if (sampleRate == kTargetRate) return std::unique_ptr<Converter>(new Converter(sampleRate, channels, nullptr));
  if (!src_is_valid_ratio(ratio)) return nullptr;
  int error = 0;
  // The resampler has one channel because convert resamples the mono mix.
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
  if (!state) return nullptr;
  return std::unique_ptr<Converter>(new Converter(sampleRate, channels, state));
}

Converter::Converter(double sampleRate, int channels, void* state)
    : ratio_(kTargetRate / sampleRate), channels_(channels), state_(state) {}

Converter::~Converter() {
  if (state_) src_delete(static_cast<SRC_STATE*>(state_));
}

void Converter::reset() {
  if (state_) src_reset(static_cast<SRC_STATE*>(state_));
}

std::vector<float> Converter::convert(std::span<const float> interleaved) {
  const size_t frames = interleaved.size() / static_cast<size_t>(channels_);
  std::vector<float> mono(frames);
  if (channels_ == 1) {
    mono.assign(interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(frames));
  } else {
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (int c = 0; c < channels_; ++c) sum += interleaved[f * channels_ + c];
      mono[f] = sum / static_cast<float>(channels_);
    }
  }
  // Without a resampler the mono mix is the result; an empty buffer also skips src_process.
  if (!state_ || frames == 0) return mono;

  // Room for the exact resampled length plus headroom, as one conversion of one buffer.
  std::vector<float> out(static_cast<size_t>(static_cast<double>(frames) * ratio_) + 32);
  // Example: 4410 frames at 44100 Hz give a ratio of 16000/44100 and about 1600 output samples,
  // with 32 spare.
  SRC_DATA data{};
  data.data_in = mono.data();
  data.input_frames = static_cast<long>(frames);
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = ratio_;
  data.end_of_input = 1;
  if (src_process(static_cast<SRC_STATE*>(state_), &data) != 0) return {};
  // Trimmed to the samples the resampler actually produced.
  out.resize(static_cast<size_t>(data.output_frames_gen));
  return out;
}

}  // namespace orvik_voice
