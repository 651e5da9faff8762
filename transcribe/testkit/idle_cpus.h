#pragma once
// For the scope's length, the library takes every CPU the process may use for idle: computations
// get the thread counts they ask for (up to those CPUs), whatever else the machine runs. For
// tests that check thread counts or compare them.
#include "runtime/cpu_load.h"

namespace transcribe::testkit {

struct IdleCpus {
    IdleCpus() { transcribe::seam::set_busy_cpus(0); }
    ~IdleCpus() { transcribe::seam::set_busy_cpus(-2); }
    IdleCpus(const IdleCpus&) = delete;
    IdleCpus& operator=(const IdleCpus&) = delete;
};

} // namespace transcribe::testkit
