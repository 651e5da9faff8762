// A batch against its utterances one by one, for every family with a batched run: the same
// session (its thread count from --threads) runs the utterances once through the family's
// batched run and once through transcribe_run each, best of --reps after a warm-up of both
// (bench/batch_vs_serial.h). Per row: wall and process CPU time (every thread of the process,
// spinning workers included) of both ways with CPU ms per wall ms, serial / batch (below 1: the
// batch is slower), the summed front-end, encoder and decoder times the session reports, and
// whether the batch's texts equal the serial ones; a seed that refuses the utterances as too long
// gets them cut to nine tenths of the limit its capabilities state. Models: the seed model of
// every family (fuzz/corpus/load_run) and parakeet at the 0.6B widths with 4 encoder layers
// (random F16 weights, the joint planted to answer blank with duration 1, so its decoder costs
// one joint step per frame).
//   taskset -c 0-3 bench_batch_vs_serial --threads 4 [--reps 2] [--seconds 8,8,8,8]
//                                        [--models parakeet_0.6b_4l,whisper,...] [--way batch|serial]
// --way runs only one of the two ways (for a profiler); the other's columns show "-".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "batch_vs_serial.h"
#include "family_bench.h"
#include "testkit/role_run.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using batch_bench::Figures;
using batch_bench::Ways;

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= s.size()) {
        const size_t c = s.find(',', i);
        const std::string part = s.substr(i, c == std::string::npos ? std::string::npos : c - i);
        if (!part.empty()) out.push_back(part);
        if (c == std::string::npos) break;
        i = c + 1;
    }
    return out;
}

std::string parakeet_06b_4l() {
    const fs::path dir = BATCH_BENCH_WORK;
    return family_bench::ensure_model(PARAKEET_TOOL, (dir / "parakeet-0.6b-4l-blank.gguf").string(),
                                      "--dims 0.6b --layers 4 --f16 --seed 5 --plant-joint 1024 1");
}

// The models by row name: the seed of each family and the wider parakeet.
std::vector<std::pair<std::string, std::string>> all_models() {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<fs::path> seeds;
    for (const auto& e : fs::directory_iterator(SEED_DIR))
        if (e.path().extension() == ".gguf") seeds.push_back(e.path());
    std::sort(seeds.begin(), seeds.end());
    for (const fs::path& p : seeds) out.emplace_back(p.stem().string(), p.string());
    out.emplace_back("parakeet_0.6b_4l", "");
    return out;
}

// The utterances through a new session of `model` on `threads` threads; false when the session
// could not be made.
bool measure(transcribe_model* model, int threads, int reps, Ways ways, const std::vector<std::vector<float>>& audio,
             Figures& out) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* s = nullptr;
    if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK || s == nullptr) return false;
    out = batch_bench::measure(s, audio, reps, ways);
    transcribe_session_free(s);
    return true;
}

// " (statuses b1 b2 ... / s1 s2 ...)" when an utterance of a way that ran did not end with 0.
std::string statuses_note(const Figures& f) {
    bool any = false;
    for (const batch_bench::Way* w : {&f.batch, &f.serial})
        for (int st : w->statuses) any = any || st != 0;
    if (!any) return {};
    std::string note = " (statuses";
    for (int st : f.batch.statuses) note.append(" ").append(std::to_string(st));
    note += " /";
    for (int st : f.serial.statuses) note.append(" ").append(std::to_string(st));
    return note + ")";
}

// A way not run (--way) shows as "-".
std::string figure(bool ran, const char* format, double value) {
    char b[32];
    std::snprintf(b, sizeof b, ran ? format : "-", value);
    return b;
}

