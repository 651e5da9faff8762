#pragma once
// The CPUs this process may use: the CPUs of its affinity mask, bounded by a CPU quota of its
// control group. A container with a CPU set or quota, a desktop that pins its background helpers,
// and a CI job on two cores all see the machine's every CPU through the hardware count, and a
// thread beyond the CPUs a process may use only waits for one of them. Plain C++ on the system's
// own calls, without the library's state: the helpers, benchmarks and tests count with it too.
#include <string>
#include <vector>

namespace transcribe {

// How many threads this process can run at once: the affinity mask's CPUs, fewer when a control
// group's quota allows fewer; at least 1. On platforms without affinity masks, the hardware count.
int allowed_cpus();

// The ids of the CPUs in the calling thread's affinity mask, ascending; empty when the platform
// does not tell.
std::vector<int> affinity_cpu_ids();
// How many they are, 0 when the platform does not tell; counted without listing them, as every
// graph the library computes asks (allowed_cpus).
int affinity_cpu_count();

// Whole CPUs (rounded up) a control-group quota grants this process, 0 when none is set: cgroup v2
// `cpu.max`, v1 `cpu.cfs_quota_us` over `cpu.cfs_period_us`, the smallest of the process's group
// and its ancestors. `root` is prefixed to every path read (/proc/self/cgroup,
// /proc/self/mountinfo and the group directories); "" reads the running system.
int cgroup_cpu_quota(const std::string& root = "");

namespace seam {
// The `root` allowed_cpus reads the control groups under, instead of the running system's: a test
// process sets it before its first allowed_cpus(), which reads the quota once.
void set_cgroup_root(const std::string& root);
} // namespace seam

} // namespace transcribe
