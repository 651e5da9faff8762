/*
 * Runs a Python reference script in a forked child and returns its exit status. Also moves raw
 * float32 arrays to and from files for comparison with max_abs_diff.
 */
#include "reference.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace transcribe::testkit {

int run_reference(const std::string& script, const std::vector<std::string>& args) {
    std::string path = script;
    // A script path that does not exist is taken as a file name under the python folder.
    if (!std::filesystem::exists(path)) path = std::string(ORVIK_TESTKIT_PYTHON_DIR) + "/" + script;

    std::vector<std::string> argv_s{ORVIK_REFERENCE_PYTHON, path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Flush stdio first, so text buffered in the parent is not written a second time by the child.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    // The child puts the python folder ahead of any existing PYTHONPATH and execs the interpreter;
    // exit code 127 marks an exec that failed.
    if (pid == 0) {
        std::string pp = std::string(ORVIK_TESTKIT_PYTHON_DIR);
        if (const char* old = std::getenv("PYTHONPATH"); old && *old) pp += std::string(":") + old;
        ::setenv("PYTHONPATH", pp.c_str(), 1);
        ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Retry when a signal interrupts the wait; any other error returns -1, as a failed fork does.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A script killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<float> read_f32_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) throw std::runtime_error("cannot open " + path);
    auto size = static_cast<size_t>(f.tellg());
    // A size that is not a multiple of four bytes cannot be a plain float32 array.
    if (size % sizeof(float) != 0) throw std::runtime_error("not a whole number of floats: " + path);
    std::vector<float> out(size / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    return out;
}

void write_f32_file(const std::string& path, const std::vector<float>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
    if (!f) throw std::runtime_error("cannot write " + path);
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    // Lengths that differ give +inf rather than a comparison of a prefix.
    if (a.size() != b.size()) return std::numeric_limits<float>::infinity();
    float m = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        float d = std::fabs(a[i] - b[i]);
        if (!(d <= m)) m = d; // NaN propagates as NaN
    }
    return m;
}

} // namespace transcribe::testkit
