#pragma once
// The label table of a spoken-language identifier, built from its model file's lists.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe {

struct LangidLabels {
    std::vector<std::string> codes; // index i is model output i
    std::vector<std::string> names;
    std::map<std::string, int32_t> index; // every code and alias to its code's index
};

// 0 with `out` replaced, or 4 (logged) with `out` untouched. Aliases have the form alias=code.
transcribe_status build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                      const std::vector<std::string>& aliases, const char* family, LangidLabels& out);

} // namespace transcribe
