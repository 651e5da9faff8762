#pragma once
// One temporary folder per test process for the files a test writes (models, plans, dumps):
// made on first use under $TMPDIR (or /tmp) and removed with everything in it when the process
// ends, so test runs leave nothing behind in the build tree.
#include <string>

namespace transcribe::testkit {

const std::string& scratch_dir();

} // namespace transcribe::testkit
