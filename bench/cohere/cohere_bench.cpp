// cohere_asr speed with a 24-block encoder 1024 wide and an 8-layer decoder 1024 wide (random
// F16 weights): the encoder on 30 seconds of audio and the decoder's time per token (cross
// projection, ten-token prompt and 64 greedy steps, divided by the tokens), on 1 and 4 threads.
// The same model file is timed with a PyTorch encoder-decoder with a preallocated K/V cache in
// the same run; vs_torch_* say how many times faster this library is (above 1 is faster).
//   cohere_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "arch/cohere/cohere_model.h"
#include "family_bench.h"
#include "transcribe.h"

namespace {

constexpr int k_seconds = 30;
constexpr int k_steps = 64;

const std::string& model_path() {
    static const std::string path = family_bench::ensure_model(
        COHERE_TOOL, std::string(COHERE_BENCH_WORK) + "/cohere-bench.gguf", "--dims bench --matrix f16 --seed 5");
    return path;
}

std::map<std::string, double> torch_times(int threads) {
    static std::map<int, std::map<std::string, double>> cache;
    if (auto it = cache.find(threads); it != cache.end()) return it->second;
    return cache[threads] = family_bench::run_peer("cohere_reference_time.py",
                                                   family_bench::quote(model_path()) + " --threads " +
                                                       std::to_string(threads) + " --seconds " +
                                                       std::to_string(k_seconds) + " --steps " + std::to_string(k_steps));
}

void run_cohere(benchmark::State& state) {
    const int threads = int(state.range(0));
    transcribe_model* model = nullptr;
    if (model_path().empty() || transcribe_model_load_file(model_path().c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = transcribe::cohere::k_prompt_tokens + k_steps; // exactly k_steps tokens
    transcribe_session* session = nullptr;
    transcribe_session_init(model, &sp, &session);
    const std::vector<float> audio = family_bench::noise(size_t(k_seconds) * 16000);
    transcribe_run(session, audio.data(), 16000 * 2, nullptr); // warm-up
    double best_enc = 1e30, best_dec = 1e30, tokens = 0;
    family_bench::BestSpent run;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        const transcribe_status st = transcribe_run(session, audio.data(), int(audio.size()), nullptr);
        run.keep(watch.spent());
        if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            state.SkipWithError("run failed");
            break;
        }
        best_enc = std::min(best_enc, session->t_encoder_us / 1000.0);
        best_dec = std::min(best_dec, session->t_decoder_us / 1000.0);
        tokens = double(static_cast<transcribe::cohere::CohereSession*>(session)->last_tokens.size());
    }
    const std::map<std::string, double> torch = torch_times(threads);
    state.counters["encoder_ms"] = best_enc;
    state.counters["run_ms"] = run.ms();
    family_bench::report_cpu(state, threads, run.best, "run_");
    family_bench::report_peer_cpu(state, torch);
    state.counters["tokens"] = tokens;
    if (tokens > 0) state.counters["dec_ms_per_token"] = best_dec / tokens;
    const auto enc = torch.find("encoder_ms"), dec = torch.find("decoder_ms_per_token");
    if (enc != torch.end() && enc->second > 0) {
        state.counters["torch_encoder_ms"] = enc->second;
        state.counters["vs_torch_enc"] = enc->second / best_enc;
    }
    if (dec != torch.end() && dec->second > 0 && tokens > 0) {
        state.counters["torch_dec_ms_per_token"] = dec->second;
        state.counters["vs_torch_dec_per_token"] = dec->second / (best_dec / tokens);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
}

BENCHMARK(run_cohere)->ArgNames({"threads"})->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Random weights repeat themselves soon; the guard would cut the decode short.
    ::setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
