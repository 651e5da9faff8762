// Parakeet speed with the dimensions of the 0.6B TDT model (random F16 weights): the encoder
// and the host TDT decode on 30 seconds and on 10 minutes of audio (the long input runs the
// windowed local attention), on 1 and 4 threads. The same model file is timed with a PyTorch
// FastConformer and TDT loop in the same run; vs_torch_* say how many times faster this library
// is (above 1 is faster). The decoder's weight traffic per token is printed beside the
// machine's copy bandwidth. blas:0 runs on the CPU back-end alone, blas:1 with ggml's BLAS
// back-end (OpenBLAS) taking the large matrix products, as a default load does.
//   parakeet_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "family_bench.h"
#include "peer.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string model_path() {
    const std::string path = std::string(PARAKEET_BENCH_WORK) + "/parakeet-0.6b.gguf";
    if (!fs::exists(path)) {
        const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(PARAKEET_TOOL) + " --out " +
                                quote(path) + " --dims 0.6b --f16 --seed 5";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

struct TorchTimes {
    double encoder_ms = 0.0;
    double decoder_ms = 0.0;
    double tokens = 0.0;
};

TorchTimes torch_times(const std::string& model, int threads, int seconds) {
    static std::map<std::pair<int, int>, TorchTimes> cache;
    const auto key = std::make_pair(threads, seconds);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    TorchTimes t;
    // The peer at its best: a malloc that keeps its big blocks, OpenBLAS on this CPU's kernels.
    const std::string cmd = peer::environment(threads) + ORVIK_REFERENCE_PYTHON + " " +
                            quote(std::string(ORVIK_BENCH_DIR) + "/parakeet_reference_time.py") + " " +
                            quote(model) + " --threads " + std::to_string(threads) + " --seconds " +
                            std::to_string(seconds);
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "encoder_ms %lf decoder_ms %lf tokens %lf", &t.encoder_ms, &t.decoder_ms, &t.tokens) != 3)
            t = {};
        pclose(p);
    }
    cache[key] = t;
    return t;
}

struct Loaded {
    transcribe_model* model = nullptr;
    std::string path;
};

// blas: with ggml's BLAS back-end in the plan (a default load), else the CPU back-end alone.
Loaded& shared_model(bool blas) {
    static Loaded models[2];
    Loaded& m = models[blas ? 1 : 0];
    if (!m.model) {
        m.path = model_path();
        transcribe_model_load_params lp;
        transcribe_model_load_params_init(&lp);
        lp.backend = blas ? TRANSCRIBE_BACKEND_AUTO : TRANSCRIBE_BACKEND_CPU;
        if (!m.path.empty()) transcribe_model_load_file(m.path.c_str(), &lp, &m.model);
    }
    return m;
}

void run_parakeet(benchmark::State& state) {
    const int threads = int(state.range(0));
    const int seconds = int(state.range(1));
    Loaded& m = shared_model(state.range(2) != 0);
    if (!m.model) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    transcribe_session_init(m.model, &sp, &session);
    const std::vector<float> audio = family_bench::noise(size_t(seconds) * 16000);
    double best_enc = 1e30, best_dec = 1e30, tokens = 0;
    for (auto _ : state) {
        if (transcribe_run(session, audio.data(), int(audio.size()), nullptr) != TRANSCRIBE_STATUS_OK) {
            state.SkipWithError("run failed");
            break;
        }
        best_enc = std::min(best_enc, session->t_encoder_us / 1000.0);
        best_dec = std::min(best_dec, session->t_decoder_us / 1000.0);
        tokens = double(static_cast<transcribe::parakeet::ParakeetSession*>(session)->raw_tokens.size());
    }
    const auto* pm = static_cast<const transcribe::parakeet::ParakeetModel*>(m.model);
    const auto& hp = pm->hparams;
    // Weights one emitted token reads: the predictor stack and the joint's predictor and output halves.
    const double h = hp.predictor.hidden, J = hp.joint.hidden, n_out = hp.predictor.vocab + hp.joint.num_extra_outputs;
    const double bytes_per_token = 4.0 * (hp.predictor.n_layers * 8.0 * h * h + h * J + J * n_out);
    const TorchTimes torch = torch_times(m.path, threads, seconds);
    state.counters["encoder_ms"] = best_enc;
    state.counters["decoder_ms"] = best_dec;
    state.counters["tokens"] = tokens;
    if (tokens > 0) {
        const double ms_per_token = best_dec / tokens;
        state.counters["dec_ms_per_token"] = ms_per_token;
        state.counters["dec_GBps"] = bytes_per_token / (ms_per_token / 1000.0) / 1e9;
        state.counters["copy_GBps"] = family_bench::copy_bandwidth();
        if (torch.tokens > 0 && torch.decoder_ms > 0)
            state.counters["vs_torch_dec_per_token"] = (torch.decoder_ms / torch.tokens) / ms_per_token;
    }
    state.counters["torch_encoder_ms"] = torch.encoder_ms;
    state.counters["torch_decoder_ms"] = torch.decoder_ms;
    if (torch.encoder_ms > 0) state.counters["vs_torch_enc"] = torch.encoder_ms / best_enc;
    state.counters["load"] = peer::load_average();
    transcribe_session_free(session);
}

BENCHMARK(run_parakeet)
    ->ArgNames({"threads", "seconds", "blas"})
    ->Args({1, 30, 0})
    ->Args({1, 30, 1})
    ->Args({4, 30, 0})
    ->Args({4, 30, 1})
    ->Args({1, 600, 1})
    ->Args({4, 600, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    peer::run_with_best_blas_kernels(argv);
    transcribe_log_set(nullptr, nullptr);
    family_bench::print_blas_kernels();
    std::printf("PyTorch peer: float32 weights, OpenBLAS, torch.set_num_threads = the bench's threads, "
                "MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_/MALLOC_TOP_PAD_ = 1 GiB, one warm-up run, best of 2\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
