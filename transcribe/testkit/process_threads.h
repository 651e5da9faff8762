#pragma once
// The threads the calling process holds now, as the kernel lists them; -1 when it cannot tell.
#include <dirent.h>

namespace transcribe::testkit {

inline int threads_now() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(tasks))
        if (e->d_name[0] != '.') ++n;
    closedir(tasks);
    return n;
}

} // namespace transcribe::testkit
