// What a short run costs a small model beyond its graphs. Every seed model of fuzz/corpus/load_run
// that recognises runs a quarter of a second of a tone on a one-thread session, run after run on
// the same session (a dictation's utterances) and on a new session each time (the loader fuzzing
// does that for every input). A run makes its scheduler and its compute contexts again, since it
// releases its scratch as it returns, so for these models they are a large part of its time: the
// rows follow what that making costs. Each row's time is per run, with the process CPU time of a
// run beside it (cpu_ms, cpu_per_wall).
//   bench_short_runs [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "family_bench.h"
#include "transcribe.h"

namespace {

const std::vector<float>& quarter_second() {
    static const std::vector<float> audio = [] {
        std::vector<float> a(4000);
        for (size_t i = 0; i < a.size(); ++i) a[i] = 0.3f * std::sin(float(i) * 0.07f);
        return a;
    }();
    return audio;
}

transcribe_session* one_thread_session(transcribe_model* model) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* session = nullptr;
    return transcribe_session_init(model, &sp, &session) == TRANSCRIBE_STATUS_OK ? session : nullptr;
}

transcribe_status run(transcribe_session* session) {
    const std::vector<float>& audio = quarter_second();
    return transcribe_run(session, audio.data(), int(audio.size()), nullptr);
}

void report_per_run(benchmark::State& state, const family_bench::Spent& all) {
    const double runs = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    family_bench::report_cpu(state, 1, {all.wall_ms / runs, all.cpu_ms / runs});
}

void run_on_kept_session(benchmark::State& state, transcribe_model* model) {
    // Any status is an answer: a random model's text often ends at its repetition or its length.
    transcribe_session* session = one_thread_session(model);
    const family_bench::Stopwatch watch;
    for (auto _ : state) benchmark::DoNotOptimize(run(session));
    report_per_run(state, watch.spent());
    transcribe_session_free(session);
}

void run_on_new_session(benchmark::State& state, transcribe_model* model) {
    const family_bench::Stopwatch watch;
    for (auto _ : state) {
        transcribe_session* session = one_thread_session(model);
        benchmark::DoNotOptimize(run(session));
        transcribe_session_free(session);
    }
    report_per_run(state, watch.spent());
}

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(SEED_DIR))
        if (entry.path().extension() == ".gguf") seeds.push_back(entry.path());
    std::sort(seeds.begin(), seeds.end());
    std::vector<transcribe_model*> models;
    for (const auto& path : seeds) {
        transcribe_model_load_params lp;
        transcribe_model_load_params_init(&lp);
        lp.backend = TRANSCRIBE_BACKEND_CPU;
        transcribe_model* model = nullptr;
        if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_STATUS_OK) continue;
        models.push_back(model);
        transcribe_session* probe = one_thread_session(model);
        transcribe_session_free(probe);
        if (probe == nullptr) continue; // not a recogniser
        const std::string name = path.stem().string();
        benchmark::RegisterBenchmark((name + "/kept_session").c_str(), run_on_kept_session, model)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((name + "/new_session").c_str(), run_on_new_session, model)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (transcribe_model* model : models) transcribe_model_free(model);
    return 0;
}
