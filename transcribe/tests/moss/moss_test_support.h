#pragma once
// The moss side of the shared fixture: its writer and reference.
#include "arch/moss/moss_model.h"
#include "qwen3_fixture.h"

namespace moss_test {

using namespace qwen3_test;

inline std::vector<std::string> write_moss(std::vector<nlohmann::json> recipes, const std::string& stem) {
    return write_models(std::move(recipes), stem, MOSS_TOOL);
}
inline std::string moss_reference_script() { return std::string(MOSS_TEST_DIR) + "/reference_moss.py"; }

inline transcribe::moss::MossSession& session_of(const Loaded& l) { return l.as<transcribe::moss::MossSession>(); }
inline transcribe::moss::MossModel& model_of(const Loaded& l) { return l.model_as<transcribe::moss::MossModel>(); }

// Byte-level ids of the tiny vocabulary.
constexpr int32_t EOS = 256, AUDIO = 257, IM_START = 258, IM_END = 259;

} // namespace moss_test