void print_row(const std::string& name, int threads, const Figures& f, std::string note) {
    const family_bench::Spent &b = f.batch.time.best, &s = f.serial.time.best;
    const bool both = f.batch.ran() && f.serial.ran();
    if (f.batch.ran() && f.batch_status) note.append(" (batch status ").append(std::to_string(f.batch_status)).append(")");
    note += statuses_note(f);
    char fe_b[64], fe_s[64];
    std::snprintf(fe_b, sizeof fe_b, "%.0f/%.0f/%.0f", f.batch.stages_ms[0], f.batch.stages_ms[1], f.batch.stages_ms[2]);
    std::snprintf(fe_s, sizeof fe_s, "%.0f/%.0f/%.0f", f.serial.stages_ms[0], f.serial.stages_ms[1],
                  f.serial.stages_ms[2]);
    std::printf("%-22s %9s %9s %7s %9s %9s %7s %7s %7s  %-22s %-22s %s%s\n", name.c_str(),
                figure(f.batch.ran(), "%.1f", b.wall_ms).c_str(), figure(f.batch.ran(), "%.1f", b.cpu_ms).c_str(),
                figure(f.batch.ran(), "%.2f", b.cpu_per_wall()).c_str(), figure(f.serial.ran(), "%.1f", s.wall_ms).c_str(),
                figure(f.serial.ran(), "%.1f", s.cpu_ms).c_str(), figure(f.serial.ran(), "%.2f", s.cpu_per_wall()).c_str(),
                figure(both, "%.2f", s.wall_ms / b.wall_ms).c_str(), figure(both, "%.2f", s.cpu_ms / b.cpu_ms).c_str(),
                f.batch.ran() ? fe_b : "-", f.serial.ran() ? fe_s : "-", !f.both ? "-" : f.same_texts() ? "yes" : "no",
                note.c_str());
    if (f.batch.ran()) family_bench::warn_if_one_thread(threads, b, "batch_");
    if (f.serial.ran()) family_bench::warn_if_one_thread(threads, s, "serial_");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int threads = 4, reps = 2;
    std::vector<double> seconds{8, 8, 8, 8};
    std::vector<std::string> only;
    Ways ways = Ways::both;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--threads") threads = std::atoi(v), ++i;
        else if (a == "--reps") reps = std::max(1, std::atoi(v)), ++i;
        else if (a == "--seconds") {
            seconds.clear();
            for (const std::string& x : split(v)) seconds.push_back(std::atof(x.c_str()));
            ++i;
        } else if (a == "--models") only = split(v), ++i;
        else if (a == "--way")
            ways = std::string(v) == "batch" ? Ways::batch_only : std::string(v) == "serial" ? Ways::serial_only : Ways::both, ++i;
        else {
            std::fprintf(stderr, "usage: %s [--threads N] [--reps R] [--seconds a,b,...] [--models x,y] [--way batch|serial]\n",
                         argv[0]);
            return 2;
        }
    }
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::vector<std::vector<float>> audio;
    for (size_t i = 0; i < seconds.size(); ++i) {
        std::vector<float> a = transcribe::testkit::signal_of(seconds[i]);
        // Each utterance starts elsewhere in the signal, so that no two are the same.
        if (!a.empty()) std::rotate(a.begin(), a.begin() + ptrdiff_t((i * 1237) % a.size()), a.end());
        audio.push_back(std::move(a));
    }
    std::string lengths;
    for (double x : seconds) {
        if (!lengths.empty()) lengths += '+';
        lengths += std::to_string(int(x));
    }
    std::printf("threads %d, %zu utterances (%s s), best of %d after a warm-up; load average at start %.1f; %s\n",
                threads, audio.size(), lengths.c_str(), reps, peer::load_average(), family_bench::load_choice());
    std::printf("%-22s %9s %9s %7s %9s %9s %7s %7s %7s  %-22s %-22s %s\n", "model", "batch_ms", "batch_cpu", "b_c/w",
                "serial_ms", "serial_cpu", "s_c/w", "s/b", "s/b_cpu", "batch fe/enc/dec ms", "serial fe/enc/dec ms",
                "same text");
    for (const auto& [name, seed] : all_models()) {
        if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
        const std::string path = seed.empty() ? parakeet_06b_4l() : seed;
        transcribe_model* m = path.empty() ? nullptr : transcribe::testkit::load_on_cpu(path);
        if (!m) {
            std::printf("%-22s cannot load\n", name.c_str());
            continue;
        }
        if (!m->arch || !m->arch->run_batch) {
            transcribe_model_free(m);
            continue;
        }
        Figures f;
        std::string note;
        if (!measure(m, threads, reps, ways, audio, f)) {
            std::printf("%-22s cannot open a session\n", name.c_str());
        } else {
            if (f.all_too_long() && m->caps.max_audio_ms > 0) {
                // A seed that takes less: each utterance cut to nine tenths of its stated limit.
                const ptrdiff_t keep = ptrdiff_t(m->caps.max_audio_ms * 16 * 9 / 10);
                std::vector<std::vector<float>> shorter;
                for (const auto& a : audio)
                    shorter.emplace_back(a.begin(), a.begin() + std::min(keep, ptrdiff_t(a.size())));
                measure(m, threads, reps, ways, shorter, f);
                note = " (cut to " + std::to_string(double(keep) / 16000.0).substr(0, 4) + " s)";
            }
            print_row(name, threads, f, note);
        }
        transcribe_model_free(m);
    }
    std::printf("load average at end %.1f\n", peer::load_average());
    return 0;
}
