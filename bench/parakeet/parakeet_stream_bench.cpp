// Parakeet streaming and batching speed with the dimensions of the 0.6B model (random F16
// weights). Cache-aware streaming of 8 s of audio fed in 80 ms pieces at the right contexts of
// the training menu (13, 6, 1, 0: chunks of 1120, 560, 160 and 80 ms): real-time factor and the
// mean and worst time of one chunk. Batched vs serial runs of 8 utterances (4 to 11 s) on the
// TDT model: audio seconds per wall second both ways. 1 and 4 threads. The joints are planted to
// answer blank, so the decoder costs one joint step per frame and the figures show the
// streaming and batching machinery (the decoder's own speed per token is bench_parakeet's).
// stream_feeds: what small pieces cost (stream_feeds.h): 4 s streamed on 4 threads at the right
// context 0 (a chunk every 80 ms) in pieces of 10, 20 and 80 ms, back to back and paced in real
// time, with the CPU spent between feeds.
// Each case runs pinned to as many cores as it has threads and reports the load average, and
// the process CPU time of its best stream or batch beside the wall time (cpu_per_wall near the
// thread count: the stream computed on all of them).
//   bench_parakeet_stream [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/arch.h"
#include "arch/parakeet/stream.h"
#include "family_bench.h"
#include "stream_feeds.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int k_stream_seconds = 8;

std::string write_model(const std::string& name, const std::string& extra) {
    const std::string path = std::string(PARAKEET_BENCH_WORK) + "/" + name;
    if (!fs::exists(path)) {
        const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " '" + PARAKEET_TOOL + "' --out '" + path +
                                "' --dims 0.6b --f16 --seed 5 " + extra;
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

transcribe_model* load(const std::string& path) {
    transcribe_model* m = nullptr;
    if (!path.empty()) transcribe_model_load_file(path.c_str(), nullptr, &m);
    return m;
}

transcribe_model* streaming_model() {
    static transcribe_model* m = load(write_model(
        "parakeet-0.6b-stream.gguf",
        "--style chunked_limited --head rnnt --att 70 13 --plant-joint 1024 0 "
        "--set stt.parakeet.encoder.conv_context_left=i32:8 --set stt.parakeet.encoder.conv_context_right=i32:0 "
        "--set stt.parakeet.encoder.att_context_size_choices=i32s:[70,13,70,6,70,1,70,0] "
        "--set stt.frontend.normalize=str:none"));
    return m;
}

transcribe_model* batch_model() {
    static transcribe_model* m = load(write_model("parakeet-0.6b-blank.gguf", "--plant-joint 1024 1"));
    return m;
}

transcribe_session* new_session(transcribe_model* m, int threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* s = nullptr;
    transcribe_session_init(m, &sp, &s);
    return s;
}

void stream_cache_aware(benchmark::State& state) {
    const int threads = int(state.range(0)), right = int(state.range(1));
    family_bench::pin_to_cores(threads);
    transcribe_model* m = streaming_model();
    if (!m) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_session* s = new_session(m, threads);
    const auto& arch = transcribe::parakeet::arch;
    const std::vector<float> audio = family_bench::noise(size_t(k_stream_seconds) * 16000);
    transcribe::parakeet::transcribe_parakeet_stream_ext ext{24, transcribe::parakeet::k_stream_ext_kind, 0, right, 0};
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &ext};
    // One stream: false when it could not begin; the wall time of each feed that ran chunks, per chunk.
    auto stream = [&](std::vector<double>& chunk_ms) {
        chunk_ms.clear();
        if (arch.stream_begin(s, nullptr, &sp) != TRANSCRIBE_STATUS_OK) return false;
        const auto* ps = static_cast<const transcribe::parakeet::ParakeetSession*>(s);
        for (size_t at = 0; at < audio.size(); at += 1280) {
            const int before = ps->stream->caches.chunk_index;
            const auto c0 = clock_type::now();
            arch.stream_feed(s, audio.data() + at, 1280, nullptr);
            const int ran = ps->stream->caches.chunk_index - before;
            if (ran > 0)
                chunk_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - c0).count() / ran);
        }
        arch.stream_finalize(s, nullptr);
        return true;
    };
    std::vector<double> chunk_ms;
    if (!stream(chunk_ms)) { // warm-up
        state.SkipWithError("stream_begin failed");
        transcribe_session_free(s);
        return;
    }
    double mean_chunk = 0, worst_chunk = 0;
    family_bench::BestSpent best;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        stream(chunk_ms);
        const family_bench::Spent spent = watch.spent();
        if (spent.wall_ms >= best.ms()) continue;
        best.keep(spent);
        if (!chunk_ms.empty()) {
            double sum = 0;
            for (double v : chunk_ms) sum += v;
            mean_chunk = sum / double(chunk_ms.size());
            worst_chunk = *std::max_element(chunk_ms.begin(), chunk_ms.end());
        }
    }
    state.counters["rtf"] = best.ms() / (1000.0 * k_stream_seconds);
    state.counters["stream_ms"] = best.ms();
    family_bench::report_cpu(state, threads, best.best);
    state.counters["chunk_ms_mean"] = mean_chunk;
    state.counters["chunk_ms_worst"] = worst_chunk;
    state.counters["chunk_audio_ms"] = 80.0 * (right + 1);
    state.counters["load"] = peer::load_average();
    transcribe_session_free(s);
}

