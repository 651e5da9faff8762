#pragma once
// Cutting delivered audio into whole frames, and keeping the latest samples as pre-roll; shared by
// listens and both meeting lanes.
#include <cstddef>
#include <span>
#include <vector>

#include "VoiceCore/listen/ListenRules.h"

namespace voicecore {

// Appends `chunk` to `leftover`, then hands each whole frame to `onFrame` for as long as `more()`
// holds, and keeps in `leftover` only the samples not handed out. A frame counts as handed out
// before `onFrame` runs, so an `onFrame` that closes the listen or meeting does not see it again.
template <class More, class OnFrame>
void cutFrames(std::vector<float>& leftover, std::span<const float> chunk, More&& more, OnFrame&& onFrame) {
  constexpr std::size_t frameSamples = ListenRules::frameSamples;
  leftover.insert(leftover.end(), chunk.begin(), chunk.end());
  std::size_t fed = 0;
  while (leftover.size() - fed >= frameSamples && more()) {
    const std::vector<float> frame(leftover.begin() + static_cast<std::ptrdiff_t>(fed),
                                   leftover.begin() + static_cast<std::ptrdiff_t>(fed + frameSamples));
    fed += frameSamples;
    onFrame(std::span<const float>(frame));
  }
  leftover.erase(leftover.begin(), leftover.begin() + static_cast<std::ptrdiff_t>(fed));
}

// Appends `frame` to `recent` and drops its oldest samples beyond `limit`.
inline void keepLatest(std::vector<float>& recent, std::span<const float> frame, std::size_t limit) {
  recent.insert(recent.end(), frame.begin(), frame.end());
  if (recent.size() > limit) recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(limit));
}

}  // namespace voicecore
