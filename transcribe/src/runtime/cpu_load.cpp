#include "runtime/cpu_load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "runtime/cpus/allowed_cpus.h"

namespace transcribe {

CpuTicks parse_cpu_ticks(const std::string& proc_stat) {
    CpuTicks t;
    std::istringstream in(proc_stat);
    for (std::string line; std::getline(in, line);) {
        // "cpuN user nice system idle iowait irq softirq steal ..." (the line "cpu " sums them all).
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        long id = -1;
        unsigned long long v[8] = {};
        fields >> id;
        for (unsigned long long& x : v)
            if (!(fields >> x)) x = 0;
        if (id < 0 || id >= (1 << 18)) continue;
        const unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        if (size_t(id) >= t.busy.size()) {
            t.busy.resize(size_t(id) + 1, 0);
            t.total.resize(size_t(id) + 1, 0);
        }
        t.busy[size_t(id)] = busy;
        t.total[size_t(id)] = busy + v[3] + v[4];
    }
    return t;
}

int busy_cpus_between(const CpuTicks& before, const CpuTicks& after, const std::vector<int>& cpus,
                      unsigned long long own_ticks) {
    double busy = 0, passed = 0;
    int counted = 0;
    for (const int c : cpus) {
        const size_t i = size_t(c);
        if (c < 0 || i >= before.total.size() || i >= after.total.size() || after.total[i] < before.total[i]) continue;
        busy += double(after.busy[i] >= before.busy[i] ? after.busy[i] - before.busy[i] : 0);
        passed += double(after.total[i] - before.total[i]);
        ++counted;
    }
    if (counted == 0 || passed <= 0) return -1;
    const double others = std::max(busy - double(own_ticks), 0.0) / (passed / counted);
    return std::clamp(int(std::lround(others)), 0, counted);
}

namespace {
std::atomic<int> g_busy_override{-2};
} // namespace

namespace seam {
void set_busy_cpus(int busy) { g_busy_override.store(busy); }
} // namespace seam

int busy_cpus_with(int others, int siblings) {
    siblings = std::max(siblings, 0);
    if (others < 0) return siblings > 0 ? siblings : -1;
    return others + siblings;
}

int busy_cpus_at_least(int others, int online_cpus, int set_cpus) {
    return std::clamp(others - std::max(online_cpus - set_cpus, 0), 0, std::max(set_cpus, 0));
}

#if defined(__linux__)
namespace {

std::string read_file(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// This process's user and system time in clock ticks (the unit of /proc/stat); -1 when unreadable.
long long own_ticks() {
    const std::string stat = read_file("/proc/self/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    long long utime = -1, stime = -1;
    // Fields from the state (the third) on; user and system time are the 14th and 15th.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::atoll(field.c_str());
        if (n == 15) stime = std::atoll(field.c_str());
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// "procs_running N" of /proc/stat: threads running or ready to run now, the caller included.
int ready_threads(const std::string& proc_stat) {
    const size_t at = proc_stat.find("\nprocs_running ");
    return at == std::string::npos ? -1 : std::atoi(proc_stat.c_str() + at + 15);
}

} // namespace

int busy_cpus_now() {
    if (const int busy = g_busy_override.load(); busy != -2) return busy;
    using clock = std::chrono::steady_clock;
    // A reading counts a CPU's time in ticks of 10 ms: a fifth of a second gives each CPU twenty,
    // enough to tell a busy one from an idle one; a reading older than a second no longer says
    // what the CPUs do now.
    constexpr auto k_min_window = std::chrono::milliseconds(200);
    constexpr auto k_max_window = std::chrono::seconds(1);
    static std::mutex mutex;
    static bool have = false;
    static clock::time_point taken;
    static CpuTicks ticks;
    static long long own = -1;
    static int estimate = -1;

    std::lock_guard<std::mutex> lock(mutex);
    const clock::time_point now = clock::now();
    if (have && now - taken < k_min_window) return estimate;
    const std::string text = read_file("/proc/stat");
    CpuTicks fresh = parse_cpu_ticks(text);
    const long long own_now = own_ticks();
    const std::vector<int> cpus = affinity_cpu_ids();
    if (have && now - taken <= k_max_window && own >= 0 && own_now >= own) {
        estimate = busy_cpus_between(ticks, fresh, cpus, (unsigned long long)(own_now - own));
    } else {
        const int ready = ready_threads(text);
        const int online = int(std::count_if(fresh.total.begin(), fresh.total.end(), [](auto t) { return t > 0; }));
        estimate = ready < 1 || cpus.empty() ? -1 : busy_cpus_at_least(ready - 1, online, int(cpus.size()));
    }
    ticks = std::move(fresh);
    own = own_now;
    taken = now;
    have = true;
    return estimate;
}
#else
int busy_cpus_now() {
    if (const int busy = g_busy_override.load(); busy != -2) return busy;
    double load = 0;
    return getloadavg(&load, 1) == 1 ? int(load + 0.5) : -1;
}
#endif

} // namespace transcribe
