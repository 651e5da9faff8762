#pragma once
#include <optional>
#include <string>

namespace voicecore {

// Lower-case hexadecimal SHA-256 of a regular file, read in 1 MiB blocks; nothing when the path
// names no regular file or a read fails. Other kinds of file (FIFOs, devices) are refused so a
// hostile path cannot stall the engine's queue.
// `why` says what failed when there is no digest.
std::optional<std::string> sha256OfFile(const std::string& path, std::string& why);
inline std::optional<std::string> sha256OfFile(const std::string& path) {
  std::string why;
  return sha256OfFile(path, why);
}

}  // namespace voicecore
