/*
 * Provides one process-wide scratch folder: mkdtemp makes it on the first call to scratch_dir, and
 * it is removed recursively when the static object is destroyed at exit.
 */
#include "scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace transcribe::testkit {
namespace {

struct ScratchDir {
    std::string path;
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvik-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // mkdtemp replaces the trailing XXXXXX in place, so it needs this writable, NUL-terminated
        // copy. If this throws, the static is left unmade and the next call tries again.
        if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder under " + pattern);
        path = buf.data();
    }
    ~ScratchDir() {
        std::error_code ec;
        // Errors are swallowed through ec, so leftover files cannot make destruction at exit
        // throw.
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

const std::string& scratch_dir() {
    static ScratchDir dir;
    return dir.path;
}

} // namespace transcribe::testkit
