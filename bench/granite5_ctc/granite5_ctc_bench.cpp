// Granite 5 CTC encoder speed with benchmark sizes (random F16 weights: 16 blocks 1024 wide, blocks
// of 200 frames, mel and delta features of 80 bands, time halved after block 1): 30 s of audio on
// 1 and 4 threads against a PyTorch encoder on the same weights, threads and cores.
//   granite5_ctc_bench [benchmark flags]
#include "encoder_bench.h"

namespace {

std::string model_path() {
    return family_bench::ensure_model(GRANITE5_TOOL, std::string(GRANITE5_BENCH_WORK) + "/granite5-bench.gguf",
                                      "--dims bench --layers 16 --f16 --seed 5");
}

void granite5_encoder(benchmark::State& state) {
    family_bench::time_encoder(state, model_path(), "granite5_reference_time.py");
}

BENCHMARK(granite5_encoder)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return family_bench::run_encoder_benchmarks("granite5_ctc_bench", argc, argv); }
