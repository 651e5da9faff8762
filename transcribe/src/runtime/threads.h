#pragma once
// Thread-count rules and the small thread helpers the families share.
#include <functional>

#include "ggml-backend.h"

namespace transcribe {

// Hardware threads, 1 when the platform reports none.
int hardware_threads();

// The request when 0 < request < hardware threads, else the hardware count.
int default_n_threads(int requested);
int default_n_threads_for(int requested, int hw);

// Sets n threads (n < 1: min(hardware, 8)) on every back-end of the scheduler that offers
// "ggml_backend_set_n_threads"; returns n. A null scheduler only computes n.
int configure_sched_n_threads(ggml_backend_sched_t sched, int n);
int sched_threads_for(int n, int hw);

// The thread count of each step of a decode loop: the session's count, or one thread when that
// has been the faster lately. ggml's workers wait for each other at every operation by spinning,
// so on cores other programs are using a step on several threads can take a hundred times longer
// than on one. The losing count is tried again now and then (less often each time it loses
// again) so that the choice follows the machine's load.
class StepThreads {
public:
    // The session's count; measurements are forgotten when it changes.
    void reset(int wanted);
    // The count for the next step; set it on the scheduler, run the step, then record its time.
    int next();
    void record(double seconds);

private:
    int wanted_ = 1;
    double seconds_[2] = {0, 0}; // a recent step time: [0] on wanted_ threads, [1] on one; 0 = none yet
    int arm_ = 0;                // of the step in flight
    bool probing_ = false;
    int since_probe_ = 0;
    int probe_every_ = 8;
};

// Runs `graph` on `sched` with the count `threads` chooses, and records the step's time.
ggml_status compute_step(ggml_backend_sched_t sched, ggml_cgraph* graph, StepThreads& threads);

// task(1..n-1) on new threads, task(0) on the caller; joins all, then rethrows the first
// thread-start failure, else the exception of the lowest index that threw.
void run_on_threads(int n, const std::function<void(int)>& task);

// Calls task once for every index in [0, n_items) on up to n_threads threads (the caller
// included); false when any call returned false. Exceptions are rethrown after the join.
bool parallel_for_all(int n_items, int n_threads, const std::function<bool(int)>& task);

} // namespace transcribe
