// Word error rate and real-time factor of the model trained on the desktop grammar: every held-out
// utterance of the list (sentences and voice variants never trained on) is spoken by espeak-ng,
// resampled to 16 kHz and transcribed through the C interface, one run per utterance.
//   bench_trained_model [--model FILE] [--list FILE] [--threads N] [--show-errors]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "spoken.h"
#include "transcribe.h"
#include "word_errors.h"

using orvik_bench::Utterance;

int main(int argc, char** argv) {
    std::string model_path = std::string(ORVIK_SOURCE_DIR) + "/models/grammar/medasr-grammar.gguf";
    std::string list_path = std::string(ORVIK_SOURCE_DIR) + "/models/grammar/heldout.tsv";
    int threads = 4;
    bool show = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc) model_path = argv[++i];
        else if (a == "--list" && i + 1 < argc) list_path = argv[++i];
        else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (a == "--show-errors") show = true;
        else {
            std::fprintf(stderr, "usage: %s [--model FILE] [--list FILE] [--threads N] [--show-errors]\n", argv[0]);
            return 2;
        }
    }
    const std::vector<Utterance> list = orvik_bench::read_list(list_path);
    if (list.empty()) {
        std::fprintf(stderr, "no utterances in %s\n", list_path.c_str());
        return 1;
    }
    const int rate = orvik_bench::start_speaking();
    if (rate <= 0) {
        std::fprintf(stderr, "espeak-ng did not start\n");
        return 1;
    }
    transcribe_log_set(nullptr, nullptr);
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(model_path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s\n", model_path.c_str());
        return 1;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_STATUS_OK) return 1;

    size_t errors = 0, total_words = 0, wrong_utterances = 0;
    double audio_s = 0, compute_s = 0;
    for (const Utterance& u : list) {
        const std::vector<float> audio = orvik_bench::speak(u, rate);
        if (audio.empty()) {
            std::fprintf(stderr, "espeak-ng could not speak with %s\n", u.voice.c_str());
            return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (transcribe_run(session, audio.data(), int(audio.size()), nullptr) != TRANSCRIBE_STATUS_OK) return 1;
        compute_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        audio_s += audio.size() / 16000.0;
        const std::string got = transcribe_full_text(session);
        const size_t e = transcribe::testkit::word_errors(u.text, got);
        errors += e;
        total_words += transcribe::testkit::split_words(u.text).size();
        wrong_utterances += e > 0;
        if (show && e > 0) std::printf("  %-12s said: %s\n  %-12s heard: %s\n", u.voice.c_str(), u.text.c_str(), "", got.c_str());
    }
    std::printf("trained model: %zu held-out utterances, %zu words, %.1f s of audio, %d threads\n", list.size(),
                total_words, audio_s, threads);
    std::printf("word error rate %.2f %% (%zu errors), utterances with an error %zu\n",
                100.0 * double(errors) / double(total_words), errors, wrong_utterances);
    std::printf("real-time factor %.4f (%.2f s of compute)\n", compute_s / audio_s, compute_s);
    transcribe_session_free(session);
    transcribe_model_free(model);
    return 0;
}
