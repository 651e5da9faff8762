#pragma once
// What the family benchmarks share: writing a random-weight model of released sizes once per
// build tree, and running the PyTorch peer with its best malloc settings, reading "<key> <value>"
// lines and echoing its "# " configuration line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace family_bench {

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// Runs `tool` (a tiny-model writer) with `args` unless `path` exists; "" on failure.
inline std::string ensure_model(const std::string& tool, const std::string& path, const std::string& args) {
    if (!std::filesystem::exists(path)) {
        const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(tool) + " --out " + quote(path) + " " + args;
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

// The peer's numbers by key; its configuration goes to standard error.
inline std::map<std::string, double> run_peer(const std::string& script, const std::string& args) {
    // Large tensors stay with the peer's malloc instead of going back to the system each time.
    const std::string cmd = std::string("MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=4000000000 MALLOC_TOP_PAD_=1000000000 ") +
                            ORVIK_REFERENCE_PYTHON + " " + quote(std::string(ORVIK_BENCH_DIR) + "/" + script) + " " + args;
    std::map<std::string, double> out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512], key[128];
        double value = 0;
        while (std::fgets(line, sizeof line, p)) {
            if (line[0] == '#')
                std::fprintf(stderr, "peer: %s", line + 2);
            else if (std::sscanf(line, "%127s %lf", key, &value) == 2)
                out[key] = value;
        }
        pclose(p);
    }
    return out;
}

} // namespace family_bench
