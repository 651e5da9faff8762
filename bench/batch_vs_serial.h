#pragma once
// A family's batched run against the same utterances one by one through transcribe_run on the
// same session: wall time and this process's CPU time of each form, best of several rounds with
// the two forms taking turns, so that a change in the machine's load falls on both. CPU time over
// wall time tells how many threads a row really kept busy.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/model.h"
#include "family_bench.h"
#include "arch/arch.h"
#include "runtime/cpu_load.h"
#include "transcribe.h"

#include <benchmark/benchmark.h>

namespace batch_bench {

using family_bench::process_cpu_ms;

inline double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best wall time and best CPU time, ms, each over the rounds: on a machine other programs keep
// busy a round's wall time includes the time its threads waited for a CPU, which its CPU time
// does not; on one thread the CPU time is the work.
struct Timing {
    double wall = 1e30;
    double cpu = 1e30;
    void keep(double w, double c) {
        wall = std::min(wall, w);
        cpu = std::min(cpu, c);
    }
};

struct Figures {
    Timing serial, batch;
    bool ok = true;
    bool same_texts = true; // the batch's texts are those of the single runs
    std::string error;
    // Front end, encoder and decoder times the session reported in the last round of each
    // form, summed over the utterances, ms.
    double serial_stages[3] = {0, 0, 0}, batch_stages[3] = {0, 0, 0};
};

// With ORVIK_BENCH_IGNORE_LOAD=1 graphs take the session's whole thread count even while other
// programs keep the CPUs busy (the library otherwise gives a graph only the idle ones): on a
// shared machine the 4-thread rows then really run on 4 threads, sharing them.
inline void apply_load_choice() {
    if (const char* v = std::getenv("ORVIK_BENCH_IGNORE_LOAD"); v && v[0] == '1') transcribe::seam::set_busy_cpus(0);
}

// Runs both forms once to warm up, then `rounds` times each (ORVIK_BENCH_ROUNDS overrides),
// alternating which goes first; `clips` are run in order.
inline Figures measure(transcribe_session* session, const std::vector<std::vector<float>>& clips, int rounds) {
    if (const char* v = std::getenv("ORVIK_BENCH_ROUNDS"); v && std::atoi(v) > 0) rounds = std::atoi(v);
    Figures f;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(int(c.size()));
    }
    const int n = int(clips.size());
    std::vector<std::string> texts(clips.size());
    double serial_stages[3] = {0, 0, 0}, batch_stages[3] = {0, 0, 0};
    auto serial = [&] {
        for (int i = 0; i < n; ++i) {
            const transcribe_status st = transcribe_run(session, ptrs[size_t(i)], counts[size_t(i)], nullptr);
            if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED &&
                st != TRANSCRIBE_STATUS_OUTPUT_REPETITION) {
                f.ok = false;
                f.error = "transcribe_run failed with status " + std::to_string(int(st));
                return;
            }
            texts[size_t(i)] = transcribe_full_text(session);
            serial_stages[0] += double(session->t_frontend_us) / 1e3;
            serial_stages[1] += double(session->t_encoder_us) / 1e3;
            serial_stages[2] += double(session->t_decoder_us) / 1e3;
        }
    };
    auto batch = [&] {
        session->result_sets.clear();
        const transcribe_status st = session->model->arch->run_batch(session, ptrs.data(), counts.data(), n, nullptr);
        if (st != TRANSCRIBE_STATUS_OK || int(session->result_sets.size()) != n) {
            f.ok = false;
            f.error = "run_batch failed with status " + std::to_string(int(st));
            return;
        }
        for (int i = 0; i < n; ++i) {
            const auto& r = session->result_sets[size_t(i)];
            f.same_texts = f.same_texts && r.text == texts[size_t(i)];
            batch_stages[0] += double(r.t_frontend_us) / 1e3;
            batch_stages[1] += double(r.t_encoder_us) / 1e3;
            batch_stages[2] += double(r.t_decoder_us) / 1e3;
        }
    };
    auto timed = [&](auto&& form, Timing& t) {
        const double w0 = wall_ms(), c0 = process_cpu_ms();
        form();
        t.keep(wall_ms() - w0, process_cpu_ms() - c0);
    };
    Timing warm;
    timed(serial, warm);
    timed(batch, warm);
    for (int r = 0; r < rounds && f.ok; ++r) {
        std::fill(std::begin(serial_stages), std::end(serial_stages), 0.0);
        std::fill(std::begin(batch_stages), std::end(batch_stages), 0.0);
        if (r % 2 == 0) {
            timed(serial, f.serial);
            timed(batch, f.batch);
        } else {
            timed(batch, f.batch);
            timed(serial, f.serial);
        }
        std::copy(std::begin(serial_stages), std::end(serial_stages), f.serial_stages);
        std::copy(std::begin(batch_stages), std::end(batch_stages), f.batch_stages);
    }
    return f;
}

// The figures of one row, as the benchmark's counters.
inline void report(benchmark::State& state, const Figures& f) {
    state.counters["serial_ms"] = f.serial.wall;
    state.counters["serial_cpu_ms"] = f.serial.cpu;
    state.counters["batch_ms"] = f.batch.wall;
    state.counters["batch_cpu_ms"] = f.batch.cpu;
    state.counters["serial_over_batch"] = f.serial.wall / f.batch.wall;
    state.counters["serial_over_batch_cpu"] = f.serial.cpu / f.batch.cpu;
    state.counters["same_texts"] = f.same_texts ? 1 : 0;
    state.counters["serial_enc_ms"] = f.serial_stages[1];
    state.counters["batch_enc_ms"] = f.batch_stages[1];
    state.counters["serial_fe_dec_ms"] = f.serial_stages[0] + f.serial_stages[2];
    state.counters["batch_fe_dec_ms"] = f.batch_stages[0] + f.batch_stages[2];
}

// A batch benchmark's main: the library quiet, the load followed or not as asked.
inline int run_benchmarks(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    apply_load_choice();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace batch_bench
