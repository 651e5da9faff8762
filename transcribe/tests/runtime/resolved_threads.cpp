// Prints the thread counts the library resolves in this process: the CPUs it may use, the
// default count, an explicit request of 100000, and what a graph is given for the default and
// for that request. A test runs it under a narrowed affinity mask.
#include <cstdio>

#include "runtime/threads.h"

int main() {
    using namespace transcribe;
    std::printf("%d %d %d %d %d\n", allowed_cpus(), default_n_threads(0), bounded_threads(100000),
                configure_sched_n_threads(nullptr, 0), configure_sched_n_threads(nullptr, 100000));
    return 0;
}
