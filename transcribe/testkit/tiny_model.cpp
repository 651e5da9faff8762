/*
 * Writes tiny models by running a family's Python writer through run_reference, and places variant
 * files beside the main one. It also caches one sentence-saying whisper model per sentence for the
 * life of the process, and TinySession loads a model with one session. write_tiny_model passes the
 * output path and, when variants are requested, a JSON list of variant paths and their edits,
 * which the tool writes in the same call.
 */
#include "tiny_model.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "reference.h"
#include "scratch_dir.h"

namespace transcribe::testkit {

const std::string& sentence_whisper(const std::string& whisper_tool, const std::string& sentence) {
    // The mutex guards the cache, so concurrent callers write each sentence's model only once.
    static std::mutex mutex;
    static std::map<std::string, std::string> written;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = written.find(sentence);
    if (it == written.end()) {
        // Stems count up with the cache size (sentence0 for the first sentence, sentence1 for the
        // next), so no two sentences share a file.
        const std::string stem = "sentence" + std::to_string(written.size());
        it = written.emplace(sentence, write_tiny_model(whisper_tool, scratch_dir(), stem,
                                                        {"--dims", "test", "--short-window", "--say", sentence}))
                 .first;
    }
    // std::map nodes never move, so the returned reference stays valid for the process. A failed
    // write is cached too, as an empty path.
    return it->second;
}

std::string tiny_variant_path(const std::string& dir, const std::string& stem, size_t i) {
    return dir + "/" + stem + ".v" + std::to_string(i) + ".gguf";
}

std::string tiny_variant_path(const std::string& model, size_t index) {
    // This drops the last five characters, so model must end in ".gguf": "/d/m.gguf" with index 1
    // gives "/d/m.v1.gguf".
    return model.substr(0, model.size() - 5) + ".v" + std::to_string(index) + ".gguf";
}

std::string write_tiny_model(const std::string& tool, const std::string& dir, const std::string& stem,
                             const std::vector<std::string>& args, const std::vector<std::vector<std::string>>& variants) {
    std::filesystem::create_directories(dir);
    const std::string out = dir + "/" + stem + ".gguf";
    std::vector<std::string> argv = {"--out", out};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!variants.empty()) {
        const std::string list = dir + "/" + stem + ".variants.json";
        std::ofstream v(list);
        v << "[";
        for (size_t i = 0; i < variants.size(); ++i) {
            // Each entry is [path, [edit, ...]], with quotes and backslashes escaped in the edits;
            // for example, variants {{"a=1"}} give [["<dir>/<stem>.v0.gguf", ["a=1"]]].
            v << (i ? ", " : "") << "[\"" << tiny_variant_path(dir, stem, i) << "\", [";
            for (size_t j = 0; j < variants[i].size(); ++j) {
                v << (j ? ", " : "") << "\"";
                for (char c : variants[i][j]) v << (c == '"' || c == '\\' ? "\\" : "") << c;
                v << "\"";
            }
            v << "]]";
        }
        v << "]";
        // The list file is closed when v leaves this block, so it is complete before the tool
        // reads it.
        argv.push_back("--variants");
        argv.push_back(list);
    }
    return run_reference(tool, argv) == 0 ? out : std::string();
}

TinySession::~TinySession() {
    // The session is freed before the model it was made from.
    transcribe_session_free(session);
    transcribe_model_free(model);
}

transcribe_status TinySession::load(const std::string& path, int n_threads, int n_ctx, int kv_type) {
    // Null load parameters take the library defaults; on failure session stays null and the load
    // status is returned.
    transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    return transcribe_session_init(model, &sp, &session);
}

} // namespace transcribe::testkit
