/*
 * Runs a family's tiny-model writer with --out and the model path first, then the caller's
 * arguments. When variants are given, it writes their paths and edits to a JSON list and passes
 * that list with --variants. Each variant path is derived from the main model's path by
 * tiny_variant_path.
 */
#include "tiny_tool.h"

#include <filesystem>
#include <fstream>

#include "reference.h"

namespace transcribe::testkit {
namespace {

void write_json_string(std::ostream& out, const std::string& s) {
    out << "\"";
    // Only quotes and backslashes are escaped; for example, a\b is written as "a\\b".
    for (char c : s) out << (c == '"' || c == '\\' ? "\\" : "") << c;
    out << "\"";
}

} // namespace

std::string write_tiny_model(const std::string& tool, const std::string& dir, const std::string& stem,
                             std::vector<std::string> args, const std::vector<std::vector<std::string>>& variants) {
    std::filesystem::create_directories(dir);
    const std::string model = dir + "/" + stem + ".gguf";
    // --out and the model path go in front of the caller's arguments in this by-value copy.
    args.insert(args.begin(), {"--out", model});
    if (!variants.empty()) {
        const std::string list = dir + "/" + stem + ".variants.json";
        std::ofstream v(list);
        v << "[";
        for (size_t i = 0; i < variants.size(); ++i) {
            v << (i ? ", " : "") << "[";
            write_json_string(v, tiny_variant_path(model, i));
            v << ", [";
            for (size_t j = 0; j < variants[i].size(); ++j) {
                v << (j ? ", " : "");
                write_json_string(v, variants[i][j]);
            }
            v << "]]";
        }
        v << "]";
        // The list file is flushed and closed when v leaves this block, before run_reference
        // starts the tool.
        args.insert(args.end(), {"--variants", list});
    }
    return run_reference(tool, args) == 0 ? model : std::string();
}

std::string tiny_variant_path(const std::string& model, size_t index) {
    // Assumes the path ends in ".gguf": those five characters are dropped before the variant
    // suffix is added.
    return model.substr(0, model.size() - 5) + ".v" + std::to_string(index) + ".gguf";
}

} // namespace transcribe::testkit
