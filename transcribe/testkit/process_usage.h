#pragma once
// What the calling process holds and spends now, as the kernel counts it.
#include <dirent.h>
#include <time.h>

#include <cstdlib>
#include <set>

namespace transcribe::testkit {

// The ids of the process's threads; empty when it cannot tell.
inline std::set<int> thread_ids() {
    std::set<int> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (const dirent* e = readdir(tasks))
        if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    closedir(tasks);
    return ids;
}

// The threads of the process; -1 when it cannot tell.
inline int threads_now() {
    const std::set<int> ids = thread_ids();
    return ids.empty() ? -1 : int(ids.size());
}

// Seconds on `clock`: CLOCK_PROCESS_CPUTIME_ID for every thread of the process together,
// CLOCK_THREAD_CPUTIME_ID for the calling thread.
inline double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace transcribe::testkit
