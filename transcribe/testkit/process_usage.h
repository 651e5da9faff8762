#pragma once
// What the calling process holds and spends now, as the kernel counts it.
#include <dirent.h>
#include <time.h>

namespace transcribe::testkit {

// The threads of the process; -1 when it cannot tell.
inline int threads_now() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(tasks))
        if (e->d_name[0] != '.') ++n;
    closedir(tasks);
    return n;
}

// Seconds on `clock`: CLOCK_PROCESS_CPUTIME_ID for every thread of the process together,
// CLOCK_THREAD_CPUTIME_ID for the calling thread.
inline double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace transcribe::testkit
