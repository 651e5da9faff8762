/*
 * Wraps the shared tiny-model writer with this suite's tool and work directory. It also writes
 * plan JSON files that script the decoder's output for a planted model.
 */
#include "canary_fixture.h"

#include <filesystem>
#include <fstream>

namespace canary_test {

std::string make_model(const std::string& stem, const std::vector<std::string>& args,
                       const std::vector<std::vector<std::string>>& variants) {
    return transcribe::testkit::write_tiny_model(CANARY_TOOL, CANARY_WORK_DIR, stem, args, variants);
}

std::string variant(const std::string& stem, size_t i) {
    return transcribe::testkit::tiny_variant_path(CANARY_WORK_DIR, stem, i);
}

std::string plan_file(const std::string& stem, const std::vector<int32_t>& ring, bool loop) {
    // The work directory may not exist yet if a plan is written before any model.
    std::filesystem::create_directories(CANARY_WORK_DIR);
    const std::string path = std::string(CANARY_WORK_DIR) + "/" + stem + ".plan.json";
    std::ofstream out(path);
    // For example, ring {25, 17, 26} with loop false writes {"then": "eos", "ring": [25, 17, 26]}.
    out << "{\"then\": \"" << (loop ? "loop" : "eos") << "\", \"ring\": [";
    for (size_t i = 0; i < ring.size(); ++i) out << (i ? ", " : "") << ring[i];
    out << "]}";
    return path;
}

} // namespace canary_test
