#pragma once
// Fixtures shared by the helper's tests: temporary files, WAV writing, the converted voice-activity
// model and spoken recordings.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvik_voice::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Interleaved float frames written as a 16-bit PCM WAV file.
void writeWav(const std::string& path, const std::vector<float>& interleaved, int sampleRate, int channels);
double durationSeconds(const std::string& audioFile);
std::vector<float> sine(double seconds, int sampleRate, int channels = 1);

// An ALSA configuration that defines no device: with ALSA_CONFIG_PATH naming it, capture and playback
// behave as on a machine without sound hardware, wherever the tests run.
std::string noSoundDevicesConfig();

// Runs a shell command; its exit status.
int run(const std::string& command);

// The voice-activity model converted from the published weights, made once per test program; empty
// with `why` filled when the weights or the converter are not available here.
std::string sileroModel(std::string* why);

// The test kit's tiny whisper model: random encoder, a decoder planted to answer "hi" per window, a
// one-second window and a short context, so every run is quick; made once per test program; empty with `why`
// filled when the maker is missing or fails.
std::string tinyRecognizer(std::string* why);

// A recording of `text` spoken by espeak-ng, at 16 kHz mono, with `lead` seconds of silence before it
// and `tail` after; empty when espeak-ng or sox are missing. `voice` is more espeak-ng arguments
// (such as "-v en-us+m3 -s 150").
std::string spokenWav(const TempDir& dir, const std::string& name, const std::string& text, double lead, double tail,
                      const std::string& voice = "");

// Collects values handed over from other threads and waits for them.
template <typename T>
class Inbox {
 public:
  void put(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  // Waits until at least `count` values arrived; false on time-out.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
  }
  std::vector<T> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

}  // namespace orvik_voice::testing
