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

// task(1..n-1) on new threads, task(0) on the caller; joins all, then rethrows the first
// thread-start failure, else the exception of the lowest index that threw.
void run_on_threads(int n, const std::function<void(int)>& task);

// Calls task once for every index in [0, n_items) on up to n_threads threads (the caller
// included); false when any call returned false. Exceptions are rethrown after the join.
bool parallel_for_all(int n_items, int n_threads, const std::function<bool(int)>& task);

} // namespace transcribe
