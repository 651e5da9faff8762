// Loads the models named on its command line in a process of its own, rests for a second, and
// prints "THREADS_AT_START THREADS_LOADED CPU_MS": the threads the process held as main began and
// after the loads, and the CPU milliseconds it used over the second of rest. A library that starts
// threads as the process loads (a threaded BLAS does) shows in all three.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "process_usage.h"
#include "transcribe.h"

using transcribe::testkit::cpu_seconds;
using transcribe::testkit::threads_now;

int main(int argc, char** argv) {
    const int at_start = threads_now();
    transcribe_log_set(nullptr, nullptr);
    std::vector<transcribe_model*> models;
    for (int i = 1; i < argc; ++i) {
        transcribe_model* model = nullptr;
        if (transcribe_model_load_file(argv[i], nullptr, &model) != TRANSCRIBE_STATUS_OK) {
            std::fprintf(stderr, "heads_rest_run: cannot load %s\n", argv[i]);
            return 1;
        }
        models.push_back(model);
    }
    const int loaded = threads_now();
    const double before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rested = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - before;
    std::printf("%d %d %.1f\n", at_start, loaded, rested * 1000.0);
    for (transcribe_model* model : models) transcribe_model_free(model);
    return 0;
}
