// Whisper speed with the real tiny and base dimensions (random weights): the encoder on one
// 30-second window and a 100-token greedy decode, on 1 and 4 threads. The same model file is
// timed with a PyTorch whisper in the same run; the counters vs_torch_enc and vs_torch_dec say
// how many times faster this library is (above 1 is faster).
//   bench_whisper [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/model.h"
#include "family_bench.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

constexpr int k_tokens = 100;
constexpr int k_prompt = 4; // start, language, task, no timestamps

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The model file of one size, written once per build tree.
std::string model_path(const std::string& dims) {
    const std::string path = std::string(WHISPER_BENCH_WORK) + "/whisper-" + dims + ".gguf";
    if (!fs::exists(path)) {
        // Decoding stops when the decoder context is full: exactly k_tokens greedy tokens.
        const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(WHISPER_TOOL) + " --out " +
                                quote(path) + " --dims " + dims + " --text-ctx " + std::to_string(k_prompt + k_tokens) +
                                " --seed 5";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

struct TorchTimes {
    double encoder_ms = 0.0;
    double decoder_ms = 0.0;
};

TorchTimes torch_times(const std::string& model, int threads) {
    static std::map<std::pair<std::string, int>, TorchTimes> cache;
    const auto key = std::make_pair(model, threads);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    TorchTimes t;
    const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(std::string(ORVIK_BENCH_DIR) +
                            "/whisper_reference_time.py") + " " + quote(model) + " --threads " +
                            std::to_string(threads) + " --tokens " + std::to_string(k_tokens);
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "encoder_ms %lf decoder_ms %lf", &t.encoder_ms, &t.decoder_ms) != 2) t = {};
        pclose(p);
    }
    cache[key] = t;
    return t;
}

void run_whisper(benchmark::State& state, const std::string& dims) {
    const int threads = int(state.range(0));
    const std::string path = model_path(dims);
    family_bench::BenchSession loaded(path, threads);
    if (!loaded.model) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_model* model = loaded.model;
    transcribe_session* session = loaded.session;
    const std::vector<float> audio = family_bench::noise(480000);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = "en";
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    rp.ext = &ext;
    double best_enc = 1e30, best_dec = 1e30;
    for (auto _ : state) {
        if (transcribe_run(session, audio.data(), int(audio.size()), &rp) != TRANSCRIBE_STATUS_OK) {
            state.SkipWithError("run failed");
            break;
        }
        best_enc = std::min(best_enc, session->t_encoder_us / 1000.0);
        best_dec = std::min(best_dec, session->t_decoder_us / 1000.0);
    }
    const TorchTimes torch = torch_times(path, threads);
    state.counters["encoder_ms"] = best_enc;
    state.counters["decoder_ms"] = best_dec;
    state.counters["torch_encoder_ms"] = torch.encoder_ms;
    state.counters["torch_decoder_ms"] = torch.decoder_ms;
    if (torch.encoder_ms > 0) state.counters["vs_torch_enc"] = torch.encoder_ms / best_enc;
    if (torch.decoder_ms > 0) state.counters["vs_torch_dec"] = torch.decoder_ms / best_dec;
}

void tiny(benchmark::State& state) { run_whisper(state, "tiny"); }
void base(benchmark::State& state) { run_whisper(state, "base"); }

BENCHMARK(tiny)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(base)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
