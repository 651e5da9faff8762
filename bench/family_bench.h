#pragma once
// What the family benchmarks share: writing a random-weight model of released sizes once per
// build tree, and running the PyTorch peer with its best malloc settings, reading "<key> <value>"
// lines and echoing its "# " configuration line; a loaded model with its session, the noise
// the benchmarks feed it, and the machine's copy bandwidth to compare memory-bound steps with.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sched.h>
#include <string>
#include <vector>

#include "transcribe.h"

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

// The model at `path` with one session on `threads` threads; `model` stays null when it cannot
// be written or loaded.
struct BenchSession {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    BenchSession(const std::string& path, int threads) {
        if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
            model = nullptr;
            return;
        }
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session_init(model, &sp, &session);
    }
    BenchSession(const BenchSession&) = delete;
    BenchSession& operator=(const BenchSession&) = delete;
    ~BenchSession() {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
};

// `samples` of quiet Gaussian noise, the same on every call.
inline std::vector<float> noise(size_t samples) {
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> audio(samples);
    for (float& x : audio) x = n(rng);
    return audio;
}

// Keeps this process, and the peers it starts, on the first `threads` cores.
inline void pin(int threads) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < threads; ++i) CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// GB/s of one large memcpy (read + write), best of three.
inline double copy_bandwidth() {
    static double gbs = 0;
    if (gbs > 0) return gbs;
    std::vector<char> a(size_t(1) << 29, 1), b(a.size());
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), a.size());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        gbs = std::max(gbs, 2.0 * double(a.size()) / s / 1e9);
    }
    return gbs;
}

} // namespace family_bench
