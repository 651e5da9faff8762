// Sortformer speed with random F16 weights of a chosen realistic shape (the model description
// gives no sizes): 17 FastConformer blocks 512 wide (8 heads, 2048 feed-forward, kernel 9, 256
// subsampling channels, 128 mel bands), an 18-block Transformer 192 wide (8 heads, 768
// feed-forward) and 4 speakers. Streaming diarization with the "high_latency" preset (chunks of
// 124 encoder frames, 1 frame of right context, FIFO 124, speaker cache 188) of 30 s and of 5
// minutes of audio, on 1 and 4 threads; the time is the chunk loop (the front end excluded). The
// same file and chunking are timed with a PyTorch sortformer on the same cores in the same run;
// vs_torch says how many times faster this library is.
//   bench_sortformer [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "arch/arch.h"
#include "arch/sortformer/sortformer_model.h"
#include "family_bench.h"
#include "greedy_steps.h"

namespace {

namespace sf = transcribe::sortformer;

constexpr int32_t k_preset = sf::TRANSCRIBE_SORTFORMER_PRESET_HIGH_LATENCY;

std::string model_path() {
    return family_bench::ensure_model(SORTFORMER_TOOL, std::string(SORTFORMER_BENCH_WORK) + "/sortformer-bench-f16.gguf",
                                      "--dims bench --layers 17 --tf-layers 18 --speakers 4 --f16 --seed 5");
}

// The chunking both sides run, as the preset resolves it for this model.
std::string stream_args(const sf::SortformerModel& m) {
    const sf::SortformerStreamParams p = sf::resolve_stream_params(m.hparams, k_preset);
    char buf[160];
    std::snprintf(buf, sizeof buf, " --chunk %d --lc %d --rc %d --fifo %d --spkcache %d --period %d", p.chunk_len,
                  p.left_context, p.right_context, p.fifo_len, p.spkcache_len, p.spkcache_update_period);
    return buf;
}

const std::map<std::string, double>& torch_times(const sf::SortformerModel& m, int threads, int seconds,
                                                int repeat) {
    return family_bench::peer_once("sortformer_reference_time.py",
                                   family_bench::quote(model_path()) + " --seconds " + std::to_string(seconds) +
                                       " --repeat " + std::to_string(repeat) + stream_args(m),
                                   threads);
}

struct Diarizer {
    transcribe_model* model = nullptr;
    transcribe_diarize_session* session = nullptr;
    explicit Diarizer(int threads) {
        const std::string path = model_path();
        if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
            model = nullptr;
            return;
        }
        session = model->arch->diarize_ops->diarize_new_session();
        session->model = model;
        session->n_threads = threads;
    }
    Diarizer(const Diarizer&) = delete;
    Diarizer& operator=(const Diarizer&) = delete;
    ~Diarizer() {
        delete session;
        transcribe_model_free(model);
    }
    // The chunk loop's time in ms, or a negative value on failure.
    double run(const std::vector<float>& audio, transcribe::DiarizeProbs& out) {
        sf::transcribe_sortformer_diarize_ext ext{sizeof(ext), sf::k_diarize_ext_kind, 0, k_preset};
        const transcribe_diarize_params p{sizeof(p), &ext};
        if (model->arch->diarize_ops->diarize_run(session, audio.data(), int(audio.size()), &p, out) !=
            TRANSCRIBE_STATUS_OK)
            return -1;
        return double(session->t_encoder_us) / 1000.0;
    }
};

void diarize(benchmark::State& state, int repeat) {
    const int threads = int(state.range(0)), seconds = int(state.range(1));
    family_bench::pin_to_cores(threads);
    Diarizer d(threads);
    if (d.session == nullptr) return state.SkipWithError("cannot write or load the model");
    transcribe::DiarizeProbs out;
    d.run(family_bench::noise(size_t(30) * 16000), out); // warm-up: scheduler and buffers
    const std::vector<float> audio = family_bench::noise(size_t(seconds) * 16000);
    double best = 1e30;
    family_bench::BestSpent run;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        const double ms = d.run(audio, out);
        if (ms < 0) return state.SkipWithError("diarization failed");
        run.keep(watch.spent());
        best = std::min(best, ms);
    }
    const auto& m = *static_cast<const sf::SortformerModel*>(d.model);
    const auto& torch = torch_times(m, threads, seconds, repeat);
    state.counters["frames"] = out.n_frames;
    state.counters["chunks"] = family_bench::peer_value(torch, "chunks");
    state.counters["rtf"] = best / 1000.0 / seconds;
    state.counters["run_ms"] = run.ms();
    family_bench::report_cpu(state, threads, run.best, "run_");
    family_bench::report_peer_cpu(state, torch);
    family_bench::report_against_peer(state, "ms", best, family_bench::peer_value(torch, "diarize_ms"));
}

void diarize_30s(benchmark::State& state) { diarize(state, 2); }
void diarize_long(benchmark::State& state) { diarize(state, 1); }

BENCHMARK(diarize_30s)->ArgNames({"threads", "seconds"})->Args({1, 30})->Args({4, 30})->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(diarize_long)->ArgNames({"threads", "seconds"})->Args({1, 300})->Args({4, 300})->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("sortformer: chosen shape (the model description gives no sizes): encoder 17 x 512, Transformer "
                "18 x 192, 4 speakers; F16 weights; preset high_latency; machine load average %.2f\n",
                peer::load_average());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
