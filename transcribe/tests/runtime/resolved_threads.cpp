// Prints the thread counts the library resolves in this process: the CPUs it may use, the
// default count, an explicit request of 100000, and what a graph is given for the default and
// for that request. A test runs it under a narrowed affinity mask, and with an argument, the root
// of a fake control-group tree to read the CPU quota under instead of the system's.
#include <cstdio>

#include "runtime/cpus/allowed_cpus.h"
#include "runtime/threads.h"

int main(int argc, char** argv) {
    using namespace transcribe;
    if (argc > 1) seam::set_cgroup_root(argv[1]);
    std::printf("%d %d %d %d %d\n", allowed_cpus(), default_n_threads(0), bounded_threads(100000),
                configure_sched_n_threads(nullptr, 0), configure_sched_n_threads(nullptr, 100000));
    return 0;
}
