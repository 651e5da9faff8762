// Loads one model file on the CPU and runs one second of audio through the role it serves,
// with no abort callback: the caller bounds the process's time and memory.
//   hostile_file_run MODEL [--expect-load]
// Exit 0: every call answered (the run's status goes to standard error); 3: a load's status and
// its model disagree; with --expect-load, 4: the load failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "role_run.h"
#include "transcribe.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool expect_load = argc > 2 && std::strcmp(argv[2], "--expect-load") == 0;
    // ORVIK_HOSTILE_LOG=1 keeps the library's log on standard error, for reading one case by hand.
    if (!std::getenv("ORVIK_HOSTILE_LOG")) transcribe_log_set(nullptr, nullptr);
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* model = nullptr;
    const transcribe_status loaded = transcribe_model_load_file(argv[1], &params, &model);
    if ((loaded == TRANSCRIBE_STATUS_OK) != (model != nullptr)) return 3;
    if (model == nullptr) return expect_load ? 4 : 0;
    const transcribe_status ran = transcribe::testkit::run_one_second(model, 0.0);
    std::fprintf(stderr, "run: %s\n", transcribe_status_string(ran));
    transcribe_model_free(model);
    return 0;
}
