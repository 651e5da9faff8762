// Language identification speed with the published identifier's dimensions (random weights,
// F32): 10 s of audio, the log-mel front end and the network to the logits, on 1 and 4
// threads. The same model file and audio are timed with a PyTorch ECAPA-TDNN in the same run,
// on the same pinned cores; vs_torch_network and vs_torch_total say how many times faster this
// library is (above 1 is faster). The peer's configuration is printed with its figures.
//   ecapa_tdnn_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "family_bench.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t k_samples = 160000; // 10 s
constexpr int k_max_threads = 4;

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string work(const std::string& name) { return std::string(ECAPA_BENCH_WORK) + "/" + name; }

// The model file, written once per build tree.
std::string model_path() {
    const std::string path = work("ecapa-voxlingua.gguf");
    if (!fs::exists(path)) {
        const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(ECAPA_TOOL) + " --out " + quote(path) +
                                " --dims voxlingua --seed 5";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

std::vector<float> audio() {
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 0.02f);
    std::vector<float> x(k_samples);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / 16000.0;
        x[i] = n(rng) + float(0.3 * std::sin(2 * M_PI * (150 + 40 * std::sin(t)) * t) * std::sin(2 * M_PI * 3 * t));
    }
    return x;
}

struct TorchTimes {
    double frontend_ms = 0.0;
    double network_ms = 0.0;
};

std::string g_cores;

TorchTimes torch_times(const std::string& model, const std::string& audio_path, int threads) {
    static std::map<int, TorchTimes> cache;
    if (auto it = cache.find(threads); it != cache.end()) return it->second;
    // The peer at its best: BLAS threads matched to its own, a malloc that keeps big blocks,
    // a warm-up run, the same cores.
    const std::string t = std::to_string(threads);
    std::string cmd = "OPENBLAS_NUM_THREADS=" + t + " OMP_NUM_THREADS=" + t +
                      " MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=4294967296 MALLOC_TOP_PAD_=1073741824 ";
    if (!g_cores.empty()) cmd += "taskset -c " + g_cores + " ";
    cmd += std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(std::string(ORVIK_BENCH_DIR) + "/ecapa_reference_time.py") +
           " " + quote(model) + " " + quote(audio_path) + " --threads " + t;
    TorchTimes r;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, p)) {
            if (line[0] == '#')
                std::printf("peer %s", line + 1);
            else
                std::sscanf(line, "frontend_ms %lf", &r.frontend_ms), std::sscanf(line, "network_ms %lf", &r.network_ms);
        }
        pclose(p);
    }
    cache[threads] = r;
    return r;
}

void identify(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::string path = model_path();
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* model = nullptr;
    if (path.empty() || transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_STATUS_OK) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const transcribe::LangidOps& ops = *model->arch->langid_ops;
    transcribe_langid_session* s = ops.langid_new_session();
    s->model = model;
    s->n_threads = threads;
    const std::vector<float> x = audio();
    const std::string audio_path = work("ecapa-audio.f32");
    std::ofstream(audio_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
    std::vector<float> scores;
    ops.langid_run(s, x.data(), int(x.size()), scores); // warm-up: scheduler and buffers
    double best_fe = 1e30, best_net = 1e30;
    family_bench::BestSpent run;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        if (ops.langid_run(s, x.data(), int(x.size()), scores) != TRANSCRIBE_STATUS_OK) {
            state.SkipWithError("run failed");
            break;
        }
        run.keep(watch.spent());
        best_fe = std::min(best_fe, s->t_frontend_us / 1000.0);
        best_net = std::min(best_net, s->t_encoder_us / 1000.0);
    }
    delete s;
    transcribe_model_free(model);
    const TorchTimes torch = torch_times(path, audio_path, threads);
    state.counters["frontend_ms"] = best_fe;
    state.counters["network_ms"] = best_net;
    state.counters["run_ms"] = run.ms();
    family_bench::report_cpu(state, threads, run.best, "run_");
    state.counters["torch_frontend_ms"] = torch.frontend_ms;
    state.counters["torch_network_ms"] = torch.network_ms;
    if (torch.network_ms > 0) {
        state.counters["vs_torch_network"] = torch.network_ms / best_net;
        state.counters["vs_torch_total"] = (torch.frontend_ms + torch.network_ms) / (best_fe + best_net);
    }
}

BENCHMARK(identify)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    g_cores = family_bench::pin_cores(k_max_threads);
    std::printf("ecapa_tdnn_bench: pinned to cores %s\n", g_cores.empty() ? "(not pinned)" : g_cores.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
