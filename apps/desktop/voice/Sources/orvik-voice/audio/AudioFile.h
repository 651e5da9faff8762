#pragma once
// A readable audio file, as file input sees it.
#include <memory>
#include <string>

namespace orvik_voice {

class AudioFile {
 public:
  virtual ~AudioFile() = default;
  virtual double sampleRate() const = 0;
  virtual int channels() const = 0;
  // Reads up to `frames` interleaved float frames into `out`: the count read, or -1 on a read error.
  virtual long read(float* out, long frames) = 0;
};

// Opens a regular file with libsndfile; null when the path names anything else (a FIFO, a device,
// a directory) or the file is not audio libsndfile can read, with what failed in `why`.
std::unique_ptr<AudioFile> openSoundFile(const std::string& path, std::string& why);

}  // namespace orvik_voice
