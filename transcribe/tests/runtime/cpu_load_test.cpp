// Which of this process's CPUs other work keeps busy, from two readings of /proc/stat.
#include <gtest/gtest.h>

#include "runtime/cpu_load.h"
#include "runtime/threads.h"

namespace {

using transcribe::CpuTicks;

// /proc/stat of a four-CPU machine: "cpuN user nice system idle iowait irq softirq steal".
std::string proc_stat(const unsigned long long (&busy)[4], const unsigned long long (&idle)[4]) {
    std::string s = "cpu  1 2 3 4 5 6 7 8 0 0\n";
    for (int c = 0; c < 4; ++c)
        s += "cpu" + std::to_string(c) + " " + std::to_string(busy[c]) + " 0 0 " + std::to_string(idle[c]) +
             " 0 0 0 0 0 0\n";
    return s + "intr 12345 0 0\nctxt 99\nprocs_running 3\nprocs_blocked 0\n";
}

TEST(CpuLoad, ParsesEachCpusBusyAndIdleTime) {
    const CpuTicks t = transcribe::parse_cpu_ticks("cpu  9 9 9 9 9 9 9 9 0 0\n"
                                                   "cpu0 10 1 2 100 3 4 5 6 7 0\n"
                                                   "cpu2 1 0 0 5 0 0 0 0\n"
                                                   "intr 1 2\n");
    ASSERT_EQ(t.busy.size(), 3u);
    // user, nice, system, irq, softirq and steal are busy; idle and iowait are not.
    EXPECT_EQ(t.busy[0], 10u + 1 + 2 + 4 + 5 + 6);
    EXPECT_EQ(t.total[0], t.busy[0] + 100 + 3);
    EXPECT_EQ(t.total[1], 0u) << "an offline CPU has no line";
    EXPECT_EQ(t.busy[2], 1u);
    EXPECT_EQ(t.total[2], 6u);
    EXPECT_TRUE(transcribe::parse_cpu_ticks("no cpus here\ncpux 1 2\n").busy.empty());
}

TEST(CpuLoad, CountsOtherWorkOnTheProcessCpusOnly) {
    // 20 ticks pass on every CPU between the readings.
    const CpuTicks before = transcribe::parse_cpu_ticks(proc_stat({100, 100, 100, 100}, {100, 100, 100, 100}));
    const struct {
        const char* what;
        unsigned long long busy[4], idle[4];
        std::vector<int> cpus;
        unsigned long long own;
        int expected;
    } cases[] = {
        {"all idle", {100, 100, 100, 100}, {120, 120, 120, 120}, {0, 1}, 0, 0},
        {"a busy loop on a CPU of the set", {100, 120, 100, 100}, {120, 100, 120, 120}, {0, 1}, 0, 1},
        {"busy CPUs outside the set do not count", {100, 100, 120, 120}, {120, 120, 100, 100}, {0, 1}, 0, 0},
        {"this process's own time does not count", {120, 120, 100, 100}, {100, 100, 120, 120}, {0, 1}, 40, 0},
        {"half of it its own", {120, 120, 100, 100}, {100, 100, 120, 120}, {0, 1}, 20, 1},
        {"more own time than the set's never goes below zero", {100, 100, 100, 100}, {120, 120, 120, 120}, {0}, 60, 0},
        {"a CPU mostly busy counts", {100, 115, 100, 100}, {120, 105, 120, 120}, {0, 1}, 0, 1},
        {"a CPU a quarter busy does not", {100, 105, 100, 100}, {120, 115, 120, 120}, {0, 1}, 0, 0},
    };
    for (const auto& c : cases) {
        const CpuTicks after = transcribe::parse_cpu_ticks(proc_stat(c.busy, c.idle));
        EXPECT_EQ(transcribe::busy_cpus_between(before, after, c.cpus, c.own), c.expected) << c.what;
    }
    EXPECT_EQ(transcribe::busy_cpus_between(before, before, {0, 1}, 0), -1) << "no time passed";
    EXPECT_EQ(transcribe::busy_cpus_between(before, before, {7}, 0), -1) << "no such CPU";
}

TEST(CpuLoad, ReadyThreadsFillTheCpusOutsideTheSetFirst) {
    const struct {
        int others, online, set, expected;
    } cases[] = {
        {6, 8, 8, 6}, // the whole machine: every ready thread holds one of ours
        {6, 8, 2, 0}, // pinned to two CPUs: six elsewhere may hold the other six
        {7, 8, 2, 1},
        {30, 8, 2, 2}, // never more than the set
        {0, 8, 2, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transcribe::busy_cpus_at_least(c.others, c.online, c.set), c.expected)
            << c.others << " ready, " << c.set << " of " << c.online;
}

// The estimate leaves this process's CPU time out, so its other sessions' computations come back
// in as the threads they run now: four sessions on four CPUs share them instead of taking all four
// each.
TEST(CpuLoad, OtherSessionsComputationsCountAsBusy) {
    const struct {
        const char* what;
        int others, siblings, busy, threads; // threads: of four wanted on four CPUs
    } cases[] = {
        {"alone on an idle machine", 0, 0, 0, 4},
        {"one sibling on four threads", 0, 4, 4, 1},
        {"three siblings on one thread each", 0, 3, 3, 1},
        {"one sibling on two threads", 0, 2, 2, 2},
        {"another program and a sibling on one thread", 1, 1, 2, 2},
        {"the platform does not tell, no siblings", -1, 0, -1, 4},
        {"the platform does not tell, a sibling on three", -1, 3, 3, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transcribe::busy_cpus_with(c.others, c.siblings), c.busy) << c.what;
        EXPECT_EQ(transcribe::threads_for_load(4, 4, transcribe::busy_cpus_with(c.others, c.siblings)), c.threads)
            << c.what;
    }
}

} // namespace
