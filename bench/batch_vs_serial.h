#pragma once
// A family's batched run against the same utterances one by one through transcribe_run on the
// same session: wall time and this process's CPU time of each way, best of several rounds after a
// warm-up of both, the two ways taking turns so that a change in the machine's load falls on both.
// Both ways get the same run parameters (a null record would give the batch other defaults than
// transcribe_run), and each keeps the statuses and texts of its utterances, so that a row shows
// whether the batch said what the single runs said.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "family_bench.h"
#include "transcribe.h"

#include <benchmark/benchmark.h>

namespace batch_bench {

enum class Ways { both, batch_only, serial_only };

// One way's best round: its wall and CPU time, and the front-end, encoder and decoder times the
// session reported, summed over the utterances, ms; the statuses and texts of its last round.
struct Way {
    family_bench::BestSpent time;
    double stages_ms[3] = {0, 0, 0};
    std::vector<int> statuses;
    std::vector<std::string> texts;
    bool ran() const { return time.kept(); }
};

struct Figures {
    Way batch, serial;
    int batch_status = 0; // what the batched run returned
    bool both = true;     // both ways ran, so their texts and statuses compare

    bool same_texts() const { return both && batch.texts == serial.texts; }
    // Every utterance refused as too long by every way that ran.
    bool all_too_long() const {
        bool any = false;
        for (const Way* w : {&batch, &serial})
            for (int st : w->statuses) {
                if (st != TRANSCRIBE_STATUS_AUDIO_TOO_LONG) return false;
                any = true;
            }
        return any;
    }
    // What went wrong, "" when every utterance of every way that ran computed (random weights may
    // decode to the cap or into repetition: those computed all the same).
    std::string error() const {
        if (batch.ran() && batch_status != TRANSCRIBE_STATUS_OK)
            return "run_batch failed with status " + std::to_string(batch_status);
        for (const Way* w : {&batch, &serial})
            for (int st : w->statuses)
                if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED &&
                    st != TRANSCRIBE_STATUS_OUTPUT_REPETITION)
                    return std::string(w == &batch ? "a batch member" : "transcribe_run") + " ended with status " +
                           std::to_string(st);
        return {};
    }
};

// Runs the ways asked for once to warm up, then `rounds` times each (ORVIK_BENCH_ROUNDS
// overrides), alternating which goes first; `clips` run in order.
inline Figures measure(transcribe_session* session, const std::vector<std::vector<float>>& clips, int rounds,
                       Ways ways = Ways::both) {
    if (const char* v = std::getenv("ORVIK_BENCH_ROUNDS"); v && std::atoi(v) > 0) rounds = std::atoi(v);
    Figures f;
    f.both = ways == Ways::both;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(int(c.size()));
    }
    const size_t n = clips.size();
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    const auto batch = [&](Way& w, double* stages) {
        session->result_sets.clear();
        f.batch_status = int(session->model->arch->run_batch(session, ptrs.data(), counts.data(), int(n), &params));
        w.statuses.assign(n, -1);
        w.texts.assign(n, {});
        for (size_t i = 0; i < n && i < session->result_sets.size(); ++i) {
            const auto& r = session->result_sets[i];
            w.statuses[i] = int(r.status);
            w.texts[i] = r.text;
            stages[0] += double(r.t_frontend_us) / 1e3;
            stages[1] += double(r.t_encoder_us) / 1e3;
            stages[2] += double(r.t_decoder_us) / 1e3;
        }
    };
    const auto serial = [&](Way& w, double* stages) {
        w.statuses.assign(n, -1);
        w.texts.assign(n, {});
        for (size_t i = 0; i < n; ++i) {
            w.statuses[i] = int(transcribe_run(session, ptrs[i], counts[i], &params));
            w.texts[i] = transcribe_full_text(session);
            stages[0] += double(session->t_frontend_us) / 1e3;
            stages[1] += double(session->t_encoder_us) / 1e3;
            stages[2] += double(session->t_decoder_us) / 1e3;
        }
    };
    // One round of one way; the round is kept when it is the way's fastest.
    const auto timed = [&](auto&& form, Way& w, bool keep) {
        double stages[3] = {0, 0, 0};
        const family_bench::Stopwatch watch;
        form(w, stages);
        const family_bench::Spent spent = watch.spent();
        if (!keep || spent.wall_ms >= w.time.ms()) return;
        w.time.keep(spent);
        std::copy(std::begin(stages), std::end(stages), w.stages_ms);
    };
    const bool with_batch = ways != Ways::serial_only, with_serial = ways != Ways::batch_only;
    for (int r = 0; r <= rounds; ++r) { // round 0 warms both up
        const bool keep = r > 0;
        if (r % 2 == 0) {
            if (with_serial) timed(serial, f.serial, keep);
            if (with_batch) timed(batch, f.batch, keep);
        } else {
            if (with_batch) timed(batch, f.batch, keep);
            if (with_serial) timed(serial, f.serial, keep);
        }
    }
    return f;
}

// The figures of one row on `threads` threads, as the benchmark's counters.
inline void report(benchmark::State& state, int threads, const Figures& f) {
    const family_bench::Spent& serial = f.serial.time.best;
    const family_bench::Spent& batch = f.batch.time.best;
    state.counters["serial_ms"] = serial.wall_ms;
    family_bench::report_cpu(state, threads, serial, "serial_");
    state.counters["batch_ms"] = batch.wall_ms;
    family_bench::report_cpu(state, threads, batch, "batch_");
    state.counters["serial_over_batch"] = serial.wall_ms / batch.wall_ms;
    state.counters["serial_over_batch_cpu"] = serial.cpu_ms / batch.cpu_ms;
    state.counters["same_texts"] = f.same_texts() ? 1 : 0;
    state.counters["serial_enc_ms"] = f.serial.stages_ms[1];
    state.counters["batch_enc_ms"] = f.batch.stages_ms[1];
    state.counters["serial_fe_dec_ms"] = f.serial.stages_ms[0] + f.serial.stages_ms[2];
    state.counters["batch_fe_dec_ms"] = f.batch.stages_ms[0] + f.batch.stages_ms[2];
}

// A batch benchmark's main: the library quiet, the rows on the threads they name unless
// ORVIK_BENCH_FOLLOW_LOAD=1.
inline int run_benchmarks(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("%s; load average at start %.1f\n", family_bench::load_choice(), peer::load_average());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace batch_bench
