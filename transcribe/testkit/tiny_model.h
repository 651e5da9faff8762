#pragma once
// Tiny models written by a family's command-line writer (tools/<family>/make_tiny_*.py), and a
// loaded model with one session.
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe::testkit {

// Runs `tool` to write <dir>/<stem>.gguf with the tool's `args`; each variant (a list of the
// tool's edits) goes to tiny_variant_path(dir, stem, i) in the same call. Returns the main
// path, empty on failure.
std::string write_tiny_model(const std::string& tool, const std::string& dir, const std::string& stem,
                             const std::vector<std::string>& args = {},
                             const std::vector<std::vector<std::string>>& variants = {});
std::string tiny_variant_path(const std::string& dir, const std::string& stem, size_t i);
// The same path, from the main model's path.
std::string tiny_variant_path(const std::string& model, size_t index);

// A whisper model of the smallest dimensions, written by `whisper_tool` (make_tiny_whisper.py)
// into the test's scratch folder, that says `sentence` whatever it hears; the same path for the
// same sentence within a process.
const std::string& sentence_whisper(const std::string& whisper_tool, const std::string& sentence);

struct TinySession {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    TinySession() = default;
    TinySession(const TinySession&) = delete;
    TinySession& operator=(const TinySession&) = delete;
    ~TinySession();
    transcribe_status load(const std::string& path, int n_threads = 2, int n_ctx = 0, int kv_type = TRANSCRIBE_KV_AUTO);
};

} // namespace transcribe::testkit
