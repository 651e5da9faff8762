#include "runtime/cpus/allowed_cpus.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace transcribe {

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = s.find(sep, start);
        parts.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whole CPUs of `quota` per `period`, 0 for no limit.
int quota_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    const long long cpus = (quota + period - 1) / period;
    return int(std::min<long long>(cpus, 1 << 20));
}

// One group directory's own limit, 0 when it sets none.
int group_quota(const std::string& dir, bool v2) {
    if (v2) {
        std::ifstream in(dir + "/cpu.max");
        std::string quota;
        long long period = 0;
        if (!(in >> quota >> period) || quota == "max") return 0;
        return quota_cpus(std::atoll(quota.c_str()), period);
    }
    long long quota = -1, period = 0;
    std::ifstream(dir + "/cpu.cfs_quota_us") >> quota;
    std::ifstream(dir + "/cpu.cfs_period_us") >> period;
    return quota_cpus(quota, period);
}

// A mount of the hierarchy holding the process's CPU controller.
struct CpuHierarchy {
    std::string group;      // the process's group, as /proc/self/cgroup names it
    std::string mount_root; // the hierarchy's directory the mount shows
    std::string mount_point;
};

// The smallest limit of `h`'s group and every ancestor the mount shows; 0 when none.
int hierarchy_quota(const std::string& root, const CpuHierarchy& h, bool v2) {
    const std::string& r = h.mount_root;
    const bool inside = r == "/" || (h.group.compare(0, r.size(), r) == 0 &&
                                     (h.group.size() == r.size() || h.group[r.size()] == '/'));
    if (!inside) return 0; // the group lies outside what is mounted
    const std::string top = root + h.mount_point;
    std::string dir = top + (r == "/" ? h.group : h.group.substr(r.size()));
    while (dir.size() > top.size() && dir.back() == '/') dir.pop_back();
    int best = 0;
    for (;;) {
        const int q = group_quota(dir, v2);
        if (q > 0) best = best > 0 ? std::min(best, q) : q;
        if (dir.size() <= top.size()) return best;
        dir.resize(dir.rfind('/'));
        if (dir.size() < top.size()) dir = top;
    }
}

std::string& cgroup_root() {
    static std::string root;
    return root;
}

} // namespace

namespace seam {
void set_cgroup_root(const std::string& root) { cgroup_root() = root; }
} // namespace seam

int cgroup_cpu_quota(const std::string& root) {
    // /proc/self/cgroup: "id:controllers:path"; v2's line is "0::path".
    std::string v2_group, v1_group;
    bool v2_seen = false, v1_seen = false;
    for (const std::string& line : lines_of(root + "/proc/self/cgroup")) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            v2_group = line.substr(b + 1);
            v2_seen = true;
        } else if (has(split(controllers, ','), "cpu")) {
            v1_group = line.substr(b + 1);
            v1_seen = true;
        }
    }
    // /proc/self/mountinfo: "id parent dev root mount-point options [optional...] - type source super-options".
    int best = 0;
    for (const std::string& line : lines_of(root + "/proc/self/mountinfo")) {
        const std::vector<std::string> f = split(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
        const std::string& type = dash[1];
        int q = 0;
        if (type == "cgroup2" && v2_seen)
            q = hierarchy_quota(root, {v2_group, f[3], f[4]}, true);
        else if (type == "cgroup" && v1_seen && has(split(dash[3], ','), "cpu"))
            q = hierarchy_quota(root, {v1_group, f[3], f[4]}, false);
        if (q > 0) best = best > 0 ? std::min(best, q) : q;
    }
    return best;
}

#if defined(__linux__)
// The calling thread's affinity mask, handed to `use` as the set, its bytes and its CPU count; does
// nothing when it cannot be read.
template <typename Use> void with_affinity_mask(Use&& use) {
    // The kernel refuses a set smaller than its own; machines past 1024 CPUs need a larger one.
    for (int n = CPU_SETSIZE; n <= (1 << 18); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) return;
        const size_t size = CPU_ALLOC_SIZE(n);
        if (sched_getaffinity(0, size, set) == 0) {
            use(set, size, n);
            CPU_FREE(set);
            return;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return;
    }
}
#endif

std::vector<int> affinity_cpu_ids() {
    std::vector<int> ids;
#if defined(__linux__)
    with_affinity_mask([&](const cpu_set_t* set, size_t size, int n) {
        for (int c = 0; c < n; ++c)
            if (CPU_ISSET_S(c, size, set)) ids.push_back(c);
    });
#endif
    return ids;
}

int affinity_cpu_count() {
    int count = 0;
#if defined(__linux__)
    with_affinity_mask([&](const cpu_set_t* set, size_t size, int) { count = CPU_COUNT_S(size, set); });
#endif
    return count;
}

int allowed_cpus() {
    static const int quota = cgroup_cpu_quota(cgroup_root());
    int n = affinity_cpu_count();
    if (n == 0) n = int(std::thread::hardware_concurrency());
    if (quota > 0) n = n > 0 ? std::min(n, quota) : quota;
    return std::max(n, 1);
}

} // namespace transcribe