void stream_feeds(benchmark::State& state) {
    constexpr int threads = 4, right = 0, seconds = 4;
    family_bench::pin_to_cores(threads);
    transcribe_model* m = streaming_model();
    if (!m) return state.SkipWithError("cannot write or load the model");
    transcribe_session* s = new_session(m, threads);
    transcribe::parakeet::transcribe_parakeet_stream_ext ext{24, transcribe::parakeet::k_stream_ext_kind, 0, right, 0};
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &ext};
    stream_feeds::time_row(state, s, threads, transcribe::parakeet::arch, &sp, seconds);
    transcribe_session_free(s);
}

void batch_vs_serial(benchmark::State& state) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    transcribe_model* m = batch_model();
    if (!m) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_session* s = new_session(m, threads);
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    double seconds = 0;
    for (int i = 0; i < 8; ++i) {
        audio.push_back(family_bench::noise(size_t(4 + i) * 16000));
        seconds += 4 + i;
    }
    for (const auto& a : audio) {
        ptrs.push_back(a.data());
        counts.push_back(int(a.size()));
    }
    // Warm-up: the batch's and the runs' buffers.
    transcribe::parakeet::arch.run_batch(s, ptrs.data(), counts.data(), 8, nullptr);
    transcribe_run(s, audio.back().data(), int(audio.back().size()), nullptr);
    family_bench::BestSpent batch, serial;
    for (auto _ : state) {
        s->result_sets.clear();
        const family_bench::Stopwatch b;
        transcribe::parakeet::arch.run_batch(s, ptrs.data(), counts.data(), 8, nullptr);
        batch.keep(b.spent());
        const family_bench::Stopwatch r;
        for (const auto& a : audio) transcribe_run(s, a.data(), int(a.size()), nullptr);
        serial.keep(r.spent());
    }
    state.counters["batched_audio_s_per_s"] = seconds / (batch.ms() / 1000.0);
    state.counters["serial_audio_s_per_s"] = seconds / (serial.ms() / 1000.0);
    state.counters["batched_vs_serial"] = serial.ms() / batch.ms();
    family_bench::report_cpu(state, threads, batch.best, "batch_");
    family_bench::report_cpu(state, threads, serial.best, "serial_");
    state.counters["load"] = peer::load_average();
    transcribe_session_free(s);
}

BENCHMARK(stream_cache_aware)
    ->ArgNames({"threads", "right"})
    ->ArgsProduct({{1, 4}, {13, 6, 1, 0}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(stream_feeds)->Apply(stream_feeds::rows);
BENCHMARK(batch_vs_serial)->ArgNames({"threads"})->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("%s; cores %s; load average at start %.1f; %d s streams, 8 clips of 4 to 11 s in the batch; one warm-up, "
                "then best of the iterations\n",
                family_bench::load_choice(), peer::cpu_list(4).c_str(), peer::load_average(), k_stream_seconds);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
