// Sessions of one model in one process, each run on a thread of its own at the same time: the
// wall time of all of them with the default thread count against the same sessions on one thread
// each. The sessions should share the CPUs rather than each take them all (whose spinning workers
// wait for one another's CPUs), so the default should come within 1.2x of the one-thread time.
// Beside each wall time, the process CPU time of the same round and CPU ms per wall ms. The
// recording is held-out utterances of the grammar model spoken one after another, cut to
// --seconds. Pin the process to the CPUs to share, idle ones:
//   taskset -c 4-7 build/bin/bench_sibling_sessions [--sessions 4] [--seconds 20] [--rounds 10]
// The library takes those CPUs as idle whatever other programs do, so that what is timed is how
// the sessions share among themselves; ORVIK_BENCH_FOLLOW_LOAD=1 has it follow the load instead.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "allowed_cpus.h"
#include "family_bench.h"
#include "spoken.h"
#include "transcribe.h"

namespace {

std::vector<float> recording(const std::string& list_path, double seconds) {
    const std::vector<trained_model_bench::Utterance> list = trained_model_bench::read_list(list_path);
    const int rate = trained_model_bench::start_speaking();
    std::vector<float> audio;
    const size_t want = size_t(seconds * 16000);
    for (size_t i = 0; rate > 0 && audio.size() < want && i < list.size(); ++i) {
        const std::vector<float> said = trained_model_bench::speak(list[i], rate);
        audio.insert(audio.end(), said.begin(), said.end());
    }
    if (audio.size() > want) audio.resize(want);
    return audio;
}

// Until every session has run the recording once, all started together; false when a run failed.
bool run_together(const std::vector<transcribe_session*>& sessions, const std::vector<float>& audio) {
    std::vector<std::thread> threads;
    std::vector<int> ok(sessions.size(), 0);
    for (size_t i = 0; i < sessions.size(); ++i)
        threads.emplace_back([&, i] {
            ok[i] = transcribe_run(sessions[i], audio.data(), int(audio.size()), nullptr) == TRANSCRIBE_STATUS_OK;
        });
    for (std::thread& t : threads) t.join();
    return std::all_of(ok.begin(), ok.end(), [](int v) { return v != 0; });
}

// The fastest of `rounds` rounds of sessions on `n_threads` threads each (0: the default), with its
// CPU time; nothing kept when a run failed.
family_bench::BestSpent best_of(transcribe_model* model, int n_sessions, int n_threads, const std::vector<float>& audio,
                                int rounds) {
    std::vector<transcribe_session*> sessions(size_t(n_sessions), nullptr);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    family_bench::BestSpent best;
    bool ok = true;
    for (transcribe_session*& s : sessions) ok = ok && transcribe_session_init(model, &sp, &s) == TRANSCRIBE_STATUS_OK;
    ok = ok && run_together(sessions, audio); // warm-up
    for (int r = 0; ok && r < rounds; ++r) {
        const family_bench::Stopwatch watch;
        ok = run_together(sessions, audio);
        best.keep(watch.spent());
    }
    for (transcribe_session* s : sessions) transcribe_session_free(s);
    return ok ? best : family_bench::BestSpent{};
}

} // namespace

int main(int argc, char** argv) {
    std::string model_path = std::string(ORVIK_SOURCE_DIR) + "/models/grammar/medasr-grammar.gguf";
    const std::string list_path = std::string(ORVIK_SOURCE_DIR) + "/models/grammar/heldout.tsv";
    int n_sessions = 4, rounds = 10;
    double seconds = 20.0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 == argc) break;
        if (a == "--sessions") n_sessions = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--model") model_path = argv[i + 1];
        ++i;
    }
    const std::vector<float> audio = recording(list_path, seconds);
    if (audio.empty()) {
        std::fprintf(stderr, "espeak-ng could not speak the list %s\n", list_path.c_str());
        return 1;
    }
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(model_path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s\n", model_path.c_str());
        return 1;
    }
    const family_bench::BestSpent one = best_of(model, n_sessions, 1, audio, rounds);
    const family_bench::BestSpent dflt = best_of(model, n_sessions, 0, audio, rounds);
    transcribe_model_free(model);
    if (!one.kept() || !dflt.kept()) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("%d sessions of one model, %.1f s of audio each, on %d CPUs (best of %d); %s\n", n_sessions,
                double(audio.size()) / 16000.0, transcribe::allowed_cpus(), rounds, family_bench::load_choice());
    for (const auto& [what, spent] : {std::pair{"one thread each:", one.best}, std::pair{"default thread count:", dflt.best}})
        std::printf("%-22s %.3f s, cpu %.3f s, cpu_per_wall %.2f\n", what, spent.wall_ms / 1e3, spent.cpu_ms / 1e3,
                    spent.cpu_per_wall());
    family_bench::warn_if_one_thread(n_sessions, one.best);
    std::printf("default / one thread: %.2fx (aim: at most 1.2x)\n", dflt.ms() / one.ms());
    return 0;
}
