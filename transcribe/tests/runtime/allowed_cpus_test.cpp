// The CPUs this process may use: control-group quotas read from a small fake /proc and /sys.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "allowed_cpus.h"
#include "fake_cgroups.h"

namespace {

using transcribe::testkit::fake_cgroup_root;
using transcribe::testkit::k_cgroup_v2_mount;

// Mountinfo for a v1 host. The cpu controller has its own "cpu,cpuacct" mount, listed beside a
// memory mount and a unified cgroup2 mount, so the v1 cases must find the mount whose options name
// the cpu controller.
const char* k_v1_mounts = "31 23 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                          "32 23 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                          "33 23 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";

// Each case builds a fake root that holds only its listed files and expects cgroup_cpu_quota's
// count, where 0 means no limit was found. Quota over period is rounded up: 150000/100000 is 1.5,
// which gives 2, and v1 50000/100000 gives 1. The tightest group on the path wins, so a slice of 3
// over an app of 6 gives 3. A group outside the mounted subtree gives 0, and so do lines that
// cannot be parsed.
TEST(AllowedCpus, QuotasOfTheProcessGroupAndItsAncestors) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        int cpus;
    } cases[] = {
        {"v2 one and a half CPUs round up",
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", k_cgroup_v2_mount},
          {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
         2},
        {"v2 without a limit",
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", k_cgroup_v2_mount},
          {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
         0},
        {"v2 a parent's tighter limit holds",
         {{"/proc/self/cgroup", "0::/slice/app\n"},
          {"/proc/self/mountinfo", k_cgroup_v2_mount},
          {"/sys/fs/cgroup/slice/cpu.max", "300000 100000\n"},
          {"/sys/fs/cgroup/slice/app/cpu.max", "600000 100000\n"}},
         3},
        {"v2 in a container: its own group is the mount's root",
         {{"/proc/self/cgroup", "0::/\n"},
          {"/proc/self/mountinfo", k_cgroup_v2_mount},
          {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"v2 a mount of a subtree the group lies outside of",
         {{"/proc/self/cgroup", "0::/other\n"},
          {"/proc/self/mountinfo", "30 23 0:26 /app /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"v1 quota over period",
         {{"/proc/self/cgroup", "5:memory:/job\n4:cpu,cpuacct:/job\n0::/job\n"},
          {"/proc/self/mountinfo", k_v1_mounts},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "50000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1 unlimited",
         {{"/proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
          {"/proc/self/mountinfo", k_v1_mounts},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"no control groups at all", {{"/proc/self/cgroup", ""}}, 0},
        {"unreadable lines", {{"/proc/self/cgroup", "garbage\n0::\n"}, {"/proc/self/mountinfo", "1 2 3\n - \n"}}, 0},
    };
    // The streamed name tells which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(transcribe::cgroup_cpu_quota(fake_cgroup_root(c.name, c.files)), c.cpus) << c.name;
}

// Runs against the real machine. allowed_cpus must be at least 1 on every platform. Only on Linux
// is the affinity mask also checked to be non-empty and to bound the result from above.
TEST(AllowedCpus, NeverMoreThanTheAffinityMask) {
    const int affinity = int(transcribe::affinity_cpu_ids().size());
    const int allowed = transcribe::allowed_cpus();
    EXPECT_GE(allowed, 1);
#if defined(__linux__)
    EXPECT_GE(affinity, 1);
    EXPECT_LE(allowed, affinity);
#endif
}

} // namespace
