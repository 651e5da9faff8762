#pragma once
// Word error counting for recognised text against what was said: the fewest word substitutions,
// insertions and deletions between the two (both split on white space).
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace transcribe::testkit {

inline std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

inline size_t word_errors(const std::string& said, const std::string& heard) {
    const std::vector<std::string> ref = split_words(said), hyp = split_words(heard);
    std::vector<size_t> d(hyp.size() + 1);
    for (size_t j = 0; j <= hyp.size(); ++j) d[j] = j;
    for (size_t i = 1; i <= ref.size(); ++i) {
        size_t diag = d[0];
        d[0] = i;
        for (size_t j = 1; j <= hyp.size(); ++j) {
            const size_t up = d[j];
            d[j] = std::min({d[j] + 1, d[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return d[hyp.size()];
}

} // namespace transcribe::testkit
