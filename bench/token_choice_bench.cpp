// Choosing the next token over a whisper-sized vocabulary (51,865 logits, a third of them
// suppressed): greedy with its log-probability, and temperature sampling followed by the sampled
// token's log-probability, as whisper's decode step does. Goals: 30 µs and 60 µs.
#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <vector>

#include "peer.h"
#include "runtime/token_choice.h"

namespace {

std::vector<float> logits() {
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 4.0f);
    std::vector<float> v(51865);
    for (float& x : v) x = n(rng);
    for (size_t i = 0; i < v.size(); i += 3) v[i] = -std::numeric_limits<float>::infinity();
    return v;
}

void greedy(benchmark::State& state) {
    const std::vector<float> l = logits();
    float lp = 0;
    for (auto _ : state) benchmark::DoNotOptimize(transcribe::greedy_token(l.data(), int32_t(l.size()), lp));
    state.counters["goal_us"] = 30;
}

void sampling(benchmark::State& state) {
    const std::vector<float> l = logits();
    std::mt19937 gen(1);
    std::vector<float> scratch;
    for (auto _ : state) {
        const int32_t t = transcribe::sample_token(l.data(), int32_t(l.size()), 0.6f, gen, scratch);
        float c;
        double sum;
        transcribe::log_sum_exp(l.data(), int32_t(l.size()), 1.0f, c, sum);
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["goal_us"] = 60;
}

BENCHMARK(greedy)->Unit(benchmark::kMicrosecond);
BENCHMARK(sampling)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    peer::pin_cores(1);
    std::printf("pinned to cpu %s; load average %.1f\n", peer::cpu_list(1).c_str(), peer::load_average());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
