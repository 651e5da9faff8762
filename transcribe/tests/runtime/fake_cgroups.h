#pragma once
// A small fake of what the CPU quota is read from: a folder holding /proc/self/cgroup,
// /proc/self/mountinfo and the group files of one case, to read under as a root.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"

namespace transcribe::testkit {

// The root holding `files` (path, text), made anew under the scratch folder by `name`.
inline std::string fake_cgroup_root(const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& files) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(scratch_dir()) / "cgroups" / name;
    fs::remove_all(root);
    for (const auto& [path, text] : files) {
        const fs::path p = root / path.substr(1);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    return root.string();
}

// A cgroup v2 hierarchy mounted where systemd mounts it.
inline const char* const k_cgroup_v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

} // namespace transcribe::testkit
