// orvik-voice: the desktop shell's voice helper. One JSON request per line on standard input, one
// JSON message per line on standard output; it ends only at the end of standard input, with status 0.
#include <transcribe.h>

#include <span>

#include "VoiceCore/engine/Engine.h"
#include "app/CommandLine.h"
#include "app/Stdio.h"
#include "platform/RealPlatform.h"

int main(int argc, char** argv) {
  // The library's and the tensor library's log lines would otherwise land on standard error.
  transcribe_log_set(nullptr, nullptr);

  // Process-wide and never released: queued work may still run while the process exits.
  auto* output = new orvik::LineWriter(1);
  auto* engineQueue = new orvik::DispatchQueue("orvik-voice.engine");
  const bool allowFiles = orvik_voice::fileInputAllowed(std::span<const char* const>(argv, static_cast<size_t>(argc)));
  auto platform = std::make_shared<orvik_voice::RealPlatform>(*engineQueue, orvik::DispatchQueue::main(), allowFiles,
                                                              orvik_voice::RealPlatform::linuxParts());
  auto engine = voicecore::Engine::make(platform, voicecore::ListenRules{}, orvik_voice::systemUptime,
                                        orvik_voice::lineEmitter(*output));
  new std::shared_ptr<voicecore::Engine>(engine);  // kept for the life of the process

  orvik_voice::startReader(
      0, *engineQueue, [engine](const std::string& line) { engine->handle(line); },
      [platform] { platform->stopInput(); });
  orvik::DispatchQueue::main().runForever();
}
