/*
 * Turns fuzzer bytes into what the targets need: an in-memory file reachable through a /proc path,
 * a model loaded from it on the CPU back-end after logging is silenced once, and the bytes split
 * into lines. The MemoryFile must outlive every use of its path, which names its open descriptor.
 */
#include "support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "transcribe.h"

namespace orvik::fuzz {

MemoryFile::MemoryFile(const uint8_t* data, size_t size) {
    fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0) std::abort();
    // write may accept fewer bytes than asked, so the loop resumes at `done`; a zero or negative
    // return aborts instead of leaving a partial file.
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { ::close(fd_); }

transcribe_model* load_model(const uint8_t* data, size_t size) {
    silence_library();
    MemoryFile file(data, size);
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* model = nullptr;
    return transcribe_model_load_file(file.path(), &params, &model) == TRANSCRIBE_STATUS_OK ? model : nullptr;
}

void silence_library() {
    // The static initializer runs the call once per process, even when several targets call this.
    static const bool done = [] {
        transcribe_log_set(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

std::vector<std::string> lines_of(const uint8_t* data, size_t size) {
    std::vector<std::string> out;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A CR before the LF is dropped and a final newline adds no empty line: "a\r\nb\n" gives
        // "a","b", while "\n\n" gives two empty lines.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

} // namespace orvik::fuzz
