// Loads one model file on the CPU and runs one second of audio through the role it serves,
// with no abort callback: the caller bounds the process's time and memory.
//   hostile_file_run MODEL [--long AUDIO_SECONDS] [--expect-load]
//   hostile_file_run --serve SECONDS ADDRESS_SPACE_MB [--long AUDIO_SECONDS] [--expect-load]
// The second form is a case server (testkit/child_run.h): one model path per input line, each
// run in a child of its own under the limits. A case exits 0 when every call answered (the run's
// status goes to standard error), 3 when a load's status and its model disagree, and with
// --expect-load 4 when the load failed. With --long the run is that much audio, and its answer
// must be a transcript, "out of memory" or "too long": the case exits 0, 7 or 17 with it, and 5
// for any other status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_run.h"
#include "role_run.h"
#include "transcribe.h"

namespace {

struct Options {
    bool expect_load = false;
    double long_seconds = 0.0; // 0: one second, any status
};

bool answers_long_audio(transcribe_status st) {
    return st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUT_OF_MEMORY || st == TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
}

int run_case(const std::string& path, const Options& o) {
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* model = nullptr;
    const transcribe_status loaded = transcribe_model_load_file(path.c_str(), &params, &model);
    if ((loaded == TRANSCRIBE_STATUS_OK) != (model != nullptr)) return 3;
    if (model == nullptr) return o.expect_load ? 4 : 0;
    const double seconds = o.long_seconds > 0.0 ? o.long_seconds : 1.0;
    const transcribe_status ran = transcribe::testkit::run_signal(model, seconds, 0.0);
    std::fprintf(stderr, "run: %s\n", transcribe_status_string(ran));
    transcribe_model_free(model);
    if (o.long_seconds <= 0.0) return 0;
    return answers_long_audio(ran) ? int(ran) : 5;
}

} // namespace

int main(int argc, char** argv) {
    // ORVIK_HOSTILE_LOG=1 keeps the library's log on standard error, for reading one case by hand.
    if (!std::getenv("ORVIK_HOSTILE_LOG")) transcribe_log_set(nullptr, nullptr);
    Options o;
    if (argc > 1 && std::strcmp(argv[argc - 1], "--expect-load") == 0) {
        o.expect_load = true;
        --argc;
    }
    if (argc > 2 && std::strcmp(argv[argc - 2], "--long") == 0) {
        o.long_seconds = std::atof(argv[argc - 1]);
        argc -= 2;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--serve") == 0) {
        transcribe::testkit::ChildLimits limits;
        limits.wall_seconds = std::atof(argv[2]);
        limits.address_space_bytes = size_t(std::atoll(argv[3])) << 20;
        return transcribe::testkit::serve_cases([&](const std::string& path) { return run_case(path, o); },
                                                limits);
    }
    return argc >= 2 ? run_case(argv[1], o) : 2;
}
