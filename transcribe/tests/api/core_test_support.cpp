/*
 * Writes raw bytes to a fresh temporary path in binary mode, so no byte is translated, and returns
 * that path.
 */
#include "core_test_support.h"

#include <fstream>

#include "gguf_fixture.h"

namespace transcribe::test {

std::string write_bytes(const std::string& stem, const std::string& bytes) {
    const std::string path = testkit::temp_path(stem);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

} // namespace transcribe::test
