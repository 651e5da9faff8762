#pragma once
// What the fuzz targets share: the input as a model file the library can open, a silenced
// library, and the input cut into request lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe.h"

namespace orvik::fuzz {

// The bytes in an anonymous in-memory regular file; path() names it for as long as it lives.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    int fd_ = -1;
    std::string path_;
};

// The bytes loaded as a model on the CPU back-end, or null when the library refuses them.
transcribe_model* load_model(const uint8_t* data, size_t size);

// Drops every log line of the library and of ggml under it (once per process).
void silence_library();

// The input's lines, without their line ends, as a helper's reader hands them on.
std::vector<std::string> lines_of(const uint8_t* data, size_t size);

} // namespace orvik::fuzz
