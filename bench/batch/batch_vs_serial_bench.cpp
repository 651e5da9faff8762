// A batch against its utterances one by one, for every family with a batched run: the same
// session (its thread count from --threads) runs the utterances once through the family's
// batched run and once through transcribe_run each, best of --reps after a warm-up of both.
// Per row: wall and process CPU time (CLOCK_PROCESS_CPUTIME_ID, every thread of the process,
// spinning workers included) of both ways, serial / batch (below 1: the batch is slower), the
// summed front-end, encoder and decoder times the session reports, and whether the batch's texts
// equal the serial ones; a seed that refuses the utterances as too long gets them cut to nine
// tenths of the limit its capabilities state. Models: the seed model of every family
// (fuzz/corpus/load_run) and parakeet at the 0.6B widths with 4 encoder layers (random F16
// weights, the joint planted to answer blank with duration 1, so its decoder costs one joint
// step per frame).
//   taskset -c 0-3 bench_batch_vs_serial --threads 4 [--reps 2] [--seconds 8,8,8,8]
//                                        [--models parakeet_0.6b_4l,whisper,...] [--ignore-load]
//                                        [--way batch|serial]
// --ignore-load makes thread counts ignore other programs' load on the CPUs (a shared machine
// otherwise gives some rows fewer threads than others); the load average is printed either way.
// --way runs only one of the two ways (for a profiler); the other's columns show "-".
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "family_bench.h"
#include "runtime/cpu_load.h"
#include "testkit/role_run.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

struct Times {
    double wall = 1e30, cpu = 1e30;
    int64_t fe = 0, enc = 0, dec = 0;
};

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

struct Row {
    Times batch, serial;
    bool same = true;
    int batch_status = 0;
    std::string statuses; // of the utterances, batch then serial, when any is not 0
    bool too_long = false; // every utterance refused as too long both ways
    bool one_way = false;  // --way: the texts and statuses are not compared
};

enum Way { both, batch_only, serial_only };

