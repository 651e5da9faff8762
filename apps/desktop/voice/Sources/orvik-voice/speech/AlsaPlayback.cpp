#include "speech/AlsaPlayback.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "audio/AlsaQuiet.h"

namespace orvik_voice {
namespace {

bool waitDuration(size_t frames, int sampleRate, const std::function<bool()>& stopped) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(frames) / sampleRate));
  while (Clock::now() < end) {
    if (stopped()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), end - Clock::now()));
  }
  return stopped();
}

}  // namespace

bool playOrWait(std::span<const std::int16_t> samples, int sampleRate, const std::function<bool()>& stopped) {
  quietAlsa();
  snd_pcm_t* pcm = nullptr;
  // Opened without blocking, so a device another program holds is treated like a missing one instead
  // of stalling every later utterance; the writes below then block as playback needs.
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
    return waitDuration(samples.size(), sampleRate, stopped);
  if (snd_pcm_nonblock(pcm, 0) < 0) {
    snd_pcm_close(pcm);
    return waitDuration(samples.size(), sampleRate, stopped);
  }
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, static_cast<unsigned>(sampleRate),
                         1, 100000) < 0) {
    snd_pcm_close(pcm);
    return waitDuration(samples.size(), sampleRate, stopped);
  }
  // Small pieces keep a stop prompt: at most ~50 ms of audio is written past it.
  const size_t piece = static_cast<size_t>(sampleRate / 20);
  size_t at = 0;
  bool wasStopped = false;
  while (at < samples.size()) {
    if (stopped()) {
      wasStopped = true;
      break;
    }
    const size_t n = std::min(piece, samples.size() - at);
    snd_pcm_sframes_t wrote = snd_pcm_writei(pcm, samples.data() + at, n);
    if (wrote < 0) wrote = snd_pcm_recover(pcm, static_cast<int>(wrote), 1);
    if (wrote < 0) break;
    at += static_cast<size_t>(wrote);
  }
  if (wasStopped) snd_pcm_drop(pcm);
  else snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  return wasStopped;
}

}  // namespace orvik_voice
