// A process started under a narrowed affinity mask (as `taskset` or a container's CPU set starts
// it) counts its threads from that mask, not from the machine.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/threads.h"

namespace {

// The output of the resolver run with the first `n` CPUs of this process's mask.
std::string run_on_cpus(const std::vector<int>& ids, int n) {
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
        execl(RESOLVED_THREADS, RESOLVED_THREADS, static_cast<char*>(nullptr));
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

TEST(ThreadsUnderAMask, CountsFromTheCpusTheProcessMayUse) {
    const std::vector<int> ids = transcribe::affinity_cpu_ids();
    ASSERT_FALSE(ids.empty());
    const int quota = transcribe::cgroup_cpu_quota();
    for (const int n : {1, 2, 4}) {
        if (n > int(ids.size())) continue;
        const std::string out = run_on_cpus(ids, n);
        ASSERT_FALSE(out.empty()) << "the resolver did not run on " << n << " CPUs";
        std::istringstream in(out);
        int allowed = 0, by_default = 0, huge = 0, graph_default = 0, graph_huge = 0;
        ASSERT_TRUE(in >> allowed >> by_default >> huge >> graph_default >> graph_huge) << out;
        const int expected = quota > 0 ? std::min(n, quota) : n;
        EXPECT_EQ(allowed, expected) << n << " CPUs";
        EXPECT_EQ(by_default, expected) << n << " CPUs";
        EXPECT_EQ(huge, expected) << n << " CPUs";
        // A graph may get fewer when other work holds some of those CPUs, never more.
        EXPECT_GE(graph_default, 1);
        EXPECT_LE(graph_default, expected) << n << " CPUs";
        EXPECT_GE(graph_huge, 1);
        EXPECT_LE(graph_huge, expected) << n << " CPUs";
    }
}

} // namespace
