#pragma once
// How many of this process's CPUs other work keeps busy, for the thread counts of graphs.
#include <string>
#include <vector>

namespace transcribe {

// CPUs of this process's affinity set that other work keeps busy now; -1 when unknown. On Linux,
// the set's busy time since the previous reading (a fifth of a second to a second ago) less this
// process's own; without such a reading, the fewest the machine's ready threads must occupy.
// Elsewhere, the one-minute load average.
int busy_cpus_now();

namespace seam {
// For tests that need a count of their own: busy_cpus_now answers `busy` until it is set to -2,
// which measures again.
void set_busy_cpus(int busy);
} // namespace seam

// CPUs busy for a computation about to start: `others` (busy_cpus_now, which counts none of this
// process's work, -1 when unknown) and one for each thread this process's other computations run
// now (`siblings`); -1 when neither is known to be busy.
int busy_cpus_with(int others, int siblings);

// Busy time of each CPU (indexed by id) as /proc/stat counts it, in clock ticks; `total` adds the
// idle time. A CPU absent from the text has 0 in both.
struct CpuTicks {
    std::vector<unsigned long long> busy, total;
};
CpuTicks parse_cpu_ticks(const std::string& proc_stat);

// CPUs among `cpus` other work kept busy between two readings, rounded to the nearest whole: their
// busy ticks less `own_ticks` (this process's CPU time between the readings, which its affinity
// keeps within the set), over the ticks that passed. -1 when no time passed.
int busy_cpus_between(const CpuTicks& before, const CpuTicks& after, const std::vector<int>& cpus,
                      unsigned long long own_ticks);

// While other work is known only as the machine's count of threads ready to run (`others`), the
// fewest of the set's CPUs it must hold: what the CPUs outside the set cannot take.
int busy_cpus_at_least(int others, int online_cpus, int set_cpus);

} // namespace transcribe
