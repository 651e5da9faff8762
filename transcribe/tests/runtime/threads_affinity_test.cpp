// A process started under a narrowed affinity mask (as `taskset` or a container's CPU set starts
// it) counts its threads from that mask, not from the machine, and a control group's CPU quota
// (a container held to two CPUs of a larger machine) holds it to fewer still.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fake_cgroups.h"
#include "runtime/threads.h"

namespace {

// The output of the resolver run with the first `n` CPUs of this process's mask, reading the
// control groups under `cgroup_root` when it is not empty.
std::string run_on_cpus(const std::vector<int>& ids, int n, const std::string& cgroup_root = "") {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < n; ++i) CPU_SET(ids[size_t(i)], &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (cgroup_root.empty())
            execl(RESOLVED_THREADS, RESOLVED_THREADS, static_cast<char*>(nullptr));
        else
            execl(RESOLVED_THREADS, RESOLVED_THREADS, cgroup_root.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// The five counts the resolver prints, or none when it printed otherwise.
struct Resolved {
    int allowed = 0, by_default = 0, huge = 0, graph_default = 0, graph_huge = 0;
};

bool parse(const std::string& out, Resolved& r) {
    std::istringstream in(out);
    return bool(in >> r.allowed >> r.by_default >> r.huge >> r.graph_default >> r.graph_huge);
}

TEST(ThreadsUnderAMask, CountsFromTheCpusTheProcessMayUse) {
    const std::vector<int> ids = transcribe::affinity_cpu_ids();
    ASSERT_FALSE(ids.empty());
    const int quota = transcribe::cgroup_cpu_quota();
    for (const int n : {1, 2, 4}) {
        if (n > int(ids.size())) continue;
        const std::string out = run_on_cpus(ids, n);
        ASSERT_FALSE(out.empty()) << "the resolver did not run on " << n << " CPUs";
        Resolved r;
        ASSERT_TRUE(parse(out, r)) << out;
        const int expected = quota > 0 ? std::min(n, quota) : n;
        EXPECT_EQ(r.allowed, expected) << n << " CPUs";
        EXPECT_EQ(r.by_default, expected) << n << " CPUs";
        EXPECT_EQ(r.huge, expected) << n << " CPUs";
        // A graph may get fewer when other work holds some of those CPUs, never more.
        EXPECT_GE(r.graph_default, 1);
        EXPECT_LE(r.graph_default, expected) << n << " CPUs";
        EXPECT_GE(r.graph_huge, 1);
        EXPECT_LE(r.graph_huge, expected) << n << " CPUs";
    }
}

// The resolver under a mask of `cpus` CPUs whose group's cgroup v2 `cpu.max` is `cpu_max`: a quota
// below the mask is what the library counts, one above it or none leaves the mask's count. Only
// cases the machine's mask can hold run: on one CPU no quota can hold the process to fewer.
TEST(ThreadsUnderAMask, AControlGroupQuotaBelowTheMaskHolds) {
    const std::vector<int> ids = transcribe::affinity_cpu_ids();
    ASSERT_FALSE(ids.empty());
    const struct {
        int cpus;
        const char* cpu_max;
        int expected;
    } cases[] = {
        {4, "200000 100000\n", 2}, // the container held to two CPUs
        {2, "100000 100000\n", 1}, {2, "50000 100000\n", 1}, {4, "250000 100000\n", 3},
        {2, "400000 100000\n", 2}, {2, "max 100000\n", 2},
    };
    int held = 0;
    for (const auto& c : cases) {
        if (c.cpus > int(ids.size())) continue;
        const std::string label = std::to_string(c.cpus) + " CPUs, cpu.max " + c.cpu_max;
        const std::string root = transcribe::testkit::fake_cgroup_root(
            "quota " + std::to_string(c.cpus) + " " + std::to_string(held),
            {{"/proc/self/cgroup", "0::/app\n"},
             {"/proc/self/mountinfo", transcribe::testkit::k_cgroup_v2_mount},
             {"/sys/fs/cgroup/app/cpu.max", c.cpu_max}});
        const std::string out = run_on_cpus(ids, c.cpus, root);
        Resolved r;
        ASSERT_TRUE(parse(out, r)) << label << ": " << out;
        EXPECT_EQ(r.allowed, c.expected) << label;
        EXPECT_EQ(r.by_default, c.expected) << label;
        EXPECT_EQ(r.huge, c.expected) << label;
        EXPECT_GE(r.graph_default, 1) << label;
        EXPECT_LE(r.graph_default, c.expected) << label;
        EXPECT_GE(r.graph_huge, 1) << label;
        EXPECT_LE(r.graph_huge, c.expected) << label;
        held += c.expected < c.cpus ? 1 : 0;
    }
    if (held == 0) GTEST_SKIP() << "one CPU: no quota holds the process to fewer";
}

} // namespace
