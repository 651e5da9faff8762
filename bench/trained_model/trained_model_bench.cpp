// Word error rate and real-time factor of the model trained on the desktop grammar, through the
// C interface, one run per clip. The baseline is every held-out utterance of the list (sentences
// and espeak-ng voice variants never trained on), resampled to 16 kHz with half a second of
// silence on either side. Beside it, what the model was not trained to hear: the same sentences
// after a second of silence, before two seconds of silence, two at a time 0.3 s apart in one
// clip, and spoken by other synthesisers (flite's voices and festival's, when installed).
//   bench_trained_model [--model FILE] [--list FILE] [--threads N] [--show-errors]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clip_audio.h"
#include "family_bench.h"
#include "other_synthesisers.h"
#include "spoken.h"
#include "transcribe.h"
#include "word_errors.h"

namespace {

using namespace trained_model_bench;

struct Clip {
    std::string said;
    std::vector<float> audio;
};

struct Score {
    size_t clips = 0, words = 0, errors = 0, wrong_clips = 0;
    double audio_s = 0;
    family_bench::Spent compute; // of the runs, with their process CPU time
};

// Each clip of `spoken` with its lead and tail of silence; false when a synthesiser gave nothing.
bool framed(const std::vector<Utterance>& list, const std::vector<std::vector<float>>& spoken, double lead_s,
            double tail_s, std::vector<Clip>& out) {
    out.clear();
    for (size_t i = 0; i < list.size(); ++i) {
        if (spoken[i].empty()) return false;
        out.push_back({list[i].text, padded(spoken[i], lead_s, tail_s)});
    }
    return true;
}

// Consecutive utterances of the list in pairs, both sentences in the first one's voice, the
// speech of the second starting 0.3 s after the speech of the first ends.
bool joined_pairs(const std::vector<Utterance>& list, int rate, std::vector<Clip>& out) {
    out.clear();
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        Utterance second = list[i];
        second.text = list[i + 1].text;
        std::vector<float> audio = trimmed(espeak_spoken(list[i], rate));
        const std::vector<float> next = trimmed(espeak_spoken(second, rate));
        if (audio.empty() || next.empty()) return false;
        audio.resize(audio.size() + 16000 * 3 / 10, 0.0f);
        audio.insert(audio.end(), next.begin(), next.end());
        out.push_back({list[i].text + " " + second.text, padded(audio, 0.5, 0.5)});
    }
    return true;
}

bool score(transcribe_session* session, const std::vector<Clip>& clips, bool show, Score& s) {
    for (const Clip& c : clips) {
        const family_bench::Stopwatch watch;
        if (transcribe_run(session, c.audio.data(), int(c.audio.size()), nullptr) != TRANSCRIBE_STATUS_OK)
            return false;
        s.compute += watch.spent();
        s.audio_s += c.audio.size() / 16000.0;
        const std::string heard = transcribe_full_text(session);
        const size_t e = transcribe::testkit::word_errors(c.said, heard);
        s.clips += 1;
        s.errors += e;
        s.words += transcribe::testkit::split_words(c.said).size();
        s.wrong_clips += e > 0;
        if (show && e > 0) std::printf("    said:  %s\n    heard: %s\n", c.said.c_str(), heard.c_str());
    }
    return true;
}

void print_row(const std::string& condition, const Score& s) {
    std::printf("  %-44s %4zu clips %5zu words %4zu clips wrong  %6.2f %%\n", condition.c_str(), s.clips, s.words,
                s.wrong_clips, 100.0 * double(s.errors) / double(s.words));
    std::fflush(stdout);
}

std::vector<std::string> sentences_of(const std::vector<Utterance>& list) {
    std::vector<std::string> out;
    for (const Utterance& u : list) out.push_back(u.text);
    return out;
}

// Scratch folder for the other synthesisers' files, removed when the bench ends.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char name[] = "/tmp/orvik-bench-trained-XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

} // namespace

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
    const std::vector<Utterance> list = read_list(list_path);
    if (list.empty()) {
        std::fprintf(stderr, "no utterances in %s\n", list_path.c_str());
        return 1;
    }
    const int rate = start_speaking();
    if (rate <= 0) {
        std::fprintf(stderr, "espeak-ng did not start\n");
        return 1;
    }
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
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

    std::vector<std::vector<float>> espoken;
    for (const Utterance& u : list) {
        espoken.push_back(espeak_spoken(u, rate));
        if (espoken.back().empty()) {
            std::fprintf(stderr, "espeak-ng could not speak with %s\n", u.voice.c_str());
            return 1;
        }
    }
    std::printf("trained model: %zu held-out utterances, %d threads (%s); word error rate by what the clips hold\n",
                list.size(), threads, family_bench::load_choice());
    std::vector<Clip> clips;
    Score baseline;
    if (!framed(list, espoken, 0.5, 0.5, clips) || !score(session, clips, show, baseline)) return 1;
    print_row("espeak-ng held-out voices (baseline)", baseline);
    struct Silences {
        const char* condition;
        double lead_s, tail_s;
    };
    for (const Silences& v : {Silences{"espeak-ng, 1 s of silence before the speech", 1.0, 0.5},
                              Silences{"espeak-ng, 2 s of silence after the speech", 0.5, 2.0}}) {
        Score s;
        if (!framed(list, espoken, v.lead_s, v.tail_s, clips) || !score(session, clips, show, s)) return 1;
        print_row(v.condition, s);
    }
    Score pairs;
    if (!joined_pairs(list, rate, clips) || !score(session, clips, show, pairs)) return 1;
    print_row("espeak-ng, two sentences 0.3 s apart", pairs);

    const ScratchDir dir;
    const std::vector<std::string> sentences = sentences_of(list);
    if (!installed("flite")) std::printf("  flite voices: not installed (apt-get install flite)\n");
    else
        for (const char* voice : {"kal16", "awb", "rms", "slt"}) {
            Score s;
            if (!framed(list, flite_spoken(sentences, voice, dir.path), 0.5, 0.5, clips) ||
                !score(session, clips, show, s)) {
                std::fprintf(stderr, "flite could not speak with %s\n", voice);
                return 1;
            }
            print_row(std::string("flite voice ") + voice, s);
        }
    if (!installed("festival")) std::printf("  festival voice: not installed (apt-get install festival)\n");
    else {
        Score s;
        if (!framed(list, festival_spoken(sentences, dir.path), 0.5, 0.5, clips) || !score(session, clips, show, s)) {
            std::fprintf(stderr, "festival could not speak the sentences\n");
            return 1;
        }
        print_row("festival's default voice", s);
    }
    std::printf("real-time factor of the baseline %.4f (%.2f s of compute for %.1f s of audio; cpu %.2f s, "
                "cpu_per_wall %.2f)\n",
                baseline.compute.wall_ms / 1e3 / baseline.audio_s, baseline.compute.wall_ms / 1e3, baseline.audio_s,
                baseline.compute.cpu_ms / 1e3, baseline.compute.cpu_per_wall());
    family_bench::warn_if_one_thread(threads, baseline.compute);
    transcribe_session_free(session);
    transcribe_model_free(model);
    return 0;
}
