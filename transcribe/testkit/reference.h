#pragma once
// Running Python reference checks from C++ tests and reading what they write.
#include <string>
#include <vector>

namespace transcribe::testkit {

// Runs `script` (a path, or a file name under the test kit's python folder) with the
// reference interpreter (Debian's python3, which has numpy and torch) and the given
// arguments. The test kit's python folder is on PYTHONPATH. Returns the exit status;
// the script's output goes to the test's output.
int run_reference(const std::string& script, const std::vector<std::string>& args);

// Raw little-endian float32 files, the format references and debug dumps share.
std::vector<float> read_f32_file(const std::string& path);
void write_f32_file(const std::string& path, const std::vector<float>& data);

// Largest absolute difference; sizes must match (returns +inf otherwise).
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

} // namespace transcribe::testkit
