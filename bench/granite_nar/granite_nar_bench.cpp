// granite_speech_nar speed with benchmark sizes (random F16 weights; the model description gives
// the window of 15 frames, 5 frames per audio token and 4096 positions, the rest is chosen as
// granite_speech's benchmark): the encoder of 16 blocks 1024 wide with its BPE draft head over
// 49153 classes pooling windows of 8 frames, the projector, and the one bidirectional pass of 8
// blocks of a 2048-wide language model (49152 tokens) over the audio tokens and the slots of a
// draft of one id per two windows (random weights draft only a few: model_draft); 30 s of audio,
// 1 and 4 threads, against PyTorch on the same weights, threads, cores and slot count (vs_torch
// above 1 means this library is faster).
//   bench_granite_nar [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/entries.h"
#include "arch/granite/mel_input.h"
#include "arch/granite_nar/granite_nar_model.h"
#include "family_bench.h"
#include "runtime/graph_session.h"

namespace {

namespace gn = transcribe::granite_nar;
namespace gc = transcribe::granite_conformer;

constexpr int k_seconds = 30;

std::string model_path() {
    return family_bench::ensure_model(GRANITE_NAR_TOOL, std::string(GRANITE_NAR_BENCH_WORK) + "/granite-nar-bench.gguf",
                                      "--dims bench --f16 --seed 5");
}

const std::map<std::string, double>& torch_times(int threads, int frames, int slots) {
    return family_bench::peer_once("granite_nar_reference_time.py",
                                   family_bench::quote(model_path()) + " --frames " + std::to_string(frames) +
                                       " --slots " + std::to_string(slots),
                                   threads);
}

// The three graphs of a run, each timed around its computation.
struct Stages {
    gn::GraniteNarSession& s;
    const gn::GraniteNarModel& m;
    family_bench::Spent encoder, projector, refined;
    int n_draft = 0;
    std::vector<int32_t> slots;

    bool compute(ggml_cgraph* g, family_bench::Spent& spent) {
        const family_bench::Stopwatch watch;
        const bool ok = transcribe::compute_session_graph(s, g);
        spent = watch.spent();
        return ok;
    }

    bool encode() {
        const gn::GraniteNarHParams& hp = m.hparams;
        const int T = s.n_frames;
        if (!transcribe::reset_compute_ctx(s, 32u << 20)) return false;
        const gn::EncoderGraph g = gn::build_encoder_graph(s.compute_ctx, m.weights, hp, T, s.flash_enc);
        if (!g.graph || !g.cat_out || !transcribe::alloc_session_graph(s, g.graph, "bench")) return false;
        gn::set_encoder_inputs(g, hp, s.mel);
        if (!compute(g.graph, encoder) || !g.window_mass) return false;
        s.enc_layers.resize(size_t(ggml_nelements(g.cat_out)));
        ggml_backend_tensor_get(g.cat_out, s.enc_layers.data(), 0, ggml_nbytes(g.cat_out));
        std::vector<float> masses(size_t(ggml_nelements(g.window_mass)));
        ggml_backend_tensor_get(g.window_mass, masses.data(), 0, ggml_nbytes(g.window_mass));
        std::vector<int32_t> draft;
        if (!gn::collapse_bpe_window_ids(gn::read_ids(g.window_ids), masses, hp.bpe_blank_id, draft)) return false;
        n_draft = int(draft.size());
        // Random weights draft a handful of ids; speech gives about one per two windows.
        draft.resize(size_t(g.n_windows / 2));
        for (size_t i = 0; i < draft.size(); ++i) draft[i] = int32_t(1000 + i);
        gn::add_insertion_slots(draft, hp.eos_id, slots);
        return true;
    }

