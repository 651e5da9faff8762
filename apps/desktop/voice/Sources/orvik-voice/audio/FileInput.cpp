/*
 * Plays a decoded audio file as if it were live input. play opens the file, builds a converter and
 * schedules the first step on the caller's queue. Each step reads 100 ms of frames, converts and
 * delivers them, then schedules itself again against a deadline measured from the start. A shared
 * counter holds the current playback's token; play and cancel both increase it, so an older
 * playback sees a different value at its next step and stops without calling onEnd.
 */
#include "audio/FileInput.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <vector>

#include "audio/Converter.h"

namespace orvik_voice {

// Everything one playback needs, kept alive by the shared pointer that each scheduled step
// captures.
struct FileInput::Playback {
  std::int64_t token;
  std::shared_ptr<std::int64_t> playing;
  std::unique_ptr<AudioFile> file;
  std::unique_ptr<Converter> converter;
  long chunk;
  int channels;
  std::chrono::steady_clock::time_point start;
  std::int64_t sent = 0;
  orvik::DispatchQueue* queue;
  FramesCallback onFrames;
  std::function<void()> onEnd;

  // False once play or cancel has advanced the shared counter past this playback's token.
  bool live() const { return token == *playing; }
};

namespace {

// The answer blames the input ("the microphone could not start"); the file and its fault are said here.
voicecore::ErrorCode refuse(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "orvik-voice: cannot listen to the file %s: %s\n", path.c_str(), why.c_str());
  return voicecore::ErrorCode::failed;
}

}  // namespace

FileInput::FileInput(Opener open) : open_(std::move(open)), playing_(std::make_shared<std::int64_t>(0)) {}

std::optional<voicecore::ErrorCode> FileInput::play(const std::string& path, orvik::DispatchQueue& queue,
                                                    FramesCallback onFrames, std::function<void()> onEnd) {
  std::string why;
  auto file = open_(path, why);
  if (!file) return refuse(path, why);
  auto converter = Converter::make(file->sampleRate(), file->channels());
  if (!converter) {
    char format[96];
    std::snprintf(format, sizeof format, "%g Hz with %d channels cannot be converted to 16 kHz mono",
                  file->sampleRate(), file->channels());
    return refuse(path, format);
  }

  auto playback = std::make_shared<Playback>();
  // A play takes a token only after the file and converter are ready, so a refused file leaves an
  // earlier playback running.
  playback->token = ++*playing_;
  playback->playing = playing_;
  // One chunk is a tenth of a second of frames: 44100 Hz gives 4410 frames per step.
  playback->chunk = static_cast<long>(static_cast<std::uint32_t>(file->sampleRate() / 10));
  playback->channels = file->channels();
  playback->file = std::move(file);
  playback->converter = std::move(converter);
  playback->start = std::chrono::steady_clock::now();
  playback->queue = &queue;
  playback->onFrames = std::move(onFrames);
  playback->onEnd = std::move(onEnd);
  queue.async([playback] { step(playback); });
  return std::nullopt;
}

void FileInput::step(const std::shared_ptr<Playback>& p) {
  if (!p->live()) return;
  const long want = p->chunk;
  // A chunk of zero frames (a rate below 10 Hz) or one over the limit ends playback. Dividing the
  // limit by the channel count keeps chunk times channels within it: with 2 channels, at most
  // 2097152 frames.
  if (want <= 0 || want > kMaxChunkSamples / p->channels) {
    p->onEnd();
    return;
  }
  std::vector<float> buffer;
  try {
    buffer.resize(static_cast<size_t>(want) * static_cast<size_t>(p->channels));
  } catch (const std::bad_alloc&) {
    p->onEnd();
    return;
  }
  const long got = p->file->read(buffer.data(), want);
  // A count of zero is the end of the file and a negative count is a read error; either one ends
  // playback.
  if (got <= 0) {
    p->onEnd();
    return;
  }
  // A short read shrinks the buffer to the frames actually read, so convert sees only whole, real
  // frames.
  buffer.resize(static_cast<size_t>(got) * static_cast<size_t>(p->channels));
  p->converter->reset();
  const auto samples = p->converter->convert(buffer);
  p->onFrames(samples);

  // A full chunk means more may follow; a short chunk was the file's tail.
  if (got == want) {
    ++p->sent;
    // Deadlines count from the start, so one late chunk does not push the later ones back.
    const auto due = p->start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(kChunkSeconds * static_cast<double>(p->sent)));
    // Example: chunk 3 is due at start + 0.3 s, so if now is start + 0.27 s the wait is 0.03 s.
    const double wait = std::chrono::duration<double>(due - std::chrono::steady_clock::now()).count();
    p->queue->asyncAfter(wait, [p] { step(p); });
  } else if (p->live()) {
    p->onEnd();  // `onFrames` may have stopped input, which ends this playback silently
  }
}

}  // namespace orvik_voice