Row measure(transcribe_model* model, int threads, int reps, Way way, const std::vector<std::vector<float>>& audio) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* s = nullptr;
    Row row;
    if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK || !s) {
        row.batch_status = -1;
        return row;
    }
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& a : audio) {
        ptrs.push_back(a.data());
        counts.push_back(int(a.size()));
    }
    const int n = int(audio.size());
    // One record for both ways: a null one means other defaults to the batch than to transcribe_run.
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    std::vector<std::string> batch_text(audio.size()), serial_text(audio.size());
    std::vector<int> batch_st(audio.size(), -1), serial_st(audio.size(), -1);
    for (int r = 0; r <= reps; ++r) { // round 0 warms both up
        double w0 = 0, c0 = 0, w = 0, c = 0;
        if (way != serial_only) {
        s->result_sets.clear();
        w0 = wall_seconds(), c0 = cpu_seconds();
        row.batch_status = int(model->arch->run_batch(s, ptrs.data(), counts.data(), n, &params));
        w = wall_seconds() - w0;
        c = cpu_seconds() - c0;
        if (r > 0 && w < row.batch.wall) {
            row.batch.wall = w;
            row.batch.cpu = c;
            row.batch.fe = row.batch.enc = row.batch.dec = 0;
            for (const auto& rs : s->result_sets) {
                row.batch.fe += rs.t_frontend_us;
                row.batch.enc += rs.t_encoder_us;
                row.batch.dec += rs.t_decoder_us;
            }
        }
        for (size_t i = 0; i < audio.size() && i < s->result_sets.size(); ++i) {
            batch_text[i] = s->result_sets[i].text;
            batch_st[i] = int(s->result_sets[i].status);
        }
        }
        if (way == batch_only) continue;
        Times t;
        w0 = wall_seconds();
        c0 = cpu_seconds();
        for (size_t i = 0; i < audio.size(); ++i) {
            serial_st[i] = int(transcribe_run(s, audio[i].data(), int(audio[i].size()), &params));
            t.fe += s->t_frontend_us;
            t.enc += s->t_encoder_us;
            t.dec += s->t_decoder_us;
            serial_text[i] = s->text;
        }
        w = wall_seconds() - w0;
        c = cpu_seconds() - c0;
        if (r > 0 && w < row.serial.wall) {
            row.serial = t;
            row.serial.wall = w;
            row.serial.cpu = c;
        }
    }
    row.same = batch_text == serial_text;
    if (way != both) {
        transcribe_session_free(s);
        row.one_way = true;
        return row;
    }
    bool any = false;
    row.too_long = true;
    for (size_t i = 0; i < audio.size(); ++i) {
        any = any || batch_st[i] != 0 || serial_st[i] != 0;
        row.too_long = row.too_long && batch_st[i] == TRANSCRIBE_STATUS_AUDIO_TOO_LONG &&
                       serial_st[i] == TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    }
    if (any) {
        row.statuses = " (statuses";
        for (int v : batch_st) row.statuses.append(" ").append(std::to_string(v));
        row.statuses += " /";
        for (int v : serial_st) row.statuses.append(" ").append(std::to_string(v));
        row.statuses += ")";
    }
    transcribe_session_free(s);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    int threads = 4, reps = 2;
    std::vector<double> seconds{8, 8, 8, 8};
    std::vector<std::string> only;
    bool ignore_load = false;
    Way way = both;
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
        else if (a == "--ignore-load") ignore_load = true;
        else if (a == "--way") way = std::string(v) == "batch" ? batch_only : std::string(v) == "serial" ? serial_only : both, ++i;
        else {
            std::fprintf(stderr, "usage: %s [--threads N] [--reps R] [--seconds a,b,...] [--models x,y] [--ignore-load] [--way batch|serial]\n",
                         argv[0]);
            return 2;
        }
    }
    transcribe_log_set(nullptr, nullptr);
    if (ignore_load) transcribe::seam::set_busy_cpus(0);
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
    std::printf("threads %d, %zu utterances (%s s), best of %d after a warm-up; load average at start %.1f%s\n",
                threads, audio.size(), lengths.c_str(), reps, peer::load_average(),
                ignore_load ? "; thread counts ignore load" : "");
    std::printf("%-22s %9s %9s %9s %9s %7s %7s  %-26s %-26s %s\n", "model", "batch_ms", "batch_cpu", "serial_ms",
                "serial_cpu", "s/b", "s/b_cpu", "batch fe/enc/dec ms", "serial fe/enc/dec ms", "same text");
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
        Row r = measure(m, threads, reps, way, audio);
        std::string note;
        if (r.too_long && m->caps.max_audio_ms > 0) {
            // A seed that takes less: each utterance cut to nine tenths of its stated limit.
            const ptrdiff_t keep = ptrdiff_t(m->caps.max_audio_ms * 16 * 9 / 10);
            std::vector<std::vector<float>> shorter;
            for (const auto& a : audio) shorter.emplace_back(a.begin(), a.begin() + std::min(keep, ptrdiff_t(a.size())));
            r = measure(m, threads, reps, way, shorter);
            note = " (cut to " + std::to_string(double(keep) / 16000.0).substr(0, 4) + " s)";
        }
        if (r.batch_status) note.append(" (batch status ").append(std::to_string(r.batch_status)).append(")");
        note += r.statuses;
        char fe_b[64], fe_s[64];
        std::snprintf(fe_b, sizeof fe_b, "%.0f/%.0f/%.0f", r.batch.fe / 1e3, r.batch.enc / 1e3, r.batch.dec / 1e3);
        std::snprintf(fe_s, sizeof fe_s, "%.0f/%.0f/%.0f", r.serial.fe / 1e3, r.serial.enc / 1e3, r.serial.dec / 1e3);
        // A way not run (--way) shows as "-".
        auto ms = [](double seconds) {
            char b[32];
            std::snprintf(b, sizeof b, seconds < 1e29 ? "%.1f" : "-", seconds * 1e3);
            return std::string(b);
        };
        auto ratio = [](double a, double b) {
            char t[32];
            std::snprintf(t, sizeof t, a < 1e29 && b < 1e29 ? "%.2f" : "-", a / b);
            return std::string(t);
        };
        std::printf("%-22s %9s %9s %9s %9s %7s %7s  %-26s %-26s %s%s\n", name.c_str(), ms(r.batch.wall).c_str(),
                    ms(r.batch.cpu).c_str(), ms(r.serial.wall).c_str(), ms(r.serial.cpu).c_str(),
                    ratio(r.serial.wall, r.batch.wall).c_str(), ratio(r.serial.cpu, r.batch.cpu).c_str(), fe_b, fe_s,
                    r.one_way ? "-" : r.same ? "yes" : "no", note.c_str());
        std::fflush(stdout);
        transcribe_model_free(m);
    }
    std::printf("load average at end %.1f\n", peer::load_average());
    return 0;
}
