#pragma once
// Running a family's tiny-model writer (a Python tool under transcribe/tools/) from a test.
#include <string>
#include <vector>

namespace transcribe::testkit {

// Runs `tool` with "--out <dir>/<stem>.gguf" and `args`; each entry of `variants` (a list of
// "KEY=JSON" or "tensor:NAME=SHAPE" changes) becomes <stem>.v<i>.gguf beside it. Returns the
// model's path, or "" when the tool failed.
std::string write_tiny_model(const std::string& tool, const std::string& dir, const std::string& stem,
                             std::vector<std::string> args, const std::vector<std::vector<std::string>>& variants = {});
// The path of variant `index` of a model written by write_tiny_model.
std::string tiny_variant_path(const std::string& model, size_t index);

} // namespace transcribe::testkit
