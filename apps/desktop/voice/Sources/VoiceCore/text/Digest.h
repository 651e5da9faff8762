#pragma once
#include <optional>
#include <string>

namespace voicecore {

// Lower-case hexadecimal SHA-256 of a regular file, read in 1 MiB blocks; nothing when the path
// names no regular file or a read fails. Other kinds of file (FIFOs, devices) are refused so a
// hostile path cannot stall the engine's queue.
std::optional<std::string> sha256OfFile(const std::string& path);

}  // namespace voicecore
