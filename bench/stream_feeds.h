#pragma once
// A stream fed in pieces of a few tens of ms, timed: back to back or paced in real time (each piece
// fed once its last sample would have arrived, as a microphone delivers them). The session's
// workers rest at the end of every feed and wake at the next graph, as after every call. Reported:
// the feed calls' wall time and process CPU time together, the whole stream's (begin to finalize,
// the waits between paced pieces included), the wall and CPU time between feeds (what the resting
// workers cost while nothing of the stream computes), and the mean and slowest feed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "family_bench.h"
#include "transcribe.h"

namespace stream_feeds {

struct Feeding {
    int piece_ms = 80;
    bool paced = false; // each piece once its time has come, else back to back
};

struct Figures {
    family_bench::Spent feeds;   // the feed calls together
    family_bench::Spent stream;  // begin to finalize
    family_bench::Spent between; // from the begin's end to the first feed, between feeds, and on to the finalize
    double feed_mean_ms = 0, feed_worst_ms = 0;
};

// One stream of `audio` through `arch`'s stream slots on `session`; false when a call failed.
inline bool one_stream(transcribe_session* session, const transcribe::Arch& arch, const transcribe_stream_params* params,
                       const std::vector<float>& audio, const Feeding& how, Figures& out) {
    using clock = std::chrono::steady_clock;
    const size_t piece = size_t(how.piece_ms) * 16;
    out = Figures{};
    const auto whole = family_bench::Stopwatch::thread_by_thread();
    if (arch.stream_begin(session, nullptr, params) != TRANSCRIBE_STATUS_OK) return false;
    const clock::time_point t0 = clock::now();
    size_t pieces = 0;
    auto gap = family_bench::Stopwatch::thread_by_thread();
    for (size_t at = 0; at + piece <= audio.size(); at += piece, ++pieces) {
        if (how.paced) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(how.piece_ms * int(pieces + 1)));
        out.between += gap.spent();
        const auto feed = family_bench::Stopwatch::thread_by_thread();
        const transcribe_status st = arch.stream_feed(session, audio.data() + at, int(piece), nullptr);
        const family_bench::Spent spent = feed.spent();
        gap.restart();
        if (st != TRANSCRIBE_STATUS_OK) return false;
        out.feeds += spent;
        out.feed_worst_ms = std::max(out.feed_worst_ms, spent.wall_ms);
    }
    out.between += gap.spent();
    if (arch.stream_finalize(session, nullptr) != TRANSCRIBE_STATUS_OK) return false;
    out.stream = whole.spent();
    out.feed_mean_ms = pieces > 0 ? out.feeds.wall_ms / double(pieces) : 0.0;
    return true;
}

// The counters: feeds_ms with its CPU (report_cpu); the whole stream's wall and CPU time and those
// between feeds, which are mostly waits on a paced stream (so no warning there); the mean and
// slowest feed.
inline void report(benchmark::State& state, int threads, const Figures& f) {
    state.counters["feeds_ms"] = f.feeds.wall_ms;
    family_bench::report_cpu(state, threads, f.feeds, "feeds_");
    state.counters["stream_ms"] = f.stream.wall_ms;
    state.counters["stream_cpu_ms"] = f.stream.cpu_ms;
    state.counters["between_ms"] = f.between.wall_ms;
    state.counters["between_cpu_ms"] = f.between.cpu_ms;
    state.counters["feed_ms_mean"] = f.feed_mean_ms;
    state.counters["feed_ms_worst"] = f.feed_worst_ms;
}

// The row `state` names (rows() below): `seconds` of noise streamed on `session` (`threads`
// threads) after a warm-up stream back to back; the stream with the fastest feeds over the
// iterations, reported, or the row skipped with the reason.
inline void time_row(benchmark::State& state, transcribe_session* session, int threads, const transcribe::Arch& arch,
                     const transcribe_stream_params* params, int seconds) {
    const int piece_ms = int(state.range(0));
    const bool paced = state.range(1) != 0;
    const std::vector<float> audio = family_bench::noise(size_t(seconds) * 16000);
    Figures f, best;
    best.feeds.wall_ms = 1e30;
    bool ok = one_stream(session, arch, params, audio, Feeding{piece_ms, false}, f);
    for (auto _ : state) {
        if (!ok) break;
        ok = one_stream(session, arch, params, audio, Feeding{piece_ms, paced}, f);
        if (ok && f.feeds.wall_ms < best.feeds.wall_ms) best = f;
    }
    if (!ok) return state.SkipWithError("a stream call failed");
    state.SetLabel(std::to_string(piece_ms) + " ms pieces, " + (paced ? "paced" : "back to back"));
    report(state, threads, best);
    state.counters["load"] = peer::load_average();
}

// The rows: pieces of 10, 20 and 80 ms, back to back and paced; best of three streams.
inline void rows(benchmark::internal::Benchmark* b) {
    b->ArgNames({"piece_ms", "paced"})->ArgsProduct({{10, 20, 80}, {0, 1}})->Iterations(3)->Unit(benchmark::kMillisecond);
}

} // namespace stream_feeds
