// Loads one model file on the CPU and runs one second of audio through the role it serves,
// with no abort callback: the caller bounds the process's time and memory.
//   hostile_file_run MODEL [--expect-load]
//   hostile_file_run --serve SECONDS ADDRESS_SPACE_MB [--expect-load]
// The second form is a case server (testkit/child_run.h): one model path per input line, each
// run in a child of its own under the limits. A case exits 0 when every call answered (the run's
// status goes to standard error), 3 when a load's status and its model disagree, and with
// --expect-load 4 when the load failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_run.h"
#include "role_run.h"
#include "transcribe.h"

namespace {

int run_case(const std::string& path, bool expect_load) {
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* model = nullptr;
    const transcribe_status loaded = transcribe_model_load_file(path.c_str(), &params, &model);
    if ((loaded == TRANSCRIBE_STATUS_OK) != (model != nullptr)) return 3;
    if (model == nullptr) return expect_load ? 4 : 0;
    const transcribe_status ran = transcribe::testkit::run_one_second(model, 0.0);
    std::fprintf(stderr, "run: %s\n", transcribe_status_string(ran));
    transcribe_model_free(model);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // ORVIK_HOSTILE_LOG=1 keeps the library's log on standard error, for reading one case by hand.
    if (!std::getenv("ORVIK_HOSTILE_LOG")) transcribe_log_set(nullptr, nullptr);
    const bool expect_load = std::strcmp(argv[argc - 1], "--expect-load") == 0;
    if (argc >= 4 && std::strcmp(argv[1], "--serve") == 0) {
        transcribe::testkit::ChildLimits limits;
        limits.wall_seconds = std::atof(argv[2]);
        limits.address_space_bytes = size_t(std::atoll(argv[3])) << 20;
        return transcribe::testkit::serve_cases([&](const std::string& path) { return run_case(path, expect_load); },
                                                limits);
    }
    return argc >= 2 ? run_case(argv[1], expect_load) : 2;
}
