#pragma once
// A read-only, shared mapping of a whole file; the descriptor is closed once mapped.
#include <cstddef>
#include <string>

namespace transcribe {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { reset(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;

    static bool supported() { return true; }
    // On failure returns false and, when `reason` is given, says why.
    bool open(const char* path, std::string* reason);
    void reset();

    const void* data = nullptr;
    size_t size = 0;
};

} // namespace transcribe
