#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/AudioFile.h"

namespace orvik_voice {
namespace {

class SoundFile : public AudioFile {
 public:
  SoundFile(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~SoundFile() override { sf_close(file_); }

  double sampleRate() const override { return info_.samplerate; }
  int channels() const override { return info_.channels; }
  long read(float* out, long frames) override {
    const sf_count_t got = sf_readf_float(file_, out, frames);
    if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) return -1;
    return static_cast<long>(got);
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
};

}  // namespace

std::unique_ptr<AudioFile> openSoundFile(const std::string& path, std::string& why) {
  // Opened without blocking and checked on the descriptor itself, so a FIFO cannot stall the
  // engine's queue and the path cannot be swapped between the check and the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ::close(fd);
    return nullptr;
  }
  SF_INFO info{};
  // libsndfile owns the descriptor from here on and closes it itself when the file is refused: a
  // second close here could take a descriptor another thread has just been given.
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, /*close_desc=*/SF_TRUE);
  if (!file) {
    why = std::string("not audio libsndfile can read (") + sf_strerror(nullptr) + ")";
    return nullptr;
  }
  return std::make_unique<SoundFile>(file, info);
}

}  // namespace orvik_voice
