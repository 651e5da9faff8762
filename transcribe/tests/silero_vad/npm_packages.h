#pragma once
// Where scripts/fetch-npm-deps installs the published weights and onnxruntime, found the way
// that script chooses its folder, and quoting for the shell commands that run them.
#include <cstdlib>
#include <string>

namespace silero_test {

// ORVIK_CACHE_DIR, else XDG_CACHE_HOME/orvik, else HOME/.cache/orvik; empty values count as unset.
inline std::string npm_modules() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    std::string base = env("ORVIK_CACHE_DIR");
    if (base.empty() && !env("XDG_CACHE_HOME").empty()) base = env("XDG_CACHE_HOME") + "/orvik";
    if (base.empty()) base = (env("HOME").empty() ? std::string("/root") : env("HOME")) + "/.cache/orvik";
    return base + "/npm/node_modules";
}

// One shell word whatever the text holds.
inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace silero_test
