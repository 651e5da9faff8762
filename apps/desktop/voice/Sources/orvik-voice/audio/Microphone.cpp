/*
 * Captures the default ALSA device as mono 16 kHz float on a thread of its own and posts each full
 * period to the caller's queue. start ends any earlier capture before opening a new one. stop
 * clears the running flag and joins the thread before closing the device, so the handle is never
 * closed while the thread reads it.
 */
#include "audio/Microphone.h"

#include <alsa/asoundlib.h>

#include <vector>

#include "audio/AlsaQuiet.h"
#include "audio/TargetFormat.h"

namespace orvik_voice {

Microphone::~Microphone() { stop(); }

std::optional<voicecore::ErrorCode> Microphone::start(orvik::DispatchQueue& queue, FramesCallback onFrames) {
  stop();
  quietAlsa();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
    return voicecore::ErrorCode::noInputDevice;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kTargetRate,
                         /*soft_resample=*/1, /*latency_us=*/100000) < 0 ||
      snd_pcm_prepare(pcm) < 0 || snd_pcm_start(pcm) < 0) {
    snd_pcm_close(pcm);
    return voicecore::ErrorCode::noInputDevice;
  }
  pcm_ = pcm;
  running_ = true;
  thread_ = std::thread([this, pcm, q = &queue, cb = std::move(onFrames)] { capture(pcm, q, cb); });
  return std::nullopt;
}

void Microphone::stop() {
  if (!pcm_) return;
  running_ = false;
  if (thread_.joinable()) thread_.join();
  snd_pcm_close(static_cast<snd_pcm_t*>(pcm_));
  pcm_ = nullptr;
}

// Runs on the capture thread: only finished arrays cross to the engine queue.
void Microphone::capture(void* handle, orvik::DispatchQueue* queue, FramesCallback onFrames) {
  auto* pcm = static_cast<snd_pcm_t*>(handle);
  std::vector<float> buffer(kPeriodFrames);
  long filled = 0;
  while (running_) {
    // A bounded wait keeps stop() prompt without touching the device from two threads.
    if (snd_pcm_wait(pcm, 100) < 0) snd_pcm_recover(pcm, -EPIPE, 1);
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm, buffer.data() + filled, kPeriodFrames - filled);
    // Nothing is ready yet on the non-blocking handle, so the loop goes back to waiting.
    if (got == -EAGAIN) continue;
    if (got < 0) {
      // An error that recovery cannot handle ends the loop; stop still joins the thread and closes
      // the device.
      if (snd_pcm_recover(pcm, static_cast<int>(got), 1) < 0) break;
      continue;
    }
    filled += got;
    if (filled < kPeriodFrames) continue;
    // The task gets its own copy of the buffer, so refilling it for the next period cannot change
    // samples already delivered.
    queue->async([cb = onFrames, samples = buffer] { cb(samples); });
    filled = 0;
  }
}

}  // namespace orvik_voice
