// SenseVoice speed with the released small model's sizes (random weights): the encoder with its
// CTC head on 30 seconds of audio, on 1 and 4 threads, against the PyTorch reference of the same
// file on the same threads and cores, timed in the same run (vs_torch_enc above 1 means this
// library is faster).
//   sensevoice_bench [benchmark flags]
#include "encoder_bench.h"

namespace {

std::string model_path() {
    return family_bench::ensure_model(SENSEVOICE_TOOL, std::string(SENSEVOICE_BENCH_WORK) + "/sensevoice-small.gguf",
                                      "--dims small --seed 3");
}

void encoder(benchmark::State& state) {
    family_bench::time_encoder(state, model_path(), "sensevoice_reference_time.py");
}

BENCHMARK(encoder)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return family_bench::run_encoder_benchmarks("sensevoice_bench", argc, argv); }
