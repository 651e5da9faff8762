#pragma once
// A GGUF model file opened for loading: its keys, without tensor data.
#include <map>
#include <string>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

// True unless the file system reports that nothing exists at the path.
bool path_is_present(const char* path);

class Loader {
public:
    Loader() = default;
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // 0; 1 for a null path; 3 when nothing is at the path; 4 when the file is not GGUF,
    // has no string general.architecture, or a stt.variant that is not a string.
    transcribe_status open(const char* path);

    std::string path;
    std::string arch;
    std::string variant;
    std::map<std::string, std::string> string_kvs;
    gguf_context* ctx = nullptr;
};

} // namespace transcribe