    bool project() {
        const gn::GraniteNarHParams& hp = m.hparams;
        if (!transcribe::reset_compute_ctx(s, 16u << 20)) return false;
        const gn::ProjectorGraph g = gn::build_projector_graph(s.compute_ctx, m.weights, hp, s.n_frames);
        if (!g.graph || !g.output || !transcribe::alloc_session_graph(s, g.graph, "bench")) return false;
        gn::set_projector_inputs(g, s.enc_layers);
        if (!compute(g.graph, projector)) return false;
        s.n_audio = std::min(g.n_tokens, s.n_frames / hp.prj_downsample_rate);
        s.audio.resize(size_t(s.n_audio) * size_t(hp.prj_llm_dim));
        ggml_backend_tensor_get(g.output, s.audio.data(), 0, s.audio.size() * sizeof(float));
        return true;
    }

    bool refine() {
        const int S = s.n_audio, n = int(slots.size());
        if (!transcribe::reset_compute_ctx(s, 128u << 20)) return false;
        const gn::ForwardGraph g = gn::build_forward_graph(s.compute_ctx, m.weights, m.hparams, S, n, s.flash_dec, false);
        if (!g.graph || g.argmax.empty() || !transcribe::alloc_session_graph(s, g.graph, "bench")) return false;
        gn::set_forward_inputs(g, s.audio, slots);
        if (!compute(g.graph, refined)) return false;
        gn::read_ids(g.argmax);
        return true;
    }

    bool run(const std::vector<float>& audio) {
        int frames = 0;
        if (gc::stacked_mel_for_run(*m.frontend, audio.data(), int(audio.size()), s.n_threads, gn::k_family,
                                    m.hparams.enc_input_dim, s.mel, frames) != TRANSCRIBE_STATUS_OK)
            return false;
        s.n_frames = frames;
        return encode() && !slots.empty() && project() && refine();
    }
};

void granite_nar(benchmark::State& state) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    family_bench::BenchSession b(model_path(), threads);
    if (!b.model || !b.session) return state.SkipWithError("cannot write or load the model");
    auto& s = *static_cast<gn::GraniteNarSession*>(b.session);
    const auto& m = *static_cast<const gn::GraniteNarModel*>(b.model);
    const transcribe::SessionEntry entry(s); // the session's threads, as a run has them
    if (transcribe::ensure_session_sched(s, m.plan.backends, 32768, "bench") != TRANSCRIBE_STATUS_OK)
        return state.SkipWithError("scheduler");
    const std::vector<float> audio = family_bench::noise(size_t(k_seconds) * 16000);
    Stages st{s, m};
    if (!st.run(audio)) return state.SkipWithError("run failed"); // warm-up
    family_bench::BestSpent enc, refine;
    for (auto _ : state) {
        st.slots.clear();
        if (!st.run(audio)) return state.SkipWithError("run failed");
        family_bench::Spent e = st.encoder;
        e += st.projector;
        enc.keep(e);
        refine.keep(st.refined);
    }
    const auto& torch = torch_times(threads, s.n_frames, int(st.slots.size()));
    state.counters["audio_tokens"] = s.n_audio;
    state.counters["model_draft"] = st.n_draft;
    state.counters["slots"] = double(st.slots.size());
    state.counters["encoder_ms"] = enc.ms();
    family_bench::report_cpu(state, threads, enc.best, "enc_");
    state.counters["refine_ms"] = refine.ms();
    family_bench::report_cpu(state, threads, refine.best, "refine_");
    family_bench::report_peer_cpu(state, torch);
    const double t_enc = family_bench::peer_value(torch, "encoder_ms"), t_ref = family_bench::peer_value(torch, "refine_ms");
    state.counters["torch_encoder_ms"] = t_enc;
    state.counters["torch_refine_ms"] = t_ref;
    if (t_enc > 0) state.counters["vs_torch_enc"] = t_enc / enc.ms();
    if (t_ref > 0) state.counters["vs_torch_refine"] = t_ref / refine.ms();
}

BENCHMARK(granite_nar)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("granite_speech_nar: encoder 16 x 1024, BPE head 49153 classes over windows of 8 frames, projector "
                "windows of 15 frames to 3 tokens, language model 8 x 2048 (chosen; the description gives the "
                "window, rate and positions), F16 weights; machine load average %.2f\n",
                peer::load_average());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
