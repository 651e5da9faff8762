// MedASR encoder speed with benchmark sizes (random F16 weights: 17 blocks 512 wide on 128 mel
// bands, kernel 15, the two-convolution subsampler): 30 s of audio on 1 and 4 threads against a
// PyTorch encoder on the same weights, threads and cores.
//   medasr_bench [benchmark flags]
#include "encoder_bench.h"

namespace {

std::string model_path() {
    return family_bench::ensure_model(MEDASR_TOOL, std::string(MEDASR_BENCH_WORK) + "/medasr-bench.gguf",
                                      "--dims bench --layers 17 --conv-kernel 15 --f16 --seed 5");
}

void medasr_encoder(benchmark::State& state) {
    family_bench::time_encoder(state, model_path(), "medasr_reference_time.py");
}

BENCHMARK(medasr_encoder)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return family_bench::run_encoder_benchmarks("medasr_bench", argc, argv); }
