#pragma once
// The helper's standard streams: request lines in, message lines out.
#include <functional>
#include <memory>

#include "VoiceCore/engine/Engine.h"
#include "orvik/dispatch_queue.h"
#include "orvik/line_io.h"

namespace orvik_voice {

// Encodes outside the lock, then writes the line and its line feed while holding `output`.
voicecore::Emit lineEmitter(orvik::LineWriter& output);

// Reads standard input on a thread of its own, posting each line to the engine queue in order. At the
// end of input it runs `stopInput` on the engine queue, waits for it, and ends the process with
// status 0 without running exit handlers.
void startReader(int fd, orvik::DispatchQueue& engineQueue, std::function<void(std::string line)> handle,
                 std::function<void()> stopInput);

}  // namespace orvik_voice
