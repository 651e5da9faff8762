// scripts/test's small-machine stage runs the runtime and determinism tests on one CPU: a test that
// counts the machine's CPUs (std::thread::hardware_concurrency) where it should count the ones it
// may use shows there, and passes by luck on more. The stage names its CPU count in
// ORVIK_STAGE_CPUS and this test holds the process to it, so a stage that lost its taskset fails
// instead of passing on every CPU. Run anywhere else, without the variable, it has nothing to hold.
#include <gtest/gtest.h>

#include <cstdlib>

#include "allowed_cpus.h"

namespace {

TEST(StageCpus, TheProcessMayUseTheCpusItsStageNames) {
    const char* named = std::getenv("ORVIK_STAGE_CPUS");
    if (named == nullptr || *named == '\0') GTEST_SKIP() << "no stage names its CPUs";
    const int cpus = std::atoi(named);
    EXPECT_EQ(int(transcribe::affinity_cpu_ids().size()), cpus) << "the CPUs of this process's affinity mask";
    EXPECT_EQ(transcribe::allowed_cpus(), cpus);
}

} // namespace
