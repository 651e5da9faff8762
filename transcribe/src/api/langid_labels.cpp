/*
 * Builds a language identifier's label table. It checks that codes and names pair up, maps each
 * code to its position, then adds each alias=code entry as a further key for that code's index.
 * Any fault logs the offending item and returns GGUF_LOAD_ERROR before out is written.
 */
#include "api/langid_labels.h"

#include <string>

#include "debug/log.h"

namespace transcribe {
namespace {

transcribe_status bad_item(const char* family, const char* what, const std::string& item) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: label table: %s '%s'", family, what, item.c_str());
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace

transcribe_status build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                      const std::vector<std::string>& aliases, const char* family, LangidLabels& out) {
    if (family == nullptr) family = "(null)";
    // An empty list is refused, and so is a count mismatch, because index i must name output i in
    // both lists.
    if (codes.empty() || codes.size() != names.size()) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: label table: %zu codes vs %zu names", family, codes.size(),
                names.size());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) return bad_item(family, "empty code at index", std::to_string(i));
        // Empty and duplicate codes are refused, so each code maps to exactly one output.
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return bad_item(family, "duplicate code", codes[i]);
    }
    for (const std::string& entry : aliases) {
        const size_t eq = entry.find('=');
        // The split is at the first '=': "=eng", "en=" and "en" are refused, and "a=b=c" targets
        // "b=c".
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
            return bad_item(family, "malformed alias (want alias=code)", entry);
        const std::string alias = entry.substr(0, eq);
        const std::string target = entry.substr(eq + 1);
        const auto it = index.find(target);
        // An alias may point only at a code, not at another alias. With code "eng" at 0, "en=eng"
        // maps en to 0, but a later "e=en" fails because codes[0] is "eng", not "en".
        if (it == index.end() || codes[size_t(it->second)] != target)
            return bad_item(family, "alias names an unknown code", entry);
        const int32_t target_index = it->second;
        if (!index.emplace(alias, target_index).second)
            return bad_item(family, "alias collides with a code or another alias", entry);
    }
    // The lists are taken by value and moved in only after every check has passed.
    out.codes = std::move(codes);
    out.names = std::move(names);
    out.index = std::move(index);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
